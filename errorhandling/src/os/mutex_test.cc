/*
 * Exercises local mutexes, conditions and system-wide mutexes through their public calls, with
 * real threads and forked processes. The local cases block or race threads on one handle and check
 * return codes and elapsed time. The system-wide cases share a fixture that forks a child, learns
 * over a pipe when that child holds the lock, and removes the named object afterwards. Upper time
 * bounds are far looser than the lower ones, so a busy machine does not fail them.
 */
#include "errorhandling/src/os/internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvr = QvNRtosAbstraction;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
  // The cast truncates: 49.9 ms counts as 49, so a check for at least 50 passes only after the
  // full time.
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Runs body after a second thread has taken the mutex, then lets it go.
class HeldByAnotherThread {
 public:
  explicit HeldByAnotherThread(QvMutex* mutex) : mutex_(mutex) {
    // The lock and the unlock both run in this thread, because an error-checking mutex refuses an
    // unlock by anyone but its owner.
    holder_ = std::thread([this] {
      EXPECT_EQ(qvr::lockMutex(mutex_, -1), 0);
      // Set only after the lock call, so the constructor returns with the mutex already taken.
      held_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(qvr::unlockMutex(mutex_), 0);
    });
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HeldByAnotherThread() { release(); }
  void release() {
    release_ = true;
    // After the first join the thread is no longer joinable, so an explicit release() followed by
    // the destructor does no harm.
    if (holder_.joinable()) holder_.join();
  }

 private:
  QvMutex* mutex_;
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread holder_;
};

TEST(Mutex, TimedLockGivesUpAfterItsTimeOut) {
  QvMutex mutex = qvr::mutexInitializer();
  ASSERT_TRUE(qvr::initMutex(&mutex));
  {
    // The scope ends before the lock with time-out 0 below, which needs the holder to have
    // unlocked and been joined.
    HeldByAnotherThread holder(&mutex);
    const auto start = Clock::now();
    EXPECT_NE(qvr::lockMutex(&mutex, 50), 0);
    const long waited = msSince(start);
    // start is read before lockMutex computes its deadline, so a correct wait cannot measure
    // shorter than 50.
    EXPECT_GE(waited, 50);
    EXPECT_LT(waited, 5000);
    EXPECT_NE(qvr::lockMutex(&mutex, 0), 0);  // a zero time-out only tries
  }
  EXPECT_EQ(qvr::lockMutex(&mutex, 0), 0);
  EXPECT_EQ(qvr::unlockMutex(&mutex), 0);
  EXPECT_TRUE(qvr::deleteMutex(&mutex));
  EXPECT_EQ(mutex, nullptr);
}

TEST(Mutex, StaticInitializerIsCreatedOnceUnderARace) {
  // Left null on purpose: the first lockMutex has to create the mutex itself.
  QvMutex mutex = qvr::mutexInitializer();
  EXPECT_EQ(mutex, nullptr);
  // A plain long, guarded by the mutex alone. If two threads ended up with different mutexes,
  // increments could be lost and the sum fall short of 8 * 1000.
  long counter = 0;
  // Holds the threads back until all are started, so that several are likely to find the handle
  // still null.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 1000; ++i) {
        // A failed ASSERT leaves only this thread's lambda; the final count then shows the missing
        // rounds.
        ASSERT_EQ(qvr::lockMutex(&mutex, -1), 0);
        ++counter;
        ASSERT_EQ(qvr::unlockMutex(&mutex), 0);
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_NE(mutex, nullptr);
  EXPECT_TRUE(qvr::deleteMutex(&mutex));
}

TEST(Mutex, MisuseFailsInsteadOfHanging) {
  QvMutex mutex = qvr::mutexInitializer();
  // Unlocking does not create a mutex for a null handle, unlike locking, and returns EINVAL.
  EXPECT_NE(qvr::unlockMutex(&mutex), 0);       // never created
  EXPECT_NE(qvr::lockMutex(nullptr, -1), 0);
  EXPECT_NE(qvr::unlockMutex(nullptr), 0);
  ASSERT_EQ(qvr::lockMutex(&mutex, -1), 0);
  EXPECT_NE(qvr::lockMutex(&mutex, -1), 0);     // recursive: refused, not a deadlock
#if !defined(__SANITIZE_THREAD__)  // which rightly reports these two as misuse
  std::thread([&] { EXPECT_NE(qvr::unlockMutex(&mutex), 0); }).join();  // not the owner
  // The refused unlock from the other thread left the ownership here, so this one succeeds.
  EXPECT_EQ(qvr::unlockMutex(&mutex), 0);
  EXPECT_NE(qvr::unlockMutex(&mutex), 0);       // not held
#else
  EXPECT_EQ(qvr::unlockMutex(&mutex), 0);
#endif
  EXPECT_TRUE(qvr::deleteMutex(&mutex));
  EXPECT_TRUE(qvr::deleteMutex(&mutex));        // already empty
  EXPECT_FALSE(qvr::deleteMutex(nullptr));
}

TEST(Cond, WaitTimesOutOrWakesOnSignal) {
  QvMutex mutex = qvr::mutexInitializer();
  QvCond cond = nullptr;
  ASSERT_TRUE(qvr::initCond(&cond));
  // Needed for two reasons: the wait requires a held mutex, and condWait does not fill in a null
  // handle as lockMutex does.
  ASSERT_EQ(qvr::lockMutex(&mutex, -1), 0);
  const auto start = Clock::now();
  // condWait returns 0 when woken, 1 on a time-out and -1 on an error.
  EXPECT_EQ(qvr::condWait(&cond, &mutex, 50), 1);
  EXPECT_GE(msSince(start), 50);

  // The timed-out wait has taken the mutex again, so the signaller cannot set this before the main
  // thread waits or has yet to check it. No signal is lost.
  bool ready = false;
  std::thread signaller([&] {
    EXPECT_EQ(qvr::lockMutex(&mutex, -1), 0);
    ready = true;
    EXPECT_TRUE(qvr::condSignal(&cond));
    EXPECT_EQ(qvr::unlockMutex(&mutex), 0);
  });
  // The loop tests ready again because a wait may wake spuriously; a time-out or error makes rc
  // nonzero and ends it.
  int rc = 0;
  while (!ready && rc == 0) rc = qvr::condWait(&cond, &mutex, 10000);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(ready);
  EXPECT_EQ(qvr::unlockMutex(&mutex), 0);
  signaller.join();

  QvCond none = nullptr;
  EXPECT_EQ(qvr::condWait(&none, &mutex, 10), -1);
  EXPECT_FALSE(qvr::condSignal(&none));
  EXPECT_TRUE(qvr::deleteCond(&cond));
  EXPECT_EQ(cond, nullptr);
  EXPECT_TRUE(qvr::deleteMutex(&mutex));
}

// ---- system-wide mutexes ----------------------------------------------------

// A unique name per test and process; the object goes at the end.
class GlobalMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result must pass isPlainName: no slash and at most 200 characters. A parameterised test
    // has a slash in its name and would be refused here.
    name_ = "qvtest_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // This only unmaps the memory; the named object outlives it until the unlink below. Forked
    // children leave through _exit, so they never get here.
    qvr::deleteMutex(&mutex_);
    shm_unlink(qveh::globalMutexObject(name_.c_str()).c_str());
  }

  // Forks a child that opens the mutex by name, takes it, writes 'L' to the
  // pipe and then runs rest. Returns the child's pid.
  pid_t forkHolder(void (*rest)(QvMutex*, int)) {
    int toParent[2], toChild[2];
    EXPECT_EQ(pipe(toParent), 0);
    EXPECT_EQ(pipe(toChild), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(toParent[0]);
      close(toChild[1]);
      // A fresh handle makes the child open the object by name instead of using the mapping
      // inherited from the parent.
      QvMutex mine = qvr::mutexInitializer();
      if (!qvr::initGlobalMutex(&mine, name_.c_str()) || qvr::lockMutex(&mine, -1) != 0) {
        // _exit skips the parent's test framework and exit handlers. The codes tell the failed
        // step: 2 for opening or locking, 3 for the pipe, 4 for unlocking.
        _exit(2);
      }
      if (write(toParent[1], "L", 1) != 1) _exit(3);
      rest(&mine, toChild[0]);
      if (write(toParent[1], "U", 1) != 1) _exit(3);
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early shows up as end of
    // file.
    close(toParent[1]);
    close(toChild[0]);
    fromChild_ = toParent[0];
    toChild_ = toChild[1];
    return pid;
  }

  // The next byte from the child, or 0 after 10 s.
  char readChild() {
    pollfd p{fromChild_, POLLIN, 0};
    char c = 0;
    // End of file also gives 0, at once, so a dead child does not cost the full wait.
    if (poll(&p, 1, 10000) != 1 || read(fromChild_, &c, 1) != 1) return 0;
    return c;
  }

  static int exitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A signal is reported as the shell does it: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string name_;
  QvMutex mutex_ = qvr::mutexInitializer();
  int fromChild_ = -1;
  int toChild_ = -1;
};

// The child holds the mutex until the parent writes a byte (or 10 s pass).
void holdUntilTold(QvMutex* mutex, int fromParent) {
  pollfd p{fromParent, POLLIN, 0};
  char c;
  // If the parent never writes, the child goes on to unlock and exit instead of lingering.
  if (poll(&p, 1, 10000) == 1) (void)!read(fromParent, &c, 1);
  if (qvr::unlockMutex(mutex) != 0) _exit(4);
}

// The child holds the mutex until it is killed.
void holdForever(QvMutex*, int) {
  // pause returns after a handled signal, hence the loop. forkHolder's steps after rest are not
  // reached.
  for (;;) pause();
}

TEST_F(GlobalMutexTest, HolderInAnotherProcessMakesATimedLockFail) {
  ASSERT_TRUE(qvr::initGlobalMutex(&mutex_, name_.c_str()));
  const int fd = shm_open(qveh::globalMutexObject(name_.c_str()).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  // The mask drops the file type bits. A usual umask clears only group and other bits, so 0600
  // arrives unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const pid_t child = forkHolder(&holdUntilTold);
  // Proves that the child holds the lock before the clock starts.
  ASSERT_EQ(readChild(), 'L');
  const auto start = Clock::now();
  EXPECT_NE(qvr::lockMutex(&mutex_, 50), 0);
  const long waited = msSince(start);
  EXPECT_GE(waited, 50);
  EXPECT_LT(waited, 5000);

  ASSERT_EQ(write(toChild_, "go", 1), 1);
  // Sent after the child's unlock, so the next lock should not have to wait.
  EXPECT_EQ(readChild(), 'U');
  EXPECT_EQ(qvr::lockMutex(&mutex_, 5000), 0);
  EXPECT_EQ(qvr::unlockMutex(&mutex_), 0);
  EXPECT_EQ(exitStatus(child), 0);
}

TEST_F(GlobalMutexTest, HolderKilledWhileHoldingLeavesItObtainable) {
  ASSERT_TRUE(qvr::initGlobalMutex(&mutex_, name_.c_str()));
  const pid_t child = forkHolder(&holdForever);
  ASSERT_EQ(readChild(), 'L');
  EXPECT_NE(qvr::lockMutex(&mutex_, 50), 0);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  // Reaping the child first means that the lock below meets a dead owner, not one still running.
  EXPECT_EQ(exitStatus(child), 128 + SIGKILL);

  // The pthread call reports EOWNERDEAD; lockMutex marks the mutex consistent and returns 0.
  EXPECT_EQ(qvr::lockMutex(&mutex_, 5000), 0);
  // Unlocking without that repair would leave a robust mutex permanently unusable, which the next
  // two rounds would reveal.
  EXPECT_EQ(qvr::unlockMutex(&mutex_), 0);
  // Made consistent: an ordinary mutex again, for timed and plain locks.
  EXPECT_EQ(qvr::lockMutex(&mutex_, 0), 0);
  EXPECT_EQ(qvr::unlockMutex(&mutex_), 0);
  EXPECT_EQ(qvr::lockMutex(&mutex_, -1), 0);
  EXPECT_EQ(qvr::unlockMutex(&mutex_), 0);
}

TEST_F(GlobalMutexTest, ProcessesRacingToCreateShareOneMutex) {
  constexpr int kChildren = 4;
  constexpr int kRounds = 300;
  // A shared anonymous mapping stays common to all processes after fork, where an ordinary
  // variable would be copied. volatile forces a real load and store but gives no atomicity, so
  // broken exclusion can lose counts.
  auto* counter = static_cast<volatile long*>(
      mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);

  // Each process opens the mutex itself once the gate opens, so that the
  // creation races, then counts under it with a pause inside.
  auto work = [&](QvMutex* mutex) {
    char c;
    // Nobody writes to the gate. read returns 0 only when every process has closed its write end.
    if (read(gate[0], &c, 1) != 0) return false;
    if (!qvr::initGlobalMutex(mutex, name_.c_str())) return false;
    for (int i = 0; i < kRounds; ++i) {
      if (qvr::lockMutex(mutex, 10000) != 0) return false;
      const long seen = *counter;
      // Yielding between load and store, in 19 of the 300 rounds, widens the window in which a
      // second holder would do damage.
      if (i % 16 == 0) sched_yield();
      *counter = seen + 1;
      if (qvr::unlockMutex(mutex) != 0) return false;
    }
    return true;
  };
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Without this the child's own inherited write end would keep the gate shut for good.
      close(gate[1]);
      QvMutex mine = qvr::mutexInitializer();
      _exit(work(&mine) ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(gate[1]);  // opens the gate for everyone
  EXPECT_TRUE(work(&mutex_));
  for (pid_t pid : children) EXPECT_EQ(exitStatus(pid), 0);
  // The parent counts too: 300 * (4 + 1) = 1500.
  EXPECT_EQ(*counter, long(kRounds) * (kChildren + 1));
  close(gate[0]);
  munmap(const_cast<long*>(counter), sizeof(long));
}

TEST_F(GlobalMutexTest, UnfinishedObjectOfADeadCreatorIsRefusedInTime) {
  const std::string object = qveh::globalMutexObject(name_.c_str());
  const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // First with no size yet (mapping it would fault), then sized but never
  // marked ready (its mutex was never initialised).
  for (int stage = 0; stage < 2; ++stage) {
    SCOPED_TRACE(stage);
    if (stage == 1) {
      // Growing the object fills it with zeros, so the ready marker does not match.
      ASSERT_EQ(ftruncate(fd, 4096), 0);
    }
    const auto start = Clock::now();
    EXPECT_FALSE(qvr::initGlobalMutex(&mutex_, name_.c_str()));
    const long waited = msSince(start);
    // Stage 0 uses up the one-second limit waiting for the size, stage 1 waiting for the marker.
    EXPECT_GE(waited, 1000);
    EXPECT_LT(waited, 10000);
    // The handle is only replaced after a mapping succeeds.
    EXPECT_EQ(mutex_, nullptr);
  }
  close(fd);
}

TEST_F(GlobalMutexTest, RejectsNamesThatAreNotPlainWords) {
  for (const char* bad : {"", "a/b", "/abs", ".", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(qvr::initGlobalMutex(&mutex_, bad));
  }
  EXPECT_FALSE(qvr::initGlobalMutex(&mutex_, nullptr));
  // 300 characters exceed the limit of 200.
  EXPECT_FALSE(qvr::initGlobalMutex(&mutex_, std::string(300, 'x').c_str()));
  EXPECT_EQ(mutex_, nullptr);
}

}  // namespace
