// The engine against a simulated master on 127.0.0.2, one pass at a time on
// the test's thread, ticks injected by hand. Each case runs in a network
// namespace of its own (the PTP ports are fixed) with a private /dev/shm,
// so the shared table's fixed name meets no other run.
#include "timestamp/ptp/engine.h"

#include "timestamp/ptp/errors.h"
#include "timestamp/ptp/servo.h"
#include "timestamp/ptp/tick_timer.h"
#include "timestamp/testing/ptp_master.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netns.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/timestamp_shm.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

namespace qv::ptp {
namespace {

using qvtest::Bytes;
using qvtest::PtpMaster;

QvCErrorListPool& masterList() { return QvCErrorManager::getInstance().getMasterErrorList(); }

PtpMaster::Options at(const char* address, bool twoStep = false) {
  PtpMaster::Options o;
  o.address = address;
  o.twoStep = twoStep;
  return o;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!qvtest::enterPrivateNetworkNamespace(&why) || !qvtest::privateTmpfs("/dev/shm", &why)) {
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(QVPTP_init(errors), 0);
    stopTickTimer();  // ticks come from the test
    resetTickCount();
    ASSERT_TRUE(table.init(errors, 100, true));
    masterList().clear();
  }
  void TearDown() override {
    QVPTP_deinit(errors);
    table.deinit(errors);
  }

  DeviceClock* add(const PtpMaster& m) {
    if (table.createTSEntry(errors, m.address()) == 0) return nullptr;
    if (QVPTP_addClock(errors, m.address()) != 0) return nullptr;
    return clockFor(m.address());
  }
  static DeviceClock* clockFor(uint32_t address) {
    for (DeviceClock* c = headClock(); c; c = c->next.load()) {
      if (c->net.targetAddress == address) return c;
    }
    return nullptr;
  }
  // Sends and lets one pass handle it.
  void deliverEvent(PtpMaster& m, const Bytes& message) {
    ASSERT_TRUE(m.sendEvent(message));
    QVPTP_run();
  }
  void deliverGeneral(PtpMaster& m, const Bytes& message) {
    ASSERT_TRUE(m.sendGeneral(message));
    QVPTP_run();
  }
  // First Sync recorded, the next pass adopts the master: the clock then
  // measures from the Sync after.
  void follow(PtpMaster& m) {
    deliverEvent(m, m.sync(1, m.trueTime(PtpMaster::hostNow())));
    QVPTP_run();
  }
  // A clock for m that has adopted it; null when either failed.
  DeviceClock* followed(PtpMaster& m) {
    DeviceClock* c = m.ok() ? add(m) : nullptr;
    if (c) follow(m);
    return c;
  }
  // The slot's pair; false while it holds none.
  bool pair(const PtpMaster& m, int64_t& hostNs, int64_t& targetNs) {
    TSTime host{}, target{};
    double drift = 0;
    const uint32_t slot = table.getIndexByIP(errors, m.address());
    if (!table.getTimestamp(errors, slot, host, target, drift) ||
        host.seconds == kQvETSNoTimestamp) {
      return false;
    }
    hostNs = int64_t{host.seconds} * 1000000000 + host.nanoseconds;
    targetNs = int64_t{target.seconds} * 1000000000 + target.nanoseconds;
    return true;
  }
  // The published target time against the master's truth at its host time.
  void expectFollows(const PtpMaster& m, int64_t toleranceNs = 5000000) {
    int64_t host = 0, target = 0;
    ASSERT_TRUE(pair(m, host, target));
    EXPECT_NEAR(static_cast<double>(target - m.trueTime(host)), 0.0, toleranceNs);
  }

  QvCErrorListPool errors{0, 1, {20, 5, 300}};
  QvCETSShmem& table = getETSShmem();
};

TEST_F(Engine, FirstSyncIsOnlyRecordedAndDelayRequestsFollowTheCountdown) {
  PtpMaster m(at("127.0.0.2"));
  ASSERT_TRUE(m.ok());
  DeviceClock* c = add(m);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->data.port.portState, kStateSlave);

  deliverEvent(m, m.sync(1, m.trueTime(PtpMaster::hostNow())));
  int64_t host, target;
  EXPECT_FALSE(pair(m, host, target));
  EXPECT_EQ(c->data.defaults.numberOfForeignRecords, 1);
  Bytes request;
  EXPECT_FALSE(m.receiveEvent(request, 20));
  QVPTP_run();  // selects the master
  EXPECT_EQ(c->data.parent.parentLastSyncSequenceNumber, 1);
  EXPECT_EQ(c->data.port.portState, kStateSlave);

  // The first measured Sync publishes and asks for the delay at once.
  deliverEvent(m, m.sync(2, m.trueTime(PtpMaster::hostNow())));
  expectFollows(m);
  ASSERT_TRUE(m.receiveEvent(request, 1000));
  ASSERT_EQ(request.size(), kDelayReqLength);
  EXPECT_EQ(request[32], kControlDelayReq);
  EXPECT_EQ(c->data.foreignMasters[0].syncCount, 2);  // recorded twice

  // Then every 2 to 29 Syncs.
  std::vector<int> at;
  for (uint16_t seq = 3; seq < 120; ++seq) {
    deliverEvent(m, m.sync(seq, m.trueTime(PtpMaster::hostNow())));
    if (m.receiveEvent(request, 0)) at.push_back(seq);
  }
  ASSERT_GE(at.size(), 4u);
  int previous = 2;
  for (int seq : at) {
    EXPECT_GE(seq - previous, 2) << "at Sync " << seq;
    EXPECT_LE(seq - previous, 29) << "at Sync " << seq;
    previous = seq;
  }
  EXPECT_EQ(masterList().getErrorCount(), 0u);
}

TEST_F(Engine, TwoStepWaitsForTheMatchingFollowUp) {
  PtpMaster m(at("127.0.0.2", true));
  DeviceClock* c = followed(m);
  ASSERT_NE(c, nullptr);

  int64_t host, target, sent;
  ASSERT_TRUE(m.sendEvent(m.sync(2, 0), &sent));  // origin only in the Follow_Up
  QVPTP_run();
  EXPECT_TRUE(c->waitingForFollowUp);
  EXPECT_FALSE(pair(m, host, target));
  deliverGeneral(m, m.followUp(2, 1, m.trueTime(sent)));  // another Sync's
  EXPECT_FALSE(pair(m, host, target));
  deliverGeneral(m, m.followUp(2, 2, m.trueTime(sent)));
  EXPECT_FALSE(c->waitingForFollowUp);
  expectFollows(m);
}

TEST_F(Engine, DelayResponseForAnOlderRequestIsIgnored) {
  PtpMaster m(at("127.0.0.2"));
  DeviceClock* c = followed(m);
  ASSERT_NE(c, nullptr);
  deliverEvent(m, m.sync(2, m.trueTime(PtpMaster::hostNow())));
  Bytes request;
  int64_t arrived = 0;
  ASSERT_TRUE(m.receiveEvent(request, 1000, &arrived));
  const uint16_t seq = qvtest::readU16(request, 30);

  deliverGeneral(m, m.delayResp(request, m.trueTime(arrived), seq - 1));
  EXPECT_TRUE(c->waitingForDelayResp);
  EXPECT_EQ(c->data.current.oneWayDelay, (PtpTime{0, 0}));

  deliverGeneral(m, m.delayResp(request, m.trueTime(arrived)));
  EXPECT_FALSE(c->waitingForDelayResp);
  const PtpTime delay = c->data.current.oneWayDelay;
  EXPECT_EQ(delay.seconds, 0);
  EXPECT_GT(delay.nanoseconds, 0);
  EXPECT_LT(delay.nanoseconds, 10000000);
}

TEST_F(Engine, ShortSyncMakesTheClockFaultyUntilItsTimeOut) {
  PtpMaster m(at("127.0.0.2"));
  ASSERT_TRUE(m.ok());
  DeviceClock* c = add(m);
  ASSERT_NE(c, nullptr);
  Bytes shortSync = m.sync(1, 0);
  shortSync.resize(kSyncLength - 1);
  deliverEvent(m, shortSync);
  EXPECT_EQ(c->data.port.portState, kStateFaulty);
  const QvCErrorList& list = masterList().getErrorList();
  ASSERT_EQ(list.getEntryCount(), 1u);
  const QvSErrorEntry e = list.getEntry(0);
  EXPECT_EQ(e.code, kPtpError);
  EXPECT_EQ(e.function, "handleSync");
  ASSERT_EQ(e.arguments.size(), 1u);
  EXPECT_EQ(e.arguments[0].text, "short sync message\n");

  QVPTP_run();
  EXPECT_EQ(c->data.port.portState, kStateInitializing);
  uint16_t seq = 2;
  for (; seq < 5; ++seq) deliverEvent(m, m.sync(seq, m.trueTime(PtpMaster::hostNow())));
  EXPECT_EQ(c->data.port.portState, kStateInitializing);
  EXPECT_EQ(c->data.defaults.numberOfForeignRecords, 0);

  // After the sync-receipt time-out it listens again and follows its
  // master as a new clock would.
  for (int tick = 0; tick < 10; ++tick) countTick();
  QVPTP_run();
  EXPECT_EQ(c->data.port.portState, kStateListening);
  deliverEvent(m, m.sync(seq++, m.trueTime(PtpMaster::hostNow())));
  QVPTP_run();
  EXPECT_EQ(c->data.port.portState, kStateSlave);
  deliverEvent(m, m.sync(seq++, m.trueTime(PtpMaster::hostNow())));
  expectFollows(m);
}

TEST_F(Engine, DatagramsFromUnknownAddressesAreDroppedSilently) {
  PtpMaster known(at("127.0.0.2"));
  PtpMaster stranger(at("127.0.0.9"));
  ASSERT_TRUE(known.ok() && stranger.ok());
  DeviceClock* c = add(known);
  ASSERT_NE(c, nullptr);
  deliverEvent(stranger, stranger.sync(1, 0));
  Bytes tooShort = stranger.sync(2, 0);
  tooShort.resize(20);
  deliverEvent(stranger, tooShort);
  deliverEvent(stranger, Bytes(kPtpBufferSize + 100, 1));  // too long for any message
  deliverGeneral(stranger, stranger.management(kMmGotoFaultyState));
  EXPECT_EQ(c->data.port.portState, kStateSlave);
  EXPECT_EQ(c->data.defaults.numberOfForeignRecords, 0);
  EXPECT_EQ(masterList().getErrorCount(), 0u);
  Bytes answer;
  EXPECT_FALSE(stranger.receiveGeneral(answer, 20));
}

TEST_F(Engine, SilentTargetFallsBackToListeningWithoutTouchingALiveOne) {
  PtpMaster live(at("127.0.0.2"));
  PtpMaster silent(at("127.0.0.3"));
  ASSERT_TRUE(live.ok() && silent.ok());
  DeviceClock* a = add(live);
  DeviceClock* b = add(silent);
  ASSERT_TRUE(a && b);
  follow(live);
  follow(silent);
  deliverEvent(live, live.sync(2, live.trueTime(PtpMaster::hostNow())));
  deliverEvent(silent, silent.sync(2, silent.trueTime(PtpMaster::hostNow())));
  ASSERT_EQ(b->data.defaults.numberOfForeignRecords, 1);

  // Ticks arrive; only the live target keeps sending.
  for (uint16_t tick = 1; tick <= 10; ++tick) {
    countTick();
    deliverEvent(live, live.sync(static_cast<uint16_t>(2 + tick),
                                 live.trueTime(PtpMaster::hostNow())));
    if (tick == 9) {
      EXPECT_EQ(b->data.port.portState, kStateSlave);
    }
  }
  EXPECT_EQ(b->data.port.portState, kStateListening);
  EXPECT_EQ(b->data.defaults.numberOfForeignRecords, 0);
  EXPECT_EQ(a->data.port.portState, kStateSlave);
  expectFollows(live);

  // Its next Sync is recorded and brings it back.
  deliverEvent(silent, silent.sync(3, silent.trueTime(PtpMaster::hostNow())));
  QVPTP_run();
  EXPECT_EQ(b->data.port.portState, kStateSlave);
}

TEST_F(Engine, ManagementRequestsAreAnsweredWithTheirLengths) {
  PtpMaster m(at("127.0.0.2"));
  ASSERT_TRUE(m.ok());
  DeviceClock* c = add(m);
  ASSERT_NE(c, nullptr);
  deliverEvent(m, m.sync(1, 0));  // one foreign record
  struct Case {
    uint8_t key;
    uint16_t targetPort, record;
    size_t length;  // 0: no answer
    uint8_t responseKey;
  };
  const Case cases[] = {
      {kMmObtainIdentity, 0, 0, 124, kMmClockIdentity},
      {kMmGetDefaultDataSet, 0, 0, 136, kMmDefaultDataSet},
      {kMmGetCurrentDataSet, 0, 0, 80, kMmCurrentDataSet},
      {kMmGetParentDataSet, 0, 0, 148, kMmParentDataSet},
      {kMmGetPortDataSet, 0, 0, 112, kMmPortDataSet},
      {kMmGetPortDataSet, 1, 0, 112, kMmPortDataSet},
      {kMmGetPortDataSet, 2, 0, 0, 0},
      {kMmGetGlobalTimeDataSet, 0, 0, 84, kMmGlobalTimeDataSet},
      {kMmGetForeignDataSet, 0, 1, 88, kMmForeignDataSet},
      {kMmGetForeignDataSet, 0, 0, 0, 0},
      {kMmGetForeignDataSet, 0, 2, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "key " << int(k.key) << " port " << k.targetPort
                                    << " record " << k.record);
    const uint16_t before = c->data.port.lastGeneralSequenceNumber;
    deliverGeneral(m, m.management(k.key, k.targetPort, k.record));
    EXPECT_EQ(c->data.port.lastGeneralSequenceNumber, before + 1);
    Bytes answer;
    if (k.length == 0) {
      EXPECT_FALSE(m.receiveGeneral(answer, 20));
      continue;
    }
    ASSERT_TRUE(m.receiveGeneral(answer, 1000));
    EXPECT_EQ(answer.size(), k.length);
    EXPECT_EQ(answer[32], kControlManagement);
    EXPECT_EQ(answer[55], k.responseKey);
    EXPECT_EQ(qvtest::readU16(answer, 30), before + 1);
  }
  EXPECT_EQ(c->data.port.portState, kStateSlave);
  EXPECT_EQ(masterList().getErrorCount(), 0u);
}

TEST_F(Engine, ManagementCommandsChangeTheState) {
  PtpMaster m(at("127.0.0.2"));
  ASSERT_TRUE(m.ok());
  DeviceClock* c = add(m);
  ASSERT_NE(c, nullptr);
  deliverGeneral(m, m.management(kMmDisablePort, 2));  // not our port
  EXPECT_EQ(c->data.port.portState, kStateSlave);
  deliverGeneral(m, m.management(kMmDisablePort, 1));
  EXPECT_EQ(c->data.port.portState, kStateDisabled);
  deliverGeneral(m, m.management(kMmObtainIdentity));  // still answers
  Bytes answer;
  EXPECT_TRUE(m.receiveGeneral(answer, 1000));
  deliverGeneral(m, m.management(kMmEnablePort, 1));
  EXPECT_EQ(c->data.port.portState, kStateInitializing);
  deliverGeneral(m, m.management(kMmObtainIdentity));  // ignored there
  EXPECT_FALSE(m.receiveGeneral(answer, 20));
}

TEST_F(Engine, ReconnectIsRequiredOnlyAfter300SilentSeconds) {
  PtpMaster m(at("127.0.0.2"));
  ASSERT_TRUE(m.ok());
  qvtest::FakeClock clock;
  ASSERT_NE(add(m), nullptr);
  follow(m);
  clock.advanceMicros(299'000'000);
  deliverEvent(m, m.sync(2, m.trueTime(PtpMaster::hostNow())));  // accepted: contact
  clock.advanceMicros(300'000'000);
  EXPECT_FALSE(QVPTP_reconnectRequired(m.address()));
  clock.advanceMicros(1'500'000);
  EXPECT_TRUE(QVPTP_reconnectRequired(m.address()));
  EXPECT_FALSE(QVPTP_reconnectRequired(inet_addr("127.0.0.77")));
}

TEST_F(Engine, ClocksComeAndGo) {
  EXPECT_EQ(QVPTP_removeClock(errors, inet_addr("127.0.0.2")), -1);  // none at all
  ASSERT_EQ(errors.getErrorList().getEntryCount(), 1u);
  EXPECT_EQ(errors.getErrorList().getEntry(0).code, kPtpInvalidRemoteIp);
  errors.clear();
  for (const char* a : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    ASSERT_EQ(QVPTP_addClock(errors, inet_addr(a)), 0);
  }
  EXPECT_EQ(QVPTP_removeClock(errors, inet_addr("127.0.0.99")), 0);  // not there: fine
  EXPECT_EQ(QVPTP_removeClock(errors, inet_addr("127.0.0.3")), 0);
  std::vector<uint32_t> left;
  for (DeviceClock* c = headClock(); c; c = c->next.load()) left.push_back(c->net.targetAddress);
  EXPECT_EQ(left, (std::vector<uint32_t>{inet_addr("127.0.0.2"), inet_addr("127.0.0.4")}));
  // Each clock has a foreign table of its own, not the template's.
  EXPECT_NE(headClock()->data.foreignMasters, templateClock()->data.foreignMasters);
  EXPECT_NE(headClock()->data.foreignMasters, headClock()->next.load()->data.foreignMasters);
  EXPECT_EQ(errors.getErrorCount(), 0u);
}

// ---- publication ----------------------------------------------------------

TEST_F(Engine, PublishedDriftComesFromTheFitOfTheLastSyncs) {
  const uint32_t target = inet_addr("127.0.0.5");
  ASSERT_NE(table.createTSEntry(errors, target), 0u);
  ASSERT_EQ(QVPTP_addClock(errors, target), 0);
  DeviceClock* c = clockFor(target);
  ASSERT_NE(c, nullptr);
  const uint32_t slot = table.getIndexByIP(errors, target);
  qvtest::FakeClock clock;  // host time 1 s
  TSTime host{}, t{};
  double drift = -1;

  // Before any Sync: the current offset, no drift.
  c->data.current.offsetFromMaster = {-5, 0};  // target 5 s ahead
  publishTime(*c);
  ASSERT_TRUE(table.getTimestamp(errors, slot, host, t, drift));
  EXPECT_EQ(t.seconds, host.seconds + 5);
  EXPECT_EQ(drift, 0.0);

  // Syncs from a target that runs 100 ppm fast, 37 s ahead.
  for (int32_t i = 0; i < 5; ++i) {
    const PtpTime arrival{1 + i, 0};
    filterOffset({38 + i, 100000 * i}, arrival, *c);
  }
  clock.advanceMicros(5'000'000);  // 6 s: one second after the last
  publishTime(*c);
  ASSERT_TRUE(table.getTimestamp(errors, slot, host, t, drift));
  EXPECT_NEAR(drift, 100e-6 / (1 + 100e-6), 1e-9);
  EXPECT_EQ(host.seconds, 6u);
  EXPECT_EQ(t.seconds, 43u);
  EXPECT_NEAR(t.nanoseconds, 500000, 2);
}

// ---- what a target's address sends besides its clock ---------------------

// Datagrams from the target's address but not from its PTP ports, and a
// datagram too long for any message, leave its clock following its master.
TEST_F(Engine, StrayDatagramsFromTheTargetsAddressChangeNothing) {
  PtpMaster m(at("127.0.0.2"));
  DeviceClock* c = followed(m);
  ASSERT_NE(c, nullptr);
  deliverEvent(m, m.sync(2, m.trueTime(PtpMaster::hostNow())));
  expectFollows(m, 1000000);

  const int strayEvent = qvtest::udpSocketOn(inet_addr("127.0.0.2"), 5929);
  const int strayGeneral = qvtest::udpSocketOn(inet_addr("127.0.0.2"), 5930);
  ASSERT_GE(strayEvent, 0);
  ASSERT_GE(strayGeneral, 0);
  const int64_t ahead = 1000LL * 1'000'000'000;  // 1000 s ahead
  PtpMaster::Options o = at("127.0.0.2", true);
  const PtpMaster liar(o);  // only its message builder is used
  for (uint16_t seq = 3; seq < 6; ++seq) {
    ASSERT_TRUE(qvtest::sendUdp(strayEvent, liar.sync(seq, 0), 9929));
    QVPTP_run();
    ASSERT_TRUE(qvtest::sendUdp(strayGeneral,
                                liar.followUp(seq, seq, m.trueTime(PtpMaster::hostNow()) + ahead),
                                9930));
    QVPTP_run();
  }
  ASSERT_TRUE(qvtest::sendUdp(strayGeneral, m.management(kMmGotoFaultyState), 9930));
  QVPTP_run();
  deliverEvent(m, Bytes(400, 0));  // from its own event port
  deliverGeneral(m, Bytes(400, 0));
  EXPECT_EQ(c->data.port.portState, kStateSlave);
  EXPECT_EQ(masterList().getErrorCount(), 0u);
  expectFollows(m, 1000000);
  deliverEvent(m, m.sync(6, m.trueTime(PtpMaster::hostNow())));
  expectFollows(m, 1000000);
  close(strayEvent);
  close(strayGeneral);
}

// A Sync whose receive time is not its arrival (none known) is taken for
// the selection but measures nothing.
TEST_F(Engine, ASyncWithoutItsArrivalMeasuresNothing) {
  PtpMaster m(at("127.0.0.2"));
  DeviceClock* c = followed(m);
  ASSERT_NE(c, nullptr);
  const Bytes sync = m.sync(2, m.trueTime(PtpMaster::hostNow()) - 3'000'000'000);  // 3 s off
  std::memcpy(c->receiveBuffer, sync.data(), sync.size());
  c->receivedLength = static_cast<long>(sync.size());
  c->receiveTime = {0, 0};
  handleMessage(*c);
  int64_t host, target;
  EXPECT_FALSE(pair(m, host, target));
  EXPECT_EQ(c->servo.samples, 0);
  EXPECT_EQ(c->data.parent.parentLastSyncSequenceNumber, 2);
  deliverEvent(m, m.sync(3, m.trueTime(PtpMaster::hostNow())));
  expectFollows(m, 1000000);
}

// Against the master's truth: a whole-second offset, a step of the master
// and a restart as another master half a second away.
TEST_F(Engine, FollowsWholeSecondOffsetsStepsAndARestartedMaster) {
  PtpMaster::Options o = at("127.0.0.2", true);
  o.offsetNs = 1'000'000'000;  // exactly +1 s
  auto m = std::make_unique<PtpMaster>(o);
  ASSERT_TRUE(m->ok());
  DeviceClock* c = add(*m);
  ASSERT_NE(c, nullptr);
  uint16_t seq = 1;
  auto syncNow = [&](PtpMaster& master) {
    int64_t sent = 0;
    ASSERT_TRUE(master.sendEvent(master.sync(seq, 0), &sent));
    QVPTP_run();
    deliverGeneral(master, master.followUp(seq, seq, master.trueTime(sent)));
    master.answerDelayRequests();
    QVPTP_run();
    ++seq;
  };
  for (int i = 0; i < 6; ++i) syncNow(*m);
  expectFollows(*m, 1000000);

  // A second forward: one Sync later than the first after it, the
  // published time is the new one.
  o.stepAtHostNs = PtpMaster::hostNow();
  o.stepNs = 1'000'000'000;
  m = std::make_unique<PtpMaster>(o);
  syncNow(*m);
  syncNow(*m);
  expectFollows(*m, 1000000);

  // Restarted with a new (lower) identity, 0.5 s away, counting from 1.
  o.uuid = {0x00, 0x1B, 0x21, 0x00, 0x00, 0x01};
  o.offsetNs += 500'000'000;
  m = std::make_unique<PtpMaster>(o);
  seq = 1;
  syncNow(*m);  // recorded; the pass after selects it
  syncNow(*m);
  EXPECT_EQ(c->data.parent.parentUuid, o.uuid);
  expectFollows(*m, 1000000);
}

// ---- arbitrary input -------------------------------------------------------

// Datagrams of every length and content, many with a valid header start,
// through a clock in every state: nothing crashes and the clock's tables
// stay within their bounds. No sockets are needed (sends fail quietly).
TEST(EngineInput, ArbitraryDatagramsKeepAClockConsistent) {
  MasterCandidate foreign[5] = {};
  DeviceClock c{};
  c.data.foreignMasters = foreign;
  c.data.foreignCapacity = 5;
  c.data.defaults.subdomainName = {'_', 'D', 'F', 'L', 'T'};
  c.data.defaults.communicationTechnology = 1;
  c.data.port.portCommunicationTechnology = 1;
  c.data.port.portId = 1;
  c.net.targetAddress = inet_addr("127.0.0.2");
  c.delayReqCountdown = 1;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int i = 0; i < 20000; ++i) {
    if (i % 50 == 0) c.data.port.portState = static_cast<uint8_t>(next() % 9);
    c.receivedLength = static_cast<long>(next() % (kPtpBufferSize + 1));
    for (long b = 0; b < c.receivedLength; ++b) c.receiveBuffer[b] = static_cast<uint8_t>(next());
    if (next() % 2 && c.receivedLength >= 36) {
      c.receiveBuffer[0] = 0;
      c.receiveBuffer[1] = 1;
      std::memcpy(c.receiveBuffer + 4, c.data.defaults.subdomainName.data(), 16);
      c.receiveBuffer[21] = 1;
      c.receiveBuffer[32] = static_cast<uint8_t>(next() % 6);
    }
    c.receiveTime = {static_cast<int32_t>(next() % 100), static_cast<int32_t>(next() % 1000000000)};
    handleMessage(c);
    ASSERT_LE(c.data.defaults.numberOfForeignRecords, 5);
    ASSERT_LT(c.nextForeignIndex, 5);
    ASSERT_LT(c.bestForeignIndex, 5);
    ASSERT_LE(c.data.port.portState, kStateSlave);
    if (i % 7 == 0 && (c.data.port.portState == kStateListening ||
                       c.data.port.portState == kStateSlave)) {
      selectBestMaster(c);
    }
  }
  masterList().clear();
}

}  // namespace
}  // namespace qv::ptp
