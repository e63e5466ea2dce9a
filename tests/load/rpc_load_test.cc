// RPC under load: a thousand concurrent TCP clients of one svc_run server,
// and long runs of calls over each transport with descriptors and resident
// memory compared at the start and the end. QV_LOAD_FULL=1 runs the full
// counts (a million calls per transport); the default is CI's short form.
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/svc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/ipv4.h"
#include "rpc/local/local_pipe.h"
#include "rpc/server/testing/fixtures.h"
#include "tests/load/load_support.h"
#include "tests/support/fds.h"

namespace {

using namespace qvtest::svc;
using qvtest::load::Figures;
using Clock = std::chrono::steady_clock;

Bytes incrementCall(uint32_t xid, uint32_t value) {
  return encodeCall({.xid = xid, .program = kTestProgram, .version = 1,
                     .procedure = kIncrement, .arguments = units({value})});
}

TEST(RpcLoad, ThousandConcurrentTcpClientsOfOneServer) {
  constexpr int kClients = 1000;
  ASSERT_GE(qvtest::load::raiseFileLimit(4096), 2 * kClients + 100);
  SVCXPRT* listener = svctcp_create(-1, 0, 0);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(svc_register(listener, kTestProgram, 1, testService, 0), 1);
  const int start = qvtest::countOpenFds();
  qvtest::load::ServingThread serving;

  // Each client makes its first call as it connects, so the server has
  // taken in every connection before the next arrives (the listener's
  // queue is short); then all of them call at once.
  std::vector<std::unique_ptr<TcpPeer>> clients;
  int answered = 0;
  const auto call = [&clients, &answered](int i, uint32_t xid) {
    const std::optional<Bytes> reply = clients[i]->readRecord(30000);
    if (!reply) return;
    const Reply r = decodeReply(*reply);
    if (r.decoded && r.xid == xid && r.results == std::vector<uint32_t>{xid + 1}) ++answered;
  };
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TcpPeer>(listener->port));
    ASSERT_TRUE(clients.back()->connected()) << "client " << i;
    ASSERT_TRUE(clients[i]->sendRecord(incrementCall(i, i)));
    call(i, i);
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->sendRecord(incrementCall(kClients + i, kClients + i)));
  }
  for (int i = 0; i < kClients; ++i) call(i, kClients + i);
  const int during = qvtest::countOpenFds();
  clients.clear();
  // The server finds each connection closed and destroys its transport;
  // stopping the loop closes its wake descriptor.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (qvtest::countOpenFds() > start + 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(serving.stop());
  const int afterwards = qvtest::countOpenFds();
  std::printf("1000 TCP clients: %d of 2000 calls answered; descriptors %d at the start, %d with "
              "the clients, %d afterwards\n",
              answered, start, during, afterwards);
  EXPECT_EQ(answered, 2 * kClients);
  EXPECT_EQ(afterwards, start);
  listener->ops->destroy(listener);
}

// Calls through one client; figures after a warm-up and at the end.
void runCalls(CLIENT* client, uint64_t calls, const char* transport) {
  const auto call = [client](uint32_t value) {
    int32_t argument = static_cast<int32_t>(value);
    int32_t result = 0;
    const RpcStatus status = client->ops->call(client, kIncrement, asXdrFilter(xdr_int), &argument,
                                               asXdrFilter(xdr_int), &result, rpc_timeval{10, 0});
    return status == RpcSuccess && result == argument + 1;
  };
  const uint64_t warmUp = calls / 20 + 100;
  for (uint64_t i = 0; i < warmUp; ++i) ASSERT_TRUE(call(static_cast<uint32_t>(i)));
  const Figures before = Figures::now();
  const auto started = Clock::now();
  uint64_t answered = 0;
  for (uint64_t i = 0; i < calls; ++i) {
    if (call(static_cast<uint32_t>(i))) ++answered;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const Figures after = Figures::now();
  std::printf("%s: %llu of %llu calls answered in %.1f s (%.0f calls/s)\n", transport,
              static_cast<unsigned long long>(answered), static_cast<unsigned long long>(calls),
              seconds, calls / seconds);
  before.print("  after the warm-up:");
  after.print("  at the end:");
  EXPECT_EQ(answered, calls);
  EXPECT_EQ(after.descriptors, before.descriptors);
  // Memory settles during the warm-up; what one call kept would show as
  // calls * its size (at least 1 MiB even in the short form).
  if (qvtest::load::kMemoryComparable) {
    EXPECT_LT(after.residentKiB - before.residentKiB, 1024) << transport;
  }
}

sockaddr_in loopbackAt(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(RpcLoad, ManyCallsOverUdpAndTcpKeepDescriptorsAndMemory) {
  const uint64_t calls = qvtest::load::count(20000, 1000000);
  SVCXPRT* udp = svcudp_create(-1);
  SVCXPRT* tcp = svctcp_create(-1, 0, 0);
  ASSERT_NE(udp, nullptr);
  ASSERT_NE(tcp, nullptr);
  ASSERT_EQ(svc_register(udp, kTestProgram, 1, testService, 0), 1);
  ASSERT_EQ(svc_register(tcp, kTestProgram, 1, testService, 0), 1);
  qvtest::load::ServingThread serving;

  sockaddr_in udpAddress = loopbackAt(udp->port);
  int udpSocket = RPC_NEW_SOCKET;
  CLIENT* udpClient = clntudp_create(&udpAddress, kTestProgram, 1, rpc_timeval{1, 0}, &udpSocket);
  ASSERT_NE(udpClient, nullptr);
  runCalls(udpClient, calls, "UDP");
  udpClient->ops->destroy(udpClient);

  sockaddr_in tcpAddress = loopbackAt(tcp->port);
  int tcpSocket = RPC_NEW_SOCKET;
  CLIENT* tcpClient = clnttcp_create(&tcpAddress, kTestProgram, 1, &tcpSocket, 0, 0);
  ASSERT_NE(tcpClient, nullptr);
  runCalls(tcpClient, calls, "TCP");
  tcpClient->ops->destroy(tcpClient);

  ASSERT_TRUE(serving.stop());
  udp->ops->destroy(udp);
  tcp->ops->destroy(tcp);
}

TEST(RpcLoad, ManyCallsOverAPipeKeepDescriptorsAndMemory) {
  const uint64_t calls = qvtest::load::count(20000, 1000000);
  const uint64_t warmUp = calls / 20 + 100;
  const std::string directory = "/tmp/qvload-pipe-" + std::to_string(getpid());
  setenv("QV_RPC_PIPE_DIR", directory.c_str(), 1);
  // The pipe transport is served by svc_getreq(1), one call each, on a
  // thread of its own; it blocks until the client has connected.
  std::thread server([calls, warmUp] {
    SVCXPRT* pipe = svcpipe_create("load");
    if (pipe == nullptr) return;
    if (svc_register(pipe, kTestProgram, 1, testService, 0) == 1) {
      // One call more: the client's last, after its figures were taken.
      for (uint64_t i = 0; i < calls + warmUp + 1; ++i) svc_getreq(1);
    }
    pipe->ops->destroy(pipe);
  });
  std::string path;
  ASSERT_EQ(qv::rpc::local::socketPath("load", &path), qv::rpc::local::PathResult::kOk);
  for (int attempt = 0; attempt < 500 && access(path.c_str(), F_OK) != 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CLIENT* client = clntpipe_create("load", kTestProgram, 1);
  ASSERT_NE(client, nullptr);
  runCalls(client, calls, "pipe");
  EXPECT_EQ(client->ops->call(client, kNull, nullptr, nullptr, nullptr, nullptr, rpc_timeval{5, 0}),
            RpcSuccess);
  client->ops->destroy(client);
  server.join();
}

}  // namespace
