#include <QvONCRPC/rpc_msg.h>

#include "xdr/testing/streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace qv::xdr::test {
namespace {

// A memory stream behind a table that counts the slots filters use and can
// refuse inline areas, so a test can tell the two paths apart.
struct CountingStream {
  CountingStream(void* buffer, uint32_t size, XdrOp op, bool inlineAllowed)
      : allowInline(inlineAllowed) {
    xdrmem_create(&stream, buffer, size, op);
    inner = stream.ops;
    ops = *inner;
    ops.getLong = [](XdrStream* s, int32_t* v) { return ++self(s)->units, self(s)->inner->getLong(s, v); };
    ops.putLong = [](XdrStream* s, const int32_t* v) { return ++self(s)->units, self(s)->inner->putLong(s, v); };
    ops.getBytes = [](XdrStream* s, void* d, uint32_t n) { return ++self(s)->bytes, self(s)->inner->getBytes(s, d, n); };
    ops.putBytes = [](XdrStream* s, const void* d, uint32_t n) { return ++self(s)->bytes, self(s)->inner->putBytes(s, d, n); };
    ops.inlineBuffer = [](XdrStream* s, int32_t n) -> int32_t* {
      ++self(s)->inlines;
      return self(s)->allowInline ? self(s)->inner->inlineBuffer(s, n) : nullptr;
    };
    stream.ops = &ops;
    stream.userData = this;
  }
  CountingStream(const CountingStream&) = delete;
  CountingStream& operator=(const CountingStream&) = delete;
  static CountingStream* self(XdrStream* s) { return static_cast<CountingStream*>(s->userData); }
  uint32_t position() { return stream.ops->getPosition(&stream); }

  XdrStream stream;
  const XdrStreamOps* inner;
  XdrStreamOps ops;
  bool allowInline;
  int units = 0;
  int bytes = 0;
  int inlines = 0;
};

rpc_msg callMessage(opaque_auth cred = _null_auth, opaque_auth verf = _null_auth) {
  rpc_msg m{};
  m.xid = 0xA1B2C3D4;
  m.direction = CALL;
  m.call = {RPC_MSG_VERSION, 100003, 3, 7, cred, verf};
  return m;
}

struct Encoded {
  bool ok;
  Bytes wire;
  int units;  // slot calls: getLong/putLong
  int bytes;  // getBytes/putBytes
  int inlines;
};

// Encodes over a buffer full of 0xEE, so unwritten pad bytes would show.
Encoded encodeCall(rpc_msg m, bool inlineAllowed) {
  Bytes buffer(1024, 0xEE);
  CountingStream s(buffer.data(), 1024, XdrEncode, inlineAllowed);
  Encoded e{xdr_callmsg(&s.stream, &m) != 0, {}, 0, 0, 0};
  e.wire.assign(buffer.begin(), buffer.begin() + s.position());
  e.units = s.units;
  e.bytes = s.bytes;
  e.inlines = s.inlines;
  return e;
}

void freeCall(rpc_msg* m) { xdr_free(asXdrFilter(xdr_callmsg), m); }

TEST(CallHeader, EncodesTheFixedStartOnlyWhenEncoding) {
  rpc_msg m = callMessage();
  m.direction = REPLY;
  m.call.rpcvers = 7;
  unsigned char buffer[32] = {};
  XdrStream s;
  xdrmem_create(&s, buffer, sizeof buffer, XdrDecode);
  EXPECT_FALSE(xdr_callhdr(&s, &m));
  EXPECT_EQ(m.direction, CALL) << "forced in every direction";
  EXPECT_EQ(m.call.rpcvers, 2u);
  m.direction = REPLY;
  const auto wire = encode([&](XdrStream* x) { return xdr_callhdr(x, &m); });
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(*wire, units({0xA1B2C3D4, 0, 2, 100003, 3}));
}

TEST(CallMessage, BothEncodePathsWriteTheSameBytes) {
  struct Case {
    const char* what;
    opaque_auth cred;
    opaque_auth verf;
  };
  static char five[] = "abcde";
  static char two[] = "xy";
  static char full[RPC_MAX_AUTH_BYTES];
  const Case cases[] = {
      {"no credential", _null_auth, _null_auth},
      {"5-byte credential", {AUTH_UNIX, five, 5}, _null_auth},
      {"2-byte verifier", _null_auth, {AUTH_SHORT, two, 2}},
      {"largest bodies", {AUTH_UNIX, full, RPC_MAX_AUTH_BYTES}, {3, full, RPC_MAX_AUTH_BYTES}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Encoded inlined = encodeCall(callMessage(c.cred, c.verf), true);
    ASSERT_TRUE(inlined.ok);
    EXPECT_EQ(inlined.inlines, 1);
    EXPECT_EQ(inlined.units + inlined.bytes, 0) << "fast path on a memory stream";
    const Encoded unitwise = encodeCall(callMessage(c.cred, c.verf), false);
    ASSERT_TRUE(unitwise.ok);
    EXPECT_GT(unitwise.units, 0);
    EXPECT_EQ(inlined.wire, unitwise.wire);
  }
  const Bytes expected = units({0xA1B2C3D4, 0, 2, 100003, 3, 7, AUTH_UNIX, 5}) +
                         Bytes{'a', 'b', 'c', 'd', 'e', 0, 0, 0} + units({0, 0});
  for (bool inlineAllowed : {true, false}) {
    EXPECT_EQ(encodeCall(callMessage({AUTH_UNIX, five, 5}), inlineAllowed).wire, expected);
  }
}

TEST(CallMessage, EncodeRefusesWhatIsNotAVersion2Call) {
  static char big[RPC_MAX_AUTH_BYTES + 1];
  struct Case {
    const char* what;
    std::function<void(rpc_msg&)> change;
  };
  const Case cases[] = {
      {"direction REPLY", [](rpc_msg& m) { m.direction = REPLY; }},
      {"RPC version 3", [](rpc_msg& m) { m.call.rpcvers = 3; }},
      {"credential of 401", [](rpc_msg& m) { m.call.cred = {AUTH_UNIX, big, 401}; }},
      {"verifier of 401", [](rpc_msg& m) { m.call.verf = {AUTH_NONE, big, 401}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool inlineAllowed : {true, false}) {
      rpc_msg m = callMessage();
      c.change(m);
      EXPECT_FALSE(encodeCall(m, inlineAllowed).ok) << "inline " << inlineAllowed;
    }
  }
}

Bytes callWire(uint32_t rpcvers, uint32_t credLength, uint32_t verfLength) {
  return units({0x01020304, 0, rpcvers, 100003, 3, 7, AUTH_UNIX, credLength}) +
         Bytes((credLength + 3) / 4 * 4, 'c') +
         units({AUTH_SHORT, verfLength}) + Bytes((verfLength + 3) / 4 * 4, 'v');
}

TEST(CallMessage, DecodesOnBothPathsAlike) {
  for (bool inlineAllowed : {true, false}) {
    SCOPED_TRACE(inlineAllowed);
    Bytes wire = callWire(2, 5, 3) + Bytes{'a', 'r', 'g', 's'};
    CountingStream s(wire.data(), static_cast<uint32_t>(wire.size()), XdrDecode, inlineAllowed);
    rpc_msg m{};
    ASSERT_TRUE(xdr_callmsg(&s.stream, &m));
    EXPECT_EQ(s.position(), wire.size() - 4) << "stops before the arguments";
    EXPECT_EQ(m.xid, 0x01020304u);
    EXPECT_EQ(m.call.prog, 100003u);
    EXPECT_EQ(m.call.vers, 3u);
    EXPECT_EQ(m.call.proc, 7u);
    EXPECT_EQ(m.call.cred.flavour, AUTH_UNIX);
    ASSERT_EQ(m.call.cred.length, 5u);
    EXPECT_EQ(std::memcmp(m.call.cred.body, "ccccc", 5), 0);
    EXPECT_EQ(m.call.verf.flavour, AUTH_SHORT);
    ASSERT_EQ(m.call.verf.length, 3u);
    EXPECT_EQ(std::memcmp(m.call.verf.body, "vvv", 3), 0);
    if (inlineAllowed) {
      EXPECT_EQ(s.units + s.bytes, 0) << "fast path on a memory stream";
    }
    freeCall(&m);
    EXPECT_EQ(m.call.cred.body, nullptr);
    EXPECT_EQ(m.call.verf.body, nullptr);
  }
}

// Every prefix of a call or reply is refused: the memory stream no longer
// lets a short message decode with stale fields.
TEST(Messages, TruncatedMessagesDoNotDecode) {
  const Bytes call = callWire(2, 5, 3);
  const Bytes reply = units({9, REPLY, MSG_ACCEPTED, AUTH_SHORT, 2}) + Bytes{'v', 'v', 0, 0} +
                      units({SUCCESS, 3}) + Bytes{'a', 'b', 'c', 0};
  for (size_t length = 0; length <= call.size(); ++length) {
    for (bool inlineAllowed : {true, false}) {
      Bytes wire(call.begin(), call.begin() + length);
      CountingStream s(wire.data(), static_cast<uint32_t>(length), XdrDecode, inlineAllowed);
      rpc_msg m{};
      EXPECT_EQ(xdr_callmsg(&s.stream, &m) != 0, length == call.size()) << "length " << length;
      freeCall(&m);
    }
  }
  for (size_t length = 0; length <= reply.size(); ++length) {
    Decoder d(Bytes(reply.begin(), reply.begin() + length));
    rpc_msg m{};
    char* result = nullptr;
    m.reply.accepted.verf = _null_auth;
    m.reply.accepted.results = {&result, asXdrFilter(xdr_wrapstring)};
    EXPECT_EQ(xdr_replymsg(&d.stream, &m) != 0, length == reply.size()) << "length " << length;
    xdr_free(asXdrFilter(xdr_replymsg), &m);
    EXPECT_EQ(result, nullptr);
  }
}

TEST(CallMessage, DecodeRefusesWhatIsNotAVersion2Call) {
  struct Case {
    const char* what;
    Bytes wire;
  };
  Bytes reply = callWire(2, 0, 0);
  reply[7] = REPLY;
  const Case cases[] = {
      {"RPC version 3", callWire(3, 0, 0)},
      {"direction REPLY", reply},
      {"credential of 401", callWire(2, 401, 0)},
      {"verifier of 401", callWire(2, 0, 401)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool inlineAllowed : {true, false}) {
      Bytes wire = c.wire;
      CountingStream s(wire.data(), static_cast<uint32_t>(wire.size()), XdrDecode, inlineAllowed);
      rpc_msg m{};
      EXPECT_FALSE(xdr_callmsg(&s.stream, &m)) << "inline " << inlineAllowed;
      freeCall(&m);
    }
  }
}

TEST(ReplyMessage, DecodeOutcomes) {
  struct Case {
    const char* what;
    Bytes wire;
    bool decodes;
  };
  const Case cases[] = {
      {"direction CALL", units({1, CALL, MSG_ACCEPTED, 0, 0, SUCCESS}), false},
      {"unknown reply_stat", units({1, REPLY, 2, 0}), false},
      {"unknown reject_stat", units({1, REPLY, MSG_DENIED, 2}), false},
      {"unknown accept_stat carries nothing", units({1, REPLY, MSG_ACCEPTED, 0, 0, 9}), true},
      {"verifier above 400", units({1, REPLY, MSG_ACCEPTED, 0, 401}) + Bytes(404, 0), false},
      {"prog mismatch", units({1, REPLY, MSG_ACCEPTED, 0, 0, PROG_MISMATCH, 2, 3}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoder d(c.wire);
    rpc_msg m{};
    m.reply.accepted.results = {nullptr, asXdrFilter(xdr_void)};
    EXPECT_EQ(xdr_replymsg(&d.stream, &m) != 0, c.decodes);
    if (c.decodes) {
      EXPECT_TRUE(d.consumedAll());
    }
    xdr_free(asXdrFilter(xdr_replymsg), &m);
  }
  Decoder d(units({1, REPLY, MSG_ACCEPTED, 0, 0, SUCCESS}));
  rpc_msg m{};
  EXPECT_FALSE(xdr_replymsg(&d.stream, &m)) << "SUCCESS without a result filter";
}

// A denied reply leaves the caller's result filter and verifier alone, so
// releasing them afterwards is always safe.
TEST(ReplyMessage, ArmsDoNotOverlap) {
  Decoder d(units({1, REPLY, MSG_DENIED, RPC_MISMATCH, 2, 2}));
  rpc_msg m{};
  int32_t result = 0;
  m.reply.accepted.verf = _null_auth;
  m.reply.accepted.results = {&result, asXdrFilter(xdr_int)};
  ASSERT_TRUE(xdr_replymsg(&d.stream, &m));
  EXPECT_EQ(m.reply.accepted.results.where, &result);
  EXPECT_EQ(m.reply.accepted.results.filter, asXdrFilter(xdr_int));
  EXPECT_EQ(m.reply.accepted.verf.body, nullptr);
  EXPECT_TRUE(xdr_free(asXdrFilter(xdr_opaque_auth), &m.reply.accepted.verf));
}

TEST(ReplyToError, MapsEachOutcome) {
  struct Case {
    const char* what;
    std::function<void(rpc_msg&)> reply;
    RpcStatus status;
    std::function<void(const RpcError&)> check;
  };
  auto accepted = [](accept_stat stat) {
    return [stat](rpc_msg& m) {
      m.reply.stat = MSG_ACCEPTED;
      m.reply.accepted.stat = stat;
      m.reply.accepted.mismatch = {2, 4};
    };
  };
  auto none = [](const RpcError&) {};
  const Case cases[] = {
      {"success", accepted(SUCCESS), RpcSuccess, none},
      {"prog unavail", accepted(PROG_UNAVAIL), RpcProgramUnavailable, none},
      {"prog mismatch", accepted(PROG_MISMATCH), RpcProgramVersionMismatch,
       [](const RpcError& e) {
         EXPECT_EQ(e.versions.low, 2u);
         EXPECT_EQ(e.versions.high, 4u);
       }},
      {"proc unavail", accepted(PROC_UNAVAIL), RpcProcedureUnavailable, none},
      {"garbage args", accepted(GARBAGE_ARGS), RpcCantDecodeArgs, none},
      {"system err", accepted(SYSTEM_ERR), RpcSystemError, none},
      {"accept_stat 9", accepted(static_cast<accept_stat>(9)), RpcFailed,
       [](const RpcError& e) {
         EXPECT_EQ(e.pair.s1, 0);
         EXPECT_EQ(e.pair.s2, 9);
       }},
      {"rpc mismatch",
       [](rpc_msg& m) {
         m.reply.stat = MSG_DENIED;
         m.reply.denied.stat = RPC_MISMATCH;
         m.reply.denied.mismatch = {2, 2};
       },
       RpcVersionMismatch,
       [](const RpcError& e) {
         EXPECT_EQ(e.versions.low, 2u);
         EXPECT_EQ(e.versions.high, 2u);
       }},
      {"auth error",
       [](rpc_msg& m) {
         m.reply.stat = MSG_DENIED;
         m.reply.denied.stat = AUTH_ERROR;
         m.reply.denied.why = AUTH_TOOWEAK;
       },
       RpcAuthError, [](const RpcError& e) { EXPECT_EQ(e.why, 5); }},
      {"reject_stat 4",
       [](rpc_msg& m) {
         m.reply.stat = MSG_DENIED;
         m.reply.denied.stat = static_cast<reject_stat>(4);
       },
       RpcFailed,
       [](const RpcError& e) {
         EXPECT_EQ(e.pair.s1, 1);
         EXPECT_EQ(e.pair.s2, 4);
       }},
      {"reply_stat 7", [](rpc_msg& m) { m.reply.stat = static_cast<reply_stat>(7); }, RpcFailed,
       [](const RpcError& e) { EXPECT_EQ(e.pair.s1, 7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rpc_msg m{};
    m.direction = REPLY;
    c.reply(m);
    RpcError error{};
    error.status = RpcCantSend;
    rpc_reply_to_error(&m, &error);
    EXPECT_EQ(error.status, c.status);
    c.check(error);
  }
}

}  // namespace
}  // namespace qv::xdr::test
