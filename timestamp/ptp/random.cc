#include "timestamp/ptp/random.h"

namespace qv::ptp {

uint16_t engineRandom(int32_t& seed) {
  constexpr uint32_t kModulus = 0x7FFFFFFFu;  // 2^31 - 1
  if (seed == 0) seed = 0x12345987;
  // seed * 16807 mod (2^31 - 1) without 64-bit products: the quotient
  // estimate seed / 127773 is exact or one too large, so the wrapped 32-bit
  // difference is the remainder, possibly less one modulus.
  const uint32_t product = static_cast<uint32_t>(seed) * 16807u;
  const uint32_t estimate = static_cast<uint32_t>(seed / 127773) * kModulus;
  auto next = static_cast<int32_t>(product - estimate);
  if (next < 0) next = static_cast<int32_t>(static_cast<uint32_t>(next) + kModulus);
  seed = next;
  return static_cast<uint16_t>(next & 0x7FFF);
}

}  // namespace qv::ptp
