// Texts of statuses, call errors and creation errors; socket start-up count.
#include "rpc/client/client_internal.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/diagnostics.h>
#include <QvONCRPC/xdr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pins the exact wording of the client error texts, the place where printed ones appear, and the
// count kept by rpc_nt_init and rpc_nt_exit. Call errors are fed in through a bare client whose
// getError returns g_lastError, so no network is needed; creation errors are put straight into
// rpc_createerr. The composing functions reuse one buffer, so a text has to be compared or copied
// before the next one is made. The diagnostic sink and the user count outlast a single test, so
// tests that change them put them back.
TEST(ClntSperrno, EveryStatusHasItsText) {
  // The index is the numeric status, so the order also pins the enumerator values:
  // RpcUnknownProtocol is 17 and comes after RpcFailed, 16.
  const char* const texts[] = {
      "RPC: Success",
      "RPC: Can't encode arguments",
      "RPC: Can't decode result",
      "RPC: Unable to send",
      "RPC: Unable to receive",
      "RPC: Timed out",
      "RPC: Incompatible versions of RPC",
      "RPC: Authentication error",
      "RPC: Program unavailable",
      "RPC: Program/version mismatch",
      "RPC: Procedure unavailable",
      "RPC: Server can't decode arguments",
      "RPC: Remote system error",
      "RPC: Unknown host",
      "RPC: Port mapper failure",
      "RPC: Program not registered",
      "RPC: Failed (unspecified error)",
      "RPC: Unknown protocol",
  };
  for (int32_t status = 0; status < 18; ++status) {
    EXPECT_STREQ(clnt_sperrno(static_cast<RpcStatus>(status)), texts[status]) << status;
  }
  // 18 and -1 are the nearest values outside the table on either side.
  EXPECT_STREQ(clnt_sperrno(static_cast<RpcStatus>(18)), "RPC: (unknown error code)");
  EXPECT_STREQ(clnt_sperrno(static_cast<RpcStatus>(-1)), "RPC: (unknown error code)");
}

// A client whose last error is whatever the test puts there.
RpcError g_lastError;
void giveError(CLIENT*, RpcError* error) { *error = g_lastError; }
// Only the getError slot is filled, which is enough because clnt_sperror calls no other operation.
// Code that used a further one here would call through a null pointer.
const ClientOps kErrorOnlyOps = {nullptr, nullptr, giveError, nullptr, nullptr, nullptr};

// Returning a string copies the text out of the shared buffer, so a later call cannot change it.
std::string sperror(RpcError error) {
  g_lastError = error;
  CLIENT client{nullptr, &kErrorOnlyOps, nullptr};
  return clnt_sperror(&client, "x");
}

RpcError withErrno(RpcStatus status, int32_t number) {
  RpcError e{};
  e.status = status;
  e.errorNumber = number;
  return e;
}
RpcError withWhy(int32_t why) {
  RpcError e{};
  e.status = RpcAuthError;
  // The cast lets a test pass values outside the known range, such as 9 and -1, to reach the
  // fallback text.
  e.why = static_cast<auth_stat>(why);
  return e;
}
RpcError withVersions(RpcStatus status, uint32_t low, uint32_t high) {
  RpcError e{};
  e.status = status;
  e.versions = {low, high};
  return e;
}
// The status is a plain number so that 20, which has no enumerator, can be given.
RpcError withPair(int32_t status, int32_t s1, int32_t s2) {
  RpcError e{};
  e.status = static_cast<RpcStatus>(status);
  e.pair = {s1, s2};
  return e;
}

TEST(ClntSperror, DetailsFollowTheStatus) {
  struct Case {
    RpcError error;
    const char* text;
  };
  // 10054 and -3 have no system text on Linux, so "Error 10054, " follows the status text
  // directly, without a separator. The pair is shown just for statuses above RpcUnknownProtocol,
  // 17: 20 prints s1 and s2, while 16 and 17 print the plain text.
  const Case cases[] = {
      {withErrno(RpcTimedOut, 0), "x: RPC: Timed out\n"},
      {withErrno(RpcSuccess, 0), "x: RPC: Success\n"},
      {withErrno(RpcCantSend, EPIPE), "x: RPC: Unable to send; errno = Broken pipe\n"},
      {withErrno(RpcCantReceive, ECONNRESET),
       "x: RPC: Unable to receive; errno = Connection reset by peer\n"},
      {withErrno(RpcCantReceive, 10054), "x: RPC: Unable to receiveError 10054, \n"},
      {withErrno(RpcCantSend, -3), "x: RPC: Unable to sendError -3, \n"},
      {withVersions(RpcVersionMismatch, 2, 2),
       "x: RPC: Incompatible versions of RPC; low version = 2, high version = 2\n"},
      {withVersions(RpcProgramVersionMismatch, 1, 4),
       "x: RPC: Program/version mismatch; low version = 1, high version = 4\n"},
      {withWhy(5), "x: RPC: Authentication error; why = Client credential too weak\n"},
      {withWhy(9), "x: RPC: Authentication error; why = (unknown authentication error - 9)\n"},
      {withWhy(-1),
       "x: RPC: Authentication error; why = (unknown authentication error - -1)\n"},
      {withPair(20, 3, 4), "x: RPC: (unknown error code); s1 = 3, s2 = 4\n"},
      {withPair(RpcFailed, 1, 7), "x: RPC: Failed (unspecified error)\n"},
      {withPair(RpcSystemError, 1, 7), "x: RPC: Remote system error\n"},
      {withPair(RpcUnknownProtocol, 1, 7), "x: RPC: Unknown protocol\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(sperror(c.error), c.text);

  const char* const whys[] = {"Authentication OK",       "Invalid client credential",
                              "Server rejected credential", "Invalid client verifier",
                              "Server rejected verifier",   "Client credential too weak",
                              "Invalid server verifier",    "Failed (unspecified error)"};
  for (int32_t why = 0; why < 8; ++why) {
    EXPECT_EQ(sperror(withWhy(why)),
              std::string("x: RPC: Authentication error; why = ") + whys[why] + "\n");
  }
}

TEST(ClntSperror, LongPrefixIsCutToTheBuffer) {
  // The prefix alone fills the buffer, so the status text and the closing newline are cut away
  // with its tail. One byte stays for the terminating null.
  const std::string prefix(400, 'p');
  g_lastError = withErrno(RpcTimedOut, 0);
  CLIENT client{nullptr, &kErrorOnlyOps, nullptr};
  const std::string text = clnt_sperror(&client, prefix.c_str());
  EXPECT_EQ(text.size(), RPC_ERROR_TEXT_SIZE - 1);
  EXPECT_EQ(text, prefix.substr(0, RPC_ERROR_TEXT_SIZE - 1));
}

TEST(ClntSpcreateerror, DetailsFollowTheCreationStatus) {
  struct Case {
    RpcStatus status;
    RpcError error;
    const char* text;
  };
  // A port mapper failure adds the text of the nested status. For system errors the number
  // decides: 0 and 10061 have no usable text and print as "Error", ENOMEM lies below the socket
  // range that starts at ENOTSOCK and gets the fixed words, and ECONNREFUSED and ETIMEDOUT lie
  // inside it and get the system's. The last row's number is ignored, as its status shows no
  // details.
  const Case cases[] = {
      {RpcPortMapperFailure, withErrno(RpcTimedOut, 0),
       "x: RPC: Port mapper failure - RPC: Timed out\n"},
      {RpcSystemError, withErrno(RpcSuccess, 0), "x: RPC: Remote system error - Error 0\n"},
      {RpcSystemError, withErrno(RpcSuccess, ENOMEM),
       "x: RPC: Remote system error - internal rpc error\n"},
      {RpcSystemError, withErrno(RpcSuccess, 10061),
       "x: RPC: Remote system error - Error 10061\n"},
      {RpcSystemError, withErrno(RpcSuccess, ECONNREFUSED),
       "x: RPC: Remote system error - Connection refused\n"},
      {RpcSystemError, withErrno(RpcSuccess, ETIMEDOUT),
       "x: RPC: Remote system error - Connection timed out\n"},
      {RpcProgramNotRegistered, withErrno(RpcSuccess, 0), "x: RPC: Program not registered\n"},
      {RpcUnknownHost, withErrno(RpcSuccess, 0), "x: RPC: Unknown host\n"},
      {RpcUnknownProtocol, withErrno(RpcSuccess, EPFNOSUPPORT), "x: RPC: Unknown protocol\n"},
  };
  for (const Case& c : cases) {
    rpc_createerr.status = c.status;
    rpc_createerr.error = c.error;
    EXPECT_STREQ(clnt_spcreateerror("x"), c.text);
  }
}

void collect(const char* text, void* context) {
  // The vector stores a copy, which is needed because two of the three print calls pass the same
  // shared buffer.
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

// The three print calls, each with a text of its own.
void printEach() {
  // Each print call reads different state, so both rpc_createerr and g_lastError are set here and
  // the function can be run repeatedly with the same output.
  rpc_createerr.status = RpcUnknownHost;
  rpc_createerr.error = RpcError{};
  clnt_pcreateerror("x");
  clnt_perrno(RpcTimedOut);
  g_lastError = withErrno(RpcTimedOut, 0);
  CLIENT client{nullptr, &kErrorOnlyOps, nullptr};
  clnt_perror(&client, "y");
}

TEST(ClntPerror, ShowsOnStandardErrorWithoutASinkAndOnlyInTheSinkWithOne) {
  rpc_set_diagnostic_sink(nullptr, nullptr);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  printEach();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The middle text ends in a newline here although clnt_sperrno supplies none, while the other
  // two are not given a second one. The sink below receives the same text without it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "x: RPC: Unknown host\nRPC: Timed out\ny: RPC: Timed out\n");

  std::vector<std::string> seen;
  rpc_set_diagnostic_sink(collect, &seen);
  testing::internal::CaptureStderr();
  printEach();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The sink holds the address of a local vector, so it has to be removed before the test returns.
  rpc_set_diagnostic_sink(nullptr, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"x: RPC: Unknown host\n", "RPC: Timed out",
                                            "y: RPC: Timed out\n"}));
  // The runtime's own reports stay off without a sink.
  testing::internal::CaptureStderr();
  rpc_diagnostic("xdr_bytes: out of memory\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RpcNtInit, CountsUsersAndNeverGoesBelowZero) {
  // The counts below are absolute, so this test relies on earlier code in the process having left
  // no open user.
  ASSERT_EQ(qv::rpc::client::socketUsers(), 0);
  EXPECT_EQ(rpc_nt_init(), 0);
  EXPECT_EQ(rpc_nt_init(), 0);
  EXPECT_EQ(rpc_nt_exit(), 0);
  EXPECT_EQ(qv::rpc::client::socketUsers(), 1);
  EXPECT_EQ(rpc_nt_exit(), 0);
  EXPECT_EQ(qv::rpc::client::socketUsers(), 0);
  // One exit more than there were inits: the loop in rpc_nt_exit ends at once for a count of 0 and
  // leaves it there.
  EXPECT_EQ(rpc_nt_exit(), 0);
  EXPECT_EQ(qv::rpc::client::socketUsers(), 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each exit follows an init of its own thread, so the count is at least 1 at that moment and
    // the floor at zero never swallows a decrement. The 80000 increments and 80000 decrements then
    // cancel out, and a lost update would leave a remainder.
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        rpc_nt_init();
        rpc_nt_exit();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(qv::rpc::client::socketUsers(), 0);
}

}  // namespace
