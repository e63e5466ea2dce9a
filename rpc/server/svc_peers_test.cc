// Our services and our port mapper against Debian's rpcinfo and a libtirpc
// client, inside a private network namespace (port 111 is the test's own).
#include <QvONCRPC/pmap.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "rpc/server/testing/fixtures.h"
#include "tests/support/netns.h"
#include "tests/support/spawned_process.h"

namespace {

using namespace qvtest::svc;
using qvtest::ProgramResult;
using qvtest::runProgram;

// The program number as decimal text, the form rpcinfo takes as an argument and prints in its
// listing.
const std::string kProgram = std::to_string(kTestProgram);

// Each test runs against a forked port mapper and two transports served by svc_run on a second
// thread, while the test's own thread plays or starts the clients. The service table is changed
// only while that thread is not running: SetUp registers before startServing, and a test that
// unregisters stops serving first.
class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The port mapper and the transports must come after this step, since they are to live in the
    // private namespace. The second call is tried only if the first succeeded, so the skip message
    // names the step that failed.
    if (!qvtest::enterPrivateNetworkNamespace(&why) || !qvtest::privateTmpfs("/run", &why)) {
      GTEST_SKIP() << why;
    }
    portMapper_ = startPortMapper();
    ASSERT_TRUE(portMapper_);
    // Its own entries, as port mappers list themselves: rpcinfo -p asks for
    // them before it dumps.
    ASSERT_EQ(pmap_set(PMAP_PROGRAM, PMAP_VERSION, IPPROTO_UDP, PMAP_PORT), 1);
    ASSERT_EQ(pmap_set(PMAP_PROGRAM, PMAP_VERSION, IPPROTO_TCP, PMAP_PORT), 1);
    udp_ = svcudp_create(-1);
    tcp_ = svctcp_create(-1, 0, 0);
    ASSERT_NE(udp_, nullptr);
    ASSERT_NE(tcp_, nullptr);
    // Version 1 is on both transports, version 3 on UDP only, and version 2 is left out. The tests
    // rely on this uneven set for the listing and for the version range in a mismatch reply.
    ASSERT_EQ(svc_register(udp_, kTestProgram, 1, testService, IPPROTO_UDP), 1);
    ASSERT_EQ(svc_register(tcp_, kTestProgram, 1, testService, IPPROTO_TCP), 1);
    ASSERT_EQ(svc_register(udp_, kTestProgram, 3, testService, IPPROTO_UDP), 1);
    startServing();
  }
  void TearDown() override {
    stopServing();
    portMapper_.reset();
  }
  void startServing() {
    // Cleared before the thread starts. After a restart, a leftover true would make stopServing
    // skip its stop requests and then wait in join for a svc_run nobody had stopped.
    returned_ = false;
    serving_ = std::thread([this] {
      svc_run();
      returned_ = true;
    });
  }
  void stopServing() {
    // Nothing to stop when SetUp skipped or failed before startServing; TearDown still runs then.
    if (!serving_.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The request is repeated every 5 ms until svc_run is seen to have returned, so one made
    // before the new thread has entered svc_run need not be the one that works. The five seconds
    // bound only the requests; join waits for the thread regardless.
    while (!returned_ && std::chrono::steady_clock::now() < deadline) {
      svc_run_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    serving_.join();
  }
  static std::string rpcinfo(std::initializer_list<std::string> arguments) {
    std::vector<std::string> argv = {"/usr/sbin/rpcinfo"};
    argv.insert(argv.end(), arguments);
    return runProgram(argv, 30000).output;
  }
  // "program version protocol port" as rpcinfo -p lists it.
  static bool listed(const std::string& dump, const std::string& program, int version,
                     const char* protocol, int port) {
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string p, proto;
      int v = 0, n = 0;
      // A line counts only if all four fields parse, so the heading, with a word where the version
      // should be, is skipped. Whole fields are compared: port 111 does not match 1110. Text after
      // the port, such as a service name, is ignored.
      if ((words >> p >> v >> proto >> n) && p == program && v == version && proto == protocol &&
          n == port) {
        return true;
      }
    }
    return false;
  }
  // The peer's "case values..." lines.
  static std::map<std::string, std::string> peer(const char* protocol) {
    const ProgramResult run = runProgram({QV_SVCTEST_CLIENT, protocol}, 60000);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::map<std::string, std::string> cases;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      const size_t space = line.find(' ');
      // Splits at the first space only: "callit 0 10 5000" becomes key "callit" with value "0 10
      // 5000". Lines without a space are dropped.
      if (space != std::string::npos) cases[line.substr(0, space)] = line.substr(space + 1);
    }
    return cases;
  }

  std::unique_ptr<qvtest::ForkedChild> portMapper_;
  SVCXPRT* udp_ = nullptr;
  SVCXPRT* tcp_ = nullptr;
  std::thread serving_;
  // Set by the serving thread and polled by stopServing on the test's thread, hence atomic.
  std::atomic<bool> returned_{false};
};

TEST_F(Peers, RpcinfoListsAndCallsOurServices) {
  const std::string dump = rpcinfo({"-p", "127.0.0.1"});
  EXPECT_TRUE(listed(dump, kProgram, 1, "udp", udp_->port)) << dump;
  EXPECT_TRUE(listed(dump, kProgram, 1, "tcp", tcp_->port)) << dump;
  EXPECT_TRUE(listed(dump, kProgram, 3, "udp", udp_->port)) << dump;

  for (const char* transport : {"-u", "-t"}) {
    SCOPED_TRACE(transport);
    const std::string answer = rpcinfo({transport, "127.0.0.1", kProgram, "1"});
    EXPECT_NE(answer.find("program " + kProgram + " version 1 ready and waiting"),
              std::string::npos)
        << answer;
  }

  // Our client side registers with our port mapper like any server.
  EXPECT_EQ(pmap_set(kTestProgram + 1, 4, IPPROTO_UDP, 4242), 1);
  // Nothing has to listen on 4242, as only the mapping is looked up.
  EXPECT_TRUE(
      listed(rpcinfo({"-p", "127.0.0.1"}), std::to_string(kTestProgram + 1), 4, "udp", 4242));
  EXPECT_EQ(pmap_unset(kTestProgram + 1, 4), 1);
  EXPECT_FALSE(
      listed(rpcinfo({"-p", "127.0.0.1"}), std::to_string(kTestProgram + 1), 4, "udp", 4242));
}

TEST_F(Peers, LibtirpcClientGetsAnswersAndErrorReplies) {
  for (const char* protocol : {"udp", "tcp"}) {
    SCOPED_TRACE(protocol);
    const bool udp = std::string(protocol) == "udp";
    auto cases = peer(protocol);
    // A case the client never printed reads as an empty string here, so it fails its comparison.
    EXPECT_EQ(cases["increment"], "42");
    EXPECT_EQ(cases["increment-unix"], "42");
    EXPECT_EQ(cases["port"], std::to_string(udp ? udp_->port : tcp_->port));
    EXPECT_EQ(cases["progunavail"], std::to_string(RpcProgramUnavailable));
    // The range 1 to 3 is expected over TCP too, although version 3 was registered with the UDP
    // transport alone.
    EXPECT_EQ(cases["progvers"], std::to_string(RpcProgramVersionMismatch) + " 1 3");
    EXPECT_EQ(cases["procunavail"], std::to_string(RpcProcedureUnavailable));
    EXPECT_EQ(cases["garbage"], std::to_string(RpcCantDecodeArgs));
    const std::string authError = std::to_string(RpcAuthError);
    EXPECT_EQ(cases["auth3"], authError + " " + std::to_string(AUTH_REJECTEDCRED));
    EXPECT_EQ(cases["badunix-name"], authError + " " + std::to_string(AUTH_BADCRED));
    EXPECT_EQ(cases["badunix-groups"], authError + " " + std::to_string(AUTH_BADCRED));
    if (udp) {
      // Through our port mapper's CALLIT to the UDP service.
      EXPECT_EQ(cases["callit"], "0 10 " + std::to_string(udp_->port));
    }
  }
}

TEST_F(Peers, UnregisteringWithdrawsThePortMapperEntries) {
  stopServing();
  svc_unregister(kTestProgram, 3);
  startServing();
  const std::string dump = rpcinfo({"-p", "127.0.0.1"});
  EXPECT_FALSE(listed(dump, kProgram, 3, "udp", udp_->port)) << dump;
  // Version 1 shares the UDP transport and port with the withdrawn version 3, and its entry must
  // survive.
  EXPECT_TRUE(listed(dump, kProgram, 1, "udp", udp_->port)) << dump;
  const std::string answer = rpcinfo({"-u", "127.0.0.1", kProgram, "3"});
  EXPECT_EQ(answer.find("ready and waiting"), std::string::npos) << answer;
}

}  // namespace
