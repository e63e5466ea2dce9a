// The TI-RPC side of the client: the control requests on program, version,
// socket and server address over UDP and TCP (as the calls' bytes show),
// the built-in transport database and its nettype classes, and the
// creators' refusal of transports the library does not serve.
#include "rpc/client/testing/fakes.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/netconfig.h>
#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace qvtest::rpc;

// Drives the client library from outside against in-process fake servers and checks both what it
// returns and what reaches the wire. The parameterised tests build a client in a fixture, change
// it through its control operation, then read program and version back from the next call the
// server recorded. The database and refusal tests need no server and compare returned entries and
// error statuses instead. Two pieces of process-wide state link the steps: the NETPATH variable,
// which changes how nettypes resolve, and rpc_createerr, which has to be reset before each refusal
// that is checked.
constexpr uint32_t kProgram = 0x20000333;
constexpr rpc_timeval kWait{5, 0};

// The program and version units of a call's bytes.
uint32_t programOf(const Bytes& call) { return unitAt(call, 12); }
// The offsets count bytes from the start of the RPC message: xid at 0, message type at 4, RPC
// version at 8, program at 12, version at 16. A TCP record mark in front would shift them all by
// four.
uint32_t versionOf(const Bytes& call) { return unitAt(call, 16); }

// The parameter picks the transport, and SetUp fills exactly one of udp_ and tcp_; lastCall()
// tells the two apart by testing udp_.
class ControlRequests : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    sockaddr_in address{};
    int socket = RPC_NEW_SOCKET;
    if (std::string(GetParam()) == "udp") {
      // The reply must echo the call's xid, since the UDP client drops datagrams with any other
      // xid and would go on waiting.
      udp_ = std::make_unique<UdpFakeServer>([](UdpFakeServer& self, const Datagram& call) {
        self.reply(call, successReply(xidOf(call.bytes), 0));
      });
      address = udp_->address();
      client_.reset(clntudp_create(&address, kProgram, 1, rpc_timeval{1, 0}, &socket));
    } else {
      tcp_ = std::make_unique<TcpFakeServer>(answerProcedureNumbers);
      address = tcp_->address();
      client_.reset(clnttcp_create(&address, kProgram, 1, &socket, 0, 0));
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests use client_ without
    // a check of their own.
    ASSERT_TRUE(client_);
    server_ = address;
    // RPC_NEW_SOCKET made the creator open a socket and write its descriptor back here; the
    // CLNT_GET_FD test compares against it.
    socket_ = socket;
  }

  // The bytes of the last call the server received.
  Bytes lastCall() {
    // Empty bytes mean that the server has recorded no call yet.
    if (udp_) {
      const auto calls = udp_->received();
      return calls.empty() ? Bytes{} : calls.back().bytes;
    }
    const auto calls = tcp_->records();
    return calls.empty() ? Bytes{} : calls.back();
  }

  // Returns only after the reply or a failure, so on success the request has already reached the
  // server when lastCall() looks for it.
  void call() {
    ASSERT_EQ(client_->ops->call(client_.get(), 1, nullptr, nullptr, nullptr, nullptr, kWait),
              RpcSuccess);
  }

  std::unique_ptr<UdpFakeServer> udp_;
  std::unique_ptr<TcpFakeServer> tcp_;
  // Declared after the servers, so it is destroyed before them and the client never outlives its
  // peer.
  ClientPtr client_;
  sockaddr_in server_{};
  int socket_ = -1;
};

TEST_P(ControlRequests, SwitchProgramAndVersionOfLaterCalls) {
  CLIENT* client = client_.get();
  uint32_t value = 0;
  ASSERT_EQ(client->ops->control(client, CLNT_GET_VERSION, &value), 1);
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(client->ops->control(client, CLNT_GET_PROGRAM, &value), 1);
  EXPECT_EQ(value, kProgram);
  call();
  EXPECT_EQ(versionOf(lastCall()), 1u);

  uint32_t version = 7;
  uint32_t program = 0x20000444;
  // The call header is encoded once, at creation, and reused. The new values therefore have to
  // land in that stored header, which is why the bytes of the next call are checked and not just
  // the value read back.
  ASSERT_EQ(client->ops->control(client, CLNT_SET_VERSION, &version), 1);
  ASSERT_EQ(client->ops->control(client, CLNT_SET_PROGRAM, &program), 1);
  call();
  const Bytes sent = lastCall();
  EXPECT_EQ(versionOf(sent), 7u);
  EXPECT_EQ(programOf(sent), 0x20000444u);
  ASSERT_EQ(client->ops->control(client, CLNT_GET_VERSION, &value), 1);
  EXPECT_EQ(value, 7u);
}

TEST_P(ControlRequests, GiveTheSocketAndTheServerAddress) {
  int fd = -1;
  ASSERT_EQ(client_->ops->control(client_.get(), CLNT_GET_FD, &fd), 1);
  EXPECT_EQ(fd, socket_);
  // Starts with a null buf: the request supplies the pointer itself and needs no memory from the
  // caller.
  netbuf address{};
  ASSERT_EQ(client_->ops->control(client_.get(), CLNT_GET_SVC_ADDR, &address), 1);
  ASSERT_EQ(address.len, sizeof(sockaddr_in));
  EXPECT_EQ(address.maxlen, sizeof(sockaddr_in));
  ASSERT_NE(address.buf, nullptr);
  EXPECT_EQ(std::memcmp(address.buf, &server_, sizeof server_), 0);
}

INSTANTIATE_TEST_SUITE_P(BothTransports, ControlRequests, testing::Values("udp", "tcp"));

// Turns a negative count into "unknown", which keeps a nettype that is not recognised apart from a
// known one with no entries, returned as an empty list.
std::vector<std::string> netidsOf(const char* nettype) {
  const netconfig* entries[RPC_NETTYPE_MAX_ENTRIES];
  const int count = rpc_nettype_entries(nettype, entries);
  if (count < 0) return {"unknown"};
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(entries[i]->nc_netid);
  return names;
}

TEST(TransportDatabase, HoldsTheIpv4TransportsInOrder) {
  void* handle = setnetconfig();
  ASSERT_NE(handle, nullptr);
  std::vector<std::string> names;
  while (netconfig* entry = getnetconfig(handle)) names.push_back(entry->nc_netid);
  EXPECT_EQ(names, (std::vector<std::string>{"udp", "tcp"}));
  // The names were copied into strings above, so nothing refers to the handle's entries once it is
  // ended.
  EXPECT_EQ(endnetconfig(handle), 0);
  EXPECT_EQ(endnetconfig(nullptr), -1);

  netconfig* tcp = getnetconfigent("tcp");
  ASSERT_NE(tcp, nullptr);
  EXPECT_STREQ(tcp->nc_protofmly, "inet");
  EXPECT_EQ(tcp->nc_semantics, NC_TPI_COTS_ORD);
  // 6 is the IP protocol number of TCP.
  EXPECT_EQ(rpc_netconfig_protocol(tcp), 6u);
  tcp->nc_netid[0] = 'x';  // the caller's own copy
  freenetconfigent(tcp);
  // A fresh lookup must still say "tcp", although the first copy now reads "xcp".
  netconfig* again = getnetconfigent("tcp");
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->nc_netid, "tcp");
  freenetconfigent(again);

  for (const char* other : {"udp6", "tcp6", "local", "unix", "rawip", ""}) {
    EXPECT_EQ(getnetconfigent(other), nullptr) << other;
  }
  EXPECT_EQ(getnetconfigent(nullptr), nullptr);
  EXPECT_STREQ(nc_sperror(), "Network ID not found");
}

TEST(TransportDatabase, ResolvesNettypeClasses) {
  // A NETPATH inherited from the environment would change the results expected in the first table.
  unsetenv("NETPATH");
  struct Case {
    const char* nettype;
    std::vector<std::string> netids;
  };
  const std::vector<Case> withoutNetpath = {
      {"udp", {"udp"}},          {"tcp", {"tcp"}},        {"netpath", {"udp", "tcp"}},
      {nullptr, {"udp", "tcp"}}, {"visible", {"udp", "tcp"}}, {"circuit_v", {"tcp"}},
      {"datagram_v", {"udp"}},   {"circuit_n", {"tcp"}},  {"datagram_n", {"udp"}},
      {"udp6", {"unknown"}},     {"tcp6", {"unknown"}},   {"bogus", {"unknown"}},
  };
  for (const Case& c : withoutNetpath) {
    EXPECT_EQ(netidsOf(c.nettype), c.netids) << (c.nettype ? c.nettype : "null");
  }
  // NETPATH orders and limits the _n classes and netpath; netids the
  // database does not hold are skipped.
  setenv("NETPATH", "tcp6:tcp:udp", 1);
  // With "tcp6:tcp:udp", tcp6 is skipped and netpath yields tcp before udp, the reverse of
  // database order. The visible class ignores NETPATH and stays udp, tcp.
  const std::vector<Case> withNetpath = {
      {"netpath", {"tcp", "udp"}}, {"circuit_n", {"tcp"}}, {"datagram_n", {"udp"}},
      {"visible", {"udp", "tcp"}},
  };
  for (const Case& c : withNetpath) EXPECT_EQ(netidsOf(c.nettype), c.netids) << c.nettype;
  setenv("NETPATH", "udp6", 1);
  // A NETPATH with only unheld netids leaves the class empty, with a count of 0, rather than
  // making the nettype unknown.
  EXPECT_EQ(netidsOf("netpath"), std::vector<std::string>{});
  // The environment is shared by the whole process, so later tests must not inherit this value.
  unsetenv("NETPATH");
}

// Transports the library does not serve are refused before any traffic,
// never replaced by another.
TEST(TirpcCreators, RefuseTransportsTheLibraryDoesNotServe) {
  char inet6[] = "inet6";
  char udp[] = "udp";
  char netid[] = "udp6";
  // Built by hand because the database has no udp6 entry to hand out.
  netconfig udp6{netid, NC_TPI_CLTS, NC_VISIBLE, inet6, udp, nullptr, 0, nullptr, {}};
  EXPECT_EQ(rpc_netconfig_protocol(&udp6), 0u);
  netconfig* tcp = getnetconfigent("tcp");
  ASSERT_NE(tcp, nullptr);
  sockaddr_in address = loopback(1);
  netbuf buffer{sizeof address, sizeof address, &address};

  // Each function returns true when its call was refused, whether that shows as a null client or a
  // zero result.
  const std::vector<std::pair<const char*, std::function<bool()>>> refusals = {
      {"clnt_create tcp6",
       [] { return clnt_create("127.0.0.1", kProgram, 1, "tcp6") == nullptr; }},
      {"clnt_create_timed udp6",
       [] { return clnt_create_timed("127.0.0.1", kProgram, 1, "udp6", nullptr) == nullptr; }},
      {"clnt_create_vers tcp6",
       [] {
         uint32_t version = 0;
         return clnt_create_vers("127.0.0.1", kProgram, &version, 1, 2, "tcp6") == nullptr;
       }},
      {"clnt_tp_create inet6", [&] {
         return clnt_tp_create("127.0.0.1", kProgram, 1, &udp6) == nullptr;
       }},
      {"clnt_tp_create null", [] {
         return clnt_tp_create("127.0.0.1", kProgram, 1, nullptr) == nullptr;
       }},
      {"clnt_tli_create without socket or entry",
       [&] { return clnt_tli_create(RPC_NEW_SOCKET, nullptr, &buffer, kProgram, 1, 0, 0) == nullptr; }},
      {"rpcb_set inet6", [&] { return rpcb_set(kProgram, 1, &udp6, &buffer) == 0; }},
      {"rpcb_unset inet6", [&] { return rpcb_unset(kProgram, 1, &udp6) == 0; }},
      {"rpcb_getaddr inet6",
       [&] { return rpcb_getaddr(kProgram, 1, &udp6, &buffer, "127.0.0.1") == 0; }},
  };
  for (const auto& [what, refused] : refusals) {
    // Cleared each time, so that the status left by the previous refusal cannot satisfy the check
    // below.
    rpc_createerr.status = RpcSuccess;
    EXPECT_TRUE(refused()) << what;
    EXPECT_EQ(rpc_createerr.status, RpcUnknownProtocol) << what;
  }

  // A socket of the other kind than the entry names.
  const int datagrams = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(datagrams, 0);
  rpc_createerr.status = RpcSuccess;
  // The entry asks for a stream transport while the socket is a datagram one. The test still
  // closes the descriptor itself after the refusal.
  EXPECT_EQ(clnt_tli_create(datagrams, tcp, &buffer, kProgram, 1, 0, 0), nullptr);
  EXPECT_EQ(rpc_createerr.status, RpcUnknownProtocol);
  close(datagrams);
  freenetconfigent(tcp);
}

// A caller's connected TCP socket without an address: the peer is the
// server, and the socket stays open after destroy.
TEST(TirpcCreators, TakeTheServerOfAConnectedSocket) {
  TcpFakeServer server(answerProcedureNumbers);
  ASSERT_TRUE(server.ok());
  const int connection = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(connection, 0);
  const sockaddr_in address = server.address();
  // The connection must exist before the client is created, because the peer is the only source of
  // the server's address.
  ASSERT_EQ(connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ClientPtr client(clnt_tli_create(connection, nullptr, nullptr, kProgram, 1, 0, 0));
  ASSERT_TRUE(client);
  int32_t result = 0;
  EXPECT_EQ(callInt(client.get(), 3, 0, &result, kWait), RpcSuccess);
  EXPECT_EQ(result, 3);
  sockaddr_in peer{};
  ASSERT_EQ(client->ops->control(client.get(), CLNT_GET_SERVER_ADDR, &peer), 1);
  EXPECT_EQ(peer.sin_port, address.sin_port);
  // Destroys the client now, so that the write below tests the descriptor after the destroy.
  client.reset();
  // A zero-length write sends no data, yet returns -1 on a closed descriptor.
  EXPECT_EQ(write(connection, "", 0), 0) << "the caller's socket stays open";
  close(connection);
}

}  // namespace
