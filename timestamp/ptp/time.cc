/*
 * Converts signed time between seconds plus nanoseconds, the wire's sign-and-magnitude words and a
 * flat nanosecond count, and reads the host's tick counter. Sums and differences pass through the
 * wrapping helpers and then normalise, so that one quantity has one representation. No state is
 * kept between calls.
 */
#include "timestamp/ptp/time.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>

namespace qv::ptp {
namespace {

// 32-bit arithmetic that wraps instead of overflowing, as the wire format's
// modular seconds expect.
int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// Negating in unsigned arithmetic keeps INT32_MIN defined: it gives 0x80000000.
uint32_t magnitude(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

void normalise(PtpTime& t) {
  t.seconds = wrapAdd(t.seconds, t.nanoseconds / kNanosPerSecond);
  t.nanoseconds %= kNanosPerSecond;
  // Division truncates toward zero, so the remainder's sign can still oppose the seconds: {1, -1}
  // becomes {0, 999999999}. With zero seconds either sign stands.
  if (t.seconds > 0 && t.nanoseconds < 0) {
    t.seconds -= 1;
    t.nanoseconds += kNanosPerSecond;
  } else if (t.seconds < 0 && t.nanoseconds > 0) {
    t.seconds += 1;
    t.nanoseconds -= kNanosPerSecond;
  }
}

}  // namespace

void readHostTime(PtpTime& out) {
  const uint64_t ticks = QvRtosAbstractionTime_getTicks64();
  uint64_t rate = QvRtosAbstractionTime_getTicksPerSec();
  if (rate == 0) rate = 1;
  out.seconds = static_cast<int32_t>(static_cast<uint32_t>(ticks / rate));
  // Only the remainder below one second is scaled, which keeps the product within 64 bits for
  // rates up to about 18 GHz.
  out.nanoseconds = static_cast<int32_t>(
      static_cast<uint32_t>((ticks % rate) * 1000000000ull / rate));
}

void toWireTime(const PtpTime& time, WireTime& out, bool halfEpoch) {
  out.seconds = magnitude(time.seconds) + (halfEpoch ? kHalfEpochSeconds : 0u);
  // Either field alone may carry the sign, as in {-2, 0} and {0, -5}.
  if (time.seconds < 0 || time.nanoseconds < 0) {
    out.nanoseconds = magnitude(time.nanoseconds) | kWireNegative;
  } else {
    out.nanoseconds = static_cast<uint32_t>(time.nanoseconds);
  }
}

void fromWireTime(PtpTime& out, const WireTime& wire, uint32_t& halfEpoch) {
  halfEpoch = wire.seconds / kHalfEpochSeconds;
  // The remainder is at most 0x7FFFFFFE, so negating it below cannot overflow.
  const auto seconds = static_cast<int32_t>(wire.seconds % kHalfEpochSeconds);
  if (wire.nanoseconds & kWireNegative) {
    out.seconds = -seconds;
    out.nanoseconds = -static_cast<int32_t>(wire.nanoseconds & ~kWireNegative);
  } else {
    out.seconds = seconds;
    out.nanoseconds = static_cast<int32_t>(wire.nanoseconds);
  }
}

void ptpTimeAdd(PtpTime& out, const PtpTime& a, const PtpTime& b) {
  PtpTime r{wrapAdd(a.seconds, b.seconds), wrapAdd(a.nanoseconds, b.nanoseconds)};
  normalise(r);
  out = r;
}

void ptpTimeSub(PtpTime& out, const PtpTime& a, const PtpTime& b) {
  PtpTime r{wrapSub(a.seconds, b.seconds), wrapSub(a.nanoseconds, b.nanoseconds)};
  normalise(r);
  out = r;
}

int64_t ptpTimeNanos(const PtpTime& time) {
  return int64_t{time.seconds} * kNanosPerSecond + time.nanoseconds;
}

PtpTime ptpTimeFromNanos(int64_t nanoseconds) {
  // Quotient and remainder truncate alike, so their signs already agree without normalise:
  // -1000000003 gives {-1, -3}.
  return {static_cast<int32_t>(static_cast<uint32_t>(
              static_cast<uint64_t>(nanoseconds / kNanosPerSecond))),
          static_cast<int32_t>(nanoseconds % kNanosPerSecond)};
}

}  // namespace qv::ptp
