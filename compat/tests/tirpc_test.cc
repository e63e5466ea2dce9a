// Programs written for the TI-RPC interface, built unchanged on
// libQvONCRPC through the classic headers (as C and as C++) and on
// libtirpc: each side's clients call the other side's servers through
// Debian's rpcbind in a private network namespace. And rpcgen's inetd-mode
// server, started by a super-server stand-in with the service's socket on
// its standard input.
#include "tests/support/rpcbind_peer.h"
#include "rpc/client/testing/fakes.h"

#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

namespace {

constexpr uint32_t kDemoProgram = 0x20000101, kDemoVersion = 1;
constexpr uint32_t kOtherProgram = 0x20000102, kOtherVersion = 2;

// Exit status of command (its output goes to the test's).
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using TirpcPeers = qvtest::RpcbindPeer;

struct Pair {
  const char* server;
  const char* client;
  const char* name;
  const char* loop = "poll";  // how the server serves: "poll" or "select"
};

class TirpcPrograms : public TirpcPeers, public testing::WithParamInterface<Pair> {};

// The server prints "ready" once every transport is made and announced;
// the client's checks run against it, served by the server's poll loop or
// its select loop.
TEST_P(TirpcPrograms, ClientChecksPassAgainstServer) {
  ASSERT_TRUE(server_.start({GetParam().server, GetParam().loop}));
  std::string line;
  ASSERT_TRUE(server_.readLine(&line, 20000)) << GetParam().server << " did not start";
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  EXPECT_EQ(run(std::string(GetParam().client) + " 127.0.0.1"), 0)
      << GetParam().client << " against " << GetParam().server;
}

void PrintTo(const Pair& pair, std::ostream* out) { *out << pair.name; }

std::string pairName(const testing::TestParamInfo<Pair>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    EitherLibrary, TirpcPrograms,
    testing::Values(Pair{QV_OUR_SERVER, QV_TIRPC_CLIENT, "OurServerTirpcClient"},
                    Pair{QV_TIRPC_SERVER, QV_OUR_CLIENT, "TirpcServerOurClient"},
                    Pair{QV_OUR_SERVER_CXX, QV_OUR_CLIENT_CXX, "OurCxxServerOurCxxClient"},
                    Pair{QV_TIRPC_SERVER, QV_TIRPC_CLIENT, "TirpcBothSides"},
                    Pair{QV_OUR_SERVER, QV_TIRPC_CLIENT, "OurSelectServerTirpcClient", "select"},
                    Pair{QV_TIRPC_SERVER, QV_TIRPC_CLIENT, "TirpcSelectBothSides", "select"}),
    pairName);

// What a super-server does for an RPC service: makes and binds the socket,
// announces both programs with its port, and starts the server with the
// socket as standard input.
class InetdMode : public TirpcPeers, public testing::WithParamInterface<const char*> {};

TEST_P(InetdMode, ServerServesTheSocketOnItsStandardInput) {
  const bool tcp = std::string(GetParam()) == "tcp";
  const int socket = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address = qvtest::rpc::loopback(0);
  ASSERT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (tcp) {
    ASSERT_EQ(listen(socket, 16), 0);
  }
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint32_t protocol = tcp ? PMAP_PROTOCOL_TCP : PMAP_PROTOCOL_UDP;
  ASSERT_TRUE(pmap_set(kDemoProgram, kDemoVersion, protocol, ntohs(address.sin_port)));
  ASSERT_TRUE(pmap_set(kOtherProgram, kOtherVersion, protocol, ntohs(address.sin_port)));

  qvtest::SpawnOptions options;
  options.standardInput = socket;
  ASSERT_TRUE(server_.start({QV_OUR_INETD_SERVER}, options));
  close(socket);
  for (const char* client : {QV_OUR_DEMO_CLIENT, QV_TIRPC_DEMO_CLIENT}) {
    EXPECT_EQ(run(std::string(client) + " 127.0.0.1 " + GetParam()), 0) << client;
  }
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, InetdMode, testing::Values("udp", "tcp"));

}  // namespace
