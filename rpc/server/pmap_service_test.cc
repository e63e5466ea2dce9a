#include "rpc/server/testing/fixtures.h"

#include <QvONCRPC/diagnostics.h>
#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "rpc/server/pmap_forward.h"

namespace {

using namespace qvtest::svc;
using Units = std::vector<uint32_t>;

// The port mapper served through a transport without a socket; callers
// appear to come from the given address.
class PortMapper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(svc_register(local_.transport(), PMAP_PROGRAM, PMAP_VERSION, reg_service, 0), 1);
  }
  static Reply ask(ScriptedTransport& via, uint32_t procedure, const Bytes& arguments,
                   int32_t flavour = AUTH_NONE, const Bytes& credential = {}) {
    const size_t before = via.replies().size();
    via.queue(encodeCall({.program = PMAP_PROGRAM, .version = PMAP_VERSION,
                          .procedure = procedure, .credentialFlavour = flavour,
                          .credential = credential, .arguments = arguments}));
    via.serve();
    return via.replies().size() > before ? via.lastReply() : Reply{};
  }
  Units answer(uint32_t procedure, std::initializer_list<uint32_t> mapping,
               ScriptedTransport* via = nullptr) {
    const Reply r = ask(via ? *via : local_, procedure, units(mapping));
    EXPECT_TRUE(r.decoded);
    EXPECT_EQ(r.accepted, SUCCESS);
    return r.results;
  }
  Units dump() { return ask(local_, PMAPPROC_DUMP, {}).results; }

  ScriptedTransport local_{3, "127.0.0.1"};
  ScriptedTransport remote_{4, "10.0.0.7"};
};

TEST_F(PortMapper, SetUnsetGetportAndDump) {
  EXPECT_EQ(answer(PMAPPROC_SET, {100, 1, 17, 700}), Units{1});
  EXPECT_EQ(answer(PMAPPROC_SET, {100, 1, 17, 700}), Units{1});
  EXPECT_EQ(answer(PMAPPROC_SET, {100, 1, 17, 701}), Units{0});
  EXPECT_EQ(answer(PMAPPROC_SET, {100, 2, 17, 702}), Units{1});
  EXPECT_EQ(dump(), (Units{1, 100, 2, 17, 702, 1, 100, 1, 17, 700, 0}));

  // Without the version asked for, the last other version found answers.
  EXPECT_EQ(answer(PMAPPROC_GETPORT, {100, 3, 17, 0}), Units{700});
  EXPECT_EQ(answer(PMAPPROC_GETPORT, {100, 2, 17, 0}), Units{702});
  EXPECT_EQ(answer(PMAPPROC_GETPORT, {100, 1, 6, 0}), Units{0});
  EXPECT_EQ(answer(PMAPPROC_GETPORT, {101, 1, 17, 0}), Units{0});

  EXPECT_EQ(answer(PMAPPROC_SET, {100, 1, 6, 800}), Units{1});
  EXPECT_EQ(answer(PMAPPROC_UNSET, {100, 1, 0, 0}), Units{1});
  EXPECT_EQ(answer(PMAPPROC_UNSET, {100, 1, 0, 0}), Units{0});
  EXPECT_EQ(dump(), (Units{1, 100, 2, 17, 702, 0}));
}

TEST_F(PortMapper, OnlyLocalCallersChangeMappings) {
  EXPECT_EQ(answer(PMAPPROC_SET, {200, 1, 17, 900}, &remote_), Units{0});
  EXPECT_EQ(dump(), Units{0});
  EXPECT_EQ(answer(PMAPPROC_SET, {200, 1, 17, 900}), Units{1});
  EXPECT_EQ(answer(PMAPPROC_UNSET, {200, 1, 0, 0}, &remote_), Units{0});
  // Asking stays open to everyone.
  EXPECT_EQ(answer(PMAPPROC_GETPORT, {200, 1, 17, 0}, &remote_), Units{900});
  EXPECT_EQ(ask(remote_, PMAPPROC_DUMP, {}).results, (Units{1, 200, 1, 17, 900, 0}));
}

TEST_F(PortMapper, OtherProceduresAndBadArguments) {
  const Reply null = ask(local_, PMAPPROC_NULL, {});
  EXPECT_EQ(null.accepted, SUCCESS);
  EXPECT_TRUE(null.results.empty());
  EXPECT_EQ(ask(local_, 6, {}).accepted, PROC_UNAVAIL);
  for (uint32_t procedure : {PMAPPROC_SET, PMAPPROC_UNSET, PMAPPROC_GETPORT}) {
    SCOPED_TRACE(procedure);
    const Reply r = ask(local_, procedure, units({100, 1, 17}));
    EXPECT_EQ(r.accepted, GARBAGE_ARGS);
  }
  EXPECT_EQ(dump(), Units{0});
  // Versions 3 and 4 (rpcbind) learn that only version 2 is served.
  local_.queue(encodeCall({.program = PMAP_PROGRAM, .version = 4, .procedure = 3}));
  local_.serve();
  const Reply r = local_.lastReply();
  EXPECT_EQ(r.accepted, PROG_MISMATCH);
  EXPECT_EQ(r.mismatch.low, 2u);
  EXPECT_EQ(r.mismatch.high, 2u);
}

TEST_F(PortMapper, CallitWithoutUdpMappingOrWithBadArgumentsStaysSilent) {
  EXPECT_EQ(answer(PMAPPROC_SET, {300, 1, 6, 4000}), Units{1});
  EXPECT_FALSE(ask(local_, PMAPPROC_CALLIT, concat({units({300, 1, 0}), units({0})})).decoded);
  EXPECT_FALSE(ask(local_, PMAPPROC_CALLIT, units({300, 1})).decoded);
  EXPECT_FALSE(ask(local_, PMAPPROC_CALLIT, units({300, 1, 0, 9001})).decoded);
}

Bytes callArgs(uint32_t program, uint32_t version, uint32_t procedure, const Bytes& arguments) {
  Bytes bytes = units({program, version, procedure});
  appendUnit(&bytes, static_cast<uint32_t>(arguments.size()));
  bytes.insert(bytes.end(), arguments.begin(), arguments.end());
  return bytes;
}

// The port mapper on a UDP transport served by svc_run on a thread; the
// test service on UDP in a child process.
class Forwarding : public PortMapper {
 protected:
  void SetUp() override {
    PortMapper::SetUp();
    child_ = std::make_unique<qvtest::ForkedChild>([](qvtest::ForkedChild& parent) {
      SVCXPRT* udp = svcudp_create(-1);
      uint32_t port = 0;
      if (udp != nullptr && svc_register(udp, kTestProgram, 1, testService, 0)) port = udp->port;
      if (!parent.send(port)) return 1;
      svc_run();
      return 0;
    });
    ASSERT_TRUE(child_->started());
    const uint32_t port = child_->receive();
    ASSERT_LE(port, 0xFFFFu);
    port_ = static_cast<uint16_t>(port);
    ASSERT_NE(port_, 0);
    ASSERT_EQ(answer(PMAPPROC_SET, {kTestProgram, 1, 17, port_}), Units{1});
    pmap_ = svcudp_create(-1);
    ASSERT_NE(pmap_, nullptr);
    startServing();
  }
  void TearDown() override {
    stopServing();
    if (pmap_ != nullptr) pmap_->ops->destroy(pmap_);
    child_.reset();
    if (silent_ >= 0) ::close(silent_);
  }
  void startServing() {
    returned_ = false;
    serving_ = std::thread([this] {
      svc_run();
      returned_ = true;
    });
  }
  void stopServing() {
    if (!serving_.joinable()) return;
    while (!returned_) {
      svc_run_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    serving_.join();
  }
  // A port mapper call over UDP from this host; no reply within the time
  // gives decoded false.
  Reply udpAsk(uint32_t procedure, const Bytes& arguments, int timeoutMs = 3000,
               int32_t flavour = AUTH_NONE, const Bytes& credential = {}) {
    UdpPeer peer;
    EXPECT_TRUE(peer.send(pmap_->port,
                          encodeCall({.xid = ++xid_, .program = PMAP_PROGRAM,
                                      .version = PMAP_VERSION, .procedure = procedure,
                                      .credentialFlavour = flavour, .credential = credential,
                                      .arguments = arguments})));
    const auto reply = peer.receive(timeoutMs);
    return reply ? decodeReply(*reply) : Reply{};
  }
  // Maps program 0x20000999 to a socket that never answers (closed at the end).
  void mapSilentService() {
    silent_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent_, reinterpret_cast<sockaddr*>(&address), &length);
    // Over UDP: the scripted transport's socket value may by now be a
    // descriptor that a real transport took.
    const Reply set = udpAsk(PMAPPROC_SET, units({0x20000999, 1, 17, ntohs(address.sin_port)}));
    ASSERT_EQ(set.results, Units{1});
  }
  Reply callit(uint32_t procedure, const Bytes& arguments, int32_t flavour = AUTH_NONE,
               const Bytes& credential = {}) {
    return udpAsk(PMAPPROC_CALLIT, callArgs(kTestProgram, 1, procedure, arguments), 3000,
                  flavour, credential);
  }
  std::unique_ptr<qvtest::ForkedChild> child_;
  int silent_ = -1;
  uint16_t port_ = 0;
  SVCXPRT* pmap_ = nullptr;
  std::thread serving_;
  std::atomic<bool> returned_{false};
  uint32_t xid_ = 0x7000;
};

TEST_F(Forwarding, CallitForwardsAndReturnsRawResults) {
  const Reply r = callit(kIncrement, units({41}));
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.results, (Units{port_, 4, 42}));

  // Far more than 2,000 bytes of results come back whole.
  const Reply large = callit(kLargeReply, units({2000}));
  ASSERT_TRUE(large.decoded);
  ASSERT_EQ(large.results.size(), 2002u);
  EXPECT_EQ(large.results[1], 8000u);
  EXPECT_EQ(large.results[2 + 1999], 1999u);

  // A failing forwarded call gets no reply.
  EXPECT_FALSE(callit(kIncrement, {}).decoded);
}

TEST_F(Forwarding, CallitCarriesTheCallersUnixIdentity) {
  const Reply r = callit(kWhoAmI, {}, AUTH_UNIX, unixCredential(1, "peer", 1234, 56, {7}));
  ASSERT_TRUE(r.decoded);
  // port, length, then stamp, name "peer", uid, gid, groups.
  ASSERT_EQ(r.results.size(), 9u);
  EXPECT_EQ(r.results[3], 4u);
  EXPECT_EQ(r.results[4], 0x70656572u);
  EXPECT_EQ(r.results[5], 1234u);
  EXPECT_EQ(r.results[6], 56u);
  EXPECT_EQ(r.results[7], 1u);
  EXPECT_EQ(r.results[8], 7u);
}

// CALLIT naming the port mapper is refused without forwarding: a SET or
// UNSET would otherwise arrive from this host and pass the local-callers
// check, and CALLITs could nest.
TEST_F(Forwarding, CallitToThePortMapperItselfIsNeverForwarded) {
  const Bytes set = callArgs(PMAP_PROGRAM, PMAP_VERSION, PMAPPROC_SET, units({400, 1, 17, 999}));
  const Bytes unset = callArgs(PMAP_PROGRAM, PMAP_VERSION, PMAPPROC_UNSET,
                               units({kTestProgram, 1, 0, 0}));
  Bytes nested = set;
  for (int level = 0; level < 6; ++level) {
    nested = callArgs(PMAP_PROGRAM, PMAP_VERSION, PMAPPROC_CALLIT, nested);
  }
  for (const Bytes* arguments : {&set, &unset, static_cast<const Bytes*>(&nested)}) {
    UdpPeer attacker;
    ASSERT_TRUE(attacker.send(pmap_->port, encodeCall({.xid = 1, .program = PMAP_PROGRAM,
                                                       .version = PMAP_VERSION,
                                                       .procedure = PMAPPROC_CALLIT,
                                                       .arguments = *arguments})));
    // Meanwhile the port mapper answers at once.
    const auto start = std::chrono::steady_clock::now();
    const Reply null = udpAsk(PMAPPROC_NULL, {});
    EXPECT_TRUE(null.decoded);
    const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(attacker.receive(500).has_value()) << "never forwarded, never answered";
    std::printf("CALLIT to the port mapper (%zu bytes): no reply; a NULL call meanwhile took "
                "%.4f s\n", arguments->size(), held);
    EXPECT_GE(held, 0.0);
    EXPECT_LT(held, 2.0);
  }
  const Reply dump = udpAsk(PMAPPROC_DUMP, {});
  ASSERT_TRUE(dump.decoded);
  EXPECT_EQ(dump.results, (Units{1, kTestProgram, 1, 17, port_, 0})) << "mappings unchanged";
}

// A service that never answers holds no one: the loop goes on serving,
// one caller's pending forwards are bounded by its share, and they are
// dropped after their wait.
TEST_F(Forwarding, SilentServiceHoldsNeitherTheLoopNorMoreThanTheBound) {
  mapSilentService();
  const auto start = std::chrono::steady_clock::now();
  UdpPeer attacker;
  for (int i = 0; i < 3 * qv::rpc::server::kMaxPendingForwards; ++i) {
    ASSERT_TRUE(attacker.send(pmap_->port,
                              encodeCall({.xid = static_cast<uint32_t>(i), .program = PMAP_PROGRAM,
                                          .version = PMAP_VERSION, .procedure = PMAPPROC_CALLIT,
                                          .arguments = callArgs(0x20000999, 1, 0, {})})));
  }
  const Reply null = udpAsk(PMAPPROC_NULL, {});
  EXPECT_TRUE(null.decoded);
  const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d CALLITs to a silent service: loop answered after %.3f s\n",
              3 * qv::rpc::server::kMaxPendingForwards, held);
  EXPECT_LT(held, 2.0);
  stopServing();
  EXPECT_EQ(qv::rpc::server::pendingForwards(), qv::rpc::server::kForwardsPerSource);
  startServing();
  // Once they ran out of time, forwards work again.
  std::this_thread::sleep_for(std::chrono::milliseconds(5200));
  const Reply r = callit(kIncrement, units({1}));
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.results, (Units{port_, 4, 2}));
  stopServing();
  EXPECT_EQ(qv::rpc::server::pendingForwards(), 0);
}

std::vector<std::string> g_texts;
void collect(const char* text, void*) { g_texts.emplace_back(text); }

// Callers at five addresses, one after the other, flood CALLITs to a
// silent service: each of the first four keeps its share (its oldest
// dropped beyond it) and together they fill the table; the fifth finds it
// full each time, as does a sixth caller whose CALLIT to a live service is
// still answered (the busiest source's oldest forward makes room). The
// drops are reported.
TEST_F(Forwarding, AFullTableMakesRoomForOtherCallersAndIsReported) {
  using qv::rpc::server::kForwardsPerSource;
  using qv::rpc::server::kMaxPendingForwards;
  mapSilentService();
  rpc_set_diagnostic_sink(collect, nullptr);
  constexpr int kFilling = kMaxPendingForwards / kForwardsPerSource;
  constexpr int kBeyondShare = 4;
  constexpr int kEach = kForwardsPerSource + kBeyondShare;
  for (uint32_t source = 0; source <= kFilling; ++source) {
    UdpPeer flooder(0x7F000002 + source);
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(flooder.send(pmap_->port,
                               encodeCall({.xid = static_cast<uint32_t>(i), .program = PMAP_PROGRAM,
                                           .version = PMAP_VERSION, .procedure = PMAPPROC_CALLIT,
                                           .arguments = callArgs(0x20000999, 1, 0, {})})));
    }
  }
  const Reply r = callit(kIncrement, units({1}));
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.results, (Units{port_, 4, 2}));
  // Reports come at most once a second: the loop's next pass after one
  // sends the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(udpAsk(PMAPPROC_NULL, {}).decoded);
  stopServing();
  rpc_set_diagnostic_sink(nullptr, nullptr);
  // Full but for the answered forward.
  EXPECT_EQ(qv::rpc::server::pendingForwards(), kMaxPendingForwards - 1);
  const ForwardDrops drops = forwardDrops(g_texts);
  std::printf("%d sources x %d CALLITs to a silent service: %u dropped over a share, %u for a "
              "full table (%d reports); another caller answered\n",
              kFilling + 1, kEach, drops.overShare, drops.tableFull, drops.reports);
  EXPECT_EQ(drops.overShare, unsigned{kFilling * kBeyondShare});
  EXPECT_EQ(drops.tableFull, unsigned{kEach + 1});
}

// The forwarded call goes to a service of this very loop and comes back.
TEST_F(Forwarding, CallitToAServiceOfTheSameLoopWorks) {
  stopServing();
  SVCXPRT* own = svcudp_create(-1);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(svc_register(own, kTestProgram, 2, testService, 0), 1);
  ASSERT_EQ(answer(PMAPPROC_SET, {kTestProgram, 2, 17, own->port}), Units{1});
  startServing();
  const Reply r = udpAsk(PMAPPROC_CALLIT, callArgs(kTestProgram, 2, kIncrement, units({9})));
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.results, (Units{own->port, 4, 10}));
  stopServing();
  own->ops->destroy(own);
}

// Over TCP the answer comes back on the caller's connection once the
// service replied, while the loop served others.
TEST_F(Forwarding, CallitOverTcpIsAnsweredOnItsConnection) {
  stopServing();
  SVCXPRT* tcp = svctcp_create(-1, 0, 0);
  ASSERT_NE(tcp, nullptr);
  startServing();
  TcpPeer peer(tcp->port);
  ASSERT_TRUE(peer.sendRecord(encodeCall({.xid = 77, .program = PMAP_PROGRAM,
                                          .version = PMAP_VERSION, .procedure = PMAPPROC_CALLIT,
                                          .arguments = callArgs(kTestProgram, 1, kIncrement,
                                                                units({5}))})));
  const auto reply = peer.readRecord(3000);
  ASSERT_TRUE(reply.has_value());
  const Reply r = decodeReply(*reply);
  EXPECT_EQ(r.xid, 77u);
  EXPECT_EQ(r.results, (Units{port_, 4, 6}));
  stopServing();
  tcp->ops->destroy(tcp);
}

}  // namespace
