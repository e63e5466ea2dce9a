// Arbitrary bytes through the message decoders and the record stream: no
// crash, no leak, no access outside the buffers (the sanitizer build makes
// each of those fail the test). Inputs are valid messages with random damage
// and plain random bytes, from fixed seeds so a failure reproduces.
#include <QvONCRPC/auth.h>
#include <QvONCRPC/rpc_msg.h>

#include "xdr/testing/streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace qv::xdr::test {
namespace {

constexpr int kRounds = 20000;

Bytes validCall() {
  static char body[] = "credential body";
  rpc_msg m{};
  m.xid = 1;
  m.direction = CALL;
  m.call = {2, 100003, 3, 7, {AUTH_UNIX, body, 15}, {AUTH_SHORT, body, 6}};
  return *encode([&](XdrStream* s) { return xdr_callmsg(s, &m); });
}

Bytes validReply() {
  char* result = const_cast<char*>("result text");
  rpc_msg m{};
  m.xid = 1;
  m.direction = REPLY;
  m.reply.stat = MSG_ACCEPTED;
  m.reply.accepted.verf = {AUTH_SHORT, result, 5};
  m.reply.accepted.stat = SUCCESS;
  m.reply.accepted.results = {&result, asXdrFilter(xdr_wrapstring)};
  return *encode([&](XdrStream* s) { return xdr_replymsg(s, &m); });
}

Bytes validParms() {
  int32_t gids[] = {1, 2, 3, 4};
  authunix_parms p{99, const_cast<char*>("machine"), 10, 20, 4, gids};
  return *encode([&](XdrStream* s) { return xdr_authunix_parms(s, &p); });
}

// Random damage: flipped bytes, units set to edge values, cuts, or noise.
Bytes damage(const Bytes& valid, std::mt19937& random) {
  std::uniform_int_distribution<int> kind(0, 4);
  Bytes b = valid;
  switch (kind(random)) {
    case 0:
      for (int i = 0; i < 3 && !b.empty(); ++i) b[random() % b.size()] ^= static_cast<uint8_t>(random());
      break;
    case 1:
      if (b.size() >= 4) {
        const uint32_t edges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0, 401, 256, 17};
        const size_t unit = random() % (b.size() / 4) * 4;
        const uint32_t v = edges[random() % std::size(edges)];
        for (int k = 0; k < 4; ++k) b[unit + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
      }
      break;
    case 2:
      b.resize(random() % (b.size() + 1));
      break;
    case 3:
      b.resize(random() % 96);
      for (uint8_t& x : b) x = static_cast<uint8_t>(random());
      break;
    default:
      b.insert(b.begin() + static_cast<long>(random() % (b.size() + 1)), random() % 8,
               static_cast<uint8_t>(random()));
      break;
  }
  return b;
}

TEST(RandomDecode, MessagesAndCredentials) {
  const Bytes call = validCall();
  const Bytes reply = validReply();
  const Bytes parms = validParms();
  std::mt19937 random(20240101);
  int decoded = 0;
  for (int round = 0; round < kRounds; ++round) {
    {
      Decoder d(damage(call, random));
      rpc_msg m{};
      decoded += xdr_callmsg(&d.stream, &m);
      xdr_free(asXdrFilter(xdr_callmsg), &m);
    }
    {
      Decoder d(damage(reply, random));
      rpc_msg m{};
      char* result = nullptr;
      m.reply.accepted.verf = _null_auth;
      m.reply.accepted.results = {&result, asXdrFilter(xdr_wrapstring)};
      decoded += xdr_replymsg(&d.stream, &m);
      xdr_free(asXdrFilter(xdr_replymsg), &m);
    }
    {
      Decoder d(damage(parms, random));
      authunix_parms p{};
      decoded += xdr_authunix_parms(&d.stream, &p);
      xdr_free(asXdrFilter(xdr_authunix_parms), &p);
    }
  }
  // Some damage leaves a message valid; most does not.
  EXPECT_GT(decoded, 0);
  EXPECT_LT(decoded, 3 * kRounds);
}

// Feeds bytes in random pieces, then reports the end.
struct RandomSource {
  Bytes bytes;
  std::mt19937* random;
  size_t offset = 0;
  static int32_t read(void* handle, void* destination, int32_t maximum) {
    auto* s = static_cast<RandomSource*>(handle);
    if (s->offset == s->bytes.size()) return -1;
    const size_t n = std::min<size_t>({(*s->random)() % 13 + 1, s->bytes.size() - s->offset,
                                       static_cast<size_t>(maximum)});
    std::memcpy(destination, s->bytes.data() + s->offset, n);
    s->offset += n;
    return static_cast<int32_t>(n);
  }
};

// What a decode of one call gave: whether it decoded and, when it did, its
// fields, credential and verifier.
struct DecodedCall {
  bool ok = false;
  uint32_t xid = 0, direction = 0, rpcVersion = 0, program = 0, version = 0, procedure = 0;
  int32_t credential = 0, verifier = 0;
  Bytes credentialBody, verifierBody;
  bool operator==(const DecodedCall&) const = default;
};

DecodedCall decodeCall(XdrStream* stream) {
  DecodedCall d;
  rpc_msg m{};
  d.ok = xdr_callmsg(stream, &m) != 0;
  if (d.ok) {
    const opaque_auth& c = m.call.cred;
    const opaque_auth& v = m.call.verf;
    d = {true, m.xid, static_cast<uint32_t>(m.direction), m.call.rpcvers, m.call.prog, m.call.vers,
         m.call.proc, c.flavour, v.flavour, Bytes(c.body, c.body + c.length),
         Bytes(v.body, v.body + v.length)};
  }
  xdr_free(asXdrFilter(xdr_callmsg), &m);
  return d;
}

// Records of damaged calls, each in two fragments, read as a TCP server
// would (skip to each record, decode) from a source that hands them over in
// random pieces. Where the framing is sound, every record decodes as its
// bytes do from memory, and nothing is left over or missing at the end;
// where the framing is damaged too, the reader still stops by itself: every
// record it moves to costs at least a header of the wire.
TEST(RandomDecode, RecordStream) {
  const Bytes call = validCall();
  std::mt19937 random(7);
  int decodedRecords = 0;
  for (int round = 0; round < kRounds / 10; ++round) {
    Bytes wire;
    std::vector<Bytes> bodies;
    for (int r = 0; r < 3; ++r) {
      const Bytes body = damage(call, random);
      // A fragment header of 0 (an empty non-final fragment) breaks the
      // framing on purpose; the first fragment has a byte at least.
      const size_t cut = body.size() < 2 ? 0 : 1 + random() % (body.size() - 1);
      if (cut > 0) {
        wire = wire + units({static_cast<uint32_t>(cut)}) + Bytes(body.begin(), body.begin() + cut);
      }
      wire = wire + units({0x80000000u | static_cast<uint32_t>(body.size() - cut)}) +
             Bytes(body.begin() + cut, body.end());
      bodies.push_back(body);
    }
    const bool framingDamaged = round % 2 == 1;
    if (framingDamaged) wire = damage(wire, random);
    RandomSource source{wire, &random};
    XdrStream x;
    xdrrec_create(&x, 0, 100 + random() % 200, &source, RandomSource::read, nullptr);
    x.op = XdrDecode;
    if (!framingDamaged) {
      for (size_t r = 0; r < bodies.size(); ++r) {
        ASSERT_TRUE(xdrrec_skiprecord(&x)) << "round " << round << ", record " << r;
        Decoder memory(bodies[r]);
        const DecodedCall fromRecord = decodeCall(&x);
        EXPECT_EQ(fromRecord, decodeCall(&memory.stream))
            << "round " << round << ", record " << r << ": " << toHex(bodies[r]);
        decodedRecords += fromRecord.ok;
      }
      EXPECT_TRUE(xdrrec_eof(&x)) << "round " << round;
      EXPECT_EQ(source.offset, wire.size()) << "round " << round;
    } else {
      size_t records = 0;
      while (records <= wire.size() / 4 + 1 && xdrrec_skiprecord(&x)) {
        ++records;
        decodeCall(&x);
      }
      EXPECT_LE(records, wire.size() / 4 + 1) << "round " << round << ": " << toHex(wire);
    }
    x.ops->destroy(&x);
  }
  // Some damage leaves a call valid, so the comparison also covers decoded
  // fields.
  EXPECT_GT(decodedRecords, 0);
}

}  // namespace
}  // namespace qv::xdr::test
