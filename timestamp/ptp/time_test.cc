/*
 * Checks the time arithmetic, the wire conversions and the host clock reading against worked
 * values. The arithmetic and wire tests walk tables of inputs and expected fields, then add a
 * single case for what a table does not show: an aliased result, and a round trip back to the same
 * wire words. The clock test moves a fake tick counter forward and reads it twice.
 */
#include "timestamp/ptp/time.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace qv::ptp {
namespace {

TEST(PtpTimeArithmetic, AddAndSubNormalise) {
  struct Case {
    const char* what;
    bool subtract;
    PtpTime a, b, expected;
  };
  // The rows reach both steps of normalising. "add of negatives" first sums to {-2, -1100000000},
  // and the whole second moves over to give {-3, -100000000}. "sub of negatives" gives {2, -100},
  // whose signs disagree, so a second is borrowed: {1, 999999900}.
  const Case cases[] = {
      {"sub below zero", true, {0, 100}, {1, 0}, {0, -999999900}},
      {"sub borrows a second", true, {2, 0}, {0, 1}, {1, 999999999}},
      {"sub to zero", true, {5, 250}, {5, 250}, {0, 0}},
      {"sub to a negative nanosecond", true, {0, 0}, {0, 1}, {0, -1}},
      {"sub carries into negative seconds", true, {-1, -999999999}, {0, 1}, {-2, 0}},
      {"sub of negatives", true, {-3, -200}, {-5, -100}, {1, 999999900}},
      {"add carries", false, {0, 999999999}, {0, 1}, {1, 0}},
      {"add of mixed signs", false, {1, 0}, {0, -1}, {0, 999999999}},
      {"add stays negative", false, {-1, 0}, {0, 300}, {0, -999999700}},
      {"add of negatives", false, {-1, -500000000}, {-1, -600000000}, {-3, -100000000}},
      {"add of large nanoseconds", false, {0, 999999999}, {0, 999999999}, {1, 999999998}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No row expects 99, so a field left unwritten fails the comparison.
    PtpTime out{99, 99};
    if (c.subtract) {
      ptpTimeSub(out, c.a, c.b);
    } else {
      ptpTimeAdd(out, c.a, c.b);
    }
    EXPECT_EQ(out.seconds, c.expected.seconds);
    EXPECT_EQ(out.nanoseconds, c.expected.nanoseconds);
  }

  PtpTime x{3, 400};  // the result may alias an operand
  // The raw difference is {2, -100}, so this case needs the borrow as well.
  ptpTimeSub(x, x, PtpTime{1, 500});
  EXPECT_EQ(x, (PtpTime{1, 999999900}));
}

// Whole seconds and a few nanoseconds either side of zero are one signed
// quantity: no value flips between {-1 s, -x} and {0 s, -(1e9 - x)}.
TEST(PtpTimeArithmetic, NanosecondsBothWays) {
  // The last row is too large for a double to hold its 500 ns exactly, so it holds only if the
  // conversion stays in integers.
  const struct {
    int64_t nanoseconds;
    PtpTime time;
  } cases[] = {
      {0, {0, 0}},
      {-1'000'000'003, {-1, -3}},
      {999'999'997, {0, 999'999'997}},
      {-999'999'997, {0, -999'999'997}},
      {37'000'000'000, {37, 0}},
      {1'790'000'037'000'000'500, {1'790'000'037, 500}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ptpTimeFromNanos(c.nanoseconds), c.time) << c.nanoseconds;
    EXPECT_EQ(ptpTimeNanos(c.time), c.nanoseconds);
  }
}

TEST(PtpTimeWire, ConversionsBothWays) {
  struct ToCase {
    const char* what;
    PtpTime time;
    bool halfEpoch;
    WireTime expected;
  };
  // A negative value sets the sign bit even over zero nanoseconds. With the half epoch added, 3 s
  // becomes 0x7FFFFFFF + 3 = 0x80000002.
  const ToCase to[] = {
      {"positive", {1, 500000000}, false, {1, 500000000}},
      {"negative", {-1, -500000000}, false, {1, 0x80000000u | 500000000}},
      {"negative nanoseconds only", {0, -5}, false, {0, 0x80000005u}},
      {"negative whole seconds", {-2, 0}, false, {2, 0x80000000u}},
      {"half epoch", {3, 7}, true, {0x80000002u, 7}},
      {"half epoch wraps", {0x7FFFFFFF, 0}, true, {0xFFFFFFFEu, 0}},
  };
  for (const ToCase& c : to) {
    SCOPED_TRACE(c.what);
    WireTime w{};
    toWireTime(c.time, w, c.halfEpoch);
    EXPECT_EQ(w.seconds, c.expected.seconds);
    EXPECT_EQ(w.nanoseconds, c.expected.nanoseconds);
  }

  struct FromCase {
    const char* what;
    WireTime wire;
    PtpTime expected;
    uint32_t halfEpoch;
  };
  // The seconds word splits by division: 0xFFFFFFFF is two half epochs of 0x7FFFFFFF with 1 s left
  // over.
  const FromCase from[] = {
      {"1.5 s with the sign bit", {1, 0x80000000u | 500000000}, {-1, -500000000}, 0},
      {"all seconds bits", {0xFFFFFFFFu, 0}, {1, 0}, 2},
      {"exactly one half epoch", {0x7FFFFFFFu, 0}, {0, 0}, 1},
      {"past one half epoch", {0x80000002u, 7}, {3, 7}, 1},
      {"negative nanoseconds only", {0, 0x80000005u}, {0, -5}, 0},
      {"sign bit, no nanoseconds", {5, 0x80000000u}, {-5, 0}, 0},
      {"plain", {12, 345}, {12, 345}, 0},
  };
  for (const FromCase& c : from) {
    SCOPED_TRACE(c.what);
    PtpTime t{99, 99};
    uint32_t half = 99;
    fromWireTime(t, c.wire, half);
    EXPECT_EQ(t.seconds, c.expected.seconds);
    EXPECT_EQ(t.nanoseconds, c.expected.nanoseconds);
    EXPECT_EQ(half, c.halfEpoch);
  }

  // The negative example goes back to the very same wire value.
  const WireTime original{1, 0x80000000u | 500000000};
  // Both can start uninitialised because fromWireTime writes every field on either sign path.
  PtpTime t;
  uint32_t half;
  fromWireTime(t, original, half);
  WireTime back{};
  // One second is below a half epoch, so half is 0 and nothing is added on the way back.
  toWireTime(t, back, half != 0);
  EXPECT_EQ(back, original);
}

TEST(PtpHostTime, ReadsTheTickCounterAsSecondsAndNanoseconds) {
  qvtest::FakeClock clock;  // starts at 1 s
  PtpTime t{};
  readHostTime(t);
  EXPECT_EQ(t, (PtpTime{1, 0}));
  // Added to the initial 1 s this makes 3.345678 s, so the fraction must be scaled to nanoseconds
  // as well as the seconds counted.
  clock.advanceMicros(2345678);
  readHostTime(t);
  EXPECT_EQ(t, (PtpTime{3, 345678000}));
}

}  // namespace
}  // namespace qv::ptp
