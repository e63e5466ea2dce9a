// The TCP transport against scripted fake servers: whole-call time-outs,
// broken connections, one-way calls, xids and connection failures.
#include "rpc/client/testing/fakes.h"
#include "tests/support/fds.h"

#include <QvONCRPC/clnt.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace qvtest::rpc;
using std::chrono::milliseconds;

// Runs the client from clnttcp_create against fake servers in the same process, where a handler
// scripts what the peer reads, answers or withholds on a connection. A test makes the server
// first, then a client on its address, places calls and checks status, result and elapsed time.
// The server's side is checked through the call records its thread noted, so tests whose call can
// end before the server has noted it poll for them up to a limit. The xid tests decode those
// records and count the steps between them.
constexpr uint32_t kProgram = 0x20000124;

// The handle owns the socket it makes here, so the descriptor written back to the local variable
// can be dropped. The pointer is empty when creation failed, which is why callers assert it before
// the first call.
ClientPtr tcpClient(const TcpFakeServer& server) {
  sockaddr_in address = server.address();
  int socket = RPC_NEW_SOCKET;
  return ClientPtr(clnttcp_create(&address, kProgram, 1, &socket, 0, 0));
}

// Splits into whole seconds and the rest in microseconds: 250 gives {0, 250000} and 2000 gives {2,
// 0}.
rpc_timeval ms(int32_t milliseconds) {
  return {milliseconds / 1000, (milliseconds % 1000) * 1000};
}

void readAndNeverAnswer(TcpFakeServer& server, int connection) {
  Bytes call;
  // The short wait in readRecord brings the loop back to stopping(), so the handler can end
  // although the client sends nothing more.
  while (!server.stopping()) {
    if (readRecord(connection, &call, 100)) server.note(call);
  }
}

// The second round uses the same connection, so it also shows that a timed-out call leaves the
// handle usable.
TEST(TcpTimeouts, SilentPeerTimesOutEachCall) {
  TcpFakeServer server(readAndNeverAnswer);
  ASSERT_TRUE(server.ok());
  ClientPtr client = tcpClient(server);
  ASSERT_TRUE(client);
  int32_t result = 0;
  for (int call = 0; call < 2; ++call) {
    const auto start = Clock::now();
    EXPECT_EQ(callInt(client.get(), 1, 7, &result, ms(200)), RpcTimedOut);
    // Ten milliseconds below the time-out leave room for rounding between the test's clock and the
    // transport's.
    EXPECT_GE(Clock::now() - start, milliseconds(190));
  }
  RpcError error{};
  client->ops->getError(client.get(), &error);
  EXPECT_EQ(error.status, RpcTimedOut);
  // The server thread notes what it read on its own time.
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (server.records().size() < 2 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Both calls reached the server: a time-out ends the wait for the reply, not the sending.
  EXPECT_EQ(server.records().size(), 2u);
}

// Sends bytes to the connection in pieces of pieceSize, pauseMs apart,
// until all are sent or the server stops.
void trickle(TcpFakeServer& self, int connection, const Bytes& bytes, size_t pieceSize,
             int pauseMs) {
  // The pause comes before each piece but the first, so n pieces take n - 1 pauses.
  for (size_t at = 0; at < bytes.size() && !self.stopping(); at += pieceSize) {
    if (at > 0) std::this_thread::sleep_for(milliseconds(pauseMs));
    // The last piece may be shorter than pieceSize; without the limit the range would run past the
    // end of bytes.
    const size_t end = std::min(bytes.size(), at + pieceSize);
    if (!sendAll(connection, Bytes(bytes.begin() + static_cast<long>(at),
                                   bytes.begin() + static_cast<long>(end)))) {
      return;
    }
  }
}

// What a call must end with, and the time it may take.
struct Ending {
  RpcStatus status;
  // Both limits are inclusive. The lower one catches a call that gives up early, the upper one a
  // call stretched by its peer.
  int minMs, maxMs;
};

// Calls procedure with a time-out of timeoutMs and checks its status (a
// success answers 42) and how long it took.
void expectCall(CLIENT* client, uint32_t procedure, int32_t timeoutMs, const Ending& expected) {
  // Starts at 0, so the check for 42 on success proves that the reply was decoded into it.
  int32_t result = 0;
  const auto start = Clock::now();
  EXPECT_EQ(callInt(client, procedure, 7, &result, ms(timeoutMs)), expected.status);
  const auto spentMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  std::printf("time-out %d ms: %s after %lld ms\n", timeoutMs, clnt_sperrno(expected.status),
              static_cast<long long>(spentMs));
  EXPECT_GE(spentMs, expected.minMs);
  EXPECT_LE(spentMs, expected.maxMs);
  if (expected.status == RpcSuccess) {
    EXPECT_EQ(result, 42);
  }
}

TEST(TcpTimeouts, TheTimeOutBoundsTheWholeCallWhateverThePeerSends) {
  using Handler = TcpFakeServer::Handler;
  // The reply in 6 pieces 100 ms apart (500 ms in all).
  const Handler slowReply = [](TcpFakeServer& self, int connection) {
    Bytes call;
    if (!readRecord(connection, &call, 2000)) return;
    const Bytes reply = asRecord(successReply(xidOf(call), 42));
    // The piece size is rounded up, so there are never more than six pieces: a record of 32 bytes
    // goes out as five pieces of 6 bytes and one of 2.
    trickle(self, connection, reply, (reply.size() + 5) / 6, 100);
    // Waiting for a further record keeps the handler from returning, so the connection is not
    // closed under a client that is still reading.
    readRecord(connection, &call, 3000);
  };
  // Hostile: a reply with another xid every 0.5 s, for ever.
  const Handler wrongXids = [](TcpFakeServer& self, int connection) {
    Bytes call;
    if (!readRecord(connection, &call, 2000)) return;
    // Counting from 1 keeps the sent xid different from the call's own. Bytes arrive well within
    // any 2 s wait, so a time-out restarted by each receive would never run out; only one fixed
    // end for the call stops it.
    for (uint32_t n = 1; !self.stopping(); ++n) {
      if (!sendAll(connection, asRecord(successReply(xidOf(call) + n, 0)))) return;
      std::this_thread::sleep_for(milliseconds(500));
    }
  };
  // Hostile: a 1 MiB record that starts as the right reply, one byte every 100 ms.
  const Handler hugeTrickle = [](TcpFakeServer& self, int connection) {
    Bytes call;
    if (!readRecord(connection, &call, 2000)) return;
    Bytes record;
    // The record mark: the top bit says this is the last fragment, the lower bits give its length,
    // here 1048576 bytes.
    putUnit(&record, 0x80000000u | (1u << 20));
    const Bytes start = successReply(xidOf(call), 42);
    record.insert(record.end(), start.begin(), start.end());
    // Fills up with zeros to the announced length, 4 bytes of mark and 1 MiB of content.
    record.resize(4 + (1u << 20));
    // In 2 s only about 20 bytes arrive, the mark and some 16 bytes of the reply, so the client is
    // still inside the record when its time ends.
    trickle(self, connection, record, 1, 100);
  };
  struct Case {
    const char* what;
    Handler peer;
    int32_t timeoutMs;
    Ending ending;
  };
  // The first two cases share a peer and differ only in the time-out: pieces spread over 500 ms
  // fit into 2000 ms but not into 250 ms.
  const Case cases[] = {
      {"reply in pieces within the time", slowReply, 2000, {RpcSuccess, 400, 1900}},
      {"reply in pieces beyond the time", slowReply, 250, {RpcTimedOut, 240, 1500}},
      {"wrong-xid replies every 0.5 s", wrongXids, 2000, {RpcTimedOut, 1950, 3500}},
      {"1 MiB record, a byte every 100 ms", hugeTrickle, 2000, {RpcTimedOut, 1950, 3500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::printf("%s\n", c.what);
    // A new server and client for each case, so a late reply or half a record cannot reach the
    // next one.
    TcpFakeServer server(c.peer);
    ASSERT_TRUE(server.ok());
    ClientPtr client = tcpClient(server);
    ASSERT_TRUE(client);
    expectCall(client.get(), 1, c.timeoutMs, c.ending);
  }
}

// One connection, calls whose time-outs differ: what an earlier call left
// for its receives must neither stretch a later call's time-out nor end it
// early. The fake answers each call after as many milliseconds as its
// procedure number, one call after the other; a reply too late for its
// call comes before the next call's.
TEST(TcpTimeouts, EachCallKeepsItsOwnTimeOutOnOneConnection) {
  TcpFakeServer server([](TcpFakeServer& self, int connection) {
    Bytes call;
    while (!self.stopping()) {
      // A quiet 100 ms is no error here: the client may still be waiting for an earlier reply or
      // be between calls.
      if (!readRecord(connection, &call, 100)) continue;
      // While it sleeps the handler reads nothing, so a call sent meanwhile waits its turn behind
      // the one being answered.
      std::this_thread::sleep_for(milliseconds(procedureOf(call)));
      if (!sendAll(connection, asRecord(successReply(xidOf(call), 42)))) return;
    }
  });
  ASSERT_TRUE(server.ok());
  ClientPtr client = tcpClient(server);
  ASSERT_TRUE(client);
  // In this order: reply after, time-out, ending.
  expectCall(client.get(), 0, 5000, {RpcSuccess, 0, 1000});
  expectCall(client.get(), 400, 200, {RpcTimedOut, 190, 1000});  // shorter than the last
  // The server is still busy with the call before, which has about 200 ms to go. Then come the 500
  // ms of this one, so the reply arrives after about 700 ms, behind a late reply whose xid does
  // not match and is skipped.
  expectCall(client.get(), 500, 5000, {RpcSuccess, 490, 3000});   // longer than the last
  expectCall(client.get(), 500, 300, {RpcTimedOut, 290, 1000});
  // The late reply of the call before comes first, some 200 ms into this one, and is skipped; the
  // right one follows at once.
  expectCall(client.get(), 0, 5000, {RpcSuccess, 0, 1000});
}

TEST(TcpTimeouts, SetTimeoutReplacesTheCallsTimeOut) {
  // The answer comes after 150 ms; the call asks for 1 us, the client was
  // set to 2 s.
  TcpFakeServer server([](TcpFakeServer& self, int connection) {
    Bytes call;
    while (!self.stopping() && readRecord(connection, &call, 2000)) {
      std::this_thread::sleep_for(milliseconds(150));
      sendAll(connection, asRecord(successReply(xidOf(call), 5)));
    }
  });
  ASSERT_TRUE(server.ok());
  ClientPtr client = tcpClient(server);
  ASSERT_TRUE(client);
  rpc_timeval set{2, 0};
  // From here on tcpCall no longer copies a call's own time-out into the handle.
  ASSERT_EQ(client->ops->control(client.get(), CLNT_SET_TIMEOUT, &set), 1);
  int32_t result = 0;
  // The time-out passed must not be zero: tcpCall still tests the argument itself, and a zero one
  // returns RpcTimedOut right after sending, whatever was set before.
  EXPECT_EQ(callInt(client.get(), 1, 7, &result, {0, 1}), RpcSuccess);
  EXPECT_EQ(result, 5);
  rpc_timeval total{};
  // Reads back the stored 2 s, which the call with 1 us has not overwritten.
  ASSERT_EQ(client->ops->control(client.get(), CLNT_GET_TIMEOUT, &total), 1);
  EXPECT_EQ(total.tv_sec, 2);
  EXPECT_EQ(total.tv_usec, 0);
}

TEST(TcpPeer, ClosingTheConnectionGivesCantReceiveWithConnectionReset) {
  TcpFakeServer server([](TcpFakeServer& self, int connection) {
    Bytes call;
    // The call is read before the handler returns and the connection closes, so the failure shows
    // in the client's receive and not in its send.
    if (readRecord(connection, &call, 2000)) self.note(call);
  });
  ASSERT_TRUE(server.ok());
  ClientPtr client = tcpClient(server);
  ASSERT_TRUE(client);
  int32_t result = 0;
  EXPECT_EQ(callInt(client.get(), 1, 7, &result, {5, 0}), RpcCantReceive);
  RpcError error{};
  client->ops->getError(client.get(), &error);
  EXPECT_EQ(error.status, RpcCantReceive);
  // An orderly close has no errno of its own; readFromServer stores ECONNRESET when a receive
  // returns 0 bytes.
  EXPECT_EQ(error.errorNumber, ECONNRESET);
  EXPECT_STREQ(clnt_sperror(client.get(), "x"),
               "x: RPC: Unable to receive; errno = Connection reset by peer\n");
}

TEST(TcpPeer, PeerThatNeverReadsFailsTheSendAfterTheTimeOut) {
  // Accepts and never reads: once the socket buffers are full the client
  // can hand over no more bytes.
  TcpFakeServer server([](TcpFakeServer& self, int) {
    while (!self.stopping()) std::this_thread::sleep_for(milliseconds(20));
  });
  ASSERT_TRUE(server.ok());
  ClientPtr client = tcpClient(server);
  ASSERT_TRUE(client);
  rpc_timeval wait = ms(300);
  // The 300 ms set here bound the send, not the 5 s passed to the call below.
  ASSERT_EQ(client->ops->control(client.get(), CLNT_SET_TIMEOUT, &wait), 1);
  // Far more than loopback buffers hold without a reader.
  const XdrFilter hugeArguments = [](XdrStream* stream, void*, uint32_t) -> int32_t {
    static const char chunk[64 * 1024] = {};
    // 1024 chunks of 64 KiB make 64 MiB. The stream starts sending while the arguments are still
    // being encoded, so the failure comes up inside this filter.
    for (int i = 0; i < 1024; ++i) {
      // Returning 0 makes tcpCall stop encoding. It reports RpcCantEncodeArgs only if no status is
      // stored yet, so the RpcCantSend from the write callback is kept.
      if (!stream->ops->putBytes(stream, chunk, sizeof chunk)) return 0;
    }
    return 1;
  };
  EXPECT_EQ(client->ops->call(client.get(), 1, hugeArguments, nullptr, asXdrFilter(xdr_void),
                              nullptr, {5, 0}),
            RpcCantSend);
  RpcError error{};
  client->ops->getError(client.get(), &error);
  // The status says only that sending failed; that time ran out shows in the error number, which
  // the write callback sets when the wait for room ends.
  EXPECT_EQ(error.errorNumber, ETIMEDOUT);
}

TEST(TcpOneWay, CallsWithoutResultFilterAndZeroTimeOutStayBuffered) {
  // Written by the server's thread and read by the test's, hence atomic. It is declared before the
  // server so that it outlives the handler that refers to it.
  std::atomic<bool> earlyBytes{false};
  TcpFakeServer server([&earlyBytes](TcpFakeServer& self, int connection) {
    if (bytesArrive(connection, 300)) earlyBytes = true;
    answerProcedureNumbers(self, connection);
  });
  ASSERT_TRUE(server.ok());
  ClientPtr client = tcpClient(server);
  ASSERT_TRUE(client);
  int32_t argument = 1;
  // With neither a result filter nor a time-out, tcpCall ends the record without flushing and
  // returns success before anything is sent.
  for (uint32_t procedure : {11u, 12u}) {
    EXPECT_EQ(client->ops->call(client.get(), procedure, asXdrFilter(xdr_int), &argument,
                                nullptr, nullptr, {0, 0}),
              RpcSuccess);
  }
  // Longer than the 300 ms the handler watches for bytes, so its verdict is in before the flag is
  // read.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_FALSE(earlyBytes) << "a one-way call was sent at once";

  int32_t result = 0;
  // This call wants a reply, so ending its record flushes the stream and takes the two buffered
  // calls along, ahead of it.
  EXPECT_EQ(callInt(client.get(), 13, 0, &result, {5, 0}), RpcSuccess);
  // The replies to 11 and 12 carry other xids and are skipped, so only the value 13 can belong to
  // this call.
  EXPECT_EQ(result, 13) << "the reply to the buffered calls was taken as this call's";
  const std::vector<Bytes> records = server.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(procedureOf(records[0]), 11u);
  EXPECT_EQ(procedureOf(records[1]), 12u);
  EXPECT_EQ(procedureOf(records[2]), 13u);
}

TEST(TcpOneWay, ResultFilterWithZeroTimeOutSendsAndReportsTimedOut) {
  TcpFakeServer server(readAndNeverAnswer);
  ASSERT_TRUE(server.ok());
  ClientPtr client = tcpClient(server);
  ASSERT_TRUE(client);
  int32_t result = 0;
  // The result filter alone makes tcpCall flush the record; the zero time-out then ends the call
  // before it reads anything.
  EXPECT_EQ(callInt(client.get(), 4, 7, &result, {0, 0}), RpcTimedOut);
  const auto deadline = Clock::now() + milliseconds(2000);
  while (server.records().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(server.records().size(), 1u);
  EXPECT_EQ(procedureOf(server.records()[0]), 4u);
}

TEST(TcpReplies, RecordsWithAnotherXidAreSkipped) {
  TcpFakeServer server([](TcpFakeServer&, int connection) {
    Bytes call;
    if (!readRecord(connection, &call, 2000)) return;
    sendAll(connection, asRecord(successReply(xidOf(call) + 1, 777)));
    // Three bytes are too few even for the xid. Decoding fails without a transport error, so
    // tcpCall moves on to the next record instead of giving up.
    sendAll(connection, asRecord({1, 2, 3}));  // not a reply at all
    sendAll(connection, asRecord(successReply(xidOf(call), 42)));
    readRecord(connection, &call, 2000);
  });
  ASSERT_TRUE(server.ok());
  ClientPtr client = tcpClient(server);
  ASSERT_TRUE(client);
  int32_t result = 0;
  EXPECT_EQ(callInt(client.get(), 1, 7, &result, {5, 0}), RpcSuccess);
  EXPECT_EQ(result, 42);
}

// A call that timed out before any byte of its reply came leaves the
// connection between records: the next call's reply is read, not skipped
// as the rest of the one that never came. The fake never answers
// procedure 1.
TEST(TcpReplies, AnUnansweredCallDoesNotCostTheNextCallItsReply) {
  TcpFakeServer server([](TcpFakeServer& self, int connection) {
    Bytes call;
    while (!self.stopping()) {
      // Procedure 1 is read and dropped without a byte in return, so the client's stream stays
      // where the next record would begin.
      if (!readRecord(connection, &call, 100) || procedureOf(call) == 1) continue;
      if (!sendAll(connection, asRecord(successReply(xidOf(call), 42)))) return;
    }
  });
  ASSERT_TRUE(server.ok());
  ClientPtr client = tcpClient(server);
  ASSERT_TRUE(client);
  int32_t result = 0;
  EXPECT_EQ(callInt(client.get(), 1, 7, &result, ms(200)), RpcTimedOut);
  // tcpCall asks betweenRecords whether there is a rest to skip. Skipping regardless would throw
  // away this call's only reply and wait out the 10 s.
  EXPECT_EQ(callInt(client.get(), 2, 7, &result, {10, 0}), RpcSuccess);
  EXPECT_EQ(result, 42);
  // This time a reply was read before the call, so the other starting position of the stream is
  // covered too.
  EXPECT_EQ(callInt(client.get(), 2, 7, &result, {10, 0}), RpcSuccess);
}

// How many steps the transport counted from one xid to a later one: it
// counts down, reading the xid's bytes least significant first (the first
// byte steps and, passing 0, borrows from the second).
uint32_t stepsBetween(uint32_t earlier, uint32_t later) {
  // Swapping the bytes turns the transport's order into a plain number. From 0x00050000 the next
  // xid is 0xFF040000; swapped these are 0x500 and 0x4FF, one step apart. The unsigned difference
  // also holds when the count passes zero.
  return __builtin_bswap32(earlier) - __builtin_bswap32(later);
}

TEST(TcpXid, MostSignificantByteCountsDownAndBorrows) {
  TcpFakeServer server(answerProcedureNumbers);
  ASSERT_TRUE(server.ok());
  ClientPtr client = tcpClient(server);
  ASSERT_TRUE(client);
  // The first byte repeats after 256 steps, so the 299 steps between 300 calls take it through 0
  // at least once wherever it starts.
  constexpr size_t kCalls = 300;
  for (size_t i = 0; i < kCalls; ++i) {
    int32_t result = 0;
    ASSERT_EQ(callInt(client.get(), 2, 0, &result, {5, 0}), RpcSuccess) << "call " << i;
  }
  const std::vector<Bytes> calls = server.records();
  ASSERT_EQ(calls.size(), kCalls);
  const uint32_t first = xidOf(calls[0]);
  int borrows = 0;
  for (size_t i = 1; i < calls.size(); ++i) {
    const uint32_t xid = xidOf(calls[i]);
    // Measured from the first call and not from the one before, so a single lost or doubled step
    // fails here and the message shows both xids.
    ASSERT_EQ(stepsBetween(first, xid), i) << std::hex << first << " ... " << xid;
    // Counting down, the first byte becomes 0xFF only by stepping from 0, which is when it borrows
    // from the second.
    if ((xid >> 24) == 0xFF) ++borrows;
  }
  EXPECT_GE(borrows, 1);
}

TEST(TcpXid, HandlesMadeInTheSameSecondSendDistinctXids) {
  TcpFakeServer server(answerProcedureNumbers);
  ASSERT_TRUE(server.ok());
  constexpr size_t kHandles = 8, kCallsEach = 3;
  // Several calls on each handle catch starting xids that lie too close: two handles starting one
  // step apart would share two of their three xids.
  for (size_t h = 0; h < kHandles; ++h) {
    ClientPtr client = tcpClient(server);
    ASSERT_TRUE(client);
    for (size_t i = 0; i < kCallsEach; ++i) {
      int32_t result = 0;
      ASSERT_EQ(callInt(client.get(), 2, 0, &result, {5, 0}), RpcSuccess);
    }
  }
  std::set<uint32_t> xids;
  for (const Bytes& call : server.records()) xids.insert(xidOf(call));
  // The set drops duplicates, so its size reaches 24 only if all xids differ.
  EXPECT_EQ(xids.size(), kHandles * kCallsEach);
}

TEST(TcpCreate, RefusedConnectionFailsWithSystemError) {
  // Compared again after the failed creation, to show that the socket made for the attempt was
  // closed.
  const int before = qvtest::countOpenFds();
  sockaddr_in address = loopback(unusedTcpPort());
  int socket = RPC_NEW_SOCKET;
  const auto start = Clock::now();
  EXPECT_EQ(clnttcp_create(&address, kProgram, 1, &socket, 0, 0), nullptr);
  // A refusal must be reported when it arrives, not after the connection time-out.
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  EXPECT_EQ(rpc_createerr.status, RpcSystemError);
  EXPECT_EQ(rpc_createerr.error.errorNumber, ECONNREFUSED);
  // clnttcp_create writes the descriptor back only once the handle exists, so after a failure the
  // caller does not hold a closed one.
  EXPECT_EQ(socket, RPC_NEW_SOCKET);
  EXPECT_EQ(qvtest::countOpenFds(), before);
  EXPECT_STREQ(clnt_spcreateerror("x"), "x: RPC: Remote system error - Connection refused\n");
}

TEST(TcpCreate, UnansweredConnectionAttemptGivesUpAfterOneSecond) {
  // A listener whose backlog is full drops further connection attempts.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Port 0 let the system choose a port; the fillers and the client need the real one.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  // The sockets do not block, so attempts that stay pending once the queue is full do not hold up
  // the test. What connect returns does not matter here.
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Gives the fillers time to take their places in the queue before the client tries.
  std::this_thread::sleep_for(milliseconds(100));

  int socket = RPC_NEW_SOCKET;
  const auto start = Clock::now();
  CLIENT* client = clnttcp_create(&address, kProgram, 1, &socket, 0, 0);
  const auto spent = Clock::now() - start;
  // Everything is closed before the first check, so neither the skip nor a failure leaves
  // descriptors behind.
  for (int filler : fillers) ::close(filler);
  ::close(listener);
  // How many connections fit beyond a backlog of 0 depends on the system; if the client got one,
  // there is no time-out to test.
  if (client != nullptr) {
    client->ops->destroy(client);
    GTEST_SKIP() << "this network stack accepted beyond the backlog";
  }
  EXPECT_EQ(rpc_createerr.status, RpcSystemError);
  EXPECT_EQ(rpc_createerr.error.errorNumber, ETIMEDOUT);
  EXPECT_GE(spent, milliseconds(990));
  EXPECT_LE(spent, milliseconds(3000));
}

TEST(TcpControl, AnswersTimeOutAndServerAddressOnly) {
  TcpFakeServer server(readAndNeverAnswer);
  ASSERT_TRUE(server.ok());
  ClientPtr client = tcpClient(server);
  ASSERT_TRUE(client);
  sockaddr_in address{};
  ASSERT_EQ(client->ops->control(client.get(), CLNT_GET_SERVER_ADDR, &address), 1);
  const sockaddr_in expected = server.address();
  // Compares the whole structure: the handle keeps a copy of the address it was created with and
  // returns it byte for byte.
  EXPECT_EQ(std::memcmp(&address, &expected, sizeof address), 0);
  // The requests below get a valid pointer, so their 0 means that the request is not known and not
  // that data was null.
  rpc_timeval retry{};
  EXPECT_EQ(client->ops->control(client.get(), CLNT_SET_RETRY_TIMEOUT, &retry), 0);
  EXPECT_EQ(client->ops->control(client.get(), CLNT_GET_RETRY_TIMEOUT, &retry), 0);
  EXPECT_EQ(client->ops->control(client.get(), 6, &retry), 0);
}

TEST(TcpSocket, DestroyResetsItsOwnConnectionAndLeavesAGivenOneOpen) {
  TcpFakeServer server([](TcpFakeServer& self, int connection) {
    // After the client's destroy the connection reads as reset or closed.
    char byte;
    while (!self.stopping()) {
      if (!bytesArrive(connection, 50)) continue;
      const ssize_t got = ::recv(connection, &byte, 1, 0);
      // One byte tells the two endings apart: the errno of a reset, which fits (ECONNRESET is 104
      // on Linux), or 0 for an orderly close.
      self.note(Bytes{static_cast<uint8_t>(got < 0 ? errno : 0)});
      return;
    }
  });
  ASSERT_TRUE(server.ok());
  sockaddr_in serverAddress = server.address();
  // Receives the descriptor of the client's own socket, which the checks below inspect directly.
  int made = RPC_NEW_SOCKET;
  ClientPtr client(clnttcp_create(&serverAddress, kProgram, 1, &made, 0, 0));
  ASSERT_TRUE(client);
  ASSERT_GE(made, 0);
  // A call spanning several buffers must not wait for delayed ACKs.
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(getsockopt(made, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
  // Once the server has accepted, no other descriptor is made meanwhile.
  for (int i = 0; i < 200 && server.connections() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The fake server shares this process's descriptor table. Had it accepted only after the
  // destroy, its new descriptor could have taken the freed number and the next check would find it
  // open.
  ASSERT_EQ(server.connections(), 1);
  client.reset();
  // F_GETFD fails on a number that is not open, so -1 shows that destroy closed the socket.
  EXPECT_EQ(fcntl(made, F_GETFD), -1) << "the client's socket stayed open";
  const auto deadline = Clock::now() + milliseconds(2000);
  while (server.records().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(server.records().size(), 1u);
  // The server sees a reset and not an orderly close because clnttcp_create sets a zero linger
  // time on the sockets it makes.
  EXPECT_EQ(server.records()[0][0], ECONNRESET);

  const int mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mine, 0);
  sockaddr_in address = server.address();
  ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Any value other than RPC_NEW_SOCKET is taken as a connected socket that stays the caller's;
  // the handle then neither connects nor closes it.
  int given = mine;
  ClientPtr borrowing(clnttcp_create(&address, kProgram, 1, &given, 0, 0));
  ASSERT_TRUE(borrowing);
  borrowing.reset();
  EXPECT_NE(fcntl(mine, F_GETFD), -1) << "the caller's socket was closed";
  ::close(mine);
}

}  // namespace

namespace {

TEST(TcpAuth, RefreshesTwiceAtMostWithANewXidAndChecksTheVerifier) {
  TcpFakeServer rejecting([](TcpFakeServer& self, int connection) {
    Bytes call;
    while (!self.stopping() && readRecord(connection, &call, 3000)) {
      self.note(call);
      Bytes why;
      // The reason carried in the denial; it concerns the credential, so the client tries to
      // refresh and calls again.
      putUnit(&why, AUTH_REJECTEDCRED);
      sendAll(connection, asRecord(deniedReply(xidOf(call), 1, why)));
    }
  });
  ASSERT_TRUE(rejecting.ok());
  ClientPtr client = tcpClient(rejecting);
  ASSERT_TRUE(client);
  ScriptedAuth auth(10, true);
  // Replaces the authenticator the handle was created with; tcpCall marshals and refreshes through
  // this pointer.
  client->auth = &auth.auth;
  int32_t result = 0;
  EXPECT_EQ(callInt(client.get(), 1, 7, &result, {5, 0}), RpcAuthError);
  // The limit is tcpCall's own count of 2, since this server would go on rejecting for as long as
  // it is asked.
  EXPECT_EQ(auth.refreshes, 2);
  const std::vector<Bytes> calls = rejecting.records();
  // The first attempt and one more after each of the two refreshes.
  ASSERT_EQ(calls.size(), 3u);
  // A retry encodes the whole call again and so takes the next xid, which keeps a reply to the
  // earlier attempt from passing as its own.
  EXPECT_EQ(stepsBetween(xidOf(calls[0]), xidOf(calls[1])), 1u);
  EXPECT_EQ(stepsBetween(xidOf(calls[1]), xidOf(calls[2])), 1u);

  TcpFakeServer answering(answerProcedureNumbers);
  ASSERT_TRUE(answering.ok());
  ClientPtr strict = tcpClient(answering);
  ASSERT_TRUE(strict);
  ScriptedAuth refusing(0, false);
  strict->auth = &refusing.auth;
  // The server accepts this call, yet it fails: the verifier in the reply is refused by the
  // client's own authenticator.
  EXPECT_EQ(callInt(strict.get(), 1, 7, &result, {5, 0}), RpcAuthError);
  RpcError error{};
  strict->ops->getError(strict.get(), &error);
  EXPECT_EQ(error.why, AUTH_INVALIDRESP);
}

}  // namespace
