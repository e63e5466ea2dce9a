#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvr = QvNRtosAbstraction;

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to 127.0.0.1 on a port the system chose.
QvSocket boundSocket(int type, uint16_t* port) {
  const QvSocket s = qvr::socket(AF_INET, type, 0);
  sockaddr_in a = loopback(0);
  socklen_t length = sizeof a;
  if (s < 0 || qvr::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(int(s), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

bool closeOnExec(QvSocket s) { return (fcntl(int(s), F_GETFD) & FD_CLOEXEC) != 0; }

TEST(SocketErrors, ClassificationTable) {
  struct Case {
    int error;
    int connect, accept, select;  // sign of each check
  };
  const Case cases[] = {
      {EINPROGRESS, 0, -1, -1}, {EALREADY, 0, -1, -1},   {EAGAIN, 1, 0, 1},
      {ECONNREFUSED, 1, -1, -1}, {ETIMEDOUT, 1, -1, -1}, {ENETUNREACH, 1, 1, -1},
      {EHOSTUNREACH, 1, 1, -1}, {EINTR, 1, 1, 1},        {ECONNABORTED, -1, 1, -1},
      {EPROTO, -1, 1, -1},      {EMFILE, -1, 1, -1},     {ENFILE, -1, 1, -1},
      {ENOBUFS, -1, 1, -1},     {ENOMEM, -1, 1, 1},      {EINVAL, -1, -1, -1},
      {EBADF, -1, -1, -1},      {ENOTSOCK, -1, -1, -1},  {EACCES, -1, -1, -1},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(strerrorname_np(c.error));
    errno = c.error;
    EXPECT_EQ(sign(qvr::checkConnectError()), c.connect);
    errno = c.error;
    EXPECT_EQ(sign(qvr::checkAcceptError()), c.accept);
    errno = c.error;
    EXPECT_EQ(sign(qvr::checkSelectError()), c.select);
  }
}

TEST(SocketErrors, RefusedConnectRetriesAndAcceptStatesAreTold) {
  uint16_t port = 0;
  const QvSocket closedPort = boundSocket(SOCK_STREAM, &port);  // bound, not listening
  ASSERT_GE(closedPort, 0);
  const QvSocket client = qvr::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  const sockaddr_in refused = loopback(port);
  EXPECT_EQ(qvr::connect(client, reinterpret_cast<const sockaddr*>(&refused), sizeof refused), -1);
  EXPECT_EQ(qvr::getErrorNo(), ECONNREFUSED);
  EXPECT_GT(qvr::checkConnectError(), 0);

  uint16_t listenPort = 0;
  const QvSocket listener = boundSocket(SOCK_STREAM, &listenPort);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(qvr::listen(listener, 4), 0);
  ASSERT_EQ(qvr::setSocketMode(listener, false), 0);
  EXPECT_EQ(qvr::accept(listener, nullptr, nullptr), -1);  // nothing pending yet
  EXPECT_EQ(qvr::checkAcceptError(), 0);

  // Non-blocking connect to loopback: in progress, then accepted.
  const QvSocket pending = qvr::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(qvr::setSocketMode(pending, false), 0);
  const sockaddr_in there = loopback(listenPort);
  if (qvr::connect(pending, reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0) {
    EXPECT_EQ(qvr::checkConnectError(), 0);
  }
  QvFdSet readable;
  qvr::fdZero(&readable);
  qvr::fdSet(listener, &readable);
  ASSERT_EQ(qvr::select(&readable, nullptr, nullptr, 5'000'000), 1);
  sockaddr_in peer{};
  uint32_t peerLength = sizeof peer;
  const QvSocket accepted = qvr::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(peerLength, sizeof peer);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_TRUE(closeOnExec(client));
  EXPECT_TRUE(closeOnExec(accepted));

  // After shutdown, accept fails for good.
  ASSERT_EQ(qvr::shutdown(listener, SHUT_RD), 0);
  EXPECT_EQ(qvr::accept(listener, nullptr, nullptr), -1);
  EXPECT_EQ(qvr::getErrorNo(), EINVAL);
  EXPECT_LT(qvr::checkAcceptError(), 0);

  for (QvSocket s : {closedPort, client, listener, pending, accepted}) {
    EXPECT_EQ(qvr::closesocket(s), 0);
  }
}

TEST(Sockets, BrokenConnectionIsAnErrorNotASignal) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const char byte = 'x';
  ASSERT_EQ(qvr::send(pair[0], &byte, 1, 0), 1);
  char got = 0;
  ASSERT_EQ(qvr::recv(pair[1], &got, 1, 0), 1);
  EXPECT_FALSE(qvr::isSocketConnectionError(1));
  close(pair[1]);
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  EXPECT_EQ(qvr::send(pair[0], &byte, 1, 0), -1);
  EXPECT_EQ(qvr::getErrorNo(), EPIPE);
  EXPECT_TRUE(qvr::isSocketConnectionError(-1));
  EXPECT_EQ(qvr::recv(pair[0], &got, 1, 0), 0);
  EXPECT_TRUE(qvr::isSocketConnectionError(0));
  ASSERT_EQ(qvr::setSocketMode(pair[0], false), 0);
  close(pair[0]);

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(qvr::setSocketMode(pair[0], false), 0);
  EXPECT_EQ(qvr::recv(pair[0], &got, 1, 0), -1);  // would block: not a lost connection
  EXPECT_FALSE(qvr::isSocketConnectionError(-1));
  close(pair[0]);
  close(pair[1]);

  EXPECT_EQ(qvr::send(-1, &byte, 1, 0), -1);
  EXPECT_EQ(qvr::getErrorNo(), EBADF);
  EXPECT_EQ(qvr::send(int64_t(1) << 40, &byte, 1, 0), -1);
  EXPECT_EQ(qvr::getErrorNo(), EBADF);
}

TEST(Sockets, DatagramsOptionsAndIoctl) {
  uint16_t port = 0;
  const QvSocket receiver = boundSocket(SOCK_DGRAM, &port);
  ASSERT_GE(receiver, 0);
  const QvSocket sender = qvr::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  const sockaddr_in to = loopback(port);
  ASSERT_EQ(qvr::sendto(sender, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            5);

  unsigned long pending = 0;
  ASSERT_EQ(qvr::ioctl(receiver, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 5u);
  char buffer[16];
  sockaddr_in from{};
  uint32_t fromLength = sizeof from;
  EXPECT_EQ(qvr::recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                          &fromLength),
            5);
  EXPECT_EQ(fromLength, sizeof from);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  unsigned long nonBlocking = 1;
  ASSERT_EQ(qvr::ioctl(receiver, FIONBIO, &nonBlocking), 0);
  EXPECT_NE(fcntl(int(receiver), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(qvr::recv(receiver, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(qvr::getErrorNo(), EAGAIN);
  EXPECT_EQ(qvr::ioctl(receiver, FIOASYNC, &nonBlocking), -1);

  const int size = 65536;
  ASSERT_EQ(qvr::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  int got = 0;
  ASSERT_EQ(qvr::getsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &got, sizeof got), 0);
  EXPECT_GE(got, size);
  EXPECT_EQ(qvr::closesocket(receiver), 0);
  EXPECT_EQ(qvr::closesocket(sender), 0);
}

}  // namespace
