#include "rpc/server/svc_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "rpc/server/testing/fixtures.h"
#include "tests/support/fds.h"

namespace {

using namespace qvtest::svc;
using qv::rpc::server::UdpServicePrivate;

uint32_t ioSizeOf(SVCXPRT* transport) {
  return static_cast<UdpServicePrivate*>(transport->private2)->ioSize;
}

uint16_t boundPort(int64_t socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// A UDP transport serving the test service, and a peer on loopback.
class UdpService : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = svcudp_create(-1);
    ASSERT_NE(transport_, nullptr);
    ASSERT_EQ(svc_register(transport_, kTestProgram, 1, testService, 0), 1);
  }
  void TearDown() override {
    if (transport_ != nullptr) transport_->ops->destroy(transport_);
  }
  // Sends the datagram, serves one pass, returns the reply if one came.
  std::optional<Bytes> exchange(const Bytes& datagram) {
    EXPECT_TRUE(peer_.send(transport_->port, datagram));
    // The datagram is on loopback once sendto returned.
    svc_getreq(1u << transport_->socket);
    return peer_.receive(200);
  }
  SVCXPRT* transport_ = nullptr;
  UdpPeer peer_;
};

TEST(UdpServiceCreate, BufferSizesAndPort) {
  SVCXPRT* sized = svcudp_bufcreate(-1, 1000, 3001);
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(ioSizeOf(sized), 3004u);
  EXPECT_NE(sized->port, 0);
  EXPECT_EQ(sized->port, boundPort(sized->socket));
  EXPECT_EQ(qvtest::svc::watchedCount(sized->socket), 1);

  SVCXPRT* standard = svcudp_create(-1);
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(ioSizeOf(standard), 8800u);

  const int64_t socket = sized->socket;
  sized->ops->destroy(sized);
  EXPECT_EQ(qvtest::svc::watchedCount(socket), 0);
  standard->ops->destroy(standard);
  EXPECT_EQ(svc_fdset.count, 0u);
}

TEST(UdpServiceCreate, GivenSocketKeepsItsAddressAndIsClosedByDestroy) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  const uint16_t port = boundPort(fd);
  const int before = qvtest::countOpenFds();
  SVCXPRT* transport = svcudp_create(fd);
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->socket, fd);
  EXPECT_EQ(transport->port, port);
  transport->ops->destroy(transport);
  EXPECT_EQ(qvtest::countOpenFds(), before - 1);
}

TEST(UdpServiceCreate, UnusableSocketGivesNull) {
  const int before = qvtest::countOpenFds();
  EXPECT_EQ(svcudp_bufcreate(900, 100, 100), nullptr);  // not open
  EXPECT_EQ(svc_fdset.count, 0u);
  EXPECT_EQ(qvtest::countOpenFds(), before);
}

TEST_F(UdpService, AnswersTheSender) {
  const auto reply = exchange(encodeCall({.xid = 99,
                                          .program = kTestProgram,
                                          .version = 1,
                                          .procedure = kIncrement,
                                          .arguments = units({41})}));
  ASSERT_TRUE(reply.has_value());
  const Reply r = decodeReply(*reply);
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.xid, 99u);
  EXPECT_EQ(r.results, std::vector<uint32_t>{42});
  EXPECT_EQ(transport_->addressLength, 16);
  EXPECT_EQ(transport_->remoteAddress.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST_F(UdpService, MalformedDatagramsGetNoReplyAndServingGoesOn) {
  const Bytes good = encodeCall(
      {.program = kTestProgram, .version = 1, .procedure = kIncrement, .arguments = units({1})});
  Bytes wrongVersion = good;
  wrongVersion[11] = 3;
  Bytes replyDirection = good;
  replyDirection[7] = 1;
  Bytes hugeCredential = good;
  hugeCredential[28] = 0xFF;  // credential length 0xFF000000
  struct Case {
    const char* what;
    Bytes datagram;
  };
  const Case cases[] = {
      {"15 bytes", Bytes(good.begin(), good.begin() + 15)},
      {"16 zero bytes", Bytes(16, 0)},
      {"header cut", Bytes(good.begin(), good.begin() + 36)},
      {"rpc version 3", wrongVersion},
      {"reply direction", replyDirection},
      {"credential length", hugeCredential},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(exchange(c.datagram).has_value());
  }
  const auto reply = exchange(good);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(decodeReply(*reply).results, std::vector<uint32_t>{2});
}

TEST_F(UdpService, RandomlyDamagedCallsNeverBreakServing) {
  const Bytes good = encodeCall({.program = kTestProgram,
                                 .version = 1,
                                 .procedure = kWhoAmI,
                                 .credentialFlavour = AUTH_UNIX,
                                 .credential = unixCredential(1, "host", 2, 3, {4, 5})});
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    Bytes damaged = good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i)
      damaged[random() % damaged.size()] = static_cast<unsigned char>(random());
    if (random() % 3 == 0) damaged.resize(random() % damaged.size());
    ASSERT_TRUE(peer_.send(transport_->port, damaged));
    svc_getreq(1u << transport_->socket);
    while (peer_.receive(0).has_value()) {
    }
  }
  const auto reply = exchange(encodeCall(
      {.program = kTestProgram, .version = 1, .procedure = kIncrement, .arguments = units({5})}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(decodeReply(*reply).results, std::vector<uint32_t>{6});
}

TEST_F(UdpService, TruncatedArgumentsAreNotReadFromAnEarlierDatagram) {
  const Bytes full = encodeCall(
      {.program = kTestProgram, .version = 1, .procedure = kIncrement, .arguments = units({1000})});
  ASSERT_TRUE(exchange(full).has_value());
  // The same call without its argument: the buffer still holds 1000 there.
  const auto reply = exchange(Bytes(full.begin(), full.end() - 4));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(decodeReply(*reply).accepted, GARBAGE_ARGS);
}

TEST_F(UdpService, ReplyThatDoesNotFitIsNotSent) {
  transport_->ops->destroy(transport_);
  transport_ = svcudp_bufcreate(-1, 64, 64);
  ASSERT_NE(transport_, nullptr);
  // 10 units fit into 64 bytes after the 24-byte reply header.
  const auto small = exchange(encodeCall(
      {.program = kTestProgram, .version = 1, .procedure = kLargeReply, .arguments = units({8})}));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(decodeReply(*small).results.size(), 8u);
  EXPECT_FALSE(exchange(encodeCall({.program = kTestProgram,
                                    .version = 1,
                                    .procedure = kLargeReply,
                                    .arguments = units({11})}))
                   .has_value());
}

TEST_F(UdpService, ReplyThatCannotBeSentReportsZero) {
  svc_sockaddr_in nowhere{};
  nowhere.sin_family = AF_INET;
  transport_->remoteAddress = nowhere;
  EXPECT_EQ(svcerr_noproc(transport_), 0);
}

// A dispatch function that destroys transports, its own among them: the
// pass touches neither again, the second one's pending call stays
// unanswered, and both sockets leave the watched set and are closed.
SVCXPRT* g_destroyAlso = nullptr;
void destroyingService(svc_req*, SVCXPRT* transport) {
  svc_sendreply(transport, asXdrFilter(xdr_void), nullptr);
  if (g_destroyAlso != nullptr) g_destroyAlso->ops->destroy(g_destroyAlso);
  transport->ops->destroy(transport);
}

TEST(UdpServiceDispatch, TransportsDestroyedDuringDispatchAreLeftAlone) {
  UdpPeer peer;
  const int fdsBefore = qvtest::countOpenFds();
  const uint32_t watchedBefore = svc_fdset.count;
  SVCXPRT* first = svcudp_create(-1);
  SVCXPRT* second = svcudp_create(-1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  constexpr uint32_t kProgram = kTestProgram + 9;
  ASSERT_EQ(svc_register(first, kProgram, 1, destroyingService, 0), 1);
  const Bytes call = encodeCall({.xid = 7, .program = kProgram, .version = 1});
  ASSERT_TRUE(peer.send(first->port, call));
  ASSERT_TRUE(peer.send(second->port, call));
  SvcFdSet ready;
  ready.count = 2;
  ready.sockets[0] = first->socket;
  ready.sockets[1] = second->socket;
  g_destroyAlso = second;
  svc_getreqset(&ready);
  g_destroyAlso = nullptr;
  const auto reply = peer.receive(1000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(decodeReply(*reply).xid, 7u);
  EXPECT_FALSE(peer.receive(100).has_value());
  EXPECT_EQ(watchedCount(ready.sockets[0]), 0);
  EXPECT_EQ(watchedCount(ready.sockets[1]), 0);
  EXPECT_EQ(svc_fdset.count, watchedBefore);
  EXPECT_EQ(qvtest::countOpenFds(), fdsBefore);
}

}  // namespace
