// A call allocates nothing besides what its result filter decodes, counted
// on the calling thread only while the call runs (the fake servers' threads
// allocate freely). Not built with the sanitizers, which own malloc.
#include "rpc/client/testing/fakes.h"
#include "tests/support/alloc_counter.h"

#include <QvONCRPC/clnt.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using namespace qvtest::rpc;

using Counted = qvtest::Allocations;

template <typename Body>
Counted counting(Body body) {
  return qvtest::countAllocations(body);
}

struct Blob {
  uint32_t length;
  char* bytes;
};
// One filter encodes, decodes or frees, as the stream's op says. Decoding into a null bytes
// pointer makes xdr_bytes allocate the buffer; freeing releases it and sets the pointer back to
// null.
int32_t xdrBlob(XdrStream* stream, void* object, uint32_t) {
  auto* blob = static_cast<Blob*>(object);
  return xdr_bytes(stream, &blob->bytes, &blob->length, XDR_NO_BOUND);
}

// Procedure 1 answers an int, procedure 2 five opaque bytes.
Bytes answer(const Bytes& call) {
  if (procedureOf(call) == 1) return successReply(xidOf(call), 42);
  Bytes tail;
  putUnit(&tail, 5);
  // XDR pads opaque data to a multiple of four, so five bytes and three zeros follow the length
  // unit.
  tail.insert(tail.end(), {'h', 'e', 'l', 'l', 'o', 0, 0, 0});
  return acceptedReply(xidOf(call), 0, tail);
}

// Only the call itself runs inside the counted lambda. The checks stay outside, since gtest's own
// work could allocate on this thread, and the client comes ready made so that its creation is not
// counted.
void checkCalls(CLIENT* client) {
  int32_t result = 0;
  RpcStatus status = RpcFailed;
  Counted counted = counting([&] { status = callInt(client, 1, 7, &result, {5, 0}); });
  EXPECT_EQ(status, RpcSuccess);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(counted.allocations, 0);
  EXPECT_EQ(counted.releases, 0);

  // The null pointer makes the decode allocate, which is the one allocation expected below; a
  // preset buffer would be filled in place.
  Blob blob{0, nullptr};
  int32_t argument = 0;
  counted = counting([&] {
    status = client->ops->call(client, 2, asXdrFilter(xdr_int), &argument, xdrBlob, &blob,
                               {5, 0});
  });
  EXPECT_EQ(status, RpcSuccess);
  EXPECT_EQ(counted.allocations, 1) << "only the decoded bytes";
  EXPECT_EQ(counted.releases, 0);
  counted = counting([&] { client->ops->freeResults(client, xdrBlob, &blob); });
  EXPECT_EQ(counted.releases, 1);
  EXPECT_EQ(blob.bytes, nullptr);
}

TEST(CallAllocations, UdpCallAllocatesOnlyDecodedResults) {
  UdpFakeServer server(
      [](UdpFakeServer& self, const Datagram& call) { self.reply(call, answer(call.bytes)); });
  ASSERT_TRUE(server.ok());
  sockaddr_in address = server.address();
  int socket = RPC_NEW_SOCKET;
  ClientPtr client(clntudp_create(&address, 0x20000125, 1, {1, 0}, &socket));
  ASSERT_TRUE(client);
  checkCalls(client.get());
}

TEST(CallAllocations, TcpCallAllocatesOnlyDecodedResults) {
  TcpFakeServer server([](TcpFakeServer& self, int connection) {
    Bytes call;
    // Both calls of checkCalls come over the one connection, so the handler keeps answering
    // records until a read fails or the server stops.
    while (!self.stopping() && readRecord(connection, &call, 5000)) {
      sendAll(connection, asRecord(answer(call)));
    }
  });
  ASSERT_TRUE(server.ok());
  sockaddr_in address = server.address();
  int socket = RPC_NEW_SOCKET;
  ClientPtr client(clnttcp_create(&address, 0x20000125, 1, &socket, 0, 0));
  ASSERT_TRUE(client);
  checkCalls(client.get());
}

}  // namespace
