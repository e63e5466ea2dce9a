/*
 * Runs svc_run on a thread of its own and calls it from the test thread through UDP and TCP peers
 * in the same process. A test registers the test service, starts a ServingThread, checks the
 * replies, and stops the thread before it destroys the transports. The loop changes svc_fdset as
 * it runs, so the tests read that set only before the thread starts or after stop has joined it.
 * The later tests change the descriptor limit, which holds for the whole process, so client and
 * server ends draw on the same supply.
 */
#include "rpc/server/testing/fixtures.h"
#include "tests/support/fds.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace qvtest::svc;
using Clock = std::chrono::steady_clock;

// The service answers with the argument plus one: incrementCall(1, 1) must bring back 2 under xid
// 1.
Bytes incrementCall(uint32_t xid, uint32_t value) {
  return encodeCall({.xid = xid, .program = kTestProgram, .version = 1,
                     .procedure = kIncrement, .arguments = units({value})});
}

// value is the expected result, not the argument sent. A missing reply, another call's xid or
// extra result words all count as not answered.
bool answered(const std::optional<Bytes>& reply, uint32_t xid, uint32_t value) {
  if (!reply) return false;
  const Reply r = decodeReply(*reply);
  return r.decoded && r.xid == xid && r.results == std::vector<uint32_t>{value};
}

// svc_run on a thread of its own; stopping joins it.
class ServingThread {
 public:
  ServingThread() : thread_([this] {
    svc_run();
    returned_ = true;
  }) {}
  ~ServingThread() { stop(); }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;
  // Asks until the loop has made its wake descriptor and returns.
  bool stop() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!returned_ && Clock::now() < deadline) {
      // svc_run_stop signals only a wake descriptor that exists, so a request made before the loop
      // has created one is lost and has to be repeated. A surplus request after the loop has
      // forgotten its wake does nothing, so it cannot end a later run.
      svc_run_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The destructor calls stop again after a test has already done so; by then the thread is
    // joined and must not be joined twice.
    if (thread_.joinable()) thread_.join();
    return returned_;
  }
  bool returned() const { return returned_; }
  // CPU time the thread has used.
  double cpuSeconds() {
    clockid_t clock;
    timespec used{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0) {
      return -1;
    }
    return used.tv_sec + used.tv_nsec / 1e9;
  }

 private:
  // Declared before thread_ because members are initialized in this order: the new thread may set
  // the flag as soon as it starts.
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

TEST(SvcRun, ReturnsOnStopAndServesAgainAfterwards) {
  SVCXPRT* udp = svcudp_create(-1);
  ASSERT_NE(udp, nullptr);
  ASSERT_EQ(svc_register(udp, kTestProgram, 1, testService, 0), 1);
  const uint16_t port = udp->port;
  UdpPeer peer;
  const uint32_t watchedBefore = svc_fdset.count;
  // The second round shows that a loop can make a new wake descriptor after the first one was
  // closed. The round number is both xid and argument, so round 2 expects 3.
  for (uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ServingThread serving;
    ASSERT_TRUE(peer.send(port, incrementCall(round, round)));
    EXPECT_TRUE(answered(peer.receive(5000), round, round + 1));
    EXPECT_FALSE(serving.returned());
    ASSERT_TRUE(serving.stop());
    // The wake descriptor is gone from the watched set again.
    EXPECT_EQ(svc_fdset.count, watchedBefore);
  }
  udp->ops->destroy(udp);
}

TEST(SvcRun, StopBeforeAnyRunHasNoEffect) {
  svc_run_stop();
  SVCXPRT* udp = svcudp_create(-1);
  ASSERT_NE(udp, nullptr);
  ASSERT_EQ(svc_register(udp, kTestProgram, 1, testService, 0), 1);
  ServingThread serving;
  // Gives a loop that had wrongly remembered the early stop time to return before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(serving.returned());
  UdpPeer peer;
  ASSERT_TRUE(peer.send(udp->port, incrementCall(1, 1)));
  EXPECT_TRUE(answered(peer.receive(5000), 1, 2));
  ASSERT_TRUE(serving.stop());
  udp->ops->destroy(udp);
}

// With both ends in this process, the server's descriptors run past 1,023.
TEST(SvcRun, ServesAThousandConnectionsAndClosesThemAll) {
  constexpr int kConnections = 1000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Each connection takes two descriptors here, one per end: 2 * 1000, plus 100 for everything
  // else the process holds open.
  if (limit.rlim_max < 2 * kConnections + 100) GTEST_SKIP() << "descriptor limit too low";
  const rlim_t original = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  SVCXPRT* listener = svctcp_create(-1, 0, 0);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(svc_register(listener, kTestProgram, 1, testService, 0), 1);
  // Taken before the thread starts, so the count includes the listener but neither the wake
  // descriptor nor a connection.
  const int before = qvtest::countOpenFds();
  {
    ServingThread serving;
    std::vector<std::unique_ptr<TcpPeer>> peers;
    // Each new connection is answered before the next one is made: a
    // listen backlog of 2 drops connection attempts that come faster than
    // the loop accepts them, and each drop costs the client a 1 s retry.
    for (int i = 0; i < kConnections; ++i) {
      peers.push_back(std::make_unique<TcpPeer>(listener->port));
      ASSERT_TRUE(peers.back()->connected()) << i;
      ASSERT_TRUE(peers.back()->sendRecord(incrementCall(i, i)));
      ASSERT_TRUE(answered(peers.back()->readRecord(10000), i, i + 1)) << i;
    }
    // All of them at once.
    for (int i = 0; i < kConnections; ++i) {
      // The xids start at 5000, clear of the 0 to 999 used above, so a leftover reply cannot pass
      // for a new one.
      ASSERT_TRUE(peers[i]->sendRecord(incrementCall(5000 + i, i)));
    }
    for (int i = 0; i < kConnections; ++i) {
      ASSERT_TRUE(answered(peers[i]->readRecord(10000), 5000 + i, i + 1)) << i;
    }
    peers.clear();
    // The server closes its ends as it notices the peers are gone.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The extra one is the wake descriptor, which stays open until the loop is stopped.
    while (qvtest::countOpenFds() > before + 1 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(serving.stop());
  }
  EXPECT_EQ(qvtest::countOpenFds(), before);
  EXPECT_EQ(svc_fdset.count, 1u);  // the listener
  listener->ops->destroy(listener);
  limit.rlim_cur = original;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The lowest free descriptor number becomes the limit: no descriptor is left.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    getrlimit(RLIMIT_NOFILE, &original_);
    rlimit limit = original_;
    // dup returns the lowest free number, so all below it are taken. If it returns 12, then 0 to
    // 11 are in use and a limit of 12 leaves no number to hand out.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    // Only the soft limit drops, so the destructor may raise it again. Descriptors already open
    // keep working, and closing one frees a number below the limit, which the next accept can use.
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    ok_ = setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  ~NoDescriptorsLeft() { setrlimit(RLIMIT_NOFILE, &original_); }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit original_{};
  bool ok_ = false;
};

// Works on a bare descriptor opened beforehand, since no new one can be had while the limit is
// down.
bool callOn(int fd, uint32_t xid, uint32_t value) {
  const Bytes record = TcpPeer::record(incrementCall(xid, value));
  if (::send(fd, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size())) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  unsigned char reply[64];
  const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  // The first 4 bytes are the record mark, not part of the reply. The length test also rejects a
  // failed or empty recv before the range is built.
  return n > 4 && answered(Bytes(reply + 4, reply + n), xid, value + 1);
}

// With no descriptor left, the connection idle the longest is closed so a
// new client gets in; the clients in use keep being served.
TEST(SvcRun, OutOfDescriptorsTheLongestIdleConnectionMakesRoom) {
  SVCXPRT* listener = svctcp_create(-1, 0, 0);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(svc_register(listener, kTestProgram, 1, testService, 0), 1);
  ServingThread serving;
  std::vector<std::unique_ptr<TcpPeer>> served;
  for (uint32_t i = 0; i < 3; ++i) {
    served.push_back(std::make_unique<TcpPeer>(listener->port));
    ASSERT_TRUE(served.back()->sendRecord(incrementCall(i, i)));
    ASSERT_TRUE(answered(served.back()->readRecord(5000), i, i + 1));
    // Spaces out the last activity of the connections, so that served[0] is clearly idle the
    // longest and served[1] comes next.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<int> newcomers;
  // Opened before the limit drops, so that only the server's accept lacks a descriptor.
  for (int i = 0; i < 2; ++i) newcomers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  {
    NoDescriptorsLeft limit;
    ASSERT_TRUE(limit.ok());
    // served[0] and then served[1] are the idle ones; served[2] stays busy.
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(listener->port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < newcomers.size(); ++i) {
      // Renews the activity of served[2] before each newcomer, leaving served[0] to give way in
      // the first pass and served[1] in the second.
      ASSERT_TRUE(served[2]->sendRecord(incrementCall(50 + i, 1)));
      ASSERT_TRUE(answered(served[2]->readRecord(5000), 50 + i, 2));
      // connect succeeds once the kernel has queued the connection, accepted or not; only the
      // answered call below proves that the server let it in.
      ASSERT_EQ(::connect(newcomers[i], reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
      ASSERT_TRUE(callOn(newcomers[i], 500 + i, 7)) << i;
    }
    const bool first = served[0]->closedByServer(2000);
    const bool second = served[1]->closedByServer(2000);
    std::printf("no descriptor left: %zu newcomers admitted, the 2 longest idle closed: %d %d\n",
                newcomers.size(), first, second);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    ASSERT_TRUE(served[2]->sendRecord(incrementCall(60, 1)));
    EXPECT_TRUE(answered(served[2]->readRecord(5000), 60, 2));
  }
  ASSERT_TRUE(serving.stop());
  for (int fd : newcomers) ::close(fd);
  served.clear();
  // The loop no longer runs, so one pass by hand lets the server notice the closed peers. It works
  // on a copy because closing a connection removes its socket from svc_fdset.
  SvcFdSet all = svc_fdset;
  svc_getreqset(&all);  // the closes
  listener->ops->destroy(listener);
}

// With nothing to close, the listener pauses instead of spinning, and the
// waiting client gets in once descriptors are free again.
TEST(SvcRun, OutOfDescriptorsWithNothingToCloseDoesNotSpin) {
  SVCXPRT* listener = svctcp_create(-1, 0, 0);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(svc_register(listener, kTestProgram, 1, testService, 0), 1);
  // UDP calls need no descriptor of their own, so they can show that the loop still serves while
  // the listener cannot accept.
  SVCXPRT* udp = svcudp_create(-1);
  ASSERT_NE(udp, nullptr);
  ASSERT_EQ(svc_register(udp, kTestProgram, 1, testService, 0), 1);
  ServingThread serving;
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  UdpPeer caller;
  // The loop runs (its wake descriptor made) before descriptors run out.
  ASSERT_TRUE(caller.send(udp->port, incrementCall(1, 1)));
  ASSERT_TRUE(answered(caller.receive(5000), 1, 2));
  {
    NoDescriptorsLeft limit;
    ASSERT_TRUE(limit.ok());
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(listener->port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    // Lets the loop run into the failing accept before the measurement begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double cpuBefore = serving.cpuSeconds();
    const auto start = Clock::now();
    uint32_t xid = 100;
    while (Clock::now() - start < std::chrono::seconds(2)) {
      ASSERT_TRUE(caller.send(udp->port, incrementCall(xid, xid)));
      const auto reply = caller.receive(5000);
      ASSERT_TRUE(answered(reply, xid, xid + 1));
      ++xid;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double cpu = serving.cpuSeconds() - cpuBefore;
    std::printf("serving thread CPU with the listener starved: %.3f s in 2 s\n", cpu);
    EXPECT_GE(cpu, 0.0);
    // A spinning thread would use close to the full 2 s of CPU time; a paused listener leaves
    // little more than the UDP calls, one about every 50 ms.
    EXPECT_LT(cpu, 0.5) << "the serving thread spins";
  }
  // The limit is restored here, and the connection queued since connect is served without
  // connecting again once the listener resumes.
  EXPECT_TRUE(callOn(waiting, 700, 1));
  ASSERT_TRUE(serving.stop());
  ::close(waiting);
  SvcFdSet all = svc_fdset;
  svc_getreqset(&all);
  listener->ops->destroy(listener);
  udp->ops->destroy(udp);
}

}  // namespace
