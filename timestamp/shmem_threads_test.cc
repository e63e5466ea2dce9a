// The table shared by the threads of one process: the engine's worker
// writes time stamps while application threads register targets and read.
#include <QvONCRPC/timestamp_shm.h>

#include <QvErrorHandling/QvCErrorManager.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>

namespace {

TEST(ShmemThreads, TimeStampsStayWholeWhileSlotsComeAndGo) {
  shm_unlink("/QvETSTimeSyncShm");
  QvCErrorListPool errors(0, 1, {20, 5, 300});
  QvCETSShmem& table = getETSShmem();
  ASSERT_TRUE(table.init(errors, 100, true));
  const uint32_t target = inet_addr("10.0.0.1");
  const uint32_t other = inet_addr("10.0.0.2");
  ASSERT_EQ(table.createTSEntry(errors, target), 1u);

  constexpr uint32_t kRounds = 20000;
  std::atomic<bool> torn{false};
  std::atomic<uint32_t> failures{0};
  std::thread writer([&] {
    QvCErrorListPool e(0, 1, {20, 5, 300});
    for (uint32_t i = 1; i <= kRounds; ++i) {
      if (!table.setTimestamp(e, 1, {i, i}, {i, i}, static_cast<double>(i))) failures++;
    }
  });
  std::thread reader([&] {
    QvCErrorListPool e(0, 1, {20, 5, 300});
    for (uint32_t i = 0; i < kRounds; ++i) {
      TSTime host{}, time{};
      double drift = 0;
      if (!table.getTimestamp(e, 1, host, time, drift)) failures++;
      if (host.seconds == kQvETSNoTimestamp) continue;
      if (host.nanoseconds != host.seconds || time.seconds != host.seconds ||
          time.nanoseconds != host.seconds || drift != static_cast<double>(host.seconds)) {
        torn = true;
      }
    }
  });
  std::thread registrar([&] {
    QvCErrorListPool e(0, 1, {20, 5, 300});
    for (uint32_t i = 0; i < kRounds / 10; ++i) {
      const uint32_t index = table.createTSEntry(e, other);
      if (index != 2 || !table.deleteTSEntry(e, index)) failures++;
    }
  });
  std::thread lookup([&] {
    QvCErrorListPool e(0, 1, {20, 5, 300});
    for (uint32_t i = 0; i < kRounds / 10; ++i) {
      if (table.getIndexByIP(e, target) != 1) failures++;
      const uint32_t address = table.getRemoteIP(e, 2);
      const uint16_t count = table.getInstanceCounter(e, 2);
      if ((address != 0 && address != other) || count > 1) failures++;
      e.clear();
    }
  });
  writer.join();
  reader.join();
  registrar.join();
  lookup.join();

  EXPECT_FALSE(torn);
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(table.getInstanceCounter(errors, 2), 0);
  EXPECT_TRUE(table.deinit(errors));
  shm_unlink("/QvETSTimeSyncShm");
}

}  // namespace
