// Hostile peers (plain sockets) against the TCP service's reclaim of
// connections, the server in a child process with a descriptor limit of its
// own: a peer opening connections as fast as it can against a limit of 64
// descriptors, and 4,200 idle connections against the 4,096-socket watched
// set with descriptors to spare. Well-behaved clients (one sending its calls
// in two halves, one idle a second between calls, newcomers) are served
// during and after; the figures are printed.
#include <QvONCRPC/svc.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "rpc/server/testing/fixtures.h"
#include "tests/support/forked_child.h"

namespace {

using namespace qvtest::svc;
using Clock = std::chrono::steady_clock;

Bytes incrementCall(uint32_t xid, uint32_t value) {
  return encodeCall({.xid = xid, .program = kTestProgram, .version = 1,
                     .procedure = kIncrement, .arguments = units({value})});
}

// svc_run with the test service on TCP in a child process whose soft
// descriptor limit is `descriptors`; killed with the object.
class ServerChild {
 public:
  explicit ServerChild(rlim_t descriptors)
      : child_([descriptors](qvtest::ForkedChild& parent) {
          rlimit limit{};
          if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
          limit.rlim_cur = std::min(descriptors, limit.rlim_max);
          if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
          SVCXPRT* listener = svctcp_create(-1, 0, 0);
          if (listener == nullptr || svc_register(listener, kTestProgram, 1, testService, 0) != 1) {
            return 2;
          }
          parent.send(uint32_t{listener->port});
          svc_run();
          return 0;
        }) {
    const uint32_t port = child_.started() ? child_.receive() : 0;
    port_ = port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
  }
  uint16_t port() const { return port_; }

 private:
  qvtest::ForkedChild child_;
  uint16_t port_ = 0;
};

// A loopback connection made within timeoutMs (a full listen queue drops
// the first attempts); -1 when none was made.
int connectWithin(uint16_t port, int timeoutMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || ::poll(&p, 1, timeoutMs) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool sendAll(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool readExactly(int fd, unsigned char* to, size_t count, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t n = ::recv(fd, to, count, 0);
    if (n <= 0) return false;
    to += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// How long a connect or an answer may take before it counts as refused: the
// tests are about whether clients are served, and a server child under a
// sanitizer on a busy machine may take seconds to pass over thousands of
// connections. A reclaimed connection fails at once, not after this.
constexpr int kWaitMs = 30000;

// A client that keeps its connection and makes one call at a time; a call
// that fails costs it the connection, and the next call connects anew.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port) {}
  ~Client() { drop(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One call whose record goes out in two halves `pauseMs` apart; true when
  // answered right.
  bool call(uint32_t xid, int pauseMs = 0) {
    if (fd_ < 0) fd_ = connectWithin(port_, kWaitMs);
    if (fd_ < 0) return false;
    const Bytes record = TcpPeer::record(incrementCall(xid, xid));
    const size_t half = record.size() / 2;
    bool ok = sendAll(fd_, record.data(), half);
    if (ok && pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    ok = ok && sendAll(fd_, record.data() + half, record.size() - half);
    unsigned char header[4];
    ok = ok && readExactly(fd_, header, 4, kWaitMs);
    const uint32_t length = ok ? ntohl(*reinterpret_cast<uint32_t*>(header)) & 0x7FFFFFFF : 0;
    Bytes reply(length);
    ok = ok && length < 4096 && readExactly(fd_, reply.data(), length, kWaitMs);
    if (ok) {
      const Reply r = decodeReply(reply);
      ok = r.decoded && r.xid == xid && r.results == std::vector<uint32_t>{xid + 1};
    }
    if (!ok) drop();
    return ok;
  }

 private:
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port_;
  int fd_ = -1;
};

// Raises this process's soft descriptor limit to want; false when the hard
// limit is lower.
bool raiseOwnLimit(rlim_t want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < want) return false;
  if (limit.rlim_cur >= want) return true;
  limit.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

struct Tally {
  int calls = 0;
  int completed = 0;
  double percent() const { return calls == 0 ? 0 : 100.0 * completed / calls; }
};

// A peer opens connections as fast as it can (never sending a byte, keeping
// its latest 256) against a server with 64 descriptors. A client sending
// each call in two halves 200 ms apart, and one idle 1 s between calls,
// keep their connections and complete their calls.
TEST(TcpReclaim, UnderConnectionChurnWellBehavedClientsCompleteTheirCalls) {
  ServerChild server(64);
  ASSERT_NE(server.port(), 0);
  ASSERT_TRUE(raiseOwnLimit(1024));

  std::atomic<bool> attacking{true};
  std::atomic<long> opened{0};
  std::thread attacker([&] {
    std::deque<int> open;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (attacking) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      open.push_back(fd);
      ++opened;
      if (open.size() > 256) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (const int fd : open) ::close(fd);
  });

  Tally halves;
  Tally idle;
  const auto start = Clock::now();
  std::thread idler([&] {
    Client client(server.port());
    for (uint32_t i = 0; i < 8; ++i) {
      ++idle.calls;
      if (client.call(1000 + i)) ++idle.completed;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  {
    Client client(server.port());
    for (uint32_t i = 0; i < 30; ++i) {
      ++halves.calls;
      if (client.call(i, 200)) ++halves.completed;
    }
  }
  idler.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  attacking = false;
  attacker.join();
  // And after the churn, a newcomer.
  Client after(server.port());
  const bool servedAfter = after.call(5000);

  std::printf("churn against 64 descriptors: %ld connections opened in %.1f s; calls sent in "
              "halves %d/%d (%.0f %%), calls 1 s apart %d/%d (%.0f %%); a newcomer after: %s\n",
              opened.load(), seconds, halves.completed, halves.calls, halves.percent(),
              idle.completed, idle.calls, idle.percent(), servedAfter ? "served" : "not served");
  EXPECT_GE(halves.percent(), 95.0);
  EXPECT_GE(idle.percent(), 95.0);
  EXPECT_TRUE(servedAfter);
}

// 4,200 idle connections fill the 4,096-socket watched set of a server with
// descriptors to spare: new clients are still served, as is a client that
// was there before.
TEST(TcpReclaim, FullWatchedSetAdmitsNewClients) {
  constexpr int kIdle = 4200;
  constexpr int kNewcomers = 20;
  if (!raiseOwnLimit(kIdle + 200)) GTEST_SKIP() << "descriptor limit too low";
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 8192) GTEST_SKIP() << "descriptor limit too low for the server";
  ServerChild server(8192);
  ASSERT_NE(server.port(), 0);

  Client regular(server.port());
  ASSERT_TRUE(regular.call(1));
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = connectWithin(server.port(), kWaitMs);
    if (fd >= 0) idle.push_back(fd);
  }
  int served = 0;
  for (int i = 0; i < kNewcomers; ++i) {
    Client newcomer(server.port());
    if (newcomer.call(100 + i)) ++served;
  }
  const bool regularServed = regular.call(2);
  std::printf("%zu idle connections held: newcomers served %d/%d; the earlier client: %s\n",
              idle.size(), served, kNewcomers, regularServed ? "served" : "not served");
  for (const int fd : idle) ::close(fd);
  EXPECT_EQ(idle.size(), static_cast<size_t>(kIdle));
  EXPECT_EQ(served, kNewcomers);
  EXPECT_TRUE(regularServed);
}

}  // namespace
