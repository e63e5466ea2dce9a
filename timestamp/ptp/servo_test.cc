// Best master selection and the servo filters on bare clocks: no sockets,
// no table.
#include "timestamp/ptp/servo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

namespace qv::ptp {
namespace {

PtpIdentifier id(const char* text) {
  PtpIdentifier out{};
  std::memcpy(out.data(), text, std::min<size_t>(4, std::strlen(text)));
  return out;
}

TEST(Selection, IdentifierClasses) {
  const struct {
    PtpIdentifier identifier;
    int expected;
  } cases[] = {
      {id("ATOM"), 1}, {id("GPS"), 1},  {id("NTP"), 2},  {id("HAND"), 3},
      {id("INIT"), 4}, {id("DFLT"), 5}, {id("GPSX"), 6}, {id("NTPX"), 6},
      {id(""), 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identifierClass(c.identifier), c.expected)
        << std::string(c.identifier.begin(), c.identifier.end());
  }
}

// A candidate whose grandmaster and path fields are set per case.
MasterCandidate candidate(uint8_t gmUuidLast, uint8_t stratum, const char* identifier,
                          int16_t variance, bool preferred, bool boundary, uint16_t steps,
                          uint8_t sourceUuidLast = 1) {
  MasterCandidate m{};
  m.header.sourceUuid = {0, 0, 0, 0, 0, sourceUuidLast};
  m.header.sourcePortId = 1;
  m.body.grandmasterUuid = {0, 0, 0, 0, 0, gmUuidLast};
  m.body.grandmasterPortId = 1;
  m.body.grandmasterStratum = stratum;
  m.body.grandmasterIdentifier = id(identifier);
  m.body.grandmasterVariance = variance;
  m.body.grandmasterPreferred = preferred;
  m.body.grandmasterIsBoundaryClock = boundary;
  m.body.localStepsRemoved = steps;
  return m;
}

TEST(Selection, CandidatesCompare) {
  DeviceClock clock{};
  struct Case {
    const char* what;
    MasterCandidate a, b;
    int sign;  // of compareCandidates(a, b)
  };
  const Case cases[] = {
      {"lower stratum", candidate(1, 2, "DFLT", 0, false, false, 0),
       candidate(2, 3, "DFLT", 0, false, false, 0), 1},
      {"better identifier class", candidate(1, 3, "DFLT", 0, false, false, 0),
       candidate(2, 3, "GPS", 0, false, false, 0), -1},
      {"preferred at stratum 2 wins outright", candidate(1, 2, "DFLT", 0, true, false, 0),
       candidate(2, 2, "DFLT", 0, false, false, 0), 1},
      {"variance apart by more than 256", candidate(1, 4, "DFLT", -4000, false, false, 0),
       candidate(2, 4, "DFLT", -3000, false, false, 0), 1},
      {"variances close: the boundary clock", candidate(1, 4, "DFLT", -4000, false, false, 0),
       candidate(2, 4, "DFLT", -3800, false, true, 0), -1},
      {"then the lower UUID", candidate(1, 4, "DFLT", 0, false, false, 0),
       candidate(2, 4, "DFLT", 0, false, false, 0), 1},
      {"a preferred grandmaster overrides", candidate(1, 3, "DFLT", 0, false, false, 0),
       candidate(2, 4, "DFLT", 0, true, false, 0), -1},
      {"same grandmaster: fewer steps", candidate(1, 4, "DFLT", 0, false, false, 1),
       candidate(1, 4, "DFLT", 0, false, false, 5), 1},
      {"same grandmaster, one step fewer", candidate(1, 4, "DFLT", 0, false, false, 2),
       candidate(1, 4, "DFLT", 0, false, false, 3), 1},
      {"same grandmaster, one step more", candidate(1, 4, "DFLT", 0, false, false, 3),
       candidate(1, 4, "DFLT", 0, false, false, 2), -1},
      {"same path: lower source UUID", candidate(1, 4, "DFLT", 0, false, false, 2, 9),
       candidate(1, 4, "DFLT", 0, false, false, 2, 3), -1},
      {"all equal", candidate(1, 4, "DFLT", 0, false, false, 2),
       candidate(1, 4, "DFLT", 0, false, false, 2), 0},
  };
  for (const Case& c : cases) {
    const int result = compareCandidates(c.a, c.b, clock);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.what;
  }
}

class Table : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.data.foreignMasters = entries;
    clock.data.foreignCapacity = 5;
  }
  // Records a Sync from the master with this last UUID byte.
  void record(uint8_t source, uint16_t steps = 0) {
    uint8_t datagram[kSyncLength] = {};
    datagram[1] = 1;
    datagram[27] = source;  // source UUID, last byte
    datagram[29] = 1;       // source port id
    datagram[91] = static_cast<uint8_t>(steps);
    datagram[67] = 4;
    PtpHeader header;
    decodeHeader(datagram, sizeof datagram, header);
    recordCandidate(datagram, sizeof datagram, header, clock);
  }
  MasterCandidate entries[5] = {};
  DeviceClock clock{};
};

TEST_F(Table, ASixthMasterOverwritesTheNextSlotKeepingItsCount) {
  for (uint8_t m = 1; m <= 5; ++m) record(m);
  record(1);
  record(1);
  EXPECT_EQ(clock.data.defaults.numberOfForeignRecords, 5);
  EXPECT_EQ(entries[0].syncCount, 2);
  record(6);  // the table is full: slot 0 goes, its count stays
  EXPECT_EQ(clock.data.defaults.numberOfForeignRecords, 5);
  EXPECT_EQ(entries[0].uuid[5], 6);
  EXPECT_EQ(entries[0].syncCount, 2);
  EXPECT_EQ(clock.nextForeignIndex, 1);
}

TEST_F(Table, OneMasterIsAdoptedWithOneMoreStep) {
  EXPECT_EQ(selectBestMaster(clock), clock.data.port.portState);  // nothing recorded
  record(7, 3);
  EXPECT_EQ(selectBestMaster(clock), kStateSlave);
  EXPECT_EQ(clock.bestForeignIndex, 0);
  EXPECT_EQ(clock.data.current.stepsRemoved, 4);
  EXPECT_EQ(clock.data.parent.parentUuid[5], 7);
  EXPECT_EQ(clock.data.parent.parentPortId, 1);
}

TEST_F(Table, AnotherParentStartsTheServoAfresh) {
  record(7);
  selectBestMaster(clock);
  filterOffset({100, 0}, {10, 0}, clock);
  filterOffset({101, 0}, {11, 0}, clock);
  clock.delayReqCountdown = 9;
  record(7);  // the same parent again: the samples stay
  selectBestMaster(clock);
  EXPECT_EQ(clock.servo.samples, 2);
  record(3);  // a better master
  selectBestMaster(clock);
  EXPECT_EQ(clock.data.parent.parentUuid[5], 3);
  EXPECT_EQ(clock.servo.samples, 0);
  EXPECT_EQ(clock.delayReqCountdown, 1);
  // Its first Sync is taken as it is, 0.5 s away from the last master.
  filterOffset({100, 500000000}, {12, 0}, clock);
  EXPECT_EQ(clock.data.current.offsetFromMaster, (PtpTime{-88, -500000000}));
}

// ---- servo against a simulated link ------------------------------------------

constexpr int64_t kSecond = 1'000'000'000;

int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

// The master's clock against the host's, and the path between them.
struct Link {
  int64_t offsetNs = 0;  // master minus host at host time 0
  double drift = 0;      // master's rate minus 1
  int64_t pathNs = 20'000;
  int64_t master(int64_t host) const {
    return host + offsetNs + std::llround(static_cast<double>(host) * drift);
  }
};

// A clock fed Syncs and delay exchanges from a link; errors are the target
// time it gives (host - offset) against the master's truth.
struct Fed {
  DeviceClock clock{};
  EngineOptions options;
  // A Sync leaving at host time h, its origin stamp off by originError.
  void sync(const Link& l, int64_t h, int64_t originError = 0) {
    filterOffset(ptpTimeFromNanos(l.master(h) + originError), ptpTimeFromNanos(h + l.pathNs),
                 clock);
  }
  // A Delay_Req leaving at h, the master's receipt stamp off by receiptError.
  void delay(const Link& l, int64_t h, int64_t receiptError = 0) {
    filterDelay(ptpTimeFromNanos(h), ptpTimeFromNanos(l.master(h + l.pathNs) + receiptError),
                clock, options);
  }
  int64_t error(const Link& l, int64_t h) const { return h - offsetAt(clock, h) - l.master(h); }
};

TEST(Servo, FollowsTheTruthWithWholeSecondOffsetsAndDrift) {
  const struct {
    const char* what;
    Link link;
  } cases[] = {
      {"exactly +1 s", {kSecond, 0}},
      {"+1 s and 3 us", {kSecond + 3000, 0}},
      {"+37 s", {37 * kSecond, 0}},
      {"-1 s", {-kSecond, 0}},
      {"-1 s less 1 ns", {-kSecond + 1, 0}},
      {"a TAI epoch ahead, +20 ppm", {1'790'000'037 * kSecond, 20e-6}},
      {"-2.5 s, -100 ppm, 1.2 ms path", {-2'500'000'000, -100e-6, 1'200'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fed f;
    int64_t worst = 0;
    for (int i = 0; i < 60; ++i) {
      const int64_t h = 10 * kSecond + i * kSecond;
      f.sync(c.link, h);
      if (i % 5 == 0) f.delay(c.link, h + kSecond / 3);
      // Once a delay was measured with the drift known: the published time
      // and its extrapolation to the next Sync.
      if (i >= 5) {
        worst = std::max({worst, magnitude(f.error(c.link, h + c.link.pathNs)),
                          magnitude(f.error(c.link, h + kSecond))});
      }
    }
    EXPECT_LE(worst, 50);
    // The delay runs on the master's clock: its drift times the path.
    EXPECT_NEAR(f.clock.data.current.oneWayDelay.nanoseconds, c.link.pathNs, 150);
    const double rate = c.link.drift;  // of target against host
    EXPECT_NEAR(servoDrift(f.clock), rate / (1 + rate), 1e-9);
  }
}

TEST(Servo, AStepRestartsTheEstimateAndOneStrayIsDropped) {
  const struct {
    const char* what;
    int64_t stepNs;  // of the master at Sync 20, for good
    int64_t strayNs;  // of Sync 20 alone
  } cases[] = {
      {"master steps +1 s", kSecond, 0},
      {"master steps -1 s", -kSecond, 0},
      {"master steps 5 ms", 5'000'000, 0},
      {"one Sync 5 ms late", 0, -5'000'000},
      {"one Sync 2 s off", 0, 2 * kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fed f;
    Link l{3 * kSecond, 10e-6};
    for (int i = 0; i < 40; ++i) {
      const int64_t h = 10 * kSecond + i * kSecond;
      if (i == 20) l.offsetNs += c.stepNs;
      f.sync(l, h, i == 20 ? c.strayNs : 0);
      if (i % 4 == 1) f.delay(l, h + kSecond / 2);
      if (i < 5) continue;  // the first delay with the drift known
      const int64_t now = magnitude(f.error(l, h + l.pathNs));
      if (i == 20 && c.stepNs != 0) {
        EXPECT_LE(now, magnitude(c.stepNs) + 1000);  // the old time line, no worse
      } else {
        EXPECT_LE(now, 1000) << "at Sync " << i;  // the second after the step follows
      }
    }
    EXPECT_NEAR(f.clock.data.current.oneWayDelay.nanoseconds, l.pathNs, 100);
    EXPECT_NEAR(servoDrift(f.clock), 10e-6, 1e-9);
  }
}

// The very first Sync is the stray: the two after it restart the fit, and
// the delay measured against it goes with it.
TEST(Servo, AStrayFirstSyncLeavesNothingBehind) {
  Fed f;
  const Link l{kSecond, 0, 30'000};
  f.sync(l, 10 * kSecond, -5'000'000);
  f.delay(l, 10 * kSecond + kSecond / 4);
  for (int i = 1; i < 4; ++i) f.sync(l, (10 + i) * kSecond);
  EXPECT_LE(magnitude(f.error(l, 14 * kSecond)), 30'000);  // the path, not 2.5 ms
  f.delay(l, 13 * kSecond + kSecond / 4);
  EXPECT_LE(magnitude(f.error(l, 14 * kSecond)), 100);
}

TEST(Servo, ADriftNoClockHasIsNotUsed) {
  Fed f;
  // 600 ppm apart, each within the step threshold of the last fit.
  filterOffset({100, 0}, {10, 0}, f.clock);
  filterOffset({101, -600000}, {11, 0}, f.clock);
  filterOffset({102, -1200000}, {12, 0}, f.clock);
  EXPECT_EQ(f.clock.servo.samples, 3);
  EXPECT_EQ(servoDrift(f.clock), 0.0);
  EXPECT_EQ(offsetAt(f.clock, 13 * kSecond), -90 * kSecond + 600000);  // their mean
}

TEST(Servo, JitteredStampsStayWithinTheirSpread) {
  Fed f;
  const Link l{-kSecond, 15e-6, 100'000};
  std::mt19937 random(27);
  std::uniform_int_distribution<int64_t> jitter(-50'000, 50'000);
  int64_t worst = 0;
  for (int i = 0; i < 600; ++i) {
    const int64_t h = 10 * kSecond + i * kSecond;
    f.sync(l, h, jitter(random));
    if (i % 3 == 0) f.delay(l, h + kSecond / 2, jitter(random));
    if (i >= 30) worst = std::max(worst, magnitude(f.error(l, h + kSecond)));
  }
  EXPECT_LT(worst, 100'000);
}

TEST(Servo, DelayStartsFromItsFirstSampleAndSkipsOutliers) {
  Fed f;
  Link l{5 * kSecond, 0, 1'200'000};
  const int64_t h = 10 * kSecond;
  for (int i = 2; i >= 0; --i) f.sync(l, h - i * kSecond);
  f.delay(l, h + 1000);
  EXPECT_EQ(f.clock.data.current.oneWayDelay, (PtpTime{0, 1'200'000}));
  for (int i = 0; i < 8; ++i) f.delay(l, h + 1000, (i % 3 - 1) * 2000);  // a little spread
  const PtpTime settled = f.clock.data.current.oneWayDelay;
  EXPECT_NEAR(settled.nanoseconds, 1'200'000, 1000);
  f.delay(l, h + 1000, 1'200'000);  // one receipt far off (read late)
  EXPECT_EQ(f.clock.data.current.oneWayDelay, settled);
  // A lasting change of path is taken (at the filter's pace) once it is
  // the recent median.
  l.pathNs = 1'500'000;
  for (int i = 0; i < 12; ++i) f.delay(l, h + 1000);
  EXPECT_GT(f.clock.data.current.oneWayDelay.nanoseconds, 1'250'000);
  // It stiffens to 1/64.
  for (int i = 0; i < 100; ++i) f.delay(l, h + 1000);
  EXPECT_EQ(f.clock.servo.delayExponent, 64);
  resetServo(f.clock, f.options);
  EXPECT_EQ(f.clock.servo.samples, 0);
  EXPECT_EQ(f.clock.servo.delayCount, 0);
  EXPECT_EQ(f.clock.data.current.oneWayDelay, (PtpTime{0, 0}));
}

}  // namespace
}  // namespace qv::ptp
