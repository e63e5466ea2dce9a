// The engine's pseudo-random numbers (for spacing Delay_Req messages).
#ifndef QV_TIMESTAMP_PTP_RANDOM_H
#define QV_TIMESTAMP_PTP_RANDOM_H

#include <cstdint>

namespace qv::ptp {

// Park and Miller's minimal standard generator: advances seed (0 becomes
// 0x12345987 first) and returns the low 15 bits of the new seed.
uint16_t engineRandom(int32_t& seed);

}  // namespace qv::ptp

#endif
