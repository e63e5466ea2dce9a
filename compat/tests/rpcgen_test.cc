// rpcgen's output for demo.x, built unchanged on libQvONCRPC through the
// classic headers, against the same output built on libtirpc: each side's
// clients call the other side's servers over UDP and TCP, through Debian's
// rpcbind in a private network namespace.
#include "tests/support/rpcbind_peer.h"
#include "rpc/client/testing/fakes.h"
#include "tests/support/spawned_process.h"

#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace {

using qvtest::SpawnedProcess;

constexpr uint32_t kDemoProgram = 0x20000101, kDemoVersion = 1;
constexpr uint32_t kOtherProgram = 0x20000102, kOtherVersion = 2;

uint16_t lookUp(uint32_t program, uint32_t version, uint32_t protocol) {
  sockaddr_in address = qvtest::rpc::loopback(0);
  return pmap_getport(&address, program, version, protocol);
}

bool allRegistered() {
  for (uint32_t protocol : {PMAP_PROTOCOL_UDP, PMAP_PROTOCOL_TCP}) {
    if (lookUp(kDemoProgram, kDemoVersion, protocol) == 0 ||
        lookUp(kOtherProgram, kOtherVersion, protocol) == 0) {
      return false;
    }
  }
  return true;
}

// Exit status of the client run over protocol; its output goes to the
// test's (our clients' diagnostics through QV_RPC_DIAGNOSTICS).
int runClient(const char* client, const char* protocol) {
  const std::string command = std::string(client) + " 127.0.0.1 " + protocol;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard error of command, standard output discarded.
std::string errorOutput(const std::string& command) {
  std::string text;
  FILE* pipe = popen((command + " 2>&1 >/dev/null").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 256> chunk{};
  while (fgets(chunk.data(), chunk.size(), pipe) != nullptr) text += chunk.data();
  pclose(pipe);
  return text;
}

// clnt_pcreateerror's text of a classic program reaches standard error
// with no sink set, whatever the environment says (an unknown protocol
// fails before any network traffic).
TEST(ClassicDiagnostics, PrintFunctionsReachStandardErrorWithoutASink) {
  const std::string client = std::string(QV_OUR_CLIENT) + " 127.0.0.1 nonesuch";
  for (const char* environment : {"env -u QV_RPC_DIAGNOSTICS ", "env QV_RPC_DIAGNOSTICS=stdout ",
                                  "env QV_RPC_DIAGNOSTICS=stderr "}) {
    EXPECT_EQ(errorOutput(environment + client), "127.0.0.1: RPC: Unknown protocol\n")
        << environment;
  }
}

class RpcgenPeers : public qvtest::RpcbindPeer {
 protected:
  // Starts server and waits until both programs are registered over both
  // protocols.
  void startServer(const char* server) {
    ASSERT_TRUE(server_.start({server}));
    for (int i = 0; i < 200 && !allRegistered(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(allRegistered()) << server << " did not register";
  }

  void callOverBothProtocols(const char* client) {
    for (const char* protocol : {"udp", "tcp"}) {
      EXPECT_EQ(runClient(client, protocol), 0) << client << " over " << protocol;
    }
  }
};

TEST_F(RpcgenPeers, TirpcClientsCallOurServer) {
  startServer(QV_OUR_SERVER);
  callOverBothProtocols(QV_TIRPC_CLIENT);
}

TEST_F(RpcgenPeers, TirpcClientsCallOurDispatchOnlySkeleton) {
  startServer(QV_OUR_SERVER_M);
  // Its main prints the transports' ports, read from xp_port.
  std::string line;
  ASSERT_TRUE(server_.readLine(&line, 10000));
  std::istringstream ports(line);
  unsigned udp = 0, tcp = 0;
  ASSERT_TRUE(ports >> udp >> tcp);
  EXPECT_EQ(udp, lookUp(kDemoProgram, kDemoVersion, PMAP_PROTOCOL_UDP));
  EXPECT_EQ(tcp, lookUp(kOtherProgram, kOtherVersion, PMAP_PROTOCOL_TCP));
  callOverBothProtocols(QV_TIRPC_CLIENT);
}

TEST_F(RpcgenPeers, OurClientsCallTirpcServer) {
  startServer(QV_TIRPC_SERVER);
  callOverBothProtocols(QV_OUR_CLIENT);
}

TEST_F(RpcgenPeers, OurClientsCallOurServer) {
  startServer(QV_OUR_SERVER);
  callOverBothProtocols(QV_OUR_CLIENT);
}

}  // namespace
