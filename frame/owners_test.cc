#include "frame/owners.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace {

bool isOpen(QvSocket s) { return fcntl(static_cast<int>(s), F_GETFD) != -1; }

TEST(UniqueSocket, ClosesOnScopeExitAndHandsOverOnRelease) {
  QvSocket kept;
  QvSocket closed;
  {
    qv::UniqueSocket a(QvNRtosAbstraction::socket(AF_INET, SOCK_STREAM, 0));
    qv::UniqueSocket b(QvNRtosAbstraction::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(a && b);
    closed = a.get();
    kept = b.release();
    EXPECT_FALSE(b.valid());
    qv::UniqueSocket moved(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(moved.get(), closed);
  }
  EXPECT_FALSE(isOpen(closed));
  EXPECT_TRUE(isOpen(kept));
  qv::UniqueSocket adopt;
  adopt.reset(kept);
  adopt.reset();
  EXPECT_FALSE(isOpen(kept));
}

TEST(MutexGuard, TimesOutWhileAnotherThreadHoldsAndReleasesEarly) {
  QvMutex mutex = QvNRtosAbstraction::mutexInitializer();
  ASSERT_TRUE(QvNRtosAbstraction::initMutex(&mutex));
  {
    qv::MutexGuard held(&mutex);
    ASSERT_TRUE(held.locked());
    std::thread other([&] {
      qv::MutexGuard attempt(&mutex, 20);
      EXPECT_FALSE(attempt.locked());
      EXPECT_EQ(attempt.error(), ETIMEDOUT);
    });
    other.join();
    held.unlock();
    std::thread after([&] { EXPECT_TRUE(qv::MutexGuard(&mutex, 20).locked()); });
    after.join();
  }
  QvNRtosAbstraction::deleteMutex(&mutex);
}

}  // namespace
