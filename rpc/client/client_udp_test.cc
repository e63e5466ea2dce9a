// The UDP transport against scripted fake servers: what it sends, when,
// and which datagrams it accepts as the reply.
#include "rpc/client/testing/fakes.h"
#include "tests/support/fds.h"

#include <QvONCRPC/clnt.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace {

using namespace qvtest::rpc;
using std::chrono::milliseconds;

// Runs real calls through UDP client handles against fake servers on the loopback address, and
// judges the client by the datagrams those servers recorded. Most tests follow one path: start a
// server, silent or with a reply script, build a handle with udpClient, call through callInt, then
// compare the returned status and getError with what the server received. The arrival times show
// the resend schedule, and the xid read from the bytes shows which sends belong to one call. A
// call's status can be known before the server has recorded its last datagram, so checks on silent
// servers first wait for the expected count, and some then pause to catch a surplus send.
constexpr uint32_t kProgram = 0x20000123;

// With no socket given, the local RPC_NEW_SOCKET makes the handle open its own socket. The
// descriptor written back is dropped with the local, so only the handle can close it. A caller
// that needs the descriptor, or lends one of its own, passes its address.
ClientPtr udpClient(const UdpFakeServer& server, rpc_timeval retry, int* socket = nullptr,
                    uint32_t sendSize = UDP_DEFAULT_BUFSIZE) {
  sockaddr_in address = server.address();
  int fresh = RPC_NEW_SOCKET;
  return ClientPtr(clntudp_bufcreate(&address, kProgram, 1, retry, socket ? socket : &fresh,
                                     sendSize, UDP_DEFAULT_BUFSIZE));
}

// Splits a non-negative count into seconds and microseconds: 1500 gives {1, 500000} and 300 gives
// {0, 300000}.
rpc_timeval ms(int32_t milliseconds) {
  return {milliseconds / 1000, (milliseconds % 1000) * 1000};
}

TEST(UdpRetransmission, SendsOncePerRetryIntervalUntilTheTimeOutIsUsedUp) {
  struct Case {
    const char* what;
    int32_t retryMs;
    int32_t timeoutMs;
    size_t sends;
  };
  // The expected count is the time-out divided by the interval, rounded up, and at least one. For
  // 300 ms at 200 ms the second interval starts at 200 ms, inside the time-out, so a second send
  // is due; for 150 ms at 150 ms nothing is left after the first interval.
  const Case cases[] = {
      {"5 intervals fill the time-out", 100, 500, 5},
      {"a started interval is waited out", 200, 300, 2},
      {"interval equal to the time-out", 150, 150, 1},
      {"zero time-out sends once and does not wait", 100, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdpFakeServer silent;
    ASSERT_TRUE(silent.ok());
    ClientPtr client = udpClient(silent, ms(c.retryMs));
    ASSERT_TRUE(client);
    int32_t result = 0;
    EXPECT_EQ(callInt(client.get(), 1, 7, &result, ms(c.timeoutMs)), RpcTimedOut);
    RpcError error{};
    client->ops->getError(client.get(), &error);
    EXPECT_EQ(error.status, RpcTimedOut);

    // The call may return before the server has taken in the last datagram, above all with a zero
    // time-out, so the count is awaited before it is compared.
    ASSERT_TRUE(silent.waitForCount(c.sends, 2000));
    std::this_thread::sleep_for(milliseconds(50));  // nothing further may come
    const std::vector<Datagram> sent = silent.received();
    ASSERT_EQ(sent.size(), c.sends);
    for (size_t i = 1; i < sent.size(); ++i) {
      // Equal bytes include the xid, so a late answer to an earlier send still matches the call
      // that is waiting.
      EXPECT_EQ(sent[i].bytes, sent[0].bytes) << "retransmission " << i << " differs";
      const auto gap = sent[i].at - sent[i - 1].at;
      // For a 100 ms interval a gap of 90 to 500 ms passes. The lower bound is tight because an
      // early resend is an error, while the upper one leaves room for a busy machine.
      EXPECT_GE(gap, milliseconds(c.retryMs - 10));
      EXPECT_LE(gap, milliseconds(c.retryMs + 400));
    }
  }
}

// One handle whose retry interval changes between calls: what an earlier
// call left for its receives must neither stretch a shorter interval nor
// cut a longer one.
TEST(UdpRetransmission, EachCallKeepsItsOwnIntervalOnOneSocket) {
  struct Step {
    int32_t retryMs;
    int32_t timeoutMs;
    size_t sends;
  };
  // The intervals go down, up and down again on one handle, so a receive wait left over from the
  // previous step would show in either direction. The steps add 1, 4, 2 and 3 datagrams, ten in
  // all.
  const Step steps[] = {{600, 600, 1}, {100, 400, 4}, {250, 500, 2}, {100, 300, 3}};
  UdpFakeServer silent;
  ASSERT_TRUE(silent.ok());
  ClientPtr client = udpClient(silent, ms(steps[0].retryMs));
  ASSERT_TRUE(client);
  // The server keeps the datagrams of all steps in one list; this is where the current step's part
  // begins.
  size_t before = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "retry " << step.retryMs << " ms");
    rpc_timeval retry = ms(step.retryMs);
    ASSERT_EQ(client->ops->control(client.get(), CLNT_SET_RETRY_TIMEOUT, &retry), 1);
    int32_t result = 0;
    const auto start = Clock::now();
    EXPECT_EQ(callInt(client.get(), 1, 7, &result, ms(step.timeoutMs)), RpcTimedOut);
    // Catches a call that gives up early because a shorter wait from the step before is still in
    // force.
    EXPECT_GE(Clock::now() - start, milliseconds(step.timeoutMs - 10));
    ASSERT_TRUE(silent.waitForCount(before + step.sends, 2000));
    const std::vector<Datagram> sent = silent.received();
    ASSERT_EQ(sent.size(), before + step.sends);
    // Starting one past the step's first datagram leaves out the gap between two calls, which is
    // no retry interval.
    for (size_t i = before + 1; i < sent.size(); ++i) {
      const auto gap = sent[i].at - sent[i - 1].at;
      EXPECT_GE(gap, milliseconds(step.retryMs - 10));
      EXPECT_LE(gap, milliseconds(step.retryMs + 400));
    }
    before = sent.size();
  }
}

TEST(UdpReplies, AcceptsOnlyTheServersDatagramWithTheCurrentXid) {
  // Before the real reply (42) the client gets a reply with a foreign xid,
  // a reply with the right xid from another socket, and a 3-byte datagram.
  UdpFakeServer server([](UdpFakeServer& self, const Datagram& call) {
    const uint32_t xid = xidOf(call.bytes);
    // Flipping one bit guarantees a different xid whatever the client chose. The values 777 and
    // 666 differ from 42, so a wrongly accepted reply would also show in the result.
    self.reply(call, successReply(xid ^ 0x00010000u, 777));
    self.replyFromElsewhere(call, successReply(xid, 666));
    // Three bytes cannot hold the four-byte xid, so there is nothing to match against the call.
    self.reply(call, Bytes(call.bytes.begin(), call.bytes.begin() + 3));
    // During the pause the client has just the unwanted datagrams to read, so it has to go back to
    // waiting instead of finding the good reply already queued.
    std::this_thread::sleep_for(milliseconds(20));
    self.reply(call, successReply(xid, 42));
  });
  ASSERT_TRUE(server.ok());
  // The real reply comes after about 20 ms, far inside the 2 s interval. A second datagram at the
  // server could thus not come from the normal schedule.
  ClientPtr client = udpClient(server, {2, 0});
  ASSERT_TRUE(client);
  int32_t result = 0;
  EXPECT_EQ(callInt(client.get(), 1, 7, &result, {10, 0}), RpcSuccess);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(server.received().size(), 1u) << "the ignored datagrams caused a resend";
}

TEST(UdpReplies, DroppedDatagramsDoNotExtendTheWait) {
  // A stream of foreign-xid replies every 20 ms must not hold the call
  // beyond its time-out: the server still sees the resend schedule.
  std::atomic<bool> flooding{true};
  UdpFakeServer server;
  ASSERT_TRUE(server.ok());
  ClientPtr client = udpClient(server, ms(100));
  ASSERT_TRUE(client);
  // The thread uses locals of the test by reference, so it has to be joined before they go. The
  // checks between its start and the join are EXPECT, as a fatal one would return early and
  // destroy a joinable thread, which ends the process.
  std::thread flood([&] {
    ASSERT_TRUE(server.waitForCount(1, 2000));
    // The first call supplies both the address to flood and the xid to miss. Resends carry the
    // same xid, so adding one stays foreign for the whole call.
    const Datagram first = server.received()[0];
    while (flooding) {
      server.reply(first, successReply(xidOf(first.bytes) + 1, 0));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  int32_t result = 0;
  EXPECT_EQ(callInt(client.get(), 1, 7, &result, ms(300)), RpcTimedOut);
  // The flag has to be cleared before the join, since the flood loop has no other end.
  flooding = false;
  flood.join();
  // 300 ms at 100 ms per interval gives three sends. If each dropped datagram restarted the wait,
  // a reply every 20 ms would keep the first interval from ending and no resend would come.
  EXPECT_EQ(server.received().size(), 3u);
}

TEST(UdpTimeouts, SetTimeoutReplacesTheCallsTimeOut) {
  UdpFakeServer silent;
  ASSERT_TRUE(silent.ok());
  ClientPtr client = udpClient(silent, ms(100));
  ASSERT_TRUE(client);
  // Until a time-out is set, the handle reports -1 in both fields, which no real time-out has.
  rpc_timeval total{};
  ASSERT_EQ(client->ops->control(client.get(), CLNT_GET_TIMEOUT, &total), 1);
  EXPECT_EQ(total.tv_sec, -1);
  EXPECT_EQ(total.tv_usec, -1);

  rpc_timeval set = ms(300);
  ASSERT_EQ(client->ops->control(client.get(), CLNT_SET_TIMEOUT, &set), 1);
  int32_t result = 0;
  // The 25 s passed here must lose against the 300 ms set above: three sends at 100 ms, where 25 s
  // would allow 250.
  EXPECT_EQ(callInt(client.get(), 1, 7, &result, {25, 0}), RpcTimedOut);
  ASSERT_TRUE(silent.waitForCount(3, 2000));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(silent.received().size(), 3u);
  ASSERT_EQ(client->ops->control(client.get(), CLNT_GET_TIMEOUT, &total), 1);
  EXPECT_EQ(total.tv_sec, 0);
  EXPECT_EQ(total.tv_usec, 300000);
}

TEST(UdpControl, AnswersItsRequestsAndRefusesOthers) {
  UdpFakeServer server;
  ASSERT_TRUE(server.ok());
  ClientPtr client = udpClient(server, {5, 0});
  ASSERT_TRUE(client);
  rpc_timeval retry{};
  ASSERT_EQ(client->ops->control(client.get(), CLNT_GET_RETRY_TIMEOUT, &retry), 1);
  EXPECT_EQ(retry.tv_sec, 5);
  // The second field is in microseconds, so this is 1 s and 500 µs, and both fields have to come
  // back unchanged.
  rpc_timeval changed{1, 500};
  ASSERT_EQ(client->ops->control(client.get(), CLNT_SET_RETRY_TIMEOUT, &changed), 1);
  ASSERT_EQ(client->ops->control(client.get(), CLNT_GET_RETRY_TIMEOUT, &retry), 1);
  EXPECT_EQ(retry.tv_sec, 1);
  EXPECT_EQ(retry.tv_usec, 500);

  sockaddr_in address{};
  ASSERT_EQ(client->ops->control(client.get(), CLNT_GET_SERVER_ADDR, &address), 1);
  const sockaddr_in expected = server.address();
  // Comparing the whole structure covers the padding too, so the handle has to hand back the
  // address exactly as it was given.
  EXPECT_EQ(std::memcmp(&address, &expected, sizeof address), 0);

  int32_t anything[4] = {};
  // Unknown requests are answered with 0, where the handled ones above return 1. The array gives
  // the call valid storage to point at.
  EXPECT_EQ(client->ops->control(client.get(), 6, anything), 0);
  EXPECT_EQ(client->ops->control(client.get(), 0, anything), 0);
}

// Wire xid as a sequence of bytes b0..b3 (b0 most significant).
uint32_t advancedUdpXid(uint32_t xid) {
  // 0x1203ABCD becomes 0x1303ABCD. 0xFF01ABCD becomes 0x0002ABCD, because the first byte wraps to
  // 0 and carries into the second. The second byte wraps without a carry, so the low 16 bits stay
  // as they are.
  uint32_t b0 = xid >> 24, b1 = (xid >> 16) & 0xFF;
  b0 = (b0 + 1) & 0xFF;
  if (b0 == 0) b1 = (b1 + 1) & 0xFF;
  return b0 << 24 | b1 << 16 | (xid & 0xFFFF);
}

TEST(UdpXid, MostSignificantByteCountsUpAndCarriesIntoTheSecond) {
  UdpFakeServer server([](UdpFakeServer& self, const Datagram& call) {
    self.reply(call, successReply(xidOf(call.bytes), 1));
  });
  ASSERT_TRUE(server.ok());
  ClientPtr client = udpClient(server, {1, 0});
  ASSERT_TRUE(client);
  constexpr size_t kCalls = 300;  // more than 256: the first byte wraps at least once
  for (size_t i = 0; i < kCalls; ++i) {
    int32_t result = 0;
    ASSERT_EQ(callInt(client.get(), 1, 0, &result, {5, 0}), RpcSuccess) << "call " << i;
  }
  const std::vector<Datagram> calls = server.received();
  // One datagram per call is what makes neighbours in the list neighbouring calls; a resend would
  // repeat an xid and break the comparison below.
  ASSERT_EQ(calls.size(), kCalls);
  int carries = 0;
  for (size_t i = 1; i < calls.size(); ++i) {
    const uint32_t before = xidOf(calls[i - 1].bytes), after = xidOf(calls[i].bytes);
    ASSERT_EQ(after, advancedUdpXid(before)) << std::hex << before << " -> " << after;
    // A first byte of 0 after a step means it was 0xFF before, so a carry took place. The 299
    // steps between 300 calls exceed 256, so at least one is certain wherever the first xid
    // starts.
    if ((after >> 24) == 0) ++carries;
  }
  EXPECT_GE(carries, 1);
}

TEST(UdpXid, HandlesMadeInTheSameSecondSendDistinctXids) {
  UdpFakeServer server([](UdpFakeServer& self, const Datagram& call) {
    self.reply(call, successReply(xidOf(call.bytes), 1));
  });
  ASSERT_TRUE(server.ok());
  constexpr size_t kHandles = 16, kCallsEach = 3;
  // The handles live one after another, each destroyed before the next is made, so the xids have
  // to differ without two handles existing at once.
  for (size_t h = 0; h < kHandles; ++h) {
    ClientPtr client = udpClient(server, {1, 0});
    ASSERT_TRUE(client);
    for (size_t i = 0; i < kCallsEach; ++i) {
      int32_t result = 0;
      ASSERT_EQ(callInt(client.get(), 1, 0, &result, {5, 0}), RpcSuccess);
    }
  }
  const std::vector<Datagram> calls = server.received();
  ASSERT_EQ(calls.size(), kHandles * kCallsEach);
  std::set<uint32_t> xids, lowHalves;
  for (size_t i = 0; i < calls.size(); ++i) {
    xids.insert(xidOf(calls[i].bytes));
    // Calls arrive in groups of three per handle, so indexes 0, 3, 6 and so on are each handle's
    // first call. Its low half stands for the whole group, because advancing the xid leaves that
    // half alone.
    if (i % kCallsEach == 0) lowHalves.insert(xidOf(calls[i].bytes) & 0xFFFF);
  }
  // A set drops duplicates, so equal sizes mean that all 48 xids differ.
  EXPECT_EQ(xids.size(), calls.size());
  // The low half stays for a handle's life: it must tell the handles apart.
  EXPECT_EQ(lowHalves.size(), kHandles);
}

TEST(UdpEncode, ArgumentsLargerThanTheSendBufferFailBeforeAnythingIsSent) {
  UdpFakeServer server;
  ASSERT_TRUE(server.ok());
  // The 128-byte send buffer is smaller than the 200 bytes of data alone, before the header and
  // the length word are counted.
  ClientPtr client = udpClient(server, {1, 0}, nullptr, 128);
  ASSERT_TRUE(client);
  char bytes[200] = {};
  char* data = bytes;
  uint32_t length = sizeof bytes;
  struct Blob {
    char** data;
    uint32_t* length;
  } blob{&data, &length};
  // The filter captures nothing and gets its data through the object pointer. Its limit of 1000
  // lies above the 200 bytes, so the failure comes from the full buffer and not from the length
  // check.
  const XdrFilter blobFilter = [](XdrStream* stream, void* object, uint32_t) -> int32_t {
    auto* b = static_cast<Blob*>(object);
    return xdr_bytes(stream, b->data, b->length, 1000);
  };
  EXPECT_EQ(client->ops->call(client.get(), 1, blobFilter, &blob, asXdrFilter(xdr_void),
                              nullptr, {1, 0}),
            RpcCantEncodeArgs);
  // Absence cannot be awaited, so a fixed pause gives a wrongly sent datagram time to arrive.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(server.received().empty());
}

TEST(UdpSend, FailedSendIsCantSendWithItsErrno) {
  // A given socket shut for writing: every send fails with EPIPE.
  UdpFakeServer server;
  ASSERT_TRUE(server.ok());
  int given = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(given, 0);
  // On an unconnected socket this reports ENOTCONN but still shuts sending.
  ::shutdown(given, SHUT_WR);
  ClientPtr client = udpClient(server, {1, 0}, &given);
  ASSERT_TRUE(client);
  int32_t result = 0;
  EXPECT_EQ(callInt(client.get(), 1, 7, &result, {1, 0}), RpcCantSend);
  RpcError error{};
  client->ops->getError(client.get(), &error);
  EXPECT_EQ(error.status, RpcCantSend);
  EXPECT_EQ(error.errorNumber, EPIPE);
  // The text is built from the handle's last error, so it has to be asked for before the handle is
  // destroyed.
  EXPECT_STREQ(clnt_sperror(client.get(), "x"), "x: RPC: Unable to send; errno = Broken pipe\n");
  // A lent socket stays the caller's, so the handle goes first and the descriptor is closed
  // afterwards.
  client.reset();
  ::close(given);
  EXPECT_TRUE(server.received().empty());
}

// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
uint16_t unusedUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose a free port at bind, and getsockname then reads which one it
  // was.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A failed socket call lands in this branch as well, with no descriptor to close. The result 0
    // reports failure, as it is never a bound port.
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(UdpClosedPort, OwnSocketFailsAtOnceWithConnectionRefused) {
  const uint16_t port = unusedUdpPort();
  ASSERT_NE(port, 0);
  struct Case {
    const char* what;
    bool ownSocket;
    RpcStatus status;
    int minMs, maxMs;
  };
  // The limit of 900 ms lies below the 1 s retry interval, so the refusal has to end the first
  // wait itself. In the second row 290 ms allows a little timer slack under the 300 ms time-out,
  // and 2000 ms leaves room for the started 1 s interval to be waited out.
  const Case cases[] = {
      {"socket made by the client", true, RpcCantReceive, 0, 900},
      // A caller's socket is left as it is (unconnected): no report arrives.
      {"socket given by the caller", false, RpcTimedOut, 290, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sockaddr_in address = loopback(port);
    int socket = c.ownSocket ? RPC_NEW_SOCKET : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(c.ownSocket || socket >= 0);
    ClientPtr client(clntudp_create(&address, kProgram, 1, {1, 0}, &socket));
    ASSERT_TRUE(client);
    int32_t result = 0;
    const auto start = Clock::now();
    EXPECT_EQ(callInt(client.get(), 1, 7, &result, ms(c.ownSocket ? 5000 : 300)), c.status);
    const auto spentMs =
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    EXPECT_GE(spentMs, c.minMs);
    EXPECT_LE(spentMs, c.maxMs);
    if (c.ownSocket) {
      RpcError error{};
      client->ops->getError(client.get(), &error);
      // Linux hands an ICMP port-unreachable report to a connected UDP socket as ECONNREFUSED; an
      // unconnected one does not get it by default, hence the time-out in the other row.
      EXPECT_EQ(error.errorNumber, ECONNREFUSED);
      EXPECT_STREQ(clnt_sperror(client.get(), "x"),
                   "x: RPC: Unable to receive; errno = Connection refused\n");
    }
    client.reset();
    if (!c.ownSocket) ::close(socket);
  }
}

TEST(UdpSocket, DestroyClosesOnlyASocketTheClientMade) {
  UdpFakeServer server;
  ASSERT_TRUE(server.ok());
  // Counted after the server has started, so its own descriptors are part of the baseline.
  const int before = qvtest::countOpenFds();

  int made = RPC_NEW_SOCKET;
  ClientPtr owning = udpClient(server, {1, 0}, &made);
  ASSERT_TRUE(owning);
  // Creation replaces RPC_NEW_SOCKET with the real descriptor, which lets the test inspect a
  // socket it does not own.
  ASSERT_GE(made, 0);
  EXPECT_EQ(fcntl(made, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  owning.reset();
  EXPECT_EQ(qvtest::countOpenFds(), before);

  int mine = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mine, 0);
  int given = mine;
  ClientPtr borrowing = udpClient(server, {1, 0}, &given);
  ASSERT_TRUE(borrowing);
  EXPECT_EQ(given, mine);
  borrowing.reset();
  // F_GETFD fails with -1 on a closed descriptor, so any other value shows that the lent socket is
  // still open.
  EXPECT_NE(fcntl(mine, F_GETFD), -1) << "the caller's socket was closed";
  ::close(mine);
}

// What each kind of creation failure leaves in rpc_createerr: a header that
// does not fit records nothing; a socket the system refuses records
// RpcSystemError with its errno, on both transports.
TEST(CreateFailures, RecordTheirReasonInRpcCreateerr) {
  struct Case {
    const char* what;
    bool tcp;
    uint32_t sendSize;
    bool noDescriptors;
    RpcStatus status;
    int32_t errorNumber;
  };
  // In the first row 16 bytes cannot hold the 20 bytes of xid, direction, RPC version, program and
  // version, and the values stored beforehand, RpcUnknownHost and 77, are expected to survive. The
  // other two rows expect them to be overwritten.
  const Case cases[] = {
      {"udp header does not fit", false, 16, false, RpcUnknownHost, 77},
      {"udp socket refused", false, UDP_DEFAULT_BUFSIZE, true, RpcSystemError, EMFILE},
      {"tcp socket refused", true, 0, true, RpcSystemError, EMFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9);  // not 0: no port mapper is asked
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rpc_createerr.status = RpcUnknownHost;  // a marker that creation must not keep
    rpc_createerr.error.errorNumber = 77;

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (c.noDescriptors) {
      rlimit none = saved;
      // A soft limit of 0 makes each new descriptor fail with EMFILE while those already open keep
      // working. The hard limit is left alone, so the old soft limit can be restored without
      // privileges.
      none.rlim_cur = 0;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    int socket = RPC_NEW_SOCKET;
    CLIENT* client =
        c.tcp ? clnttcp_create(&address, kProgram, 1, &socket, c.sendSize, 0)
              : clntudp_bufcreate(&address, kProgram, 1, {1, 0}, &socket, c.sendSize, 100);
    // Restored right after the creation call, before any check runs, so that a failing check does
    // not leave the process unable to open files.
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(client, nullptr);
    if (client != nullptr) client->ops->destroy(client);
    // A failed creation must not leave a descriptor number behind that the caller might take for a
    // live socket.
    EXPECT_EQ(socket, RPC_NEW_SOCKET);
    EXPECT_EQ(rpc_createerr.status, c.status);
    EXPECT_EQ(rpc_createerr.error.errorNumber, c.errorNumber);
  }
}

TEST(UdpReplies, ServerErrorsMapToStatusesWithoutAResend) {
  struct Case {
    const char* what;
    Bytes (*reply)(uint32_t xid);
    RpcStatus status;
    int32_t detail1, detail2;  // versions or pair or why (detail1)
  };
  // The second argument of acceptedReply is the accept_stat and that of deniedReply the
  // reject_stat, where 0 is a version mismatch and 1 an authentication error. For the unknown
  // accept_stat 9 the pair is expected to hold 0 and 9: the reply was accepted, with that status.
  const Case cases[] = {
      {"program unavailable", [](uint32_t x) { return acceptedReply(x, 1); },
       RpcProgramUnavailable, 0, 0},
      {"program mismatch",
       [](uint32_t x) {
         // The two units are the lowest and highest supported version, which have to come back as
         // versions.low and versions.high.
         Bytes t;
         putUnit(&t, 2);
         putUnit(&t, 3);
         return acceptedReply(x, 2, t);
       },
       RpcProgramVersionMismatch, 2, 3},
      {"procedure unavailable", [](uint32_t x) { return acceptedReply(x, 3); },
       RpcProcedureUnavailable, 0, 0},
      {"garbage arguments", [](uint32_t x) { return acceptedReply(x, 4); }, RpcCantDecodeArgs, 0,
       0},
      {"system error", [](uint32_t x) { return acceptedReply(x, 5); }, RpcSystemError, 0, 0},
      {"unknown accept_stat", [](uint32_t x) { return acceptedReply(x, 9); }, RpcFailed, 0, 9},
      {"rpc mismatch",
       [](uint32_t x) {
         Bytes t;
         putUnit(&t, 2);
         putUnit(&t, 2);
         return deniedReply(x, 0, t);
       },
       RpcVersionMismatch, 2, 2},
      {"auth error, AUTH_NONE does not refresh",
       [](uint32_t x) {
         Bytes t;
         putUnit(&t, AUTH_TOOWEAK);
         return deniedReply(x, 1, t);
       },
       RpcAuthError, AUTH_TOOWEAK, 0},
      {"result missing", [](uint32_t x) { return acceptedReply(x, 0); }, RpcCantDecodeResult, 0,
       0},
      {"reply of a call direction",
       [](uint32_t x) {
         // The xid matches, so the datagram counts as the reply and is not skipped. Its direction
         // word 0 marks a call, so decoding fails and the call ends at once.
         Bytes b;
         putUnit(&b, x);
         putUnit(&b, 0);
         return b;
       },
       RpcCantDecodeResult, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdpFakeServer server([&c](UdpFakeServer& self, const Datagram& call) {
      self.reply(call, c.reply(xidOf(call.bytes)));
    });
    ASSERT_TRUE(server.ok());
    // With a 200 ms interval and a 1 s time-out, a client that ignored the error reply would send
    // up to five times; one recorded datagram shows that the first reply settled the call.
    ClientPtr client = udpClient(server, ms(200));
    ASSERT_TRUE(client);
    int32_t result = 0;
    EXPECT_EQ(callInt(client.get(), 1, 7, &result, ms(1000)), c.status);
    RpcError error{};
    client->ops->getError(client.get(), &error);
    EXPECT_EQ(error.status, c.status);
    // Which detail fields carry meaning depends on the status, so just the ones belonging to it
    // are compared.
    if (c.status == RpcProgramVersionMismatch || c.status == RpcVersionMismatch) {
      EXPECT_EQ(error.versions.low, static_cast<uint32_t>(c.detail1));
      EXPECT_EQ(error.versions.high, static_cast<uint32_t>(c.detail2));
    } else if (c.status == RpcFailed) {
      EXPECT_EQ(error.pair.s1, c.detail1);
      EXPECT_EQ(error.pair.s2, c.detail2);
    } else if (c.status == RpcAuthError) {
      EXPECT_EQ(error.why, c.detail1);
    }
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(server.received().size(), 1u);
  }
}

}  // namespace

namespace {

TEST(UdpAuth, RefreshesTwiceAtMostWithANewXidAndChecksTheVerifier) {
  UdpFakeServer rejecting([](UdpFakeServer& self, const Datagram& call) {
    Bytes why;
    putUnit(&why, AUTH_REJECTEDCRED);
    self.reply(call, deniedReply(xidOf(call.bytes), 1, why));
  });
  ASSERT_TRUE(rejecting.ok());
  ClientPtr client = udpClient(rejecting, {1, 0});
  ASSERT_TRUE(client);
  ScriptedAuth auth(10, true);
  // The handle uses the authentication through this pointer, so the scripted object has to outlive
  // the calls made with it.
  client->auth = &auth.auth;
  int32_t result = 0;
  EXPECT_EQ(callInt(client.get(), 1, 7, &result, {5, 0}), RpcAuthError);
  RpcError error{};
  client->ops->getError(client.get(), &error);
  EXPECT_EQ(error.why, AUTH_REJECTEDCRED);
  EXPECT_EQ(auth.refreshes, 2);
  // The first attempt and one more after each of the two refreshes make three datagrams.
  ASSERT_TRUE(rejecting.waitForCount(3, 2000));
  const std::vector<Datagram> calls = rejecting.received();
  ASSERT_EQ(calls.size(), 3u);
  // Unlike a retransmission, an attempt after a refresh is a new message and takes the next xid,
  // so a late denial of the old one cannot match it.
  EXPECT_EQ(xidOf(calls[1].bytes), advancedUdpXid(xidOf(calls[0].bytes)));
  EXPECT_EQ(xidOf(calls[2].bytes), advancedUdpXid(xidOf(calls[1].bytes)));

  UdpFakeServer answering([](UdpFakeServer& self, const Datagram& call) {
    self.reply(call, successReply(xidOf(call.bytes), 1));
  });
  ASSERT_TRUE(answering.ok());
  ClientPtr strict = udpClient(answering, {1, 0});
  ASSERT_TRUE(strict);
  ScriptedAuth refusing(0, false);
  strict->auth = &refusing.auth;
  // The server reports success here, yet the call has to fail because the reply's verifier is
  // refused. AUTH_INVALIDRESP tells this apart from a denial sent by the server.
  EXPECT_EQ(callInt(strict.get(), 1, 7, &result, {5, 0}), RpcAuthError);
  strict->ops->getError(strict.get(), &error);
  EXPECT_EQ(error.why, AUTH_INVALIDRESP);
}

}  // namespace
