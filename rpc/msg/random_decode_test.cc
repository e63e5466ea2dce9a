// Arbitrary bytes through the message decoders and the record stream: no
// crash, no leak, no access outside the buffers (the sanitizer build makes
// each of those fail the test). Inputs are valid messages with random damage
// and plain random bytes, from fixed seeds so a failure reproduces.
#include <QvONCRPC/auth.h>
#include <QvONCRPC/rpc_msg.h>

#include "xdr/xdr_test_util.h"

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

// Records of calls with damaged headers and contents, read as a TCP server
// would: skip to each record, decode, until the data ends.
TEST(RandomDecode, RecordStream) {
  const Bytes call = validCall();
  std::mt19937 random(7);
  for (int round = 0; round < kRounds / 10; ++round) {
    Bytes wire;
    for (int r = 0; r < 3; ++r) {
      const Bytes body = damage(call, random);
      const size_t cut = body.empty() ? 0 : random() % body.size();
      wire = wire + units({static_cast<uint32_t>(cut)}) + Bytes(body.begin(), body.begin() + cut) +
             units({0x80000000u | static_cast<uint32_t>(body.size() - cut)}) +
             Bytes(body.begin() + cut, body.end());
    }
    wire = damage(wire, random);
    RandomSource source{wire, &random};
    XdrStream x;
    xdrrec_create(&x, 0, 100 + random() % 200, &source, RandomSource::read, nullptr);
    x.op = XdrDecode;
    for (int record = 0; record < 10 && xdrrec_skiprecord(&x); ++record) {
      rpc_msg m{};
      xdr_callmsg(&x, &m);
      xdr_free(asXdrFilter(xdr_callmsg), &m);
      if (xdrrec_eof(&x)) break;
    }
    x.ops->destroy(&x);
  }
}

}  // namespace
}  // namespace qv::xdr::test
