// Best master selection and the servo filters on bare clocks: no sockets,
// no table.
#include "timestamp/ptp/servo.h"

#include <gtest/gtest.h>

#include <cstring>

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

TEST(Servo, OffsetFilterAveragesTwoAndPassesWholeSeconds) {
  DeviceClock c{};
  filterOffset({0, 0}, {0, 1000}, c);
  EXPECT_EQ(c.data.current.offsetFromMaster, (PtpTime{0, 500}));
  filterOffset({0, 0}, {0, 3000}, c);
  EXPECT_EQ(c.data.current.offsetFromMaster, (PtpTime{0, 2000}));
  filterOffset({0, 0}, {1, 5}, c);  // a second or more: as it is
  EXPECT_EQ(c.data.current.offsetFromMaster, (PtpTime{1, 5}));
  EXPECT_EQ(c.servo.offsetPrevious, 0);
  filterOffset({0, 0}, {0, 1000}, c);  // restarted from 0
  EXPECT_EQ(c.data.current.offsetFromMaster, (PtpTime{0, 500}));
}

TEST(Servo, DelayFilterStiffensToOneSixtyFourth) {
  DeviceClock c{};
  EngineOptions options;
  c.servo.masterToSlaveDelay = {0, 10000};
  for (int i = 0; i < 100; ++i) filterDelay({0, 0}, {0, 10000}, c, options);
  EXPECT_EQ(c.servo.delayExponent, 64);
  EXPECT_NEAR(c.data.current.oneWayDelay.nanoseconds, 10000, 200);
  // A jump moves it by about 1/64 of the step per response.
  const int32_t before = c.servo.delayOutput;
  c.servo.masterToSlaveDelay = {0, 74000};
  filterDelay({0, 0}, {0, 74000}, c, options);
  EXPECT_NEAR(c.servo.delayOutput - before, (74000 / 2 + 10000 / 2 - before) / 64, 10);
  // Two seconds or more in both directions: unfiltered, and the filter
  // starts over.
  c.servo.masterToSlaveDelay = {1, 0};
  filterDelay({0, 0}, {1, 0}, c, options);
  EXPECT_EQ(c.data.current.oneWayDelay, (PtpTime{1, 0}));
  EXPECT_EQ(c.servo.delayExponent, 0);
  resetServo(c, options);
  EXPECT_EQ(c.servo.masterToSlaveDelay, (PtpTime{0, 0}));
}

}  // namespace
}  // namespace qv::ptp
