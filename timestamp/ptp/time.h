// The engine's time values, their wire form and arithmetic, and the host
// clock they are measured against.
#ifndef QV_TIMESTAMP_PTP_TIME_H
#define QV_TIMESTAMP_PTP_TIME_H

#include <cstdint>

namespace qv::ptp {

constexpr int32_t kNanosPerSecond = 1000000000;

// Normalised: |nanoseconds| < 1e9 and, when seconds != 0, nanoseconds of the
// same sign as seconds (or 0). ptpTimeAdd/ptpTimeSub return normalised
// values for operands whose sums stay within 32 bits.
struct PtpTime {
  int32_t seconds;
  int32_t nanoseconds;
  friend bool operator==(const PtpTime&, const PtpTime&) = default;
};

// The wire time stamp: bit 31 of nanoseconds carries the sign of the whole
// value, bits 0-30 the magnitude of the nanoseconds.
struct WireTime {
  uint32_t seconds;
  uint32_t nanoseconds;
  friend bool operator==(const WireTime&, const WireTime&) = default;
};

constexpr uint32_t kWireNegative = 0x80000000u;
constexpr uint32_t kHalfEpochSeconds = 0x7FFFFFFFu;

// The host clock (the companion library's tick counter) as seconds and
// nanoseconds since its origin.
void readHostTime(PtpTime& out);

// halfEpoch adds 0x7FFFFFFF seconds (wrapping at 32 bits).
void toWireTime(const PtpTime& time, WireTime& out, bool halfEpoch);
// halfEpoch receives the number of whole half-epochs in the seconds (0 to 2).
void fromWireTime(PtpTime& out, const WireTime& wire, uint32_t& halfEpoch);

// out = a + b and out = a - b, normalised. out may alias a or b.
void ptpTimeAdd(PtpTime& out, const PtpTime& a, const PtpTime& b);
void ptpTimeSub(PtpTime& out, const PtpTime& a, const PtpTime& b);

// The servo's one quantity: signed nanoseconds. ptpTimeFromNanos gives the
// normalised form (its seconds wrap at 32 bits, as the wire's do).
int64_t ptpTimeNanos(const PtpTime& time);
PtpTime ptpTimeFromNanos(int64_t nanoseconds);

}  // namespace qv::ptp

#endif
