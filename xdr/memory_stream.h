// What the filters may ask of the memory stream beyond its eight slots.
#ifndef QV_XDR_MEMORY_STREAM_H
#define QV_XDR_MEMORY_STREAM_H

#include <QvONCRPC/xdr.h>

#include <cstdint>

namespace qv::xdr {

// False when stream is a memory stream with fewer than count bytes left, or
// a record stream holding a whole record with fewer left in it.
// Decoders check a byte or element count read from the peer against it
// before allocating, so a short message cannot make them allocate far more
// than it could ever fill. Other streams cannot tell and pass.
bool fitsInStream(const XdrStream* stream, uint32_t count);

}  // namespace qv::xdr

#endif
