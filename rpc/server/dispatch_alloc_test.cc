// Serving a request allocates nothing: the call's credential, verifier and
// decoded credential live in fixed areas, transports reuse their buffers.
// Counted while svc_getreq runs; not built with the sanitizers, which own
// malloc.
#include "rpc/server/testing/fixtures.h"
#include "tests/support/alloc_counter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

namespace {

using namespace qvtest::svc;

// The allocations of one svc_getreq on socket.
int allocationsServing(int64_t socket) {
  EXPECT_LT(socket, 32);
  return qvtest::countAllocations([&] { svc_getreq(1u << socket); }).allocations;
}

const Bytes& unixCall() {
  static const Bytes call =
      encodeCall({.program = kTestProgram, .version = 1, .procedure = kIncrement,
                  .credentialFlavour = AUTH_UNIX,
                  .credential = unixCredential(1, "host", 5, 6, {1, 2, 3}),
                  .arguments = units({1})});
  return call;
}

TEST(ServingAllocations, UdpRequestsAllocateNothing) {
  SVCXPRT* udp = svcudp_create(-1);
  ASSERT_NE(udp, nullptr);
  ASSERT_EQ(svc_register(udp, kTestProgram, 1, testService, 0), 1);
  UdpPeer peer;
  const Bytes calls[] = {
      encodeCall({.program = kTestProgram, .version = 1, .procedure = kIncrement,
                  .arguments = units({1})}),
      unixCall(),
      encodeCall({.program = kTestProgram + 1, .version = 1}),    // PROG_UNAVAIL
      encodeCall({.program = kTestProgram, .version = 9}),        // PROG_MISMATCH
      encodeCall({.program = kTestProgram, .version = 1, .credentialFlavour = 7}),
  };
  for (const Bytes& call : calls) {
    ASSERT_TRUE(peer.send(udp->port, call));
    EXPECT_EQ(allocationsServing(udp->socket), 0);
    EXPECT_TRUE(peer.receive(1000).has_value());
  }
  udp->ops->destroy(udp);
}

TEST(ServingAllocations, TcpRequestsAllocateNothingOnceConnected) {
  SVCXPRT* listener = svctcp_create(-1, 0, 0);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(svc_register(listener, kTestProgram, 1, testService, 0), 1);
  TcpPeer peer(listener->port);
  ASSERT_TRUE(peer.connected());
  // Accepting makes the connection and its buffers (and shows the counting).
  EXPECT_GT(allocationsServing(listener->socket), 0);
  const int64_t connection = svc_fdset.sockets[svc_fdset.count - 1];
  ASSERT_TRUE(peer.sendRaw(concat({TcpPeer::record(unixCall()), TcpPeer::record(unixCall())})));
  EXPECT_EQ(allocationsServing(connection), 0);
  EXPECT_TRUE(peer.readRecord(1000).has_value());
  EXPECT_TRUE(peer.readRecord(1000).has_value());
  listener->ops->destroy(listener);
}

}  // namespace
