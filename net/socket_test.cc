#include "net/socket.h"

#include "frame/owners.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using qv::UniqueSocket;
namespace net = qv::net;
namespace os = QvNRtosAbstraction;

// A TCP listener on 127.0.0.1, port chosen by the system.
UniqueSocket listener(net::Endpoint* bound, int backlog = 4) {
  // Binding to port 0 lets the system pick a free port, so localEndpoint can only report the real
  // one after bind. The checks are EXPECT because ASSERT returns without a value, which does not
  // compile in a function that returns a socket.
  UniqueSocket s(net::open(net::Kind::kTcp));
  EXPECT_TRUE(s.valid());
  EXPECT_EQ(net::bind(s.get(), {net::loopbackAddress(), 0}), 0);
  EXPECT_EQ(net::listen(s.get(), backlog), 0);
  EXPECT_EQ(net::localEndpoint(s.get(), bound), 0);
  return s;
}

// Reduces a result to -1, 0 or 1, so that the companion's checks are compared by sign and not by
// exact value: 7 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

// Maps an Outcome to the sign the companion's check should have. The caller supplies the sign for
// kInProgress because it depends on the call: 0 for connect and accept, -1 for a wait. kFailed and
// kGone both fall through to -1.
int expectedSign(net::Outcome o, int inProgress) {
  switch (o) {
    case net::Outcome::kRetry: return 1;
    case net::Outcome::kInProgress: return inProgress;
    default: return -1;
  }
}

// The seam's table and the companion library's classification must never
// drift apart: both decide retries for the same calls.
TEST(NetErrors, TableAgreesWithTheCompanionForEveryErrno) {
  // Covers 1 to 133, the range of Linux errno values. Some numbers in it have no name, and
  // strerrorname_np then returns null, which must not be appended to a std::string.
  for (int error = 1; error < 134; ++error) {
    SCOPED_TRACE(std::to_string(error) + " " + (strerrorname_np(error) ? strerrorname_np(error) : ""));
    // The companion's checks take no error argument, so errno is set again before each one; the
    // calls and expectations in between may have changed it.
    errno = error;
    EXPECT_EQ(sign(os::checkConnectError()),
              expectedSign(net::classify(net::Call::kConnect, error), 0));
    errno = error;
    EXPECT_EQ(sign(os::checkAcceptError()),
              expectedSign(net::classify(net::Call::kAccept, error), 0));
    errno = error;
    EXPECT_EQ(sign(os::checkSelectError()),
              expectedSign(net::classify(net::Call::kWait, error), -1));
    errno = error;
    EXPECT_EQ(os::isSocketConnectionError(-1),
              net::classify(net::Call::kTransfer, error) == net::Outcome::kGone);
    errno = error;
    EXPECT_EQ(net::isConnectionLost(-1), os::isSocketConnectionError(-1));
  }
  // A result of 0 means the end of the stream whatever errno holds, and a positive byte count is
  // never a loss, even with a stale error left in errno.
  EXPECT_TRUE(net::isConnectionLost(0));
  EXPECT_FALSE(net::isConnectionLost(5));
  EXPECT_EQ(net::classify(net::Call::kTransfer, EAGAIN), net::Outcome::kInProgress);
}

TEST(NetSockets, EveryKindIsCloseOnExecAndModesRoundTrip) {
  for (net::Kind kind : {net::Kind::kUdp, net::Kind::kTcp, net::Kind::kUnixStream}) {
    UniqueSocket s(net::open(kind));
    ASSERT_TRUE(s.valid());
    EXPECT_NE(fcntl(int(s.get()), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(net::isBlocking(s.get()), 1);
    EXPECT_EQ(net::setBlocking(s.get(), false), 0);
    EXPECT_EQ(net::isBlocking(s.get()), 0);
    // Starts at -1 so that the 0 checked below must have been written by pendingError.
    int pending = -1;
    EXPECT_EQ(net::pendingError(s.get(), &pending), 0);
    EXPECT_EQ(pending, 0);
  }
  UniqueSocket tcp(net::open(net::Kind::kTcp));
  for (net::Option o : {net::Option::kReuseAddress, net::Option::kNoDelay, net::Option::kKeepAlive,
                        net::Option::kReceiveBuffer, net::Option::kSendBuffer}) {
    // The two buffer options take a size in bytes, the others a 0/1 switch, hence 65536 or 1.
    EXPECT_EQ(net::setOption(tcp.get(), o, o == net::Option::kReceiveBuffer ||
                                                   o == net::Option::kSendBuffer ? 65536 : 1), 0);
  }
  EXPECT_EQ(net::setZeroLinger(tcp.get()), 0);
  EXPECT_EQ(net::setIoTimeouts(tcp.get(), 1500000), 0);
  UniqueSocket udp(net::open(net::Kind::kUdp));
  for (net::Option o : {net::Option::kBroadcast, net::Option::kReceiveStamps,
                        net::Option::kTransmitStamps}) {
    for (int value : {1, 0}) EXPECT_EQ(net::setOption(udp.get(), o, value), 0);
  }
  EXPECT_EQ(net::setBlocking(kQvInvalidSocket, true), -1);
  // The one-argument form has no separate failure result: it returns errno itself when the pending
  // error cannot be read, so EBADF is expected here and not -1.
  EXPECT_EQ(net::pendingError(kQvInvalidSocket), EBADF);
}

TEST(NetConnect, WithinADeadlineConnectsRefusesAndRestoresTheMode) {
  net::Endpoint bound;
  UniqueSocket server = listener(&bound);
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    UniqueSocket s(net::open(net::Kind::kTcp));
    net::setBlocking(s.get(), blocking);
    EXPECT_EQ(net::connectWithin(s.get(), bound, 2000000), 0);
    EXPECT_EQ(net::isBlocking(s.get()), blocking ? 1 : 0);
    net::Endpoint peer;
    EXPECT_EQ(net::peerEndpoint(s.get(), &peer), 0);
    EXPECT_EQ(peer.port, bound.port);
    // Accepting in each pass keeps the listener's queue empty for the next one. peer held the
    // server's address until here and is now overwritten with the client's.
    UniqueSocket accepted(net::accept(server.get(), &peer));
    EXPECT_TRUE(accepted.valid());
    EXPECT_TRUE(net::isLoopback(peer.address));
  }
  // A port nobody listens on any more.
  const net::Endpoint closed = bound;
  // Once the listener is closed its port has no owner, so the loopback interface answers the next
  // connect with a refusal at once instead of leaving it to time out.
  server.reset();
  UniqueSocket s(net::open(net::Kind::kTcp));
  EXPECT_EQ(net::connectWithin(s.get(), closed, 2000000), ECONNREFUSED);
  UniqueSocket again(net::open(net::Kind::kTcp));
  net::setBlocking(again.get(), false);
  // A non-blocking connect reports the refusal in two steps: the socket first becomes writable,
  // which only says the attempt has ended, and the pending error then tells how.
  EXPECT_EQ(net::startConnect(again.get(), closed), net::ConnectStep::kInProgress);
  EXPECT_EQ(net::waitWritable(again.get(), 2000000), 1);
  EXPECT_EQ(net::pendingError(again.get()), ECONNREFUSED);
}

// A listener that never accepts, with a full queue, leaves further connects
// unanswered: the deadline must end them.
TEST(NetConnect, DeadlineEndsAConnectNobodyAnswers) {
  net::Endpoint bound;
  // A backlog of 0 still leaves room for a connect or so on Linux, so the loop tries up to eight
  // times until one goes unanswered. The array keeps the earlier sockets open, so they go on
  // filling the queue.
  UniqueSocket server = listener(&bound, 0);
  UniqueSocket queued[8];
  int timedOut = 0;
  for (UniqueSocket& q : queued) {
    q.reset(net::open(net::Kind::kTcp));
    const int64_t start = net::nowMicros();
    const int rc = net::connectWithin(q.get(), bound, 200000);
    if (rc == net::timedOutError()) {
      const int64_t took = net::nowMicros() - start;
      // 190000 allows 10 ms of timer tolerance below the 200000 asked for; the upper bound only
      // has to show that the deadline, not the kernel's much longer connect time-out, ended the
      // attempt.
      EXPECT_GE(took, 190000);
      EXPECT_LT(took, 5000000);
      ++timedOut;
      break;
    }
    EXPECT_EQ(rc, 0);
  }
  EXPECT_EQ(timedOut, 1) << "the kernel took every connect";
}

// An empty handler is needed: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt a wait.
void ignoreSignal(int) {}

// An interrupted wait is resumed for the rest of its time, not reported as
// ready, failed or timed out early.
TEST(NetWait, SignalsDoNotCutAWaitShort) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = ignoreSignal;  // no SA_RESTART: ppoll reports EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  UniqueSocket udp(net::open(net::Kind::kUdp));
  net::bind(udp.get(), {net::loopbackAddress(), 0});
  // Taken outside the lambda, where pthread_self() would name the interrupter. pthread_kill with
  // this handle delivers the signal to the thread that waits.
  const pthread_t self = pthread_self();
  std::atomic<bool> stop{false};
  // From here to the join only EXPECT may be used: an ASSERT would return with the thread still
  // joinable, and its destructor would then end the process.
  std::thread interrupter([self, &stop] {
    while (!stop) {
      // A signal about every 20 ms interrupts a 200 ms wait up to ten times. A wait that gave up
      // on EINTR would end after some 20 ms, and one that started its full time again would not
      // end while the signals keep coming.
      usleep(20000);
      pthread_kill(self, SIGUSR1);
    }
  });
  int64_t start = net::nowMicros();
  EXPECT_EQ(net::waitReadable(udp.get(), 200000), 0);
  const int64_t pollTook = net::nowMicros() - start;
  QvFdSet set;
  os::fdZero(&set);
  os::fdSet(udp.get(), &set);
  start = net::nowMicros();
  EXPECT_EQ(net::select(&set, nullptr, nullptr, 200000), 0);
  const int64_t selectTook = net::nowMicros() - start;
  // The receive that waits itself, on the socket's time-out and without.
  int64_t receiveTook[2];
  net::ReceiveTimeout timeout{};
  // The cast gives both list elements the same pointer type, which the deduction of the list
  // needs.
  for (net::ReceiveTimeout* t : {&timeout, static_cast<net::ReceiveTimeout*>(nullptr)}) {
    char byte;
    start = net::nowMicros();
    errno = 0;
    EXPECT_EQ(net::receiveWithin(udp.get(), &byte, 1, net::Deadline::after(200000), t), -1);
    EXPECT_TRUE(net::isWouldBlock(errno)) << errno;
    // The comparison serves as the index: 0 for the pass with a ReceiveTimeout, 1 for the pass
    // with null.
    receiveTook[t == nullptr] = net::nowMicros() - start;
  }
  // The order matters: the interrupter must have ended before the previous action is restored,
  // because a late SIGUSR1 would meet that action, by default the end of the process.
  stop = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  for (int64_t took : {pollTook, selectTook, receiveTook[0], receiveTook[1]}) {
    EXPECT_GE(took, 190000);
    EXPECT_LT(took, 5000000);
  }
}

// One socket, one ReceiveTimeout across receives with different deadlines:
// each receive waits until its own deadline, whatever an earlier one set,
// and returns at once what is there.
TEST(NetWait, ReceiveWithinKeepsEachDeadline) {
  UniqueSocket in(net::open(net::Kind::kUdp));
  UniqueSocket out(net::open(net::Kind::kUdp));
  net::Endpoint to;
  ASSERT_EQ(net::bind(in.get(), {net::loopbackAddress(), 0}), 0);
  ASSERT_EQ(net::localEndpoint(in.get(), &to), 0);
  struct Case {
    const char* what;
    int64_t deadlineUs;  // kNoLimit: none
    int sendAfterMs;     // -1: nothing comes
    long result;
    int minMs, maxMs;
  };
  // The order of the rows is part of the test, since they share one ReceiveTimeout. The second row
  // waits 50 ms after a 300 ms wait: if the old setting stayed on the socket, it would return
  // after about 300 ms, over its maximum of 250.
  const Case cases[] = {
      {"nothing comes", 300000, -1, -1, 290, 2000},
      {"a shorter deadline than was set", 50000, -1, -1, 45, 250},
      {"a longer deadline than was set", 300000, -1, -1, 290, 2000},
      {"data after what was set, no deadline", net::kNoLimit, 150, 1, 140, 2000},
      {"data after what was set, within the deadline", 2000000, 100, 1, 90, 1900},
      {"data already there", 2000000, 0, 1, 0, 150},
      {"a passed deadline looks: data", 0, 0, 1, 0, 150},
      {"a passed deadline looks: none", 0, -1, -1, 0, 150},
  };
  net::ReceiveTimeout timeout{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread sender;
    // With 0 the datagram is sent before the clock starts, so it is already queued when the
    // receive begins. A positive value sends it from a second thread while the receive waits.
    if (c.sendAfterMs == 0) {
      ASSERT_EQ(net::sendTo(out.get(), "x", 1, to), 1);
    } else if (c.sendAfterMs > 0) {
      sender = std::thread([&] {
        usleep(static_cast<useconds_t>(c.sendAfterMs) * 1000);
        net::sendTo(out.get(), "x", 1, to);
      });
    }
    char byte = 0;
    const int64_t start = net::nowMicros();
    errno = 0;
    const long got = net::receiveWithin(in.get(), &byte, 1, net::Deadline::after(c.deadlineUs),
                                        &timeout);
    // The time and errno are both taken before the join, which may wait for the sender and may
    // change errno.
    const int64_t tookMs = (net::nowMicros() - start) / 1000;
    const int error = errno;
    // The thread uses this row and the sockets by reference and must be joined before the pass
    // ends; destroying a joinable std::thread terminates the process.
    if (sender.joinable()) sender.join();
    EXPECT_EQ(got, c.result);
    if (got < 0) {
      EXPECT_TRUE(net::isWouldBlock(error)) << error;
    } else {
      EXPECT_EQ(byte, 'x');
    }
    EXPECT_GE(tookMs, c.minMs);
    EXPECT_LE(tookMs, c.maxMs);
  }
}

TEST(NetWait, ReadinessHangUpAndBadSockets) {
  net::Endpoint bound;
  UniqueSocket server = listener(&bound);
  UniqueSocket client(net::open(net::Kind::kTcp));
  ASSERT_EQ(net::connectWithin(client.get(), bound, 2000000), 0);
  UniqueSocket peer(net::accept(server.get(), nullptr));
  EXPECT_EQ(net::waitReadable(client.get(), 0), 0);
  EXPECT_EQ(net::waitWritable(client.get(), 0), 1);

  net::WaitEntry entries[] = {{client.get(), true, false, false, false},
                              {peer.get(), true, true, false, false}};
  // The result counts entries, not events: peer asks for both directions and is only writable,
  // client has nothing to read, so the count is 1.
  EXPECT_EQ(net::waitAny(entries, 2, 0), 1);
  EXPECT_FALSE(entries[0].readable);
  EXPECT_TRUE(entries[1].writable);
  EXPECT_FALSE(entries[1].readable);

  EXPECT_EQ(net::send(peer.get(), "abc", 3, net::kMore), 3);
  EXPECT_EQ(net::send(peer.get(), "d", 1), 1);
  EXPECT_EQ(net::waitReadable(client.get(), 2000000), 1);
  size_t waiting = 0;
  char buffer[8];
  // Peeking leaves the bytes queued, so bytesWaiting must still count at least these two, and the
  // full receive further down still gets all four of "abcd".
  EXPECT_EQ(net::receive(client.get(), buffer, 2, net::kPeek), 2);
  EXPECT_EQ(net::bytesWaiting(client.get(), &waiting), 0);
  EXPECT_GE(waiting, 2u);
  // A hang-up is ready, so the next receive reports the end.
  peer.reset();
  // Closing the peer does not discard what it sent: the first receive returns the 4 queued bytes,
  // and only the one after it returns 0 for the end of the stream.
  EXPECT_EQ(net::waitReadable(client.get(), 2000000), 1);
  EXPECT_EQ(net::receive(client.get(), buffer, sizeof buffer), 4);
  EXPECT_EQ(net::receive(client.get(), buffer, sizeof buffer), 0);
  EXPECT_TRUE(net::isConnectionLost(0));

  EXPECT_EQ(net::waitReadable(kQvInvalidSocket, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(NetDatagrams, EndpointsAndTruncatedLengths) {
  UniqueSocket a(net::open(net::Kind::kUdp)), b(net::open(net::Kind::kUdp));
  net::Endpoint aAt, bAt;
  ASSERT_EQ(net::bind(a.get(), {net::loopbackAddress(), 0}), 0);
  ASSERT_EQ(net::bind(b.get(), {net::loopbackAddress(), 0}), 0);
  net::localEndpoint(a.get(), &aAt);
  net::localEndpoint(b.get(), &bAt);
  EXPECT_EQ(net::sendTo(a.get(), "0123456789", 10, bAt), 10);
  char small[4];
  net::Endpoint from;
  ASSERT_EQ(net::waitReadable(b.get(), 2000000), 1);
  // Only 4 of the 10 bytes fit into the buffer, yet kTruncated makes the result the datagram's
  // full length. The result may therefore exceed the buffer and must not be used as the number of
  // valid bytes in it.
  EXPECT_EQ(net::receiveFrom(b.get(), small, sizeof small, &from, net::kTruncated), 10);
  EXPECT_EQ(from.port, aAt.port);
  EXPECT_EQ(from.address, net::loopbackAddress());
  // The 6 bytes that did not fit went with their datagram, so the queue is empty and the call
  // fails instead of returning a remainder.
  EXPECT_EQ(net::receiveFrom(b.get(), small, sizeof small, &from, net::kDontWait), -1);
  EXPECT_EQ(net::classify(net::Call::kTransfer, net::lastError()), net::Outcome::kInProgress);
  EXPECT_TRUE(net::isWouldBlock(net::lastError()));
}

TEST(NetAddresses, DottedTextOnly) {
  struct Case {
    const char* text;
    bool good;
    uint32_t hostOrder;
  };
  const Case cases[] = {
      {"192.168.1.10", true, 0xC0A8010A}, {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF}, {"127.0.0.1", true, 0x7F000001},
      {"256.1.1.1", false, 0}, {"1.2.3", false, 0}, {"1.2.3.4.5", false, 0},
      {"localhost", false, 0}, {"", false, 0}, {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // A recognisable filling, so that a failed parse that still wrote to the output is noticed.
    uint32_t address = 0x5A5A5A5A;
    errno = 0;
    if (c.good) {
      EXPECT_EQ(net::parseAddress(c.text, &address), 0);
      // The table holds host order for reading, 0xC0A8010A being 192, 168, 1, 10 byte by byte,
      // while parseAddress delivers network order; htonl bridges the two.
      EXPECT_EQ(address, htonl(c.hostOrder));
    } else {
      EXPECT_EQ(net::parseAddress(c.text, &address), -1);
      EXPECT_EQ(net::lastError(), EINVAL);
      EXPECT_EQ(address, 0x5A5A5A5Au);  // left as it was
    }
  }
}

TEST(NetLocal, UnixStreamConnectsAndCarriesBytes) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char directory[] = "/tmp/qv_net_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/s";
  {
    // The inner block closes the sockets before the clean-up. Closing does not remove the socket's
    // path from the file system, so unlink has to, and rmdir works only on the then empty
    // directory.
    UniqueSocket server(net::open(net::Kind::kUnixStream));
    ASSERT_EQ(net::bindUnix(server.get(), path.c_str()), 0);
    ASSERT_EQ(net::listen(server.get(), 1), 0);
    UniqueSocket client(net::open(net::Kind::kUnixStream));
    // A local stream connect completes as soon as the listener's queue has room, so it succeeds
    // before accept is called and in the same thread.
    EXPECT_EQ(net::startConnectUnix(client.get(), path.c_str()), net::ConnectStep::kConnected);
    UniqueSocket accepted(net::accept(server.get(), nullptr));
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(net::send(client.get(), "hi", 2), 2);
    char got[2];
    EXPECT_EQ(net::receive(accepted.get(), got, 2), 2);
    // Pieces go out in order, an empty one among them.
    const net::Piece pieces[] = {{"ab", 2}, {"", 0}, {"cde", 3}};
    EXPECT_EQ(net::sendPieces(client.get(), pieces, 3), 5);
    char joined[5];
    EXPECT_EQ(net::receive(accepted.get(), joined, 5), 5);
    EXPECT_EQ(std::string(joined, 5), "abcde");
    // A Unix socket address on Linux has room for 108 bytes of path, so 200 characters must be
    // refused rather than cut to a different name.
    EXPECT_EQ(net::bindUnix(client.get(), std::string(200, 'x').c_str()), -1);
  }
  unlink(path.c_str());
  rmdir(directory);
}

TEST(NetTime, DeadlinesCountDown) {
  EXPECT_TRUE(net::Deadline::never().unlimited());
  // A negative time-out becomes never(), and leftMicros() then gives kNoLimit, which can be handed
  // straight to the calls that take a time-out.
  EXPECT_EQ(net::Deadline::after(-5).leftMicros(), net::kNoLimit);
  const net::Deadline soon = net::Deadline::after(50000);
  EXPECT_FALSE(soon.passed());
  EXPECT_LE(soon.leftMicros(), 50000);
  usleep(60000);
  EXPECT_TRUE(soon.passed());
  // The time left stops at 0 and does not go negative, since a negative value would mean waiting
  // without limit.
  EXPECT_EQ(soon.leftMicros(), 0);
}

}  // namespace
