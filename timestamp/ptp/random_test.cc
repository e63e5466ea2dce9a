#include "timestamp/ptp/random.h"

#include <gtest/gtest.h>

namespace qv::ptp {
namespace {

int32_t exactNext(int32_t seed) {
  return static_cast<int32_t>(static_cast<uint64_t>(seed) * 16807u % 0x7FFFFFFFu);
}

TEST(PtpRandom, MinimalStandardGenerator) {
  // Park and Miller's check value: from seed 1, the 10,000th seed.
  int32_t seed = 1;
  for (int i = 0; i < 10000; ++i) engineRandom(seed);
  EXPECT_EQ(seed, 1043618065);

  // The 32-bit shortcut agrees with the exact remainder across the range,
  // including where the quotient estimate is one too large.
  const int32_t seeds[] = {1, 2, 127772, 127773, 127774, 0x12345987, 1043618065,
                           0x7FFFFFFE, 0x40000000};
  for (int32_t s : seeds) {
    int32_t next = s;
    const uint16_t value = engineRandom(next);
    EXPECT_EQ(next, exactNext(s)) << s;
    EXPECT_EQ(value, next & 0x7FFF) << s;
  }

  int32_t zero = 0;  // 0 would stay 0 forever; it restarts from a fixed seed
  engineRandom(zero);
  EXPECT_EQ(zero, exactNext(0x12345987));

  // A sign-extended seed byte (0xFF) still yields a seed in range.
  int32_t negative = -1;
  engineRandom(negative);
  EXPECT_EQ(negative, 0x7FFFFFFF - 16807);
}

}  // namespace
}  // namespace qv::ptp
