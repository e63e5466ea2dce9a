// Byte-order helpers shared by the streams and by code that works in an
// inline area. Areas handed out by inlineBuffer need not be aligned, so
// units are always moved byte-wise.
#ifndef QV_XDR_UNITS_H
#define QV_XDR_UNITS_H

#include <cstdint>
#include <cstring>

namespace qv::xdr {

constexpr uint32_t kUnitSize = 4;

inline void storeUnit(void* at, uint32_t value) {
  const unsigned char bytes[kUnitSize] = {
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  std::memcpy(at, bytes, kUnitSize);
}

inline uint32_t loadUnit(const void* at) {
  unsigned char bytes[kUnitSize];
  std::memcpy(bytes, at, kUnitSize);
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

// Pad bytes after count bytes of opaque data.
constexpr uint32_t padFor(uint32_t count) { return (kUnitSize - (count % kUnitSize)) % kUnitSize; }

// count rounded up to whole units, in 64 bits so no count overflows.
constexpr uint64_t roundUpToUnits(uint64_t count) {
  return (count + kUnitSize - 1) / kUnitSize * kUnitSize;
}

}  // namespace qv::xdr

#endif
