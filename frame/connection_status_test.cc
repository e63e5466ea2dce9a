/*
 * Exercises the status registry through its exported functions and checks the number of entries
 * with the internal counter. The registry is shared by the whole process, so the fixture empties
 * it before and after each test. Errors go to a pool owned by the fixture, or by the thread in the
 * concurrent test, and the tests count them to tell silent refusals from recorded ones.
 */
#include <QvONCRPC/connection_status.h>

#include "frame/connection_status_internal.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class ConnectionStatus : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QvConnectionStatus_resetAllStatuses(errors_), 0); }
  void TearDown() override { QvConnectionStatus_resetAllStatuses(errors_); }

  QvEConnectionStatus get(unsigned long address) {
    // No test stores 77, so a getter that reported success without writing would show up as 77.
    QvEConnectionStatus status = static_cast<QvEConnectionStatus>(77);
    EXPECT_EQ(QvConnectionStatus_getStatus(errors_, address, &status), 0);
    return status;
  }

  QvCErrorListPool errors_{0, 1, {20, 5, 300}};
};

TEST_F(ConnectionStatus, SetGetAndReset) {
  EXPECT_EQ(get(0x0100007F), QvEConnectionStatus_Unknown);

  EXPECT_EQ(QvConnectionStatus_setStatus(errors_, 0x0100007F, QvEConnectionStatus_Down), 0);
  EXPECT_EQ(QvConnectionStatus_setStatus(errors_, 0x0200007F, static_cast<QvEConnectionStatus>(9)), 0);
  // The second set for this address replaces Down with Up, which is why the count below is 2 and
  // not 3.
  EXPECT_EQ(QvConnectionStatus_setStatus(errors_, 0x0100007F, QvEConnectionStatus_Up), 0);
  EXPECT_EQ(get(0x0100007F), QvEConnectionStatus_Up);
  EXPECT_EQ(get(0x0200007F), 9u);  // any value is kept unchanged
  EXPECT_EQ(qv::frame::connectionStatusCount(), 2u);

  EXPECT_EQ(QvConnectionStatus_resetAllStatuses(errors_), 0);
  EXPECT_EQ(qv::frame::connectionStatusCount(), 0u);
  EXPECT_EQ(get(0x0100007F), QvEConnectionStatus_Unknown);
  EXPECT_EQ(get(0x0200007F), QvEConnectionStatus_Unknown);
  EXPECT_EQ(errors_.getErrorCount(), 0u);
}

TEST_F(ConnectionStatus, RefusesTheInvalidAddressAndNullOutput) {
  // Keys are the low 32 bits, so the wider forms of "all ones" are the same
  // invalid key.
  const unsigned long invalid[] = {0xFFFFFFFFul, ~0ul, 0x1FFFFFFFFul};
  for (unsigned long address : invalid) {
    SCOPED_TRACE(testing::Message() << std::hex << address);
    QvEConnectionStatus status = static_cast<QvEConnectionStatus>(77);
    EXPECT_EQ(QvConnectionStatus_setStatus(errors_, address, QvEConnectionStatus_Down), -1);
    EXPECT_EQ(QvConnectionStatus_getStatus(errors_, address, &status), -1);
    EXPECT_EQ(status, 77u);  // not written
    EXPECT_EQ(qv::frame::connectionStatusCount(), 0u);
    EXPECT_EQ(errors_.getErrorCount(), 0u);
  }

  EXPECT_EQ(QvConnectionStatus_getStatus(errors_, 0x0100007F, nullptr), -1);
  ASSERT_EQ(errors_.getErrorCount(), 1u);
  // The refused addresses above recorded nothing, so entry 0 is the null output's error, 1024.
  EXPECT_EQ(errors_.getErrorList().getEntry(0).code, 1024u);
}

TEST_F(ConnectionStatus, ConcurrentReadersSeeOldOrNewStatus) {
  constexpr int kWriters = 4, kReaders = 4, kRounds = 2000;
  // Set by several threads at once, hence atomic; the main thread reads it after the joins.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w, &bad] {
      QvCErrorListPool errors(0, 1, {20, 5, 300});
      for (int i = 0; i < kRounds; ++i) {
        // All writers share the 64 keys 0x0A000000 to 0x0A00003F; round 64 comes back to the first
        // one.
        unsigned long address = 0x0A000000ul + static_cast<unsigned long>(i % 64);
        auto status = static_cast<QvEConnectionStatus>(i % 2 ? 1 : 2);
        if (QvConnectionStatus_setStatus(errors, address, status) != 0) bad = true;
      }
      // Only the first writer resets, possibly while others still write, so the final count can be
      // below 64 but not above it.
      if (w == 0 && QvConnectionStatus_resetAllStatuses(errors) != 0) bad = true;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&bad] {
      QvCErrorListPool errors(0, 1, {20, 5, 300});
      for (int i = 0; i < kRounds; ++i) {
        QvEConnectionStatus status;
        // Writers store 1 or 2, and a missing entry reads as Unknown, so a larger value means a
        // damaged read.
        if (QvConnectionStatus_getStatus(errors, 0x0A000000ul + (i % 64), &status) != 0 ||
            status > 2) {
          bad = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
  EXPECT_LE(qv::frame::connectionStatusCount(), 64u);  // one entry per address at most
}

}  // namespace
