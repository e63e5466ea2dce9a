#include "rpc/server/svc_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "rpc/server/registry.h"
#include "rpc/server/svc_test_support.h"
#include "tests/support/fds.h"

namespace {

using namespace qvtest::svc;
using Clock = std::chrono::steady_clock;

uint16_t boundPort(int64_t socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

void serveSocket(int64_t socket) {
  SvcFdSet set;
  set.count = 1;
  set.sockets[0] = socket;
  svc_getreqset(&set);
}

Bytes incrementCall(uint32_t xid, uint32_t value) {
  return encodeCall({.xid = xid,
                     .program = kTestProgram,
                     .version = 1,
                     .procedure = kIncrement,
                     .arguments = units({value})});
}

// A listening transport serving the test service, served by hand.
class TcpService : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = svctcp_create(-1, 0, 0);
    ASSERT_NE(listener_, nullptr);
    ASSERT_EQ(svc_register(listener_, kTestProgram, 1, testService, 0), 1);
  }
  // Connects a peer and lets the listener accept it; returns the
  // connection transport's socket.
  int64_t connect(std::unique_ptr<TcpPeer>* peer) {
    *peer = std::make_unique<TcpPeer>(listener_->port);
    EXPECT_TRUE((*peer)->connected());
    const uint32_t before = svc_fdset.count;
    serveSocket(listener_->socket);
    EXPECT_EQ(svc_fdset.count, before + 1);
    return svc_fdset.sockets[svc_fdset.count - 1];
  }
  SVCXPRT* listener_ = nullptr;
};

TEST_F(TcpService, ListenerPortAndFailingSlots) {
  EXPECT_NE(listener_->port, 0);
  EXPECT_EQ(listener_->port, boundPort(listener_->socket));
  EXPECT_EQ(listener_->verifier.flavour, AUTH_NONE);
  int32_t object = 0;
  rpc_msg message{};
  EXPECT_EQ(listener_->ops->getArgs(listener_, asXdrFilter(xdr_int), &object), 0);
  EXPECT_EQ(listener_->ops->reply(listener_, &message), 0);
  EXPECT_EQ(listener_->ops->freeArgs(listener_, asXdrFilter(xdr_int), &object), 0);
  EXPECT_EQ(listener_->ops->status(listener_), TransportIdle);
}

TEST_F(TcpService, ConnectionServesCallsAndKnowsItsPeer) {
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  SVCXPRT* connection = qv::rpc::server::transportFor(socket);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->port, 0);
  EXPECT_EQ(connection->addressLength, 16);
  EXPECT_EQ(connection->remoteAddress.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(connection->remoteAddress.sin_port), boundPort(peer->fd()));
  // A reply spanning several buffers must not wait for delayed ACKs.
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
  ASSERT_TRUE(peer->sendRecord(incrementCall(7, 9)));
  serveSocket(socket);
  const auto reply = peer->readRecord(2000);
  ASSERT_TRUE(reply.has_value());
  const Reply r = decodeReply(*reply);
  EXPECT_EQ(r.xid, 7u);
  EXPECT_EQ(r.results, std::vector<uint32_t>{10});
}

TEST_F(TcpService, TwoCallsBackToBackAreAnsweredInOnePass) {
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  ASSERT_TRUE(peer->sendRaw(
      concat({TcpPeer::record(incrementCall(1, 10)), TcpPeer::record(incrementCall(2, 20))})));
  serveSocket(socket);
  for (uint32_t xid : {1u, 2u}) {
    const auto reply = peer->readRecord(2000);
    ASSERT_TRUE(reply.has_value()) << xid;
    EXPECT_EQ(decodeReply(*reply).xid, xid);
  }
}

TEST_F(TcpService, ClosedConnectionDisappearsFromTheWatchedSet) {
  const int before = qvtest::countOpenFds();
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  EXPECT_EQ(watchedCount(socket), 1);
  peer->close();
  serveSocket(socket);
  EXPECT_EQ(watchedCount(socket), 0);
  EXPECT_EQ(qvtest::countOpenFds(), before);
}

TEST_F(TcpService, MalformedRecordsNeverStopTheServer) {
  const Bytes good = incrementCall(5, 1);
  struct Case {
    const char* what;
    Bytes bytes;
    bool closeAfter;  // else the connection must survive and serve a call
  };
  const Case cases[] = {
      {"garbage record", TcpPeer::record(Bytes(40, 0xEE)), false},
      {"empty record", units({0x80000000u}), false},
      {"call cut inside its record", TcpPeer::record(Bytes(good.begin(), good.begin() + 20)),
       false},
      {"fragment never finished", concat({units({100}), Bytes(8, 1)}), true},
      {"huge fragment length", concat({units({0x7FFFFFFFu}), Bytes(12, 0)}), true},
      {"record mark cut", Bytes{0x80, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TcpPeer> peer;
    const int64_t socket = connect(&peer);
    ASSERT_TRUE(peer->sendRaw(c.bytes));
    if (c.closeAfter) peer->close();
    serveSocket(socket);
    if (c.closeAfter) {
      EXPECT_EQ(watchedCount(socket), 0);
      continue;
    }
    EXPECT_FALSE(peer->readRecord(100).has_value());
    ASSERT_TRUE(peer->sendRecord(good));
    serveSocket(socket);
    const auto reply = peer->readRecord(2000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(decodeReply(*reply).results, std::vector<uint32_t>{2});
  }
}

TEST_F(TcpService, RandomlyDamagedRecordsNeverBreakServing) {
  const Bytes good = encodeCall({.program = kTestProgram,
                                 .version = 1,
                                 .procedure = kWhoAmI,
                                 .credentialFlavour = AUTH_UNIX,
                                 .credential = unixCredential(1, "host", 2, 3, {4, 5})});
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  std::mt19937 random(777);
  for (int round = 0; round < 500; ++round) {
    Bytes damaged = good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i)
      damaged[random() % damaged.size()] = static_cast<unsigned char>(random());
    if (random() % 3 == 0) damaged.resize(random() % damaged.size());
    // Whole records only: a record left open would make the server wait.
    ASSERT_TRUE(peer->sendRecord(damaged));
    serveSocket(socket);
    while (peer->readRecord(0).has_value()) {
    }
  }
  ASSERT_TRUE(peer->sendRecord(incrementCall(9, 9)));
  serveSocket(socket);
  const auto reply = peer->readRecord(2000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(decodeReply(*reply).results, std::vector<uint32_t>{10});
}

TEST_F(TcpService, DestroyingTheListenerKeepsItsConnections) {
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  const int64_t listening = listener_->socket;
  listener_->ops->destroy(listener_);
  EXPECT_EQ(watchedCount(listening), 0);
  ASSERT_TRUE(peer->sendRecord(incrementCall(3, 3)));
  serveSocket(socket);
  EXPECT_TRUE(peer->readRecord(2000).has_value());
}

TEST_F(TcpService, StalledRecordLosesItsConnectionAfter35Seconds) {
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  const Bytes call = TcpPeer::record(incrementCall(1, 1));
  ASSERT_TRUE(peer->sendRaw(Bytes(call.begin(), call.begin() + 20)));
  const auto start = Clock::now();
  serveSocket(socket);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited, 34.9);
  EXPECT_LT(waited, 50.0);
  EXPECT_EQ(watchedCount(socket), 0);
  EXPECT_TRUE(peer->closedByServer(2000));
}

TEST_F(TcpService, PeerThatNeverReadsLosesItsConnectionAfter35Seconds) {
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  const int small = 4096;
  setsockopt(peer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // 64 MiB of results: far more than the socket buffers hold.
  ASSERT_TRUE(peer->sendRecord(encodeCall({.program = kTestProgram,
                                           .version = 1,
                                           .procedure = kLargeReply,
                                           .arguments = units({16u << 20})})));
  const auto start = Clock::now();
  serveSocket(socket);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited, 34.9);
  EXPECT_LT(waited, 60.0);
  EXPECT_EQ(watchedCount(socket), 0);
}

}  // namespace
