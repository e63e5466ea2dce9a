// Hostile peers (plain sockets) against the embedded port mapper's CALLIT.
// CALLITs whose arguments do not decode (a count past the end of the
// datagram, more bytes than allowed or than a datagram buffer holds) and
// random datagrams and records are dropped, and the port mapper, in a
// process of its own on port 111 as on a real host, goes on serving
// everyone after them. A flood of CALLITs for a service that is gone, from
// a second host, leaves forwarding to the other callers.
#include <QvONCRPC/diagnostics.h>
#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "rpc/server/testing/fixtures.h"
#include "tests/support/netns.h"

namespace {

using namespace qvtest::svc;
using Units = std::vector<uint32_t>;

Bytes pmapCall(uint32_t xid, uint32_t procedure, const Bytes& arguments = {}) {
  return encodeCall({.xid = xid, .program = PMAP_PROGRAM, .version = PMAP_VERSION,
                     .procedure = procedure, .arguments = arguments});
}

// call_args: program, version, procedure, then the arguments as counted bytes.
Bytes callArgs(uint32_t program, uint32_t procedure, const Bytes& arguments) {
  Bytes bytes = units({program, 1, procedure, static_cast<uint32_t>(arguments.size())});
  bytes.insert(bytes.end(), arguments.begin(), arguments.end());
  bytes.resize((bytes.size() + 3) / 4 * 4, 0);
  return bytes;
}

Bytes incrementCallit(uint32_t xid, uint32_t value) {
  return pmapCall(xid, PMAPPROC_CALLIT, callArgs(kTestProgram, kIncrement, units({value})));
}

// An answered CALLIT to the increment procedure: port, result length, value + 1.
bool incremented(const std::optional<Bytes>& reply, uint32_t xid, uint32_t value) {
  if (!reply) return false;
  const Reply r = decodeReply(*reply);
  return r.decoded && r.xid == xid && r.accepted == SUCCESS && r.results.size() == 3 &&
         r.results[1] == 4 && r.results[2] == value + 1;
}

// How long a legitimate caller waits for an answer (a forward takes a
// millisecond or so); sanitizers slow the port mapper and the service it
// forwards to.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kAnswerWaitMs = 3000;
#else
constexpr int kAnswerWaitMs = 1000;
#endif

// ---- arguments that do not decode ---------------------------------------------

// Our port mapper on UDP and TCP port 111 in a process of its own (inside a
// private network namespace), and the test service, served here, mapped
// in it for UDP.
class UndecodableCallit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!qvtest::enterPrivateNetworkNamespace(&why)) GTEST_SKIP() << why;
    portMapper_ = startPortMapper();
    ASSERT_TRUE(portMapper_);
    service_ = svcudp_create(-1);
    ASSERT_NE(service_, nullptr);
    ASSERT_EQ(svc_register(service_, kTestProgram, 1, testService, IPPROTO_UDP), 1);
    serving_ = std::thread([] { svc_run(); });
  }
  void TearDown() override {
    if (serving_.joinable()) {
      svc_run_stop();
      serving_.join();
    }
    portMapper_.reset();
  }
  bool portMapperAlive() { return waitpid(portMapper_->pid(), nullptr, WNOHANG) == 0; }

  // Calls of legitimate callers over UDP and TCP: NULL, GETPORT and a
  // forwarded CALLIT each.
  void expectLegitimateCallersServed() {
    UdpPeer udp;
    ASSERT_TRUE(udp.send(PMAP_PORT, pmapCall(1, PMAPPROC_NULL)));
    const auto null = udp.receive(kAnswerWaitMs);
    ASSERT_TRUE(null.has_value()) << "NULL over UDP";
    EXPECT_EQ(decodeReply(*null).accepted, SUCCESS);
    ASSERT_TRUE(udp.send(PMAP_PORT, incrementCallit(2, 41)));
    EXPECT_TRUE(incremented(udp.receive(kAnswerWaitMs), 2, 41)) << "CALLIT over UDP";

    TcpPeer tcp(PMAP_PORT);
    ASSERT_TRUE(tcp.connected());
    ASSERT_TRUE(tcp.sendRecord(pmapCall(3, PMAPPROC_GETPORT, units({kTestProgram, 1, 17, 0}))));
    const auto port = tcp.readRecord(kAnswerWaitMs);
    ASSERT_TRUE(port.has_value()) << "GETPORT over TCP";
    EXPECT_EQ(decodeReply(*port).results, Units{service_->port});
    ASSERT_TRUE(tcp.sendRecord(incrementCallit(4, 7)));
    EXPECT_TRUE(incremented(tcp.readRecord(kAnswerWaitMs), 4, 7)) << "CALLIT over TCP";
  }

  // Sends a call whose answer must not come: over UDP nothing arrives in
  // the time, over TCP the answer to a NULL call sent after it comes first.
  void expectDropped(bool overTcp, const Bytes& call) {
    if (overTcp) {
      TcpPeer peer(PMAP_PORT);
      ASSERT_TRUE(peer.connected());
      ASSERT_TRUE(peer.sendRaw(concat({TcpPeer::record(call),
                                       TcpPeer::record(pmapCall(0x99, PMAPPROC_NULL))})));
      const auto reply = peer.readRecord(kAnswerWaitMs);
      ASSERT_TRUE(reply.has_value()) << "the connection still serves";
      EXPECT_EQ(decodeReply(*reply).xid, 0x99u) << "no answer to the bad CALLIT";
    } else {
      UdpPeer peer;
      ASSERT_TRUE(peer.send(PMAP_PORT, call));
      EXPECT_FALSE(peer.receive(300).has_value());
    }
  }

  std::unique_ptr<qvtest::ForkedChild> portMapper_;
  SVCXPRT* service_ = nullptr;
  std::thread serving_;
};

// The datagram (a count of 100 bytes in a 56-byte datagram) and
// CALLITs longer than a UDP transport's 8,800-byte buffer or than the
// 9,000 argument bytes allowed, over UDP and TCP, naming a live service.
TEST_F(UndecodableCallit, IsDroppedAndEveryoneIsServedAfterIt) {
  const Bytes countPastTheEnd =
      units({0x1234, 0, 2, 0x186a0, 2, 5, 0, 0, 0, 0, 0x20000099, 1, 0, 0x64});
  ASSERT_EQ(countPastTheEnd.size(), 56u);
  const Bytes overAllowed = pmapCall(5, PMAPPROC_CALLIT, callArgs(kTestProgram, kIncrement,
                                                                  Bytes(9500, 0x5a)));
  const Bytes overDatagramBuffer =
      pmapCall(6, PMAPPROC_CALLIT, callArgs(kTestProgram, kIncrement, Bytes(8760, 0x5a)));
  ASSERT_GT(overDatagramBuffer.size(), 8800u);
  struct Case {
    const char* what;
    bool overTcp;
    const Bytes& call;
  };
  const Case cases[] = {
      {"count past the end, UDP", false, countPastTheEnd},
      {"count past the end, TCP", true, countPastTheEnd},
      {"9,500 argument bytes, UDP", false, overAllowed},
      {"9,500 argument bytes, TCP", true, overAllowed},
      {"8,816-byte datagram, cut at 8,800", false, overDatagramBuffer},
  };
  expectLegitimateCallersServed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectDropped(c.overTcp, c.call);
    ASSERT_TRUE(portMapperAlive());
    expectLegitimateCallersServed();
  }
  std::printf("%zu undecodable CALLITs dropped; the port mapper lives and served "
              "legitimate callers after each\n", std::size(cases));
}

// Random datagrams, random CALLIT arguments over UDP and TCP.
TEST_F(UndecodableCallit, RandomDatagramsAndRecordsLeaveThePortMapperServing) {
  std::mt19937 random(26);
  auto randomBytes = [&](size_t length) {
    Bytes bytes(length);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
  };
  const Bytes callitHead = pmapCall(7, PMAPPROC_CALLIT);
  UdpPeer attacker;
  int sent = 0;
  for (int i = 0; i < 2000; ++i) {
    const size_t length = random() % 9200;
    // Half wholly random, half a CALLIT header with random arguments.
    const Bytes datagram =
        i % 2 == 0 ? randomBytes(length % 1200) : concat({callitHead, randomBytes(length)});
    sent += attacker.send(PMAP_PORT, datagram);
    if (i % 100 == 99) {
      // Answers may come (random arguments can decode); only the port
      // mapper's life and service count.
      while (attacker.receive(0).has_value()) {
      }
      ASSERT_TRUE(portMapperAlive()) << "after " << sent << " datagrams";
    }
  }
  int records = 0;
  for (int connection = 0; connection < 10; ++connection) {
    TcpPeer peer(PMAP_PORT);
    ASSERT_TRUE(peer.connected());
    Bytes stream;
    for (int i = 0; i < 20; ++i, ++records) {
      stream = concat({stream, TcpPeer::record(concat({callitHead, randomBytes(random() % 9200)}))});
    }
    ASSERT_TRUE(peer.sendRaw(concat({stream, TcpPeer::record(pmapCall(0x99, PMAPPROC_NULL))})));
    bool nullAnswered = false;
    for (int i = 0; i < 21 && !nullAnswered; ++i) {
      const auto reply = peer.readRecord(kAnswerWaitMs);
      ASSERT_TRUE(reply.has_value()) << "the connection still serves";
      nullAnswered = decodeReply(*reply).xid == 0x99;
    }
    EXPECT_TRUE(nullAnswered);
  }
  ASSERT_TRUE(portMapperAlive());
  expectLegitimateCallersServed();
  std::printf("%d random datagrams (half CALLITs) and %d random CALLIT records: the port "
              "mapper lives and serves\n", sent, records);
}

// ---- a flood from a second host ---------------------------------------------------

constexpr uint32_t kGoneProgram = 0x20000555;
constexpr int kFloodPerSecond = 200;
constexpr int kCallsPerPhase = 40;
constexpr int kBurst = 100;
constexpr const char* kFloodAddresses[] = {"10.77.0.2", "10.77.0.3", "10.77.0.4",
                                           "10.77.0.5", "10.77.0.6", "10.77.0.7"};
constexpr const char* kCallerAddress = "10.77.0.9";

int boundUdp(const char* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Host B: a flooder sends kFloodPerSecond CALLITs a second for the gone
// service (from one address, then spread over six), with bursts of
// kBurst; meanwhile a caller at another address asks for the live service.
// Writes per phase "answered calls, answered right after a burst".
int hostBFloodsAndCalls(uint16_t portMapperPort, int out) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(portMapperPort);
  inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
  std::vector<int> flooders;
  for (const char* address : kFloodAddresses) flooders.push_back(boundUdp(address));
  const int caller = boundUdp(kCallerAddress);
  for (int fd : flooders) {
    if (fd < 0) return 2;
  }
  if (caller < 0) return 2;
  std::atomic<bool> stop{false};
  std::atomic<int> sources{1};
  std::atomic<int> burstsWanted{0};
  std::atomic<int> burstsSent{0};
  std::atomic<int> floodSent{0};
  std::thread flood([&] {
    const Bytes callit = pmapCall(1, PMAPPROC_CALLIT, callArgs(kGoneProgram, 1, units({1})));
    uint32_t n = 0;
    auto sendOne = [&] {
      const int fd = flooders[n++ % static_cast<uint32_t>(sources.load())];
      if (sendto(fd, callit.data(), callit.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) > 0) {
        ++floodSent;
      }
    };
    while (!stop) {
      if (burstsSent < burstsWanted) {
        for (int i = 0; i < kBurst; ++i) sendOne();
        ++burstsSent;
      }
      sendOne();
      std::this_thread::sleep_for(std::chrono::microseconds(1000000 / kFloodPerSecond));
    }
  });
  auto ask = [&](uint32_t xid, uint32_t value) {
    const Bytes call = incrementCallit(xid, value);
    if (sendto(caller, call.data(), call.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) <= 0) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{caller, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      unsigned char buffer[512];
      const ssize_t n = recv(caller, buffer, sizeof buffer, 0);
      if (n > 0 && incremented(Bytes(buffer, buffer + n), xid, value)) return true;
    }
  };
  std::string report;
  uint32_t xid = 100;
  for (int phase : {1, static_cast<int>(std::size(kFloodAddresses))}) {
    sources = phase;
    // Long enough for the flood to fill what it may of the table.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int answered = 0, afterBurst = 0;
    for (int i = 0; i < kCallsPerPhase; ++i, ++xid) {
      const bool burst = i % 10 == 0;
      if (burst) {
        const int want = ++burstsWanted;
        while (burstsSent < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const bool ok = ask(xid, xid);
      answered += ok;
      afterBurst += ok && burst;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    report += std::to_string(phase) + " " + std::to_string(answered) + " " +
              std::to_string(afterBurst) + " ";
  }
  stop = true;
  flood.join();
  report += std::to_string(floodSent.load()) + "\n";
  return write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 3;
}

std::mutex g_textsLock;
std::vector<std::string> g_texts;

void collect(const char* text, void*) {
  const std::lock_guard<std::mutex> hold(g_textsLock);
  g_texts.emplace_back(text);
}

// This process is host A (10.77.0.1) with the port mapper, the live
// service and a mapping whose service is gone; host B floods and calls.
TEST(CallitFlood, FromASecondHostLeavesForwardingToOtherCallers) {
  std::string why;
  if (!qvtest::enterPrivateNetworkNamespace(&why)) GTEST_SKIP() << why;
  SVCXPRT* portMapper = svcudp_create(-1);
  SVCXPRT* live = svcudp_create(-1);
  ASSERT_NE(portMapper, nullptr);
  ASSERT_NE(live, nullptr);
  ASSERT_EQ(svc_register(portMapper, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0), 1);
  ASSERT_EQ(svc_register(live, kTestProgram, 1, testService, 0), 1);
  uint16_t gonePort = 0;
  {
    const int gone = boundUdp("127.0.0.1");
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ASSERT_EQ(getsockname(gone, reinterpret_cast<sockaddr*>(&a), &length), 0);
    gonePort = ntohs(a.sin_port);
    close(gone);
  }
  std::vector<std::string> addresses(std::begin(kFloodAddresses), std::end(kFloodAddresses));
  addresses.push_back(kCallerAddress);
  const uint16_t port = portMapper->port;
  qvtest::SecondHost hostB;
  ASSERT_TRUE(hostB.start("10.77.0.1", addresses, [port](int out) { return hostBFloodsAndCalls(port, out); },
                          &why))
      << why;
  rpc_set_diagnostic_sink(collect, nullptr);
  std::thread serving([] { svc_run(); });
  for (const pmap& mapping : {pmap{kTestProgram, 1, 17, live->port},
                              pmap{kGoneProgram, 1, 17, gonePort}}) {
    UdpPeer local;
    ASSERT_TRUE(local.send(portMapper->port,
                           pmapCall(9, PMAPPROC_SET, units({mapping.prog, mapping.vers,
                                                            mapping.prot, mapping.port}))));
    const auto set = local.receive(kAnswerWaitMs);
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(decodeReply(*set).results, Units{1});
  }
  ASSERT_TRUE(hostB.release());
  // Host B ends by itself: within seconds, or a few minutes when no call is answered.
  int exitCode = -1;
  const std::string line = hostB.finish(280000, &exitCode);
  svc_run_stop();
  serving.join();
  rpc_set_diagnostic_sink(nullptr, nullptr);
  ASSERT_EQ(exitCode, 0);

  int sources1 = 0, answered1 = 0, burst1 = 0, sources6 = 0, answered6 = 0, burst6 = 0,
      flood = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %d %d %d %d", &sources1, &answered1, &burst1,
                        &sources6, &answered6, &burst6, &flood),
            7)
      << line;
  const ForwardDrops drops = forwardDrops(g_texts);
  const int bursts = kCallsPerPhase / 10;
  for (const auto& [sources, answered, burst] :
       {std::tuple{sources1, answered1, burst1}, std::tuple{sources6, answered6, burst6}}) {
    std::printf("CALLIT flood from %d address(es) at %d/s with bursts of %d: other caller's "
                "forwards answered %d of %d (%.0f %%), %d of %d right after a burst\n",
                sources, kFloodPerSecond, kBurst, answered, kCallsPerPhase,
                100.0 * answered / kCallsPerPhase, burst, bursts);
    EXPECT_GE(answered * 10, kCallsPerPhase * 9) << sources << " flooding address(es)";
  }
  std::printf("%d flooding CALLITs sent; %d drop reports in the diagnostics: %u forwards of a "
              "source over its share, %u for a full table\n",
              flood, drops.reports, drops.overShare, drops.tableFull);
  EXPECT_GT(drops.tableFull, 0u) << "a full table is recorded";
  portMapper->ops->destroy(portMapper);
  live->ops->destroy(live);
}

}  // namespace
