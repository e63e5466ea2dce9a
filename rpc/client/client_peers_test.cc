// The clients against independent peers: a server built with libtirpc from
// tirpc_peer/calc.x, and Debian's rpcbind in a private network namespace.
#include "rpc/client/testing/fakes.h"
#include "tests/support/netns.h"
#include "tests/support/rpcbind_peer.h"
#include "tests/support/spawned_process.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

namespace {

using namespace qvtest::rpc;
using qvtest::SpawnedProcess;

// These must agree with the program the peer serves; a wrong version is answered with a mismatch,
// as a test below provokes.
constexpr uint32_t kCalcProgram = 0x2000C0DE;
constexpr uint32_t kCalcVersion = 1;
constexpr uint32_t kCalcNull = 0, kCalcEcho = 1, kCalcAdd = 2;

// calc_blob (opaque<>) and calc_pair as this side holds them.
struct Blob {
  uint32_t length;
  char* bytes;
};
int32_t xdrBlob(XdrStream* stream, void* object, uint32_t) {
  auto* blob = static_cast<Blob*>(object);
  return xdr_bytes(stream, &blob->bytes, &blob->length, XDR_NO_BOUND);
}
struct Pair {
  int32_t a;
  int32_t b;
};
// The order of the fields is their order on the wire, and a failure on a leaves b untouched.
int32_t xdrPair(XdrStream* stream, void* object, uint32_t) {
  auto* pair = static_cast<Pair*>(object);
  return xdr_int(stream, &pair->a) && xdr_int(stream, &pair->b);
}

// Runs the peer server as a child process and makes clients for it. The ports are 0 until start()
// has succeeded, and a creator takes port 0 as a request to ask the port mapper, so start() comes
// first.
class CalcPeer {
 public:
  bool start() {
    if (!process_.start({QV_CALC_PEER})) return false;
    std::string line;
    // The peer reports its ports on one line, UDP before TCP. Waiting for that line also keeps a
    // test from calling before the ports are known.
    if (!process_.readLine(&line, 10000)) return false;
    std::istringstream ports(line);
    // False when either number is missing or malformed.
    return static_cast<bool>(ports >> udpPort >> tcpPort);
  }
  // A version other than the served one still gives a handle: the port is already set, so creation
  // needs no lookup and the mismatch shows only in a call.
  ClientPtr client(bool tcp, uint32_t version = kCalcVersion) const {
    sockaddr_in address = loopback(static_cast<uint16_t>(tcp ? tcpPort : udpPort));
    int socket = RPC_NEW_SOCKET;
    return ClientPtr(tcp ? clnttcp_create(&address, kCalcProgram, version, &socket, 0, 0)
                         : clntudp_create(&address, kCalcProgram, version, {1, 0}, &socket));
  }
  unsigned udpPort = 0;
  unsigned tcpPort = 0;

 private:
  SpawnedProcess process_;
};

RpcStatus add(CLIENT* client, int32_t a, int32_t b, int32_t* sum) {
  Pair pair{a, b};
  return client->ops->call(client, kCalcAdd, xdrPair, &pair, asXdrFilter(xdr_int), sum,
                           {5, 0});
}

RpcStatus echo(CLIENT* client, const std::string& bytes, Blob* result) {
  // The cast is sound because encoding only reads the argument's bytes.
  Blob argument{static_cast<uint32_t>(bytes.size()), const_cast<char*>(bytes.data())};
  return client->ops->call(client, kCalcEcho, xdrBlob, &argument, xdrBlob, result, {5, 0});
}

// Seeded with the count, so a given size yields the same bytes on every run and a failure can be
// repeated.
std::string randomBytes(size_t count) {
  std::mt19937 generator(static_cast<unsigned>(count));
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

TEST(TirpcPeer, NullEchoAndAdditionOverBothTransports) {
  CalcPeer peer;
  ASSERT_TRUE(peer.start());
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    ClientPtr client = peer.client(tcp);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->ops->call(client.get(), kCalcNull, asXdrFilter(xdr_void), nullptr,
                                asXdrFilter(xdr_void), nullptr, {5, 0}),
              RpcSuccess);
    int32_t sum = 0;
    EXPECT_EQ(add(client.get(), 40, 2, &sum), RpcSuccess);
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(add(client.get(), -7, 3, &sum), RpcSuccess);
    EXPECT_EQ(sum, -4);

    // Size 0 has no bytes to compare, size 1 needs three bytes of padding, and 7000 still fits a
    // UDP call, where 9000 does not in the next test.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{7000}}) {
      SCOPED_TRACE(size);
      const std::string bytes = randomBytes(size);
      // Starts null in each round so that the decode allocates a buffer of the right size;
      // freeResults below gives it back.
      Blob result{0, nullptr};
      ASSERT_EQ(echo(client.get(), bytes, &result), RpcSuccess);
      ASSERT_EQ(result.length, size);
      if (size > 0) {
        ASSERT_NE(result.bytes, nullptr);
        EXPECT_EQ(std::memcmp(result.bytes, bytes.data(), size), 0);
      }
      EXPECT_EQ(client->ops->freeResults(client.get(), xdrBlob, &result), 1);
      EXPECT_EQ(result.bytes, nullptr);
    }

    // The peer has no procedure 9. It accepts the program and version, so the error is about the
    // procedure alone.
    EXPECT_EQ(client->ops->call(client.get(), 9, asXdrFilter(xdr_void), nullptr,
                                asXdrFilter(xdr_void), nullptr, {5, 0}),
              RpcProcedureUnavailable);
  }
}

TEST(TirpcPeer, VersionMismatchAndMessageSizes) {
  CalcPeer peer;
  ASSERT_TRUE(peer.start());
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    ClientPtr client = peer.client(tcp, 7);
    ASSERT_TRUE(client);
    int32_t sum = 0;
    EXPECT_EQ(add(client.get(), 1, 2, &sum), RpcProgramVersionMismatch);
    RpcError error{};
    // The mismatch reply carries the range of versions the server supports, here 1 to 1.
    client->ops->getError(client.get(), &error);
    EXPECT_EQ(error.versions.low, kCalcVersion);
    EXPECT_EQ(error.versions.high, kCalcVersion);
  }
  // A record of many fragments each way over TCP; over UDP the datagram
  // must fit the send buffer.
  ClientPtr tcp = peer.client(true);
  ASSERT_TRUE(tcp);
  const std::string large = randomBytes(100000);
  Blob result{0, nullptr};
  ASSERT_EQ(echo(tcp.get(), large, &result), RpcSuccess);
  ASSERT_EQ(result.length, large.size());
  EXPECT_EQ(std::memcmp(result.bytes, large.data(), large.size()), 0);
  // Besides releasing the bytes this nulls the pointer, so result can be handed to the next call.
  tcp->ops->freeResults(tcp.get(), xdrBlob, &result);

  ClientPtr udp = peer.client(false);
  ASSERT_TRUE(udp);
  // Fails while encoding the arguments, before any reply could touch result, so nothing is left to
  // free.
  EXPECT_EQ(echo(udp.get(), randomBytes(9000), &result), RpcCantEncodeArgs);
}

using qvtest::RpcbindPeer;

constexpr uint32_t kProgram = 0x20000999;

// Gives the mapped port in host order, or 0 when there is none. The address is built anew with
// port 0 for each query.
uint16_t lookUp(uint32_t program, uint32_t version, uint32_t protocol) {
  sockaddr_in address = loopback(0);
  return pmap_getport(&address, program, version, protocol);
}

TEST_F(RpcbindPeer, RegistersLooksUpListsAndRemovesMappings) {
  EXPECT_EQ(pmap_set(kProgram, 1, PMAP_PROTOCOL_UDP, 4000), 1);
  EXPECT_EQ(pmap_set(kProgram, 1, PMAP_PROTOCOL_TCP, 70000), 1);  // kept modulo 65536
  EXPECT_EQ(lookUp(kProgram, 1, PMAP_PROTOCOL_UDP), 4000);
  EXPECT_EQ(lookUp(kProgram, 1, PMAP_PROTOCOL_TCP), 70000 % 65536);
  EXPECT_EQ(lookUp(PMAP_PROGRAM, PMAP_VERSION, PMAP_PROTOCOL_TCP), PMAP_PORT);

  sockaddr_in address = loopback(0);
  // The list belongs to the caller, who frees it with xdr_free below.
  pmaplist* maps = pmap_getmaps(&address);
  EXPECT_EQ(address.sin_port, 0);
  ASSERT_NE(maps, nullptr);
  int ours = 0;
  bool portMapper = false;
  for (const pmaplist* entry = maps; entry != nullptr; entry = entry->next) {
    if (entry->map.prog == kProgram && entry->map.vers == 1) {
      ++ours;
      // The TCP entry was registered as 70000, and 70000 - 65536 = 4464.
      EXPECT_EQ(entry->map.port, entry->map.prot == PMAP_PROTOCOL_UDP ? 4000u : 4464u);
    }
    if (entry->map.prog == PMAP_PROGRAM && entry->map.vers == 2 && entry->map.port == 111) {
      portMapper = true;
    }
  }
  EXPECT_EQ(ours, 2);
  EXPECT_TRUE(portMapper);
  // Takes the address of the list pointer, so the filter can free the whole chain and null the
  // head.
  xdr_free(asXdrFilter(xdr_pmaplist), &maps);
  EXPECT_EQ(maps, nullptr);

  // Takes no protocol: one call covers the UDP and TCP mappings of this version.
  EXPECT_EQ(pmap_unset(kProgram, 1), 1);
  EXPECT_EQ(lookUp(kProgram, 1, PMAP_PROTOCOL_UDP), 0);
  EXPECT_EQ(rpc_createerr.status, RpcProgramNotRegistered);
}

TEST_F(RpcbindPeer, ClntCreateReachesALibtirpcServerThroughThePortMapper) {
  CalcPeer peer;
  ASSERT_TRUE(peer.start());
  // The test registers the peer's ports itself, so that clnt_create, which is given no port, can
  // find them through the port mapper.
  ASSERT_EQ(pmap_set(kCalcProgram, kCalcVersion, PMAP_PROTOCOL_UDP, peer.udpPort), 1);
  ASSERT_EQ(pmap_set(kCalcProgram, kCalcVersion, PMAP_PROTOCOL_TCP, peer.tcpPort), 1);
  for (const char* protocol : {"udp", "tcp"}) {
    SCOPED_TRACE(protocol);
    ClientPtr client(clnt_create("127.0.0.1", kCalcProgram, kCalcVersion, protocol));
    ASSERT_TRUE(client) << clnt_spcreateerror("clnt_create");
    sockaddr_in server{};
    // The handle reports the address it settled on, so its port shows which mapping the lookup
    // chose.
    ASSERT_EQ(client->ops->control(client.get(), CLNT_GET_SERVER_ADDR, &server), 1);
    EXPECT_EQ(ntohs(server.sin_port),
              std::string(protocol) == "udp" ? peer.udpPort : peer.tcpPort);
    int32_t sum = 0;
    EXPECT_EQ(add(client.get(), 20, 22, &sum), RpcSuccess);
    EXPECT_EQ(sum, 42);
  }
  EXPECT_EQ(pmap_unset(kCalcProgram, kCalcVersion), 1);
  // With the mappings gone the lookup finds no port and creation fails. The reason stays in
  // rpc_createerr, which clnt_spcreateerror turns into text, so both checks must come before
  // another creation.
  EXPECT_EQ(clnt_create("127.0.0.1", kCalcProgram, kCalcVersion, "udp"), nullptr);
  EXPECT_EQ(rpc_createerr.status, RpcProgramNotRegistered);
  EXPECT_STREQ(clnt_spcreateerror("x"), "x: RPC: Program not registered\n");
}

}  // namespace
