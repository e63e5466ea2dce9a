// RPC faults: a peer that disconnects in the middle of a record, a datagram
// flood at a UDP service while a TCP client is served, and a port mapper
// that vanishes between the lookup and the call.
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "rpc/server/testing/fixtures.h"
#include "tests/load/load_support.h"
#include "tests/support/fds.h"
#include "tests/support/netns.h"

namespace {

using namespace qvtest::svc;
using Clock = std::chrono::steady_clock;

Bytes incrementCall(uint32_t xid, uint32_t value) {
  return encodeCall({.xid = xid, .program = kTestProgram, .version = 1,
                     .procedure = kIncrement, .arguments = units({value})});
}

bool answered(const std::optional<Bytes>& reply, uint32_t xid, uint32_t value) {
  if (!reply) return false;
  const Reply r = decodeReply(*reply);
  return r.decoded && r.xid == xid && r.results == std::vector<uint32_t>{value};
}

// True once the count has been seen at expected (counted once per look: a
// sanitizer's runtime may hold a descriptor of its own for a moment).
bool descriptorsBecome(int expected, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (qvtest::countOpenFds() == expected) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Each peer leaves at another point of a record; the server drops its
// connection at once (not after the 35 s read wait) and serves the others.
TEST(RpcFault, PeerDisconnectingInTheMiddleOfARecordIsDroppedAtOnce) {
  SVCXPRT* listener = svctcp_create(-1, 0, 0);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(svc_register(listener, kTestProgram, 1, testService, 0), 1);
  qvtest::load::ServingThread serving;
  TcpPeer steady(listener->port);
  ASSERT_TRUE(steady.connected());
  ASSERT_TRUE(steady.sendRecord(incrementCall(99, 1)));
  ASSERT_TRUE(answered(steady.readRecord(5000), 99, 2));
  // The steady client's connection (both ends), the listener and the
  // serving loop's own descriptors.
  const int base = qvtest::countOpenFds();

  const Bytes call = incrementCall(7, 41);
  const Bytes whole = TcpPeer::record(call);
  struct Case {
    const char* where;
    Bytes sent;
  };
  Bytes nonFinal = units({static_cast<uint32_t>(call.size())});  // fragment without the last bit
  nonFinal.insert(nonFinal.end(), call.begin(), call.end());
  const Case cases[] = {
      {"inside the record mark", Bytes(whole.begin(), whole.begin() + 2)},
      {"after the mark", Bytes(whole.begin(), whole.begin() + 4)},
      {"inside the call header", Bytes(whole.begin(), whole.begin() + 17)},
      {"inside the arguments", Bytes(whole.begin(), whole.end() - 2)},
      {"after a non-final fragment", nonFinal},
  };
  for (const Case& c : cases) {
    TcpPeer leaving(listener->port);
    ASSERT_TRUE(leaving.connected());
    ASSERT_TRUE(leaving.sendRaw(c.sent));
    const auto left = Clock::now();
    leaving.close();
    EXPECT_TRUE(descriptorsBecome(base, std::chrono::milliseconds(5000))) << c.where;
    const long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left).count();
    std::printf("peer leaving %s: connection dropped after %ld ms\n", c.where, ms);
    ASSERT_TRUE(steady.sendRecord(incrementCall(100, 1)));
    EXPECT_TRUE(answered(steady.readRecord(5000), 100, 2)) << c.where;
  }
  steady.close();
  EXPECT_TRUE(descriptorsBecome(base - 2, std::chrono::milliseconds(5000)));
  ASSERT_TRUE(serving.stop());
  listener->ops->destroy(listener);
}

TEST(RpcFault, DatagramFloodDoesNotStarveATcpClient) {
  SVCXPRT* udp = svcudp_create(-1);
  SVCXPRT* tcp = svctcp_create(-1, 0, 0);
  ASSERT_NE(udp, nullptr);
  ASSERT_NE(tcp, nullptr);
  ASSERT_EQ(svc_register(udp, kTestProgram, 1, testService, 0), 1);
  ASSERT_EQ(svc_register(tcp, kTestProgram, 1, testService, 0), 1);
  const uint16_t udpPort = udp->port;
  qvtest::load::ServingThread serving;

  std::atomic<bool> flooding{true};
  std::atomic<uint64_t> datagrams{0};
  std::thread flood([&] {
    UdpPeer peer;
    std::mt19937 random(1);
    const Bytes valid = incrementCall(5, 5);
    while (flooding) {
      Bytes d;
      switch (datagrams % 4) {
        case 0: d = valid; break;
        case 1: d.assign(random() % 3, 0x55); break;  // shorter than any call
        case 2: d.assign(valid.begin(), valid.begin() + 1 + random() % (valid.size() - 1)); break;
        default:
          d.resize(1 + random() % 1400);
          for (auto& b : d) b = static_cast<unsigned char>(random());
      }
      if (peer.send(udpPort, d)) ++datagrams;
    }
  });

  TcpPeer client(tcp->port);
  ASSERT_TRUE(client.connected());
  // At least 300 calls, and on until the flood has sent 20,000 datagrams
  // (or 10 s have passed).
  constexpr uint32_t kCalls = 300;
  uint32_t calls = 0;
  uint32_t ok = 0;
  long slowestMs = 0;
  const auto started = Clock::now();
  while (calls < kCalls ||
         (datagrams < 20000 && Clock::now() - started < std::chrono::seconds(10))) {
    const uint32_t i = calls++;
    const auto sent = Clock::now();
    ASSERT_TRUE(client.sendRecord(incrementCall(1000 + i, i)));
    if (answered(client.readRecord(5000), 1000 + i, i + 1)) ++ok;
    slowestMs = std::max<long>(
        slowestMs,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
  }
  flooding = false;
  flood.join();
  std::printf("UDP flood of %llu datagrams: %u of %u TCP calls answered, slowest %ld ms\n",
              static_cast<unsigned long long>(datagrams.load()), ok, calls, slowestMs);
  EXPECT_EQ(ok, calls);
  EXPECT_GT(datagrams.load(), uint64_t{kCalls});
  client.close();
  ASSERT_TRUE(serving.stop());
  udp->ops->destroy(udp);
  tcp->ops->destroy(tcp);
}

// A socket on 127.0.0.1:111 for the port mapper of this namespace.
int portMapperSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(PMAP_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(RpcFault, PortMapperVanishingBetweenLookupAndCall) {
  std::string why;
  if (!qvtest::enterPrivateNetworkNamespace(&why)) GTEST_SKIP() << why;
  const int pmSocket = portMapperSocket();
  ASSERT_GE(pmSocket, 0);
  SVCXPRT* portMapper = svcudp_bufcreate(pmSocket, 8800, 8800);
  SVCXPRT* service = svcudp_create(-1);
  ASSERT_NE(portMapper, nullptr);
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(svc_register(portMapper, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0), 1);
  ASSERT_EQ(svc_register(service, kTestProgram, 1, testService, 0), 1);
  auto serving = std::make_unique<qvtest::load::ServingThread>();
  ASSERT_EQ(pmap_set(kTestProgram, 1, PMAP_PROTOCOL_UDP, service->port), 1);

  CLIENT* client = clnt_create("127.0.0.1", kTestProgram, 1, "udp");
  ASSERT_NE(client, nullptr) << clnt_spcreateerror("lookup");
  // The port mapper goes away; the service stays.
  ASSERT_TRUE(serving->stop());
  portMapper->ops->destroy(portMapper);
  serving = std::make_unique<qvtest::load::ServingThread>();

  int32_t argument = 9;
  int32_t result = 0;
  EXPECT_EQ(client->ops->call(client, kIncrement, asXdrFilter(xdr_int), &argument,
                              asXdrFilter(xdr_int), &result, rpc_timeval{5, 0}),
            RpcSuccess);
  EXPECT_EQ(result, 10);

  // A new lookup now fails by itself, with the port mapper named.
  auto started = Clock::now();
  CLIENT* again = clnt_create("127.0.0.1", kTestProgram, 1, "udp");
  const double lookupSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(again, nullptr);
  const RpcStatus lookupStatus = rpc_createerr.status;
  EXPECT_NE(lookupStatus, RpcSuccess);
  EXPECT_LT(lookupSeconds, 60.0);
  if (again != nullptr) again->ops->destroy(again);

  // Then the service goes too: the looked-up client's call times out (its
  // total time-out set to 1 s; clnt_create's own is 25 s).
  ASSERT_TRUE(serving->stop());
  service->ops->destroy(service);
  rpc_timeval total{1, 0};
  ASSERT_EQ(client->ops->control(client, CLNT_SET_TIMEOUT, &total), 1);
  started = Clock::now();
  const RpcStatus status = client->ops->call(client, kIncrement, asXdrFilter(xdr_int), &argument,
                                             asXdrFilter(xdr_int), &result, rpc_timeval{1, 0});
  const double callSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_TRUE(status == RpcTimedOut || status == RpcCantReceive) << clnt_sperrno(status);
  EXPECT_GE(callSeconds, status == RpcTimedOut ? 0.9 : 0.0);
  EXPECT_LT(callSeconds, 10.0);
  std::printf("port mapper gone: new lookup failed after %.1f s (%s); call to the vanished "
              "service ended after %.1f s (%s)\n",
              lookupSeconds, clnt_sperrno(lookupStatus), callSeconds, clnt_sperrno(status));
  client->ops->destroy(client);
}

}  // namespace
