// The serving loop attacked as a hostile peer would, with plain sockets:
// huge and false argument claims, trickled and half records, peers that
// never read, framing errors at full speed, and (from a second host in a
// private network namespace) UDP DUMP with a foreign source and CALLIT to
// the port mapper. Each test shows legitimate clients served during and
// after, and prints its figures (resident memory, seconds held, CPU).
#include "rpc/server/testing/fixtures.h"

#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"

namespace {

using namespace qvtest::svc;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kHostileProgram = 0x20000888;
enum : uint32_t { kStrings = 10, kOpaque = 11 };

struct Opaque {
  uint32_t length;
  char* bytes;
};

int32_t xdrOpaque(XdrStream* stream, void* object, uint32_t) {
  auto* opaque = static_cast<Opaque*>(object);
  return xdr_bytes(stream, &opaque->bytes, &opaque->length, XDR_NO_BOUND);
}

// Answers a failed decode the way rpcgen's template does: GARBAGE_ARGS,
// no freeArgs.
template <typename T>
void answerCount(SVCXPRT* transport, XdrFilter filter, uint32_t T::*count) {
  T arguments{};
  if (!transport->ops->getArgs(transport, filter, &arguments)) {
    svcerr_decode(transport);
    return;
  }
  uint32_t n = arguments.*count;
  svc_sendreply(transport, asXdrFilter(xdr_u_int), &n);
  transport->ops->freeArgs(transport, filter, &arguments);
}

void hostileService(svc_req* request, SVCXPRT* transport) {
  switch (request->procedure) {
    case kStrings:
      answerCount(transport, xdrStrings, &Strings::count);
      return;
    case kOpaque:
      answerCount(transport, xdrOpaque, &Opaque::length);
      return;
    default:
      testService(request, transport);
  }
}

Bytes call(uint32_t xid, uint32_t procedure, const Bytes& arguments) {
  return encodeCall({.xid = xid, .program = kHostileProgram, .version = 1,
                     .procedure = procedure, .arguments = arguments});
}

Bytes incrementCall(uint32_t xid, uint32_t value) {
  return call(xid, kIncrement, units({value}));
}

// How long a legitimate call waits for its answer. Under the sanitizers the
// serving thread decodes an attacker's many-MiB call several times slower,
// and the legitimate call queues behind it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kAnswerWaitMs = 30000;
#else
constexpr int kAnswerWaitMs = 5000;
#endif

bool answered(const std::optional<Bytes>& reply, uint32_t xid, uint32_t value) {
  if (!reply) return false;
  const Reply r = decodeReply(*reply);
  return r.decoded && r.xid == xid && r.accepted == SUCCESS &&
         r.results == std::vector<uint32_t>{value};
}

// count strings of `length` bytes each; with `missing` the last ones are
// claimed but not sent.
Bytes stringArray(uint32_t count, uint32_t length, uint32_t missing = 0) {
  Bytes arguments = units({count});
  arguments.reserve(4 + size_t{count} * (4 + length));
  const std::string text(length, 's');
  for (uint32_t i = 0; i + missing < count; ++i) appendString(&arguments, text);
  return arguments;
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The peak resident size since resetPeak (VmHWM).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// svc_run on a thread of its own, with the hostile service on TCP and UDP.
class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp_ = svctcp_create(-1, 0, 0);
    udp_ = svcudp_create(-1);
    ASSERT_NE(tcp_, nullptr);
    ASSERT_NE(udp_, nullptr);
    ASSERT_EQ(svc_register(tcp_, kHostileProgram, 1, hostileService, 0), 1);
    start();
  }
  void TearDown() override { stop(); }
  void start() {
    returned_ = false;
    thread_ = std::thread([this] {
      threadId_ = pthread_self();
      svc_run();
      returned_ = true;
    });
    // The loop is up once it answers.
    UdpPeer peer;
    for (int i = 0; i < 100 && !udpCall(&peer, 1, 1); ++i) {
    }
  }
  void stop() {
    if (!thread_.joinable()) return;
    while (!returned_) {
      svc_run_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
  }
  double cpuSeconds() {
    clockid_t clock;
    timespec used{};
    if (pthread_getcpuclockid(threadId_, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  }
  bool udpCall(UdpPeer* peer, uint32_t xid, uint32_t value) {
    if (!peer->send(udp_->port, incrementCall(xid, value))) return false;
    return answered(peer->receive(kAnswerWaitMs), xid, value + 1);
  }
  // A legitimate TCP and UDP call; the longer of the two round trips.
  double legitimateCalls(uint32_t xid) {
    const auto start = Clock::now();
    TcpPeer tcp(tcp_->port);
    EXPECT_TRUE(tcp.sendRecord(incrementCall(xid, xid)));
    EXPECT_TRUE(answered(tcp.readRecord(kAnswerWaitMs), xid, xid + 1));
    UdpPeer udp;
    EXPECT_TRUE(udpCall(&udp, xid + 1, xid));
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  SVCXPRT* tcp_ = nullptr;
  SVCXPRT* udp_ = nullptr;
  std::thread thread_;
  std::atomic<pthread_t> threadId_{};
  std::atomic<bool> returned_{false};
};

// Row 4: a huge argument costs a small multiple of what was sent, and
// the memory goes back once the arguments are freed; one over the maximum
// record closes its connection without costing more than the limit.
TEST_F(Serving, HugeArgumentsCostASmallMultipleOfTheRecordAndGoBack) {
  const uint32_t count = 2u << 20;  // 2 Mi strings of 16 bytes: 40 MiB on the wire
  const Bytes record = TcpPeer::record(call(1, kStrings, stringArray(count, 16)));
  const double wireMiB = static_cast<double>(record.size()) / (1 << 20);
  const double before = residentMiB();
  resetPeak();
  double longest = 0;
  {
    TcpPeer attacker(tcp_->port);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      EXPECT_TRUE(attacker.sendRaw(record));
      sent = true;
    });
    for (uint32_t xid = 10; !sent; xid += 2) longest = std::max(longest, legitimateCalls(xid));
    sender.join();
    ASSERT_TRUE(answered(attacker.readRecord(30000), 1, count));
    longest = std::max(longest, legitimateCalls(10));
  }
  const double peak = peakMiB() - before;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double after = residentMiB() - before;
  std::printf("%.1f MiB string<>[] call: peak +%.1f MiB resident (%.1fx), +%.1f MiB after; "
              "longest legitimate round trip meanwhile %.3f s\n",
              wireMiB, peak, peak / wireMiB, after, longest);
  // The legitimate calls meanwhile were answered (legitimateCalls checks
  // that); how long they queued behind the 40 MiB decode depends on how
  // busy the host is, so it is printed, not bounded.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators keep freed memory
  EXPECT_GE(peak, 0.0);
  EXPECT_LT(peak, 5 * wireMiB);
  EXPECT_LT(after, wireMiB / 4);
#endif

  // 80 MiB claimed by one fragment, over the 64 MiB maximum: closed at once.
  resetPeak();
  const double before2 = residentMiB();
  TcpPeer attacker(tcp_->port);
  ASSERT_TRUE(attacker.sendRaw(units({0x80000000u | (80u << 20)})));
  attacker.sendRaw(Bytes(1 << 20, 0));  // may find the connection closed already
  EXPECT_TRUE(attacker.closedByServer(5000));
  std::printf("record over the maximum: closed, peak +%.1f MiB\n", peakMiB() - before2);
  legitimateCalls(20);  // still answered
}

// Row 5: false claims allocate nothing, and decodes that fail late give
// back what they took although the service never calls freeArgs.
TEST_F(Serving, FalseClaimsAndFailedDecodesLeakNothing) {
  const double before = residentMiB();
  const auto start = Clock::now();
  {
    TcpPeer attacker(tcp_->port);
    // 48-byte records claiming 4 GiB of opaque data.
    const Bytes claim = TcpPeer::record(call(2, kOpaque, units({0xFFFFFFF0u, 0})));
    ASSERT_EQ(claim.size(), 4u + 48u);
    for (int i = 0; i < 20000; ++i) {
      ASSERT_TRUE(attacker.sendRaw(claim));
      const auto reply = attacker.readRecord(kAnswerWaitMs);
      ASSERT_TRUE(reply.has_value());
      ASSERT_EQ(decodeReply(*reply).accepted, GARBAGE_ARGS);
    }
    // 1 MiB of strings whose last one is missing, 100 times.
    const Bytes late = TcpPeer::record(call(3, kStrings, stringArray(65536, 12, 1)));
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(attacker.sendRaw(late));
      const auto reply = attacker.readRecord(kAnswerWaitMs);
      ASSERT_TRUE(reply.has_value());
      ASSERT_EQ(decodeReply(*reply).accepted, GARBAGE_ARGS);
    }
  }
  // Over UDP too: 2,000 datagrams of 600 strings whose last one is missing.
  UdpPeer datagrams;
  const Bytes lateDatagram = call(5, kStrings, stringArray(600, 8, 1));
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(datagrams.send(udp_->port, lateDatagram));
    const auto reply = datagrams.receive(kAnswerWaitMs);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(decodeReply(*reply).accepted, GARBAGE_ARGS);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double grown = residentMiB() - before;
  std::printf("20000 4 GiB claims, 100 failed 1 MiB decodes (TCP) and 2000 failed 8 KiB "
              "decodes (UDP) in %.2f s: +%.1f MiB resident\n",
              seconds, grown);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(grown, 16.0);
#endif
  // A legitimate large call still succeeds.
  TcpPeer client(tcp_->port);
  ASSERT_TRUE(client.sendRecord(call(4, kOpaque, concat({units({32u << 20}), Bytes(32u << 20, 1)}))));
  EXPECT_TRUE(answered(client.readRecord(30000), 4, 32u << 20));
}

// Row 6: trickled records, half records and peers that never read hold
// no one; every legitimate call is answered at once meanwhile.
TEST_F(Serving, TricklersHalfRecordsAndNonReadersHoldNoOne) {
  std::vector<std::unique_ptr<TcpPeer>> half;
  for (int i = 0; i < 20; ++i) {
    half.push_back(std::make_unique<TcpPeer>(tcp_->port));
    const Bytes record = TcpPeer::record(incrementCall(1, 1));
    ASSERT_TRUE(half.back()->sendRaw(Bytes(record.begin(), record.begin() + 10)));
  }
  std::vector<std::unique_ptr<TcpPeer>> deaf;
  for (int i = 0; i < 5; ++i) {
    deaf.push_back(std::make_unique<TcpPeer>(tcp_->port));
    const int small = 4096;
    setsockopt(deaf.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    for (uint32_t k = 0; k < 4; ++k) {
      ASSERT_TRUE(deaf.back()->sendRecord(encodeCall(
          {.xid = k, .program = kHostileProgram, .version = 1, .procedure = kLargeReply,
           .arguments = units({1u << 20})})));
    }
  }
  TcpPeer trickler(tcp_->port);
  const Bytes trickled = TcpPeer::record(incrementCall(77, 76));
  double longest = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < trickled.size(); ++i) {
    ASSERT_TRUE(trickler.sendRaw(Bytes{trickled[i]}));
    longest = std::max(longest, legitimateCalls(100 + 2 * static_cast<uint32_t>(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_TRUE(answered(trickler.readRecord(5000), 77, 77)) << "the trickled call completes";
  const double attack = std::chrono::duration<double>(Clock::now() - start).count();
  // Every legitimate call was answered between two trickled bytes, so no
  // attacker held the loop; how long each took depends on how busy the host
  // is (the 1 MiB replies the deaf peers are owed), so it is printed.
  std::printf("20 half records, 5 non-readers, a trickle over %.1f s: longest legitimate "
              "round trip %.3f s\n", attack, longest);
}

// Row 8: a connection sending zero-length fragment headers at full speed
// is closed at the first; attackers coming back cost a connection each.
TEST_F(Serving, ZeroLengthFragmentsCloseTheConnectionAtOnce) {
  const double cpuBefore = cpuSeconds();
  const auto start = Clock::now();
  int connections = 0;
  int closed = 0;
  double longest = 0;
  const Bytes zeros(1 << 20, 0);
  while (Clock::now() - start < std::chrono::seconds(2)) {
    TcpPeer attacker(tcp_->port);
    ++connections;
    while (attacker.sendRaw(zeros)) {
    }
    if (attacker.closedByServer(2000)) ++closed;
    longest = std::max(longest, legitimateCalls(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double cpu = cpuSeconds() - cpuBefore;
  std::printf("zero-length fragments at full speed: %d connections, %d closed by the server; "
              "serving thread CPU %.3f s in 2 s; longest legitimate round trip %.3f s\n",
              connections, closed, cpu, longest);
  EXPECT_EQ(closed, connections);  // and the legitimate calls between were answered
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_GE(cpu, 0.0);
  EXPECT_LT(cpu, 0.5);
#endif
}

// ---- a second host ----------------------------------------------------------

// Rows 13 and 2 from another host: this process is host A (10.77.0.1), a
// child in a network namespace of its own host B (10.77.0.2), joined by a
// veth pair. B sends UDP DUMP (its reply would go to whatever source the
// request claims) and CALLIT to the port mapper carrying SET and UNSET.
TEST(SecondHost, UdpDumpOnlyToLocalCallersAndNoRemoteCallitToThePortMapper) {
  std::string why;
  if (!qvtest::enterPrivateNetworkNamespace(&why)) GTEST_SKIP() << why;
  SVCXPRT* udp = svcudp_create(-1);
  SVCXPRT* tcp = svctcp_create(-1, 0, 0);
  ASSERT_NE(udp, nullptr);
  ASSERT_NE(tcp, nullptr);
  ASSERT_EQ(svc_register(udp, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0), 1);
  const uint16_t udpPort = udp->port;
  const uint16_t tcpPort = tcp->port;
  // Host B: answers in one line what it saw.
  auto hostB = [udpPort, tcpPort](int out) {
    UdpPeer peer;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(udpPort);
    inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
    auto udpAsk = [&](uint32_t xid, uint32_t procedure, const Bytes& arguments) {
      const Bytes datagram = encodeCall({.xid = xid, .program = PMAP_PROGRAM,
                                         .version = PMAP_VERSION, .procedure = procedure,
                                         .arguments = arguments});
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLIN, 0};
      const bool reply = poll(&p, 1, 1000) == 1;
      close(fd);
      return reply;
    };
    Bytes setArgs = units({PMAP_PROGRAM, PMAP_VERSION, PMAPPROC_SET});
    appendUnit(&setArgs, 16);
    setArgs = concat({setArgs, units({500, 1, 17, 5000})});
    const bool dumpAnswered = udpAsk(1, PMAPPROC_DUMP, {});
    const bool callitAnswered = udpAsk(2, PMAPPROC_CALLIT, setArgs);
    const bool setAnswered = udpAsk(3, PMAPPROC_NULL, {});
    // Over TCP, DUMP stays open to all.
    int tcpEntries = -1;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t = a;
    t.sin_port = htons(tcpPort);
    if (connect(fd, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
      const Bytes request = TcpPeer::record(encodeCall(
          {.xid = 4, .program = PMAP_PROGRAM, .version = PMAP_VERSION, .procedure = PMAPPROC_DUMP}));
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      pollfd p{fd, POLLIN, 0};
      unsigned char reply[512];
      if (poll(&p, 1, 2000) == 1) {
        const ssize_t n = recv(fd, reply, sizeof reply, 0);
        if (n > 4) {
          const Reply r = decodeReply(Bytes(reply + 4, reply + n));
          tcpEntries = static_cast<int>(r.results.size() / 5);
        }
      }
    }
    close(fd);
    char line[128];
    const int length = std::snprintf(line, sizeof line, "%d %d %d %d\n", dumpAnswered,
                                     callitAnswered, setAnswered, tcpEntries);
    return write(out, line, static_cast<size_t>(length)) == length ? 0 : 3;
  };
  qvtest::SecondHost second;
  ASSERT_TRUE(second.start("10.77.0.1", {"10.77.0.2"}, hostB, &why)) << why;
  // Enter a mapping as a local server would, through the port mapper.
  std::thread serving([] { svc_run(); });
  {
    UdpPeer local;
    ASSERT_TRUE(local.send(udpPort, encodeCall({.xid = 9, .program = PMAP_PROGRAM,
                                                .version = PMAP_VERSION,
                                                .procedure = PMAPPROC_SET,
                                                .arguments = units({kTestProgram, 1, 17, 4444})})));
    ASSERT_TRUE(local.receive(2000).has_value());
  }
  ASSERT_TRUE(second.release());
  int exitCode = -1;
  const std::string line = second.finish(20000, &exitCode);
  // Locally, UDP DUMP is answered and shows the mapping unchanged.
  UdpPeer local;
  ASSERT_TRUE(local.send(udpPort, encodeCall({.xid = 10, .program = PMAP_PROGRAM,
                                              .version = PMAP_VERSION,
                                              .procedure = PMAPPROC_DUMP})));
  const auto dump = local.receive(2000);
  svc_run_stop();
  serving.join();
  ASSERT_EQ(exitCode, 0);
  std::printf("from 10.77.0.2 (udp DUMP answered, CALLIT SET answered, NULL answered, "
              "tcp DUMP entries): %s\n", line.c_str());
  EXPECT_EQ(line, "0 0 1 1");
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ(decodeReply(*dump).results, (std::vector<uint32_t>{1, kTestProgram, 1, 17, 4444, 0}));
}

}  // namespace
