#include "rpc/server/authenticate.h"
#include "rpc/server/testing/fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qvtest::svc;

constexpr uint32_t kProgram = kTestProgram;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(svc_register(server_.transport(), kProgram, 2, testService, 0), 1);
    ASSERT_EQ(svc_register(server_.transport(), kProgram, 5, testService, 0), 1);
  }
  Reply call(const Call& c) {
    server_.queue(encodeCall(c));
    server_.serve();
    return server_.lastReply();
  }
  ScriptedTransport server_{3};
};

TEST_F(Dispatch, AnswersEachOutcomeWithItsReply) {
  struct Case {
    const char* what;
    Call call;
    reply_stat stat;
    accept_stat accepted;  // MSG_ACCEPTED
    auth_stat why;         // MSG_DENIED
  };
  const Bytes good = unixCredential(1, "host", 10, 20, {1, 2});
  const std::string longName(256, 'n');
  const Case cases[] = {
      {"success", {.program = kProgram, .version = 2, .procedure = kIncrement,
                   .arguments = units({41})}, MSG_ACCEPTED, SUCCESS, AUTH_OK},
      {"unknown program", {.program = kProgram + 1, .version = 2}, MSG_ACCEPTED, PROG_UNAVAIL,
       AUTH_OK},
      {"unknown procedure", {.program = kProgram, .version = 2, .procedure = 77}, MSG_ACCEPTED,
       PROC_UNAVAIL, AUTH_OK},
      {"arguments missing", {.program = kProgram, .version = 2, .procedure = kIncrement},
       MSG_ACCEPTED, GARBAGE_ARGS, AUTH_OK},
      {"system error", {.program = kProgram, .version = 2, .procedure = kSystemError},
       MSG_ACCEPTED, SYSTEM_ERR, AUTH_OK},
      {"weak auth", {.program = kProgram, .version = 2, .procedure = kWeakAuth}, MSG_DENIED,
       SUCCESS, AUTH_TOOWEAK},
      {"flavour 3", {.program = kProgram, .version = 2, .credentialFlavour = 3}, MSG_DENIED,
       SUCCESS, AUTH_REJECTEDCRED},
      {"flavour -1", {.program = kProgram, .version = 2, .credentialFlavour = -1}, MSG_DENIED,
       SUCCESS, AUTH_REJECTEDCRED},
      {"AUTH_SHORT", {.program = kProgram, .version = 2, .credentialFlavour = AUTH_SHORT},
       MSG_DENIED, SUCCESS, AUTH_REJECTEDCRED},
      {"AUTH_UNIX good", {.program = kProgram, .version = 2, .credentialFlavour = AUTH_UNIX,
                          .credential = good}, MSG_ACCEPTED, SUCCESS, AUTH_OK},
      {"AUTH_UNIX 256-character name",
       {.program = kProgram, .version = 2, .credentialFlavour = AUTH_UNIX,
        .credential = unixCredential(1, longName, 0, 0, {})}, MSG_DENIED, SUCCESS, AUTH_BADCRED},
      {"AUTH_UNIX 17 groups",
       {.program = kProgram, .version = 2, .credentialFlavour = AUTH_UNIX,
        .credential = unixCredential(1, "h", 0, 0, std::vector<int32_t>(17, 1))}, MSG_DENIED,
       SUCCESS, AUTH_BADCRED},
      {"AUTH_UNIX groups past the length",
       {.program = kProgram, .version = 2, .credentialFlavour = AUTH_UNIX,
        .credential = Bytes(good.begin(), good.end() - 4)}, MSG_DENIED, SUCCESS, AUTH_BADCRED},
      {"AUTH_UNIX name past the length",
       {.program = kProgram, .version = 2, .credentialFlavour = AUTH_UNIX,
        .credential = concat({units({1, 200}), Bytes(8, 'x')})}, MSG_DENIED, SUCCESS,
       AUTH_BADCRED},
      {"AUTH_UNIX empty", {.program = kProgram, .version = 2, .credentialFlavour = AUTH_UNIX},
       MSG_DENIED, SUCCESS, AUTH_BADCRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = call(c.call);
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.xid, c.call.xid);
    EXPECT_EQ(r.stat, c.stat);
    if (c.stat == MSG_ACCEPTED) {
      EXPECT_EQ(r.accepted, c.accepted);
    } else {
      EXPECT_EQ(r.rejected, AUTH_ERROR);
      EXPECT_EQ(r.why, c.why);
    }
  }
}

TEST_F(Dispatch, OtherVersionGetsTheRegisteredRange) {
  const Reply r = call({.program = kProgram, .version = 3});
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.accepted, PROG_MISMATCH);
  EXPECT_EQ(r.mismatch.low, 2u);
  EXPECT_EQ(r.mismatch.high, 5u);
}

// The reply functions on the wire: accepted replies carry the transport's
// verifier as it stands, denied ones none.
TEST(ReplyFunctions, EachWritesItsReply) {
  ScriptedTransport server(8);
  SVCXPRT* t = server.transport();
  std::memcpy(t->verifier.body, "abcd", 4);
  t->verifier.flavour = AUTH_SHORT;
  t->verifier.length = 4;
  int32_t result = 42;
  const Bytes accepted = units({0, REPLY, MSG_ACCEPTED, AUTH_SHORT, 4, 0x61626364});
  struct Case {
    const char* what;
    int32_t (*send)(SVCXPRT*, void*);
    Bytes wire;
  };
  const Case cases[] = {
      {"svc_sendreply",
       [](SVCXPRT* x, void* r) { return svc_sendreply(x, asXdrFilter(xdr_int), r); },
       concat({accepted, units({SUCCESS, 42})})},
      {"svcerr_noprog", [](SVCXPRT* x, void*) { return svcerr_noprog(x); },
       concat({accepted, units({PROG_UNAVAIL})})},
      {"svcerr_progvers", [](SVCXPRT* x, void*) { return svcerr_progvers(x, 2, 0xFFFFFFFFu); },
       concat({accepted, units({PROG_MISMATCH, 2, 0xFFFFFFFFu})})},
      {"svcerr_noproc", [](SVCXPRT* x, void*) { return svcerr_noproc(x); },
       concat({accepted, units({PROC_UNAVAIL})})},
      {"svcerr_decode", [](SVCXPRT* x, void*) { return svcerr_decode(x); },
       concat({accepted, units({GARBAGE_ARGS})})},
      {"svcerr_systemerr", [](SVCXPRT* x, void*) { return svcerr_systemerr(x); },
       concat({accepted, units({SYSTEM_ERR})})},
      {"svcerr_auth", [](SVCXPRT* x, void*) { return svcerr_auth(x, AUTH_BADVERF); },
       units({0, REPLY, MSG_DENIED, AUTH_ERROR, AUTH_BADVERF})},
      {"svcerr_weakauth", [](SVCXPRT* x, void*) { return svcerr_weakauth(x); },
       units({0, REPLY, MSG_DENIED, AUTH_ERROR, AUTH_TOOWEAK})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.send(t, &result), 1);
    ASSERT_FALSE(server.replies().empty());
    EXPECT_EQ(server.replies().back(), c.wire);
  }

  // Authenticating a call resets the verifier to AUTH_NONE, length 0.
  ASSERT_EQ(svc_register(t, kProgram, 1, testService, 0), 1);
  server.queue(encodeCall({.xid = 9, .program = kProgram, .version = 1}));
  server.serve();
  EXPECT_EQ(server.replies().back(), units({9, REPLY, MSG_ACCEPTED, AUTH_NONE, 0, SUCCESS}));
}

TEST_F(Dispatch, UnixCredentialReachesTheDispatchFunction) {
  const Reply r = call({.program = kProgram, .version = 5, .procedure = kWhoAmI,
                        .credentialFlavour = AUTH_UNIX,
                        .credential = unixCredential(77, "peer", 1234, 56, {7, 8, 9})});
  ASSERT_TRUE(r.decoded);
  ASSERT_EQ(r.accepted, SUCCESS);
  // stamp, name "peer", uid, gid, 3 groups.
  const std::vector<uint32_t> expected = {77, 4, 0x70656572, 1234, 56, 3, 7, 8, 9};
  EXPECT_EQ(r.results, expected);
}

TEST_F(Dispatch, QueuedCallsAreServedInOnePass) {
  for (int32_t v : {1, 2, 3}) {
    server_.queue(encodeCall({.xid = static_cast<uint32_t>(100 + v), .program = kProgram,
                              .version = 2, .procedure = kIncrement,
                              .arguments = units({static_cast<uint32_t>(v)})}));
  }
  server_.serve();
  ASSERT_EQ(server_.replies().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Reply r = decodeReply(server_.replies()[i]);
    EXPECT_EQ(r.xid, 101u + i);
    EXPECT_EQ(r.results, std::vector<uint32_t>{static_cast<uint32_t>(i + 2)});
  }
}

TEST_F(Dispatch, UndecodableCallGetsNoReply) {
  Bytes call = encodeCall({.program = kProgram, .version = 2});
  call[8 + 3] = 3;  // RPC version 3
  server_.queue(call);
  server_.queue(Bytes(12, 0));
  server_.serve();
  EXPECT_EQ(server_.receives(), 2);
  EXPECT_TRUE(server_.replies().empty());
}

TEST_F(Dispatch, DeadTransportIsDestroyed) {
  server_.dieAfterNextCall();
  server_.queue(encodeCall({.program = kProgram, .version = 2}));
  server_.serve();
  EXPECT_EQ(server_.replies().size(), 1u);
  EXPECT_TRUE(server_.destroyed());
  EXPECT_EQ(watchedCount(3), 0);
}

TEST(DispatchMask, ServesTheSocketsOfTheSetBits) {
  ScriptedTransport zero(0), one(1), two(2);
  ASSERT_EQ(svc_register(zero.transport(), kProgram, 1, testService, 0), 1);
  for (ScriptedTransport* t : {&zero, &one, &two}) {
    t->queue(encodeCall({.program = kProgram, .version = 1}));
  }
  svc_getreq(0x5);
  EXPECT_EQ(zero.replies().size(), 1u);
  EXPECT_EQ(one.replies().size(), 0u);
  EXPECT_EQ(two.replies().size(), 1u);
}

TEST(DispatchSet, SocketsWithoutTransportAreSkipped) {
  ScriptedTransport served(6);
  ASSERT_EQ(svc_register(served.transport(), kProgram, 1, testService, 0), 1);
  served.queue(encodeCall({.program = kProgram, .version = 1}));
  SvcFdSet set;
  set.count = 3;
  set.sockets[0] = 40;
  set.sockets[1] = -5;
  set.sockets[2] = 6;
  svc_getreqset(&set);
  EXPECT_EQ(served.replies().size(), 1u);
  // svc_fdset itself may be handed in.
  served.queue(encodeCall({.program = kProgram, .version = 1}));
  svc_getreqset(&svc_fdset);
  EXPECT_EQ(served.replies().size(), 2u);
}

TEST(UnixCredentialCheck, LengthsAreCheckedBeforeTheFieldsBehindThem) {
  using qv::rpc::server::checkUnixCredential;
  using qv::rpc::server::UnixCredential;
  const Bytes good = unixCredential(5, "abcde", 1, 2, {3});
  struct Case {
    const char* what;
    Bytes body;
    auth_stat expected;
  };
  const Case cases[] = {
      {"whole", good, AUTH_OK},
      {"stamp only", units({5}), AUTH_BADCRED},
      {"name length 255 with nothing behind", units({5, 255}), AUTH_BADCRED},
      {"name length 0xFFFFFFFF", units({5, 0xFFFFFFFFu}), AUTH_BADCRED},
      {"name cut", Bytes(good.begin(), good.begin() + 12), AUTH_BADCRED},
      {"gid count missing", Bytes(good.begin(), good.end() - 8), AUTH_BADCRED},
      {"group count 0xFFFFFFFF", concat({units({5, 0, 1, 2, 0xFFFFFFFFu})}), AUTH_BADCRED},
      {"trailing bytes", concat({good, units({9})}), AUTH_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes body = c.body;
    opaque_auth credential{AUTH_UNIX, reinterpret_cast<char*>(body.data()),
                           static_cast<uint32_t>(body.size())};
    UnixCredential decoded;
    EXPECT_EQ(checkUnixCredential(credential, &decoded), c.expected);
    if (c.expected == AUTH_OK) {
      EXPECT_STREQ(decoded.parms.machinename, "abcde");
      EXPECT_EQ(decoded.parms.machinename, decoded.machineName);
      EXPECT_EQ(decoded.parms.gidCount, 1u);
      EXPECT_EQ(decoded.parms.gids[0], 3);
    }
  }
}

}  // namespace
