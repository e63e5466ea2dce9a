/*
 * Checks the encoding and decoding of indirect port mapper calls on memory buffers, with no socket
 * involved. Requests are encoded and compared unit by unit with the expected 4-byte XDR values.
 * Replies are built by hand, passed to deliverReply and observed through a callback that records
 * what it saw in a global, which has to be reset before each delivery. The reply tests also check
 * that decoded results are released, both for chosen cases and for randomly damaged datagrams.
 */
#include "rpc/multicall/multicall.h"
#include "tests/support/bytes.h"

#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using qvtest::Bytes;
using qv::rpc::multicall::deliverReply;
using qv::rpc::multicall::encodeRequest;

// Appends the highest byte first, as XDR wants it: 4711 becomes 00 00 12 67 in hex.
void appendUnit(Bytes* bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes->push_back((value >> shift) & 0xFF);
}
Bytes units(std::initializer_list<uint32_t> values) {
  Bytes bytes;
  for (uint32_t v : values) appendUnit(&bytes, v);
  return bytes;
}
// The index counts 4-byte units, not bytes; memcpy avoids any demand on alignment.
uint32_t unitAt(const char* bytes, size_t index) {
  uint32_t value;
  std::memcpy(&value, bytes + 4 * index, 4);
  return ntohl(value);
}

struct Pair {
  int32_t a;
  int32_t b;
};
int32_t xdrPair(XdrStream* stream, void* object, uint32_t) {
  auto* pair = static_cast<Pair*>(object);
  return xdr_int(stream, &pair->a) && xdr_int(stream, &pair->b);
}
// Decoding into a null char* allocates the string, which gives the reply tests something that must
// be released.
int32_t xdrText(XdrStream* stream, void* object, uint32_t) {
  return xdr_string(stream, static_cast<char**>(object), 5000);
}

TEST(RemoteCallArgs, EncodesTheArgumentLengthBeforeTheArguments) {
  char buffer[64] = {};
  Pair pair{7, -1};
  // 0xDEAD is a wrong length on purpose: the encoder has to replace it with 8.
  RemoteCallArgs args{0x20000001, 3, 9, 0xDEAD, &pair, xdrPair};
  XdrStream stream{};
  xdrmem_create(&stream, buffer, sizeof buffer, XdrEncode);
  ASSERT_EQ(xdr_remote_call_args(&stream, &args), 1);
  // Four units of call_args and two of the pair: 6 * 4 = 24. The position must be back at the end,
  // not after the length.
  EXPECT_EQ(stream.ops->getPosition(&stream), 24u);
  EXPECT_EQ(args.argumentLength, 8u);
  const uint32_t expected[] = {0x20000001, 3, 9, 8, 7, 0xFFFFFFFF};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(unitAt(buffer, i), expected[i]) << i;

  // Arguments that do not fit fail; so does a missing filter.
  for (uint32_t size : {12u, 16u, 20u}) {
    // 12 bytes leave no room for the length, 16 none for the arguments, and 20 only for the first
    // half of the pair.
    SCOPED_TRACE(size);
    xdrmem_create(&stream, buffer, size, XdrEncode);
    EXPECT_EQ(xdr_remote_call_args(&stream, &args), 0);
  }
  RemoteCallArgs noFilter{1, 1, 1, 0, nullptr, nullptr};
  xdrmem_create(&stream, buffer, sizeof buffer, XdrEncode);
  EXPECT_EQ(xdr_remote_call_args(&stream, &noFilter), 0);
}

TEST(RemoteCallResult, DecodesPortLengthAndResults) {
  // In order: the port, the result length of 8 bytes, and the two members of the pair.
  Bytes wire = units({9923, 8, 5, 6});
  uint32_t port = 0;
  Pair pair{};
  RemoteCallResult result{&port, 0, &pair, xdrPair};
  XdrStream stream{};
  xdrmem_create(&stream, wire.data(), static_cast<uint32_t>(wire.size()), XdrDecode);
  ASSERT_EQ(xdr_remote_call_result(&stream, &result), 1);
  EXPECT_EQ(port, 9923u);
  EXPECT_EQ(result.resultLength, 8u);
  EXPECT_EQ(pair.a, 5);
  EXPECT_EQ(pair.b, 6);

  // Cut anywhere, it fails.
  for (size_t cut = 0; cut < wire.size(); cut += 4) {
    // The cuts at 0, 4, 8 and 12 bytes end the data just before the port, the length, a and b.
    SCOPED_TRACE(cut);
    xdrmem_create(&stream, wire.data(), static_cast<uint32_t>(cut), XdrDecode);
    EXPECT_EQ(xdr_remote_call_result(&stream, &result), 0);
  }
}

TEST(MulticallRequest, IsACallitOfTheRequestedProcedureThatFitsTheBuffer) {
  char buffer[MULTICALL_SEND_BUFSIZE];
  Pair pair{1, 2};
  RpcAuth* none = authnone_create();
  const uint32_t length = encodeRequest(buffer, 0x11223344, none, 0x20000777, 1, 4,
                                        xdrPair, &pair);
  // Header (10 units with two empty auths) + call_args (4 units) + 2 units.
  ASSERT_EQ(length, 64u);
  // The four zeros are the flavor and length of the empty credential and of the empty verifier;
  // call_args begins at 0x20000777.
  const uint32_t expected[] = {0x11223344, CALL, 2, PMAP_PROGRAM, PMAP_VERSION, PMAPPROC_CALLIT,
                               0, 0, 0, 0, 0x20000777, 1, 4, 8, 1, 2};
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(unitAt(buffer, i), expected[i]) << i;

  // A string as long as the whole buffer leaves no room for the header, so encoding reports 0.
  std::string big(MULTICALL_SEND_BUFSIZE, 'x');
  char* text = big.data();
  EXPECT_EQ(encodeRequest(buffer, 1, none, 1, 1, 1, xdrText, &text), 0u);
  // Besides the text, the message needs 40 bytes of header, 16 of call_args, 4 of string length
  // and at most 3 of padding: 63, within the 120 set aside.
  big.resize(MULTICALL_SEND_BUFSIZE - 120);
  text = big.data();
  EXPECT_GT(encodeRequest(buffer, 1, none, 1, 1, 1, xdrText, &text), 0u);
}

// A reply as a target's port mapper sends it.
Bytes reply(uint32_t xid, uint32_t replyStat, uint32_t acceptStat, const Bytes& body,
            const Bytes& verifier = {}) {
  Bytes bytes = units({xid, REPLY, replyStat});
  // A denied reply has neither verifier nor accept status; its body starts with the reject reason.
  if (replyStat == MSG_ACCEPTED) {
    appendUnit(&bytes, AUTH_UNIX);
    // No padding is added after the verifier, so its size must be a multiple of 4.
    appendUnit(&bytes, static_cast<uint32_t>(verifier.size()));
    bytes.insert(bytes.end(), verifier.begin(), verifier.end());
    appendUnit(&bytes, acceptStat);
  }
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

struct Seen {
  int calls = 0;
  std::string text;
  uint16_t port = 0;
  uint32_t address = 0;
};
// The callback gets no context argument, so what it saw goes through this global.
Seen g_seen;
int32_t remember(void* results, sockaddr_in* sender) {
  ++g_seen.calls;
  // Copies the text, because deliverReply frees the original once the callback returns.
  g_seen.text = *static_cast<char**>(results);
  g_seen.port = ntohs(sender->sin_port);
  g_seen.address = sender->sin_addr.s_addr;
  // An unusual value, so the test can tell that stop really carries the callback's return value.
  return 7;
}

TEST(MulticallReply, OnlyAnAcceptedSuccessWithTheRequestXidIsDelivered) {
  // Port 4711, then 8 bytes of results: the string length 3 and "abc" padded to four bytes.
  Bytes result = units({4711, 8, 3});
  result.insert(result.end(), {'a', 'b', 'c', 0});
  struct Case {
    const char* what;
    Bytes datagram;
    bool delivered;
  };
  // Each refused case fails a different condition; "results cut" promises three characters but
  // ends before them.
  const Case cases[] = {
      {"success", reply(0x55, MSG_ACCEPTED, SUCCESS, result, {1, 2, 3, 4}), true},
      {"other xid", reply(0x56, MSG_ACCEPTED, SUCCESS, result), false},
      {"program unavailable", reply(0x55, MSG_ACCEPTED, PROG_UNAVAIL, {}), false},
      {"denied", reply(0x55, MSG_DENIED, 0, units({RPC_MISMATCH, 2, 2})), false},
      {"results cut", reply(0x55, MSG_ACCEPTED, SUCCESS, units({4711, 8, 3})), false},
      {"a call", units({0x55, CALL, 2, 1, 1, 1, 0, 0, 0, 0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_seen = Seen{};
    // Must be null, so that the decoder allocates the string itself and the release has only that
    // to free.
    char* text = nullptr;
    sockaddr_in sender{};
    sender.sin_addr.s_addr = htonl(0x0A000005);
    int32_t stop = 0;
    const bool delivered =
        deliverReply(reinterpret_cast<const char*>(c.datagram.data()),
                     static_cast<uint32_t>(c.datagram.size()), 0x55, xdrText, &text, remember,
                     &sender, &stop);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(g_seen.calls, c.delivered ? 1 : 0);
    // Released after the callback, also after a failed decode (ASan checks
    // the verifier body).
    EXPECT_EQ(text, nullptr);
    if (c.delivered) {
      EXPECT_EQ(g_seen.text, "abc");
      // The sender was passed in with port 0, so 4711 can only have come from the reply body.
      EXPECT_EQ(g_seen.port, 4711);
      EXPECT_EQ(g_seen.address, htonl(0x0A000005));
      EXPECT_EQ(stop, 7);
    }
  }
}

// Damaged replies, as any host may send them: no crash, no leak (the
// sanitizer builds check), and the results are always released.
TEST(MulticallReply, DamagedRepliesAreReleasedWhateverTheyHold) {
  // The result length 16 is the string length unit plus 11 characters and one byte of padding.
  Bytes result = units({4711, 16, 11});
  for (char c : std::string("some result\0", 12)) result.push_back(static_cast<unsigned char>(c));
  const Bytes valid = reply(0x55, MSG_ACCEPTED, SUCCESS, result, {9, 8, 7, 6, 5, 4, 3, 2});
  // The fixed seed makes each run damage the same bytes, so a failing round can be repeated.
  std::mt19937 random(1234);
  int delivered = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes datagram = valid;
    // One to four bytes are overwritten; positions may repeat, and a new value may equal the old
    // one.
    const int damage = 1 + static_cast<int>(random() % 4);
    for (int d = 0; d < damage; ++d) {
      datagram[random() % datagram.size()] = static_cast<unsigned char>(random());
    }
    // The valid reply has 56 bytes, so this keeps 4 + (0 to 52), that is 4 to 56: the xid's four
    // bytes always remain, and sometimes nothing is cut.
    datagram.resize(4 + random() % (datagram.size() - 3));
    g_seen = Seen{};
    char* text = nullptr;
    sockaddr_in sender{};
    int32_t stop = 0;
    delivered += deliverReply(reinterpret_cast<const char*>(datagram.data()),
                              static_cast<uint32_t>(datagram.size()), 0x55, xdrText, &text,
                              remember, &sender, &stop);
    // xdr_free resets the pointer to null, so anything else here means a string was left behind.
    ASSERT_EQ(text, nullptr) << round;
  }
  EXPECT_GT(delivered, 0);  // some damage leaves a valid reply
}

}  // namespace
