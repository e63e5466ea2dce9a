/*
 * Checks the scope-bound owners of sockets and mutexes against the real resources: the kernel is
 * asked whether a descriptor is open, and a second thread shows whether a mutex is held. The
 * ReportingLock test shares one error list between its blocks, so the expected counts and entry
 * indexes build up from block to block. A mutex is deleted only after the last guard on it has
 * left its scope.
 */
#include "frame/owners.h"

#include <QvONCRPC/frame.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace {

// F_GETFD changes nothing and fails on a closed descriptor. The kernel reuses the lowest free
// number, so a descriptor opened in between could make a closed one look open.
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
  // release() left kept open without an owner; adopting it and resetting to nothing closes it
  // again.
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
    // A second thread makes the attempt, so it contends with held whatever the mutex does when its
    // own holder locks again.
    std::thread other([&] {
      qv::MutexGuard attempt(&mutex, 20);
      EXPECT_FALSE(attempt.locked());
      EXPECT_EQ(attempt.error(), ETIMEDOUT);
    });
    // Joining before unlock() keeps the mutex held for the whole attempt, so the time-out is
    // certain.
    other.join();
    held.unlock();
    std::thread after([&] { EXPECT_TRUE(qv::MutexGuard(&mutex, 20).locked()); });
    after.join();
  }
  QvNRtosAbstraction::deleteMutex(&mutex);
}

// ThreadSanitizer reports the second release that the test makes on purpose
// (the checked mutex refuses it), so that half runs in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRefusedReleasesAllowed = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kRefusedReleasesAllowed = false;
#else
constexpr bool kRefusedReleasesAllowed = true;
#endif
#else
constexpr bool kRefusedReleasesAllowed = true;
#endif

TEST(ReportingLock, RecordsAFailedLockAndAFailedReleaseOnTheGuardsLine) {
  QvMutex mutex = QvNRtosAbstraction::mutexInitializer();
  ASSERT_TRUE(QvNRtosAbstraction::initMutex(&mutex));
  QvCErrorListPool pool(0, 1, {20, 5, 300});
  const qv::frame::Reporter report(pool, "owner");
  {
    qv::MutexGuard held(&mutex);
    std::thread other([&] {
      // Names the next line, where the guard is constructed, so the two statements must stay
      // adjacent.
      const uint32_t line = __LINE__ + 1;
      qv::ReportingLock attempt(&mutex, report, 20);
      EXPECT_FALSE(attempt.locked());
      EXPECT_TRUE(attempt.unlock());  // nothing held, nothing recorded
      ASSERT_EQ(pool.getErrorCount(), 1u);
      const QvSErrorEntry entry = pool.getErrorList().getEntry(0);
      EXPECT_EQ(entry.code, QvEGenericError::kMutexNotObtained);
      EXPECT_EQ(entry.line, line);
      EXPECT_EQ(entry.function, "owner");
    });
    other.join();
  }

  if (!kRefusedReleasesAllowed) {
    QvNRtosAbstraction::deleteMutex(&mutex);
    return;
  }
  {
    const uint32_t line = __LINE__ + 1;
    qv::ReportingLock lock(&mutex, report);
    ASSERT_TRUE(lock.locked());
    // Released behind the guard's back: the checked mutex refuses the second release.
    ASSERT_EQ(QvNRtosAbstraction::unlockMutex(&mutex), 0);
    EXPECT_FALSE(lock.unlock());
    ASSERT_EQ(pool.getErrorCount(), 2u);
    const QvSErrorEntry entry = pool.getErrorList().getEntry(1);
    EXPECT_EQ(entry.code, QvEGenericError::kMutexNotReleased);
    // The line is that of the guard's construction, not of the unlock() call that failed.
    EXPECT_EQ(entry.line, line);
    EXPECT_TRUE(lock.unlock());  // released once only
  }
  // The guard's destructor has run by now; an unchanged count shows that it recorded nothing more.
  EXPECT_EQ(pool.getErrorCount(), 2u);
  {
    // A family's own codes.
    qv::ReportingLock lock(&mutex, report, -1, {0x1B000001, 0x1B000002});
    ASSERT_TRUE(lock.locked());
    ASSERT_EQ(QvNRtosAbstraction::unlockMutex(&mutex), 0);
    EXPECT_FALSE(lock.unlock());
    ASSERT_EQ(pool.getErrorCount(), 3u);
    EXPECT_EQ(pool.getErrorList().getEntry(2).code, 0x1B000002u);
  }
  QvNRtosAbstraction::deleteMutex(&mutex);
}

}  // namespace
