/*
 * Runs select on real sockets and on the eventfd used for waking, then checks the set operations
 * by themselves. select rewrites its sets to hold only the ready sockets, so the tests add a
 * descriptor again whenever an earlier call has dropped it.
 */
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvr = QvNRtosAbstraction;

namespace {

using Clock = std::chrono::steady_clock;

// QvFdSet is large (32 KiB); keep it off the stack.
std::unique_ptr<QvFdSet> emptySet() {
  auto set = std::make_unique<QvFdSet>();
  qvr::fdZero(set.get());
  return set;
}

TEST(Select, WorksForDescriptorsAbove1023) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The limit is one above the highest usable number, so descriptor 1500 needs 1501.
  if (limit.rlim_max < 1501) GTEST_SKIP() << "hard descriptor limit below 1501";
  if (limit.rlim_cur < 1501) {
    limit.rlim_cur = 1501;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Moves one end to a number that a classic fd_set of 1024 bits cannot hold.
  ASSERT_EQ(dup2(pair[0], 1500), 1500);
  close(pair[0]);

  auto readSet = emptySet(), writeSet = emptySet();
  ASSERT_TRUE(qvr::fdSet(1500, readSet.get()));
  ASSERT_TRUE(qvr::fdSet(1500, writeSet.get()));
  EXPECT_EQ(qvr::select(readSet.get(), writeSet.get(), nullptr, 0), 1);  // writable only
  EXPECT_FALSE(qvr::fdIsSet(1500, readSet.get()));
  EXPECT_TRUE(qvr::fdIsSet(1500, writeSet.get()));

  ASSERT_EQ(write(pair[1], "x", 1), 1);
  qvr::fdSet(1500, readSet.get());
  // The socket is still writable; left in this set it would raise the result to 2.
  qvr::fdZero(writeSet.get());
  EXPECT_EQ(qvr::select(readSet.get(), writeSet.get(), nullptr, 1'000'000), 1);
  EXPECT_TRUE(qvr::fdIsSet(1500, readSet.get()));

  // A peer that went away reads as ready, so the next recv sees it.
  char c;
  // Takes the only byte out, so that the hang-up alone can make the socket ready below.
  ASSERT_EQ(read(1500, &c, 1), 1);
  close(pair[1]);
  EXPECT_EQ(qvr::select(readSet.get(), nullptr, nullptr, 1'000'000), 1);
  // readSet still names 1500, because the last select found it ready and kept it.
  close(1500);

  // A descriptor that is not open is an error, as with select.
  EXPECT_EQ(qvr::select(readSet.get(), nullptr, nullptr, 0), -1);
  EXPECT_EQ(qvr::getErrorNo(), EBADF);
}

TEST(Select, WakeFromAnotherThreadEndsTheWait) {
  const QvSocket wake = qvr::createWake();
  ASSERT_GE(wake, 0);
  EXPECT_NE(fcntl(int(wake), F_GETFD) & FD_CLOEXEC, 0);
  auto set = emptySet();

  qvr::fdSet(wake, set.get());
  auto start = Clock::now();
  // The time-out is in microseconds: 50'000 is 50 ms.
  EXPECT_EQ(qvr::select(set.get(), nullptr, nullptr, 50'000), 0);  // time-out
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(set->count, 0u);

  std::thread waker([wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(qvr::signalWake(wake));
  });
  // The time-out emptied the set, so the wake has to be added again.
  qvr::fdSet(wake, set.get());
  start = Clock::now();
  // A negative time-out waits without limit, so only the wake can end this. A signal sent before
  // the wait starts also counts, since the eventfd keeps its value until read.
  EXPECT_EQ(qvr::select(set.get(), nullptr, nullptr, -1), 1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(qvr::fdIsSet(wake, set.get()));
  waker.join();

  // Drained, it no longer reads as ready; signals pile up into one.
  qvr::drainWake(wake);
  qvr::fdSet(wake, set.get());
  EXPECT_EQ(qvr::select(set.get(), nullptr, nullptr, 0), 0);
  EXPECT_TRUE(qvr::signalWake(wake));
  EXPECT_TRUE(qvr::signalWake(wake));
  // The two signals added up to 2 in the counter, and one read resets it to 0.
  qvr::drainWake(wake);
  qvr::fdSet(wake, set.get());
  EXPECT_EQ(qvr::select(set.get(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(qvr::closesocket(wake), 0);
}

TEST(FdSet, KeepsOrderAndItsBounds) {
  auto set = emptySet();
  // Duplicates are stored as given; clearing 5 must remove both and close the gaps, leaving 7 and
  // 9.
  for (QvSocket s : {5, 7, 5, 9}) ASSERT_TRUE(qvr::fdSet(s, set.get()));
  qvr::fdClear(5, set.get());
  ASSERT_EQ(set->count, 2u);
  EXPECT_EQ(set->sockets[0], 7);
  EXPECT_EQ(set->sockets[1], 9);
  EXPECT_FALSE(qvr::fdIsSet(5, set.get()));
  EXPECT_FALSE(qvr::fdIsSet(5, nullptr));

  qvr::fdZero(set.get());
  for (uint32_t i = 0; i < kQvFdSetSize; ++i) ASSERT_TRUE(qvr::fdSet(i, set.get()));
  EXPECT_FALSE(qvr::fdSet(1, set.get()));
  set->count = kQvFdSetSize + 1;  // corrupt: refused, not read past the array
  // select checks the count before it reads any socket.
  EXPECT_EQ(qvr::select(set.get(), nullptr, nullptr, 0), -1);
}

}  // namespace
