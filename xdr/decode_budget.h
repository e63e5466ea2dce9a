// How much a decode may allocate: a bounded multiple of the bytes it decodes
// from, so a message of tiny items (empty strings, absent optional fields)
// cannot make the heap spend many times what the peer sent.
#ifndef QV_XDR_DECODE_BUDGET_H
#define QV_XDR_DECODE_BUDGET_H

#include <QvONCRPC/xdr.h>

#include <cstdint>

namespace qv::xdr {

// A decode may allocate kDecodeMultiple times the bytes of its message
// (a memory stream's buffer, a record), plus kDecodeFloor whatever its size.
constexpr uint64_t kDecodeMultiple = 4;
constexpr uint64_t kDecodeFloor = uint64_t{1} << 20;

// What the heap spends on an allocation of bytes: its header and rounding
// included (16-byte chunks with an 8-byte header, 32 at least), so a
// million 1-byte strings count what they cost.
constexpr uint64_t heapCost(uint64_t bytes) {
  const uint64_t chunk = (bytes + 8 + 15) / 16 * 16;
  return chunk < 32 ? 32 : chunk;
}

// Charges an allocation of bytes that a decode from stream is about to
// make; false when it would pass the decode's budget (the filter then fails
// as on bad input). Memory streams: the budget covers everything decoded
// from one buffer on this thread until the stream is created again or
// moved back. Record streams: see chargeRecordDecode. Other streams pass.
bool chargeDecode(XdrStream* stream, uint64_t bytes);

}  // namespace qv::xdr

#endif
