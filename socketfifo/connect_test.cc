// Connections: client connect attempts, the connect thread, manual accept,
// reconnection and tear-down.
#include <QvONCRPC/socketfifo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "socketfifo/testing/fifo.h"
#include "tests/support/fds.h"

namespace qvtest::fifo {
namespace {

namespace Status = QvSocketFifoStatus;
namespace E = QvSocketFifoError;

// Sends one message from `from` and checks that `to` receives it whole.
void expectDelivered(Errors& errors, QvSocketFifoSHandle* from, QvSocketFifoSHandle* to,
                     uint32_t size, uint32_t seed) {
  const Bytes payload = pattern(size, seed);
  EXPECT_EQ(static_cast<long>(size), QvSocketFifoSend(errors, from, payload.data(), size, nullptr));
  Bytes got(size + 4);
  uint32_t received = 0;
  ASSERT_EQ(static_cast<long>(size + 4),
            recvWhole(errors, to, got.data(), static_cast<uint32_t>(got.size()), &received));
  EXPECT_EQ(framed(payload), got);
}

TEST(SocketFifoConnect, RefusedClientConnectLeavesNoSocket) {
  const int fdsBefore = countOpenFds();
  uint16_t port = 0;
  { RawSocket gone = RawSocket::listen(&port); }  // a port with no listener now
  Errors errors;
  QvSocketFifoSHandle* client = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateClient(errors, loopback(), port, &client));
  EXPECT_EQ(Status::kConnectFailed, QvSocketFifoApplyFifoConfiguration(errors, client));
  ASSERT_EQ((std::vector<uint32_t>{E::kConnectionError, E::kConnectToServer}), errors.codes());
  const QvCErrorList& list = errors.pool.getErrorList();
  EXPECT_EQ("connectWithTimeout", list.getEntry(0).function);
  EXPECT_EQ(ECONNREFUSED, list.getEntry(0).arguments.at(0).number);
  const QvSErrorEntry reported = list.getEntry(1);
  EXPECT_EQ("applyClientConfiguration", reported.function);
  ASSERT_EQ(2u, reported.arguments.size());
  EXPECT_EQ("127.0.0.1", reported.arguments[0].text);
  EXPECT_EQ(port, reported.arguments[1].number);
  // The attempt's socket is gone: the handle says "not connected".
  EXPECT_EQ(-1, client->dataSocket);
  EXPECT_EQ(Status::kNotConnected, QvSocketFifoCheck(errors, client));
  EXPECT_EQ(0u, client->configured);
  // A send then says why there is no connection.
  errors.clear();
  const uint8_t byte = 1;
  EXPECT_EQ(Status::kNotConnected, QvSocketFifoSend(errors, client, &byte, 1, nullptr));
  ASSERT_EQ(std::vector<uint32_t>{E::kConnectionError}, errors.codes());
  EXPECT_EQ("QvSocketFifoSendInternal", errors.last().function);
  EXPECT_EQ(ECONNREFUSED, errors.last().arguments.at(0).number);
  QvSocketFifoCloseClient(errors, client);
  EXPECT_EQ(fdsBefore, countOpenFds());
}

// A listener whose accept queue is full drops further connection requests,
// so a client's connect stays in progress until it gives up.
TEST(SocketFifoConnect, ClientGivesUpAfterAttemptsOrDeadline) {
  uint16_t port = 0;
  RawSocket listener = RawSocket::listen(&port, 0);
  RawSocket queued = RawSocket::connect(port);  // fills the queue of one
  struct Case {
    uint32_t timeoutMs;
    long minMs, maxMs;
  };
  const Case cases[] = {
      {300, 300, 3000},
      // 21 attempts, each waiting 51 times 5 ms for the connection.
      {0, 5000, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    Errors errors;
    QvSocketFifoSHandle* client = nullptr;
    ASSERT_EQ(0, QvSocketFifoCreateClient(errors, loopback(), port, &client));
    const uint32_t timeout = c.timeoutMs;
    QvSocketFifoSetParameter(errors, client, QvSocketFifoParam::kConnectTimeoutMs, &timeout, 4);
    const auto start = Clock::now();
    EXPECT_EQ(Status::kConnectFailed, QvSocketFifoApplyFifoConfiguration(errors, client));
    const long took = elapsedMs(start);
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    // Giving up records nothing of its own; only the caller's report.
    EXPECT_EQ(std::vector<uint32_t>{E::kConnectToServer}, errors.codes());
    EXPECT_EQ(Status::kNotConnected, QvSocketFifoCheck(errors, client));
    // The send that finds no connection says it timed out.
    errors.clear();
    const uint8_t byte = 1;
    EXPECT_EQ(Status::kNotConnected, QvSocketFifoSend(errors, client, &byte, 1, nullptr));
    ASSERT_EQ(std::vector<uint32_t>{E::kConnectionError}, errors.codes());
    EXPECT_EQ(ETIMEDOUT, errors.last().arguments.at(0).number);
    QvSocketFifoCloseClient(errors, client);
  }
}

TEST(SocketFifoConnect, ConnectThreadInstallsTheConnection) {
  Errors errors;
  QvSocketFifoSHandle* server = startServer(errors);
  ASSERT_NE(nullptr, server);
  EXPECT_EQ(1u, connectStateOf(server));
  uint8_t byte = 7;
  // While the thread waits, a connection may still come.
  EXPECT_EQ(Status::kTryAgain, QvSocketFifoSend(errors, server, &byte, 1, nullptr));
  EXPECT_EQ(Status::kNoPrefix, QvSocketFifoRecv(errors, server, &byte, 1, nullptr));

  QvSocketFifoSHandle* client = connectClient(errors, portOf(server));
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(waitUntil([&] { return QvSocketFifoCheck(errors, server) == 0; }));
  ASSERT_TRUE(waitUntil([&] { return connectStateOf(server) == 3; }));
  int32_t connected = 0;
  unsigned long size = 4;
  EXPECT_EQ(0, QvSocketFifoGetParameter(errors, server, QvSocketFifoParam::kConnected, &connected,
                                        &size));
  EXPECT_EQ(1, connected);
  expectDelivered(errors, client, server, 100, 1);
  expectDelivered(errors, server, client, 100, 2);
  EXPECT_EQ(0u, errors.count());
  QvSocketFifoCloseClient(errors, client);
  QvSocketFifoCloseServer(errors, server);
}

TEST(SocketFifoConnect, ShutdownAndCloseEndAThreadWaitingInAccept) {
  const int fdsBefore = countOpenFds();
  {
    Errors errors;
    QvSocketFifoSHandle* server = startServer(errors);
    ASSERT_NE(nullptr, server);
    std::this_thread::sleep_for(milliseconds(50));  // let it block in accept
    const auto start = Clock::now();
    EXPECT_EQ(0, QvSocketFifoShutdownServer(errors, server));
    EXPECT_LT(elapsedMs(start), 1000);
    EXPECT_EQ(3u, server->connectState);
    EXPECT_EQ(-1, server->listenSocket);
    EXPECT_EQ(1u, server->configured);
    uint8_t byte = 1;
    EXPECT_EQ(Status::kNotConnected, QvSocketFifoSend(errors, server, &byte, 1, nullptr));
    EXPECT_EQ(Status::kNotConnected, QvSocketFifoRecv(errors, server, &byte, 1, nullptr));
    QvSocketFifoCloseServer(errors, server);

    QvSocketFifoSHandle* other = startServer(errors);
    ASSERT_NE(nullptr, other);
    std::this_thread::sleep_for(milliseconds(50));
    const auto closeStart = Clock::now();
    EXPECT_EQ(0, QvSocketFifoCloseServer(errors, other));
    EXPECT_LT(elapsedMs(closeStart), 1000);
    EXPECT_EQ(0u, errors.count());
  }
  EXPECT_EQ(fdsBefore, countOpenFds());
}

// Applying a server again replaces its listener and connect thread: while
// the thread waits in accept, and while a connection is held (kept). The
// descriptor count shows that the old listeners were closed.
TEST(SocketFifoConnect, ApplyingAServerAgainReplacesListenerAndThread) {
  const int fdsBefore = countOpenFds();
  {
    Errors errors;
    QvSocketFifoSHandle* server = startServer(errors);
    ASSERT_NE(nullptr, server);
    const uint16_t firstPort = portOf(server);
    std::this_thread::sleep_for(milliseconds(20));  // let it block in accept
    ASSERT_EQ(0, QvSocketFifoApplyFifoConfiguration(errors, server));
    EXPECT_EQ(1u, connectStateOf(server));
    EXPECT_NE(firstPort, portOf(server));
    QvSocketFifoSHandle* client = connectClient(errors, portOf(server));
    ASSERT_NE(nullptr, client);
    ASSERT_TRUE(waitUntil([&] { return QvSocketFifoCheck(errors, server) == 0; }));

    const QvSocket held = server->dataSocket;
    ASSERT_EQ(0, QvSocketFifoApplyFifoConfiguration(errors, server));
    ASSERT_TRUE(waitUntil([&] { return connectStateOf(server) == 3; }));
    EXPECT_EQ(held, server->dataSocket);
    expectDelivered(errors, client, server, 30, 1);
    expectDelivered(errors, server, client, 30, 2);
    EXPECT_EQ(0u, errors.count());
    QvSocketFifoCloseClient(errors, client);
    QvSocketFifoCloseServer(errors, server);
  }
  EXPECT_EQ(fdsBefore, countOpenFds());
}

TEST(SocketFifoConnect, ServerReconnectsAfterALostConnection) {
  const int fdsBefore = countOpenFds();
  {
    Pair pair;
    ASSERT_TRUE(pair.open());
    Errors& errors = pair.errors;
    QvSocketFifoCloseClient(errors, pair.client);
    pair.client = nullptr;
    uint8_t buffer[64];
    EXPECT_EQ(Status::kNotConnected,
              QvSocketFifoRecv(errors, pair.server, buffer, sizeof buffer, nullptr));
    EXPECT_EQ(-1, pair.server->dataSocket);

    ASSERT_EQ(0, QvSocketFifoReconnectClient(errors, pair.server));
    EXPECT_EQ(1u, connectStateOf(pair.server));
    // Asking again while the thread still waits is refused.
    EXPECT_EQ(Status::kNotConnected, QvSocketFifoReconnectClient(errors, pair.server));
    pair.client = connectClient(errors, portOf(pair.server));
    ASSERT_NE(nullptr, pair.client);
    ASSERT_TRUE(waitUntil([&] { return QvSocketFifoCheck(errors, pair.server) == 0; }));
    expectDelivered(errors, pair.client, pair.server, 20, 3);
    expectDelivered(errors, pair.server, pair.client, 20, 4);
    EXPECT_EQ(0u, errors.count());
  }
  EXPECT_EQ(fdsBefore, countOpenFds());
}

TEST(SocketFifoConnect, ManualAcceptIntoTheServerAndIntoNewHandles) {
  const int fdsBefore = countOpenFds();
  {
    Errors errors;
    QvSocketFifoSHandle* server = startServer(errors, Options{.manualAccept = true});
    ASSERT_NE(nullptr, server);
    std::vector<QvSocketFifoSHandle*> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connectClient(errors, portOf(server)));

    // Into the server itself.
    ASSERT_EQ(0, QvSocketFifoAcceptConnection(errors, server));
    expectDelivered(errors, clients[0], server, 30, 5);

    // Into new handles: the server keeps listening and loses its own.
    std::vector<QvSocketFifoSHandle*> accepted;
    for (int i = 1; i < 3; ++i) {
      QvSocketFifoSHandle* h = nullptr;
      ASSERT_EQ(0, QvSocketFifoAcceptConnection(errors, server, &h));
      ASSERT_NE(nullptr, h);
      EXPECT_EQ(2u, h->role);
      EXPECT_EQ(0u, h->address);
      EXPECT_EQ(0u, h->port);
      EXPECT_EQ(1u, h->configured);
      EXPECT_EQ(3u, h->connectState);
      EXPECT_EQ(server->optionFlags, h->optionFlags);
      EXPECT_EQ(-1, server->dataSocket);
      accepted.push_back(h);
    }
    expectDelivered(errors, clients[1], accepted[0], 40, 6);
    expectDelivered(errors, accepted[1], clients[2], 50, 7);
    // An accepted handle is a client: reconnecting it keeps its connection.
    EXPECT_EQ(Status::kNotConnected, QvSocketFifoReconnectClient(errors, accepted[0]));
    EXPECT_EQ(0, QvSocketFifoCheck(errors, accepted[0]));

    // Reconnecting the manual server drops its connection and accepts the next.
    QvSocketFifoSHandle* late = connectClient(errors, portOf(server));
    ASSERT_EQ(0, QvSocketFifoReconnectClient(errors, server));
    expectDelivered(errors, late, server, 60, 8);
    EXPECT_EQ(0u, errors.count());

    for (QvSocketFifoSHandle* h : accepted) QvSocketFifoCloseClient(errors, h);
    for (QvSocketFifoSHandle* h : clients) QvSocketFifoCloseClient(errors, h);
    QvSocketFifoCloseClient(errors, late);
    QvSocketFifoCloseServer(errors, server);
  }
  EXPECT_EQ(fdsBefore, countOpenFds());
}

TEST(SocketFifoConnect, ApplyingAClientAgainReplacesItsConnection) {
  const int fdsBefore = countOpenFds();
  {
    uint16_t port = 0;
    RawSocket listener = RawSocket::listen(&port);
    Errors errors;
    QvSocketFifoSHandle* client = connectClient(errors, port);
    ASSERT_NE(nullptr, client);
    RawSocket first = listener.accept();
    ASSERT_EQ(0, QvSocketFifoApplyFifoConfiguration(errors, client));
    RawSocket second = listener.accept();
    // The first connection was closed, not leaked.
    EXPECT_TRUE(first.peerClosed());
    ASSERT_TRUE(second.sendAll(framed(pattern(9, 1))));
    Bytes got(13);
    EXPECT_EQ(13, recvWhole(errors, client, got.data(), 13, nullptr));
    EXPECT_EQ(framed(pattern(9, 1)), got);
    QvSocketFifoCloseClient(errors, client);
    EXPECT_EQ(0u, errors.count());
  }
  EXPECT_EQ(fdsBefore, countOpenFds());
}

// Applying a connected client again when no socket can be made fails
// before anything is replaced: the old connection carries on.
TEST(SocketFifoConnect, ApplyWithoutASocketKeepsTheConnection) {
  uint16_t port = 0;
  RawSocket listener = RawSocket::listen(&port);
  Errors errors;
  QvSocketFifoSHandle* client = connectClient(errors, port);
  ASSERT_NE(nullptr, client);
  RawSocket peer = listener.accept();

  rlimit original{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &original));
  rlimit low = original;
  low.rlim_cur = static_cast<rlim_t>(countOpenFds()) + 16;
  if (low.rlim_cur > original.rlim_cur) GTEST_SKIP() << "descriptor limit too low";
  std::vector<int> fillers{open("/dev/null", O_RDONLY)};
  ASSERT_LE(0, fillers[0]);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  for (int fd; (fd = dup(fillers[0])) >= 0;) fillers.push_back(fd);
  const long status = QvSocketFifoApplyFifoConfiguration(errors, client);
  for (int fd : fillers) close(fd);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &original));

  EXPECT_EQ(Status::kSocketFailed, status);
  ASSERT_EQ(std::vector<uint32_t>{E::kSocketCreate}, errors.codes());
  EXPECT_EQ("applyClientConfiguration", errors.last().function);
  ASSERT_EQ(1u, errors.last().arguments.size());
  EXPECT_EQ(EMFILE, errors.last().arguments[0].number);
  EXPECT_EQ(0, QvSocketFifoCheck(errors, client));
  ASSERT_TRUE(peer.sendAll(framed(pattern(9, 2))));
  Bytes got(13);
  EXPECT_EQ(13, recvWhole(errors, client, got.data(), 13, nullptr));
  EXPECT_EQ(framed(pattern(9, 2)), got);
  QvSocketFifoCloseClient(errors, client);
}

}  // namespace
}  // namespace qvtest::fifo
