// The time stamping exports with their worker thread, against simulated
// masters on 127.0.0.x. Each case runs in a network namespace of its own
// (fixed PTP ports) with a private /dev/shm (fixed table name).
#include <QvONCRPC/timestamp.h>

#include "timestamp/ptp/engine.h"
#include "timestamp/testing/ptp_master.h"
#include "tests/support/errors.h"
#include "tests/support/forked_child.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netns.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/timestamp_shm.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace QvEETSError;
using qvtest::PtpMaster;

// The result is in network byte order, as are the htonl() addresses elsewhere, which is the form
// the exports take.
uint32_t ip(const char* text) { return inet_addr(text); }

// Walks the engine's own list through the exported head, with no lock. The count holds only while
// no other thread removes a clock.
size_t engineClocks() {
  size_t n = 0;
  for (auto* c = qv::ptp::headClock(); c; c = c->next.load()) ++n;
  return n;
}

PtpMaster::Options master(const char* address, bool twoStep, int64_t offsetNs, double drift) {
  PtpMaster::Options o;
  o.address = address;
  o.twoStep = twoStep;
  o.offsetNs = offsetNs;
  o.drift = drift;
  return o;
}

class Ets : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the body of the case from running, so a machine that refuses
  // namespaces or the mount reports a skip instead of a failure.
  void SetUp() override {
    std::string why;
    if (!qvtest::enterPrivateNetworkNamespace(&why) || !qvtest::privateTmpfs("/dev/shm", &why)) {
      GTEST_SKIP() << why;
    }
  }
  // Ends the engine whatever the case left behind, because a failed ASSERT leaves the body early.
  // Many cases never call QVETS_deinit themselves. A case that already did gets -1 here, which is
  // ignored, and the scratch pool keeps this call out of the errors under test.
  void TearDown() override {
    QvCErrorListPool scratch(0, 1, {20, 5, 300});
    QVETS_deinit(scratch);
  }
  // Waits (at most 5 s) until the handle has a pair.
  bool waitForPair(uint32_t handle) {
    // Polls, since a call made before the first pair returns -2 without recording anything. That
    // is why cases can wait here and still expect an empty error list.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    uint64_t host, target;
    while (std::chrono::steady_clock::now() < end) {
      if (QVETS_getTimestamp(errors, handle, host, target) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // QVETS_getCurrentTimestamp against the master's truth at the same moment.
  double currentError(const PtpMaster& m, uint32_t handle) {
    // Host time is read on both sides of the call and the truth is taken at the midpoint, so half
    // of the call's duration is the most that timing adds to the error. The result is in
    // nanoseconds, positive when the export runs ahead of the master.
    const int64_t before = PtpMaster::hostNow();
    uint64_t target = 0;
    const int32_t result = QVETS_getCurrentTimestamp(errors, handle, target);
    const int64_t after = PtpMaster::hostNow();
    // An ASSERT cannot be used in a function that returns a value. After a failed call the
    // difference is still returned, which then normally fails the caller's check too.
    EXPECT_EQ(result, 0);
    return static_cast<double>(static_cast<int64_t>(target) - m.trueTime((before + after) / 2));
  }

  QvCErrorListPool errors{0, 1, {20, 5, 300}};
};

// The offsets lie about 3.7 s apart with opposite signs. A datagram or a pair credited to the
// wrong clock would miss the 1 ms limit by far.
TEST_F(Ets, FollowsTwoTargetsAtOnce) {
  PtpMaster oneStep(master("127.0.0.2", false, 3'000'000'123, 20e-6));
  PtpMaster twoStep(master("127.0.0.3", true, -700'000'000, -35e-6));
  ASSERT_TRUE(oneStep.ok() && twoStep.ok());
  ASSERT_EQ(QVETS_init(errors), 0);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(QVETS_connectDevice(errors, oneStep.address(), a), 0);
  ASSERT_EQ(QVETS_connectDevice(errors, twoStep.address(), b), 0);
  EXPECT_NE(a, b);
  uint64_t host, target;
  // The masters have not been started yet, so both calls must report that the handle has no pair.
  EXPECT_EQ(QVETS_getTimestamp(errors, a, host, target), -2);
  EXPECT_EQ(QVETS_getCurrentTimestamp(errors, b, target), -2);

  oneStep.start(50);
  twoStep.start(50);
  ASSERT_TRUE(waitForPair(a));
  ASSERT_TRUE(waitForPair(b));
  // waitForPair returns at the first pair. The pause leaves time for further Syncs and for the
  // delay exchange checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 20; ++i) {
    EXPECT_NEAR(currentError(oneStep, a), 0.0, 1e6);  // within 1 ms: protocol, not accuracy
    EXPECT_NEAR(currentError(twoStep, b), 0.0, 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(oneStep.delayRequestsAnswered(), 0);
  EXPECT_GT(twoStep.delayRequestsAnswered(), 0);
  EXPECT_EQ(QVETS_reconnectRequired(errors, a), 0);
  EXPECT_EQ(errors.getErrorCount(), 0u);
}

// Connects are counted per address. The second one returns the same handle without a second clock
// in the engine, and the clock goes only with the second disconnect.
TEST_F(Ets, ConnectTwiceDisconnectTwice) {
  ASSERT_EQ(QVETS_init(errors), 0);
  const uint32_t address = ip("127.0.0.2");
  uint32_t first = 0, second = 0, found = 0;
  ASSERT_EQ(QVETS_connectDevice(errors, address, first), 0);
  ASSERT_EQ(QVETS_connectDevice(errors, address, second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(engineClocks(), 1u);
  EXPECT_EQ(getETSShmem().getInstanceCounter(errors, first), 1);  // one registration here

  // Takes back one of the two connects, so the address must still resolve and the clock must still
  // be there.
  EXPECT_EQ(QVETS_disconnectDevice(errors, first), 0);
  EXPECT_EQ(QVETS_getHandle(errors, address, found), 0);
  EXPECT_EQ(found, first);
  EXPECT_EQ(engineClocks(), 1u);
  EXPECT_EQ(QVETS_disconnectDevice(errors, first), 0);
  EXPECT_EQ(engineClocks(), 0u);
  EXPECT_EQ(errors.getErrorCount(), 0u);

  // The variable still held the handle from the lookup above, so reading 0 shows that a failed
  // lookup overwrites it.
  EXPECT_EQ(QVETS_getHandle(errors, address, found), -1);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(qvtest::lastEntry(errors).code, kInvalidRemoteIp);
  EXPECT_EQ(QVETS_disconnectDevice(errors, first), -1);  // the list is empty
  EXPECT_EQ(qvtest::lastEntry(errors).code, kInvalidHandle);
  ASSERT_EQ(QVETS_connectDevice(errors, address, first), 0);
  EXPECT_EQ(QVETS_disconnectDevice(errors, first + 1), -1);  // no such handle
  EXPECT_EQ(qvtest::lastEntry(errors).code, kInvalidHandle);
  // An unknown handle gives 0, the same result as a healthy device. Only the recorded error tells
  // the two apart.
  EXPECT_EQ(QVETS_reconnectRequired(errors, first + 1), 0);
  EXPECT_EQ(qvtest::lastEntry(errors).code, kInvalidHandle);
}

TEST_F(Ets, NinetyNineDevicesThenTheHundredthFails) {
  ASSERT_EQ(QVETS_init(errors), 0);
  std::vector<uint32_t> handles;
  for (uint32_t i = 1; i <= 99; ++i) {
    uint32_t h = 0;
    ASSERT_EQ(QVETS_connectDevice(errors, htonl(0x0A000000 + i), h), 0) << i;
    handles.push_back(h);
  }
  // A recognisable value, to show that a failed connect leaves the caller's handle alone.
  uint32_t h = 12345;
  EXPECT_EQ(QVETS_connectDevice(errors, htonl(0x0A0000FF), h), -1);
  EXPECT_EQ(h, 12345u);
  EXPECT_EQ(qvtest::lastEntry(errors).code, QvEETSShmemError::kTableFull);
  // The refused connect must leave no clock behind in the engine, or the engine and the table
  // would disagree.
  EXPECT_EQ(engineClocks(), 99u);
  EXPECT_FALSE(qv::ptp::QVPTP_reconnectRequired(htonl(0x0A0000FF)));
  for (uint32_t handle : handles) ASSERT_EQ(QVETS_disconnectDevice(errors, handle), 0);
  EXPECT_EQ(engineClocks(), 0u);
  // The one entry is the refused connect. The 99 disconnects must add none.
  EXPECT_EQ(errors.getErrorCount(), 1u);
}

TEST_F(Ets, APairThirtySecondsOldIsFlagged) {
  ASSERT_EQ(QVETS_init(errors), 0);
  uint32_t handle = 0;
  ASSERT_EQ(QVETS_connectDevice(errors, ip("127.0.0.2"), handle), 0);
  uint64_t host = 7, target = 7;
  EXPECT_EQ(QVETS_getTimestamp(errors, handle, host, target), -2);
  EXPECT_EQ(host, 7u);  // untouched

  // The clock starts at the same second as pairHost, so the pair is of age 0 until the clock is
  // advanced.
  qvtest::FakeClock clock;  // 1 s; no master, so the pair stays ours
  const TSTime pairHost{1, 0}, pairTarget{500, 250};
  ASSERT_TRUE(getETSShmem().setTimestamp(errors, handle, pairHost, pairTarget, 0.0001));
  ASSERT_EQ(QVETS_getTimestamp(errors, handle, host, target), 0);
  EXPECT_EQ(host, 1'000'000'000u);
  EXPECT_EQ(target, 500'000'000'250u);

  // The age is now 29.999999 s, one microsecond short of the limit. The drift of 0.0001 adds
  // 29,999,999,000 * 0.0001 = 2,999,999.9 ns, cut to 2,999,999.
  clock.advanceMicros(29'999'999);
  EXPECT_EQ(QVETS_getCurrentTimestamp(errors, handle, target), 0);
  EXPECT_EQ(target, 500'000'000'250u + 29'999'999'000u + 2'999'999u);
  // Exactly 30 s counts as too old already. The drift part is now 30,000,000,000 * 0.0001 =
  // 3,000,000 ns.
  clock.advanceMicros(1);
  EXPECT_EQ(QVETS_getCurrentTimestamp(errors, handle, target), -3);
  EXPECT_EQ(target, 500'000'000'250u + 30'000'000'000u + 3'000'000u);  // still written
  // A drift no clock has (1 %) is not extrapolated.
  ASSERT_TRUE(getETSShmem().setTimestamp(errors, handle, pairHost, pairTarget, 0.01));
  // At this age a drift of 1 % would add 300,000,000 ns. The expected value holds the pair's
  // target time plus the plain 30 s only.
  EXPECT_EQ(QVETS_getCurrentTimestamp(errors, handle, target), -3);
  EXPECT_EQ(target, 500'000'000'250u + 30'000'000'000u);
  double period = 0;
  EXPECT_EQ(QVETS_getTicPeriod(errors, period), 0);
  EXPECT_DOUBLE_EQ(period, 1e-9);
  // The worker and the engine's tick thread read the installed clock too:
  // both end before it goes (the next QVETS_init starts the ticks again).
  EXPECT_EQ(QVETS_deinit(errors), 0);
  qv::ptp::stopTickTimer();
}

// The parent runs the engine and the child only attaches to the shared table. The two talk over a
// fixed sequence of values, so each send in the child must match the receive at the same place in
// the parent.
TEST_F(Ets, AnAttachOnlyProcessReadsTheSameHandlesAndTimes) {
  PtpMaster m(master("127.0.0.2", false, 42'000'000'000, 0));
  ASSERT_TRUE(m.ok());
  // Forked before anything runs: it is a process without the engine.
  qvtest::ForkedChild reader([](qvtest::ForkedChild& self) {
    QvCErrorListPool e(0, 1, {20, 5, 300});
    // Blocks the child until the parent has a table with a settled pair. Attaching before that
    // would find no table.
    const uint32_t go = self.receive();
    if (go != 1) return 1;
    // Result codes travel as unsigned values. 0 stays 0, and a negative code becomes a large
    // number that fails the comparison with 0u.
    self.send(static_cast<uint32_t>(QVETS_initAP(e)));
    uint32_t handle = 0;
    self.send(static_cast<uint32_t>(QVETS_getHandle(e, inet_addr("127.0.0.2"), handle)));
    self.send(handle);
    uint64_t host = 0, target = 0;
    self.send(static_cast<uint32_t>(QVETS_getTimestamp(e, handle, host, target)));
    self.send(&host, sizeof host);
    self.send(&target, sizeof target);
    uint64_t now = 0;
    self.send(static_cast<uint32_t>(QVETS_getCurrentTimestamp(e, handle, now)));
    self.send(&now, sizeof now);
    self.send(static_cast<uint32_t>(QVETS_deinitAP(e)));
    self.send(e.getErrorCount());
    return 0;
  });
  ASSERT_TRUE(reader.started());
  ASSERT_EQ(QVETS_init(errors), 0);
  EXPECT_EQ(QVETS_initAP(errors), 0);  // the engine's process keeps its table
  uint32_t handle = 0;
  ASSERT_EQ(QVETS_connectDevice(errors, m.address(), handle), 0);
  m.start(50);
  ASSERT_TRUE(waitForPair(handle));
  // With the master silent the pair no longer changes, so both processes can be expected to read
  // exactly the same host and target times.
  m.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last one handled
  uint64_t host = 0, target = 0;
  ASSERT_EQ(QVETS_getTimestamp(errors, handle, host, target), 0);

  reader.send(1u);
  EXPECT_EQ(reader.receive(), 0u);
  EXPECT_EQ(reader.receive(), 0u);
  EXPECT_EQ(reader.receive(), handle);
  EXPECT_EQ(reader.receive(), 0u);
  uint64_t theirHost = 0, theirTarget = 0, theirNow = 0;
  ASSERT_TRUE(reader.receive(&theirHost, sizeof theirHost));
  ASSERT_TRUE(reader.receive(&theirTarget, sizeof theirTarget));
  EXPECT_EQ(theirHost, host);
  EXPECT_EQ(theirTarget, target);
  EXPECT_EQ(reader.receive(), 0u);
  ASSERT_TRUE(reader.receive(&theirNow, sizeof theirNow));
  // At least 200 ms have passed since the pair was taken, so the extrapolated time must lie beyond
  // it.
  EXPECT_GT(theirNow, target);
  // The truth is taken here, after the child read its time and sent it over. The 50 ms allow for
  // that delay between the processes.
  EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(theirNow) -
                                  m.trueTime(PtpMaster::hostNow())),
              0.0, 50e6);
  EXPECT_EQ(reader.receive(), 0u);  // deinitAP
  EXPECT_EQ(reader.receive(), 0u);  // nothing recorded
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(QVETS_deinitAP(errors), 0);
  // In the engine's own process QVETS_deinitAP reports success but leaves the table attached, as
  // QVETS_initAP left it in place.
  EXPECT_EQ(QVETS_getTimestamp(errors, handle, host, target), 0);  // still attached
}

TEST_F(Ets, LifecycleWithoutAndAfterTheEngine) {
  // Without an engine the call returns -1 but records nothing.
  EXPECT_EQ(QVETS_deinit(errors), -1);
  EXPECT_EQ(errors.getErrorCount(), 0u);
  EXPECT_EQ(QVETS_run(errors), -1);
  EXPECT_EQ(QVETS_initAP(errors), -1);  // no table yet
  EXPECT_EQ(qvtest::lastEntry(errors).code, QvEETSShmemError::kShmemMissing);
  errors.clear();

  // The second round shows that a deinit leaves nothing over: the first handle is 1 again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(QVETS_init(errors), 0);
    uint32_t handle = 0;
    ASSERT_EQ(QVETS_connectDevice(errors, ip("127.0.0.2"), handle), 0);
    EXPECT_EQ(handle, 1u);
    // The limit of 4 s lies below the worker's 5 s, so a deinit that sat out the whole wait would
    // fail.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QVETS_deinit(errors), 0);  // the worker ends well within its 5 s
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(engineClocks(), 0u);
    uint32_t found = 0;
    EXPECT_EQ(QVETS_getHandle(errors, ip("127.0.0.2"), found), -1);
    // The failed lookup records two entries: first the cause from the table, then the lookup's own
    // error as the last one.
    EXPECT_EQ(errors.getErrorList().getEntry(0).code, QvEETSShmemError::kNotInitialized);
    EXPECT_EQ(qvtest::lastEntry(errors).code, kInvalidRemoteIp);
    errors.clear();
  }
}

// QVETS_run is exported: a loop on a thread of the caller's, beside the
// library's own, ends with QVETS_deinit too. A loop that starts only after
// the deinit returns -1 at once; such a round is run again.
TEST_F(Ets, ARunLoopOnTheCallersThreadEndsWithDeinit) {
  // Starts at -1 so that the loop is entered. It is left once QVETS_run has returned something
  // else, or after 20 rounds.
  int32_t result = -1;
  for (int round = 0; round < 20 && result == -1; ++round) {
    ASSERT_EQ(QVETS_init(errors), 0);
    // Shared: a runner that hangs outlives this scope.
    auto ran = std::make_shared<std::promise<int32_t>>();
    std::future<int32_t> ended = ran->get_future();
    // The copied pointer keeps the promise alive on the thread, which also uses an error pool of
    // its own.
    std::thread runner([ran] {
      QvCErrorListPool e(0, 1, {20, 5, 300});
      ran->set_value(QVETS_run(e));
    });
    // Called without waiting for the runner, so the deinit may come before or during its loop.
    EXPECT_EQ(QVETS_deinit(errors), 0);
    if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Must come before FAIL, which returns from the body: destroying a std::thread that is still
      // joinable ends the whole process.
      runner.detach();  // still in the loop: the fault under test
      FAIL() << "QVETS_run did not end with QVETS_deinit";
    }
    runner.join();
    result = ended.get();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(errors.getErrorCount(), 0u);
}

// Devices come and go on several threads while the worker runs passes for
// live masters and readers read.
TEST_F(Ets, DevicesComeAndGoUnderARunningWorker) {
  PtpMaster live(master("127.0.0.2", false, 5'000'000'000, 0));
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(QVETS_init(errors), 0);
  uint32_t liveHandle = 0;
  ASSERT_EQ(QVETS_connectDevice(errors, live.address(), liveHandle), 0);
  live.start(20);
  ASSERT_TRUE(waitForPair(liveHandle));

  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      QvCErrorListPool e(0, 1, {20, 5, 300});
      for (int i = 0; i < 25; ++i) {
        uint32_t h = 0;
        const uint32_t address = htonl(0x0A000000 + t * 256 + static_cast<uint32_t>(i % 3));
        if (QVETS_connectDevice(e, address, h) != 0) ++failures;
        if (QVETS_reconnectRequired(e, h) != 0) ++failures;
        if (QVETS_disconnectDevice(e, h) != 0) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    QvCErrorListPool e(0, 1, {20, 5, 300});
    while (!stop) {
      uint64_t now = 0, host = 0;
      // Only this result counts, since the live handle has had a pair since before the threads
      // began. The calls after it just add readers to the table.
      if (QVETS_getCurrentTimestamp(e, liveHandle, now) != 0) ++failures;
      QVETS_getTimestamp(e, liveHandle, host, now);
      uint32_t h = 0;
      QVETS_getHandle(e, live.address(), h);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Joins the four device threads but not the reader, which is last in the vector and loops until
  // stop is set. Joining it before that would never return.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(failures.load(), 0);
  // Only the live master's clock is left.
  EXPECT_EQ(engineClocks(), 1u);
  EXPECT_NEAR(currentError(live, liveHandle), 0.0, 1e6);
  live.stop();
}

}  // namespace
