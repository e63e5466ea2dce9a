/*
 * Drives the TCP service transport over real loopback connections, with no run loop and no waiting
 * for time limits. A fixture creates a listener and registers the test service. Each test then
 * connects peers, writes raw bytes or whole records, and hands one socket at a time to the
 * dispatcher, so one call stands for one pass of a run loop. Timeouts are checked by passing
 * future ticks to closeExpiredConnections. Whether a connection survived is read from the
 * process-wide watched set, which the tests share with the transport.
 */
#include "rpc/server/svc_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include "rpc/server/registry.h"
#include "rpc/server/testing/fixtures.h"
#include "tests/support/fds.h"

namespace {

using namespace qvtest::svc;
using Clock = std::chrono::steady_clock;

// Gives the port in host byte order. The result of getsockname is not looked at: local starts
// zeroed, so a failed call yields port 0.
uint16_t boundPort(int64_t socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// Acts as if a wait had reported just this socket readable. Other sockets with pending input stay
// untouched, which lets a test decide exactly when the listener accepts and when a connection
// reads.
void serveSocket(int64_t socket) {
  SvcFdSet set;
  set.count = 1;
  set.sockets[0] = socket;
  svc_getreqset(&set);
}

// The test service answers with value + 1, so value 9 comes back as 10. Tests compare that result
// to tell a served call from a mere reply.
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
    // Socket -1 makes the transport open its own, and the port is then read back from the
    // listener. Protocol 0 in svc_register keeps the program local, so the tests need no port
    // mapper.
    listener_ = svctcp_create(-1, 0, 0);
    ASSERT_NE(listener_, nullptr);
    ASSERT_EQ(svc_register(listener_, kTestProgram, 1, testService, 0), 1);
  }
  // Connects a peer and lets the listener accept it; returns the
  // connection transport's socket.
  int64_t connect(std::unique_ptr<TcpPeer>* peer) {
    *peer = std::make_unique<TcpPeer>(listener_->port);
    EXPECT_TRUE((*peer)->connected());
    // The count is taken before the pass, since accepting is what adds the connection to the
    // watched set. One pass must add exactly one entry.
    const uint32_t before = svc_fdset.count;
    serveSocket(listener_->socket);
    EXPECT_EQ(svc_fdset.count, before + 1);
    // Relies on a newly accepted socket being the last entry of svc_fdset. If the set were ever
    // kept in another order, every test would serve the wrong socket.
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
  // A listener only accepts and never carries a call, so the operations that work on a call must
  // fail with 0 instead of touching a record stream it does not have.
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
  // Only the listener reports a port; an accepted connection shows 0 and is identified by its
  // remote address. The length 16 is the size of a sockaddr_in.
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
  // Both records may be taken in by a single read, after which the socket need not become readable
  // again. The pass must therefore go on until no whole call is left in the buffer, or the second
  // would wait forever.
  serveSocket(socket);
  for (uint32_t xid : {1u, 2u}) {
    const auto reply = peer->readRecord(2000);
    ASSERT_TRUE(reply.has_value()) << xid;
    EXPECT_EQ(decodeReply(*reply).xid, xid);
  }
}

TEST_F(TcpService, ClosedConnectionDisappearsFromTheWatchedSet) {
  // Counted before the peer exists, so the final comparison covers both ends: the peer's own
  // descriptor and the one the server accepted.
  const int before = qvtest::countOpenFds();
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  EXPECT_EQ(watchedCount(socket), 1);
  peer->close();
  serveSocket(socket);
  EXPECT_EQ(watchedCount(socket), 0);
  EXPECT_EQ(qvtest::countOpenFds(), before);
}

// Established servers close a connection that breaks the framing or sends
// what is no call; a new connection is served as before.
TEST_F(TcpService, MalformedRecordsCloseTheirConnection) {
  const Bytes good = incrementCall(5, 1);
  // Set on the listener before any peer connects, because a connection takes its limits from the
  // listener when accepted. Idle time 0 keeps idling from being a reason to close.
  ASSERT_EQ(svctcp_set_limits(listener_, 1000, 0), 1);
  struct Case {
    const char* what;
    Bytes bytes;
    bool peerCloses;  // else the server closes on the bytes alone
  };
  // In a record mark the top bit means last fragment and the other 31 bits give the length. So
  // 0x80000000 is a complete record of no bytes, and a plain 600 promises more fragments. Two of
  // 600 make 1200, over the limit of 1000 though neither is alone; the second mark is enough, its
  // body is never sent. Cases with peerCloses are merely incomplete, and only the end of the
  // stream makes them an error.
  const Case cases[] = {
      {"garbage record", TcpPeer::record(Bytes(40, 0xEE)), false},
      {"empty record", units({0x80000000u}), false},
      {"call cut inside its record", TcpPeer::record(Bytes(good.begin(), good.begin() + 20)),
       false},
      {"header word 0", concat({units({0}), TcpPeer::record(good)}), false},
      {"record over the maximum", concat({units({0x80000000u | 1000}), Bytes(1000, 0)}), false},
      {"fragments adding up over the maximum",
       concat({units({600}), Bytes(600, 0), units({0x80000000u | 600})}), false},
      {"fragment never finished", concat({units({100}), Bytes(8, 1)}), true},
      {"huge fragment length", concat({units({0x7FFFFFFFu}), Bytes(12, 0)}), false},
      {"record mark cut", Bytes{0x80, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TcpPeer> peer;
    const int64_t socket = connect(&peer);
    ASSERT_TRUE(peer->sendRaw(c.bytes));
    if (c.peerCloses) peer->close();
    serveSocket(socket);
    // A read that took less than there was room for left the close to
    // the next pass.
    if (c.peerCloses) serveSocket(socket);
    EXPECT_EQ(watchedCount(socket), 0);
    if (!c.peerCloses) {
      EXPECT_TRUE(peer->closedByServer(2000));
    }
    std::unique_ptr<TcpPeer> next;
    const int64_t fresh = connect(&next);
    ASSERT_TRUE(next->sendRecord(good));
    serveSocket(fresh);
    const auto reply = next->readRecord(2000);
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
  // The fixed seed repeats the same damage on every run, so a failing round can be reproduced.
  std::mt19937 random(777);
  int closed = 0;
  for (int round = 0; round < 300; ++round) {
    std::unique_ptr<TcpPeer> peer;
    const int64_t socket = connect(&peer);
    Bytes damaged = good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i)
      damaged[random() % damaged.size()] = static_cast<unsigned char>(random());
    // About a third of the rounds also cut the call, to anything from 0 bytes to one less than its
    // full size. The record mark is made afterwards and matches the cut length, so the framing
    // stays valid and only the call inside is damaged.
    if (random() % 3 == 0) damaged.resize(random() % damaged.size());
    ASSERT_TRUE(peer->sendRecord(damaged));
    serveSocket(socket);
    // Takes the replies that have already arrived, without waiting. One left behind would be read
    // below in place of the answer to the follow-up call.
    while (peer->readRecord(0).has_value()) {
    }
    if (watchedCount(socket) == 0) {
      ++closed;
    } else {
      // Whatever was answered, the connection still serves.
      ASSERT_TRUE(peer->sendRecord(incrementCall(9, 9)));
      serveSocket(socket);
      const auto reply = peer->readRecord(2000);
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(decodeReply(*reply).results, std::vector<uint32_t>{10});
    }
  }
  // Guards the test itself: if no round closed its connection, the damage never reached that path.
  EXPECT_GT(closed, 0);
  std::printf("damaged calls: %d of 300 closed their connection\n", closed);
}

TEST_F(TcpService, DestroyingTheListenerKeepsItsConnections) {
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  // Copied first, because the transport must not be read once destroy has run.
  const int64_t listening = listener_->socket;
  listener_->ops->destroy(listener_);
  EXPECT_EQ(watchedCount(listening), 0);
  ASSERT_TRUE(peer->sendRecord(incrementCall(3, 3)));
  serveSocket(socket);
  EXPECT_TRUE(peer->readRecord(2000).has_value());
}

// The tick seconds after from (by default: now).
uint64_t ticksIn(double seconds, uint64_t from = QvRtosAbstractionTime_getTicks64()) {
  // The default start is evaluated at each call, so it means the time of that call. The product is
  // formed in double and cut to whole ticks: at 1000 ticks a second, 0.5 gives 500.
  return from +
         static_cast<uint64_t>(seconds * static_cast<double>(QvRtosAbstractionTime_getTicksPerSec()));
}

// Half a record never holds the serving thread; the connection goes after
// 35 s without progress.
TEST_F(TcpService, StalledRecordReturnsAtOnceAndLosesItsConnectionAfter35Seconds) {
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  const Bytes call = TcpPeer::record(incrementCall(1, 1));
  // The 20 bytes are the 4-byte record mark and the first 16 bytes of the call.
  ASSERT_TRUE(peer->sendRaw(Bytes(call.begin(), call.begin() + 20)));
  // The progress the serving makes comes after this tick, however slow the host.
  const uint64_t before = QvRtosAbstractionTime_getTicks64();
  const auto start = Clock::now();
  serveSocket(socket);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited, 0.0);
  EXPECT_LT(waited, 1.0);
  EXPECT_EQ(watchedCount(socket), 1);
  // The two checks start from different ticks on purpose. Progress came after before, so at before
  // + 34 s at most 34 s have passed and the connection must stay. The later check counts 36 s from
  // the present, so at least 36 s have passed. Neither result depends on how fast the host is.
  qv::rpc::server::closeExpiredConnections(ticksIn(34, before));
  EXPECT_EQ(watchedCount(socket), 1);
  // The rest completes the call.
  ASSERT_TRUE(peer->sendRaw(Bytes(call.begin() + 20, call.end())));
  serveSocket(socket);
  const auto reply = peer->readRecord(2000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(decodeReply(*reply).results, std::vector<uint32_t>{2});
  // Begins a second record: its mark and one byte. Having answered a call must not exempt the
  // connection from the stall limit, and 36 s is far below the default idle time of 300 s, so
  // idling cannot be what closes it.
  ASSERT_TRUE(peer->sendRaw(Bytes(call.begin(), call.begin() + 5)));
  serveSocket(socket);
  qv::rpc::server::closeExpiredConnections(ticksIn(36));
  EXPECT_EQ(watchedCount(socket), 0);
  EXPECT_TRUE(peer->closedByServer(2000));
}

// A reply the peer does not take is queued; the connection reads no further
// call until the queue drains, and goes after 35 s without progress.
TEST_F(TcpService, PeerThatNeverReadsGetsItsReplyQueuedAndLosesItsConnectionAfter35Seconds) {
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  const int small = 4096;
  // A small receive buffer on the peer's side leaves less room for the reply in transit, so more
  // of it has to be queued by the server.
  setsockopt(peer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // 16 MiB of results: far more than the socket buffers hold.
  ASSERT_TRUE(peer->sendRecord(encodeCall({.program = kTestProgram,
                                           .version = 1,
                                           .procedure = kLargeReply,
                                           .arguments = units({4u << 20})})));
  // The reply is queued after this tick, however long 16 MiB take to encode.
  const uint64_t before = QvRtosAbstractionTime_getTicks64();
  const auto start = Clock::now();
  serveSocket(socket);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited, 0.0);
  EXPECT_LT(waited, 5.0);
  EXPECT_EQ(watchedCount(socket), 1);
  auto queued = std::make_unique<QvFdSet>();
  qv::rpc::server::connectionsWithQueuedReplies(queued.get());
  ASSERT_EQ(queued->count, 1u);
  EXPECT_EQ(queued->sockets[0], socket);
  // While replies are queued, no further call is read. This pass must neither block on the waiting
  // call nor drop the connection.
  ASSERT_TRUE(peer->sendRecord(incrementCall(2, 2)));
  serveSocket(socket);
  qv::rpc::server::closeExpiredConnections(ticksIn(34, before));
  EXPECT_EQ(watchedCount(socket), 1);
  qv::rpc::server::closeExpiredConnections(ticksIn(36));
  EXPECT_EQ(watchedCount(socket), 0);
}

// A reader that takes its replies slowly gets them whole, in order, and the
// call sent meanwhile answered after them.
TEST_F(TcpService, QueuedRepliesGoOutAsThePeerReads) {
  std::unique_ptr<TcpPeer> peer;
  const int64_t socket = connect(&peer);
  // Each result unit is 4 bytes, so 1048576 units make 4 MiB, well below the 64 MiB of queued
  // replies that would close the connection.
  const uint32_t count = 1u << 20;  // 4 MiB of results
  ASSERT_TRUE(peer->sendRaw(concat(
      {TcpPeer::record(encodeCall({.xid = 1, .program = kTestProgram, .version = 1,
                                   .procedure = kLargeReply, .arguments = units({count})})),
       TcpPeer::record(incrementCall(2, 41))})));
  serveSocket(socket);
  auto queued = std::make_unique<QvFdSet>();
  qv::rpc::server::connectionsWithQueuedReplies(queued.get());
  ASSERT_EQ(queued->count, 1u);
  // Reading needs its own thread: the rest of the reply leaves only while the loop below keeps
  // sending, so a blocking read here would wait for bytes nobody sends. A failing ASSERT in the
  // lambda ends only the lambda, not the test.
  std::thread reader([&] {
    const auto big = peer->readRecord(10000);
    ASSERT_TRUE(big.has_value());
    const Reply r = decodeReply(*big);
    ASSERT_EQ(r.results.size(), size_t{count});
    EXPECT_EQ(r.results[count - 1], count - 1);
    const auto next = peer->readRecord(10000);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(decodeReply(*next).results, std::vector<uint32_t>{42});
  });
  const auto start = Clock::now();
  bool served = false;
  while (Clock::now() - start < std::chrono::seconds(10)) {
    // True means the queue has emptied and the second call is already buffered. It has to be
    // served at once, as no new bytes may arrive to make the socket readable.
    if (qv::rpc::server::sendQueuedReplies(socket)) {
      serveSocket(socket);
      served = true;
    }
    qv::rpc::server::connectionsWithQueuedReplies(queued.get());
    if (queued->count == 0 && !served) {
      serveSocket(socket);
      served = true;
    }
    if (served && queued->count == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Comes before the final check and with no ASSERT since the thread began, because leaving the
  // test with the thread still joinable would terminate the process. The lambda also uses peer and
  // count by reference.
  reader.join();
  EXPECT_TRUE(served);
}

// Idle connections go after their idle time, a connection's own setting
// overriding its listener's; 0 never closes for idling.
TEST_F(TcpService, IdleConnectionsCloseAfterTheirIdleTime) {
  ASSERT_EQ(svctcp_set_limits(listener_, 0, 10), 1);
  std::unique_ptr<TcpPeer> idle, keep;
  const int64_t idleSocket = connect(&idle);
  const int64_t keepSocket = connect(&keep);
  // Changes only this connection; the other keeps the 10 s it took from the listener when
  // accepted.
  ASSERT_EQ(svctcp_set_limits(qv::rpc::server::transportFor(keepSocket), 0, 0), 1);
  EXPECT_EQ(svctcp_set_limits(nullptr, 0, 0), 0);
  // Neither peer has sent a call, so idle time runs from the accept. The ticks count from now,
  // which leaves about one second of slack before the 10 s limit.
  qv::rpc::server::closeExpiredConnections(ticksIn(9));
  EXPECT_EQ(watchedCount(idleSocket), 1);
  qv::rpc::server::closeExpiredConnections(ticksIn(11));
  EXPECT_EQ(watchedCount(idleSocket), 0);
  EXPECT_TRUE(idle->closedByServer(2000));
  EXPECT_EQ(watchedCount(keepSocket), 1) << "idle time 0: never closed for idling";
  ASSERT_TRUE(keep->sendRecord(incrementCall(2, 2)));
  serveSocket(keepSocket);
  EXPECT_TRUE(keep->readRecord(2000).has_value());
}

}  // namespace
