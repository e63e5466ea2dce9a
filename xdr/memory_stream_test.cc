/*
 * Checks the memory stream at the edges of its buffer, calling its slots through s.ops as a filter
 * does. One table-driven test runs operations that cannot fit and compares position, remaining,
 * destination and buffer with their earlier values. The other tests follow the position through
 * transfers that succeed, an unaligned inline area and a stream over no buffer. Each stream must
 * go through xdrmem_create before a slot is used, since that call sets ops.
 */
#include <QvONCRPC/xdr.h>

#include "xdr/testing/streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace qv::xdr::test {
namespace {

struct StreamState {
  uint32_t position;
  int32_t remaining;
};

// The two belong together: their sum is the end of the buffer, so checking one alone would miss a
// failure that moved that end.
StreamState stateOf(XdrStream& s) { return {s.ops->getPosition(&s), s.remaining}; }

// Every operation that does not fit fails and leaves the stream as it was,
// so a truncated message cannot decode with stale fields and a stream that
// a transport reuses keeps its whole buffer.
TEST(MemoryStream, OperationThatDoesNotFitFailsAndChangesNothing) {
  struct Case {
    const char* what;
    uint32_t left;  // bytes left after advancing into a 16-byte buffer
    std::function<bool(XdrStream*)> operation;
  };
  int32_t unit = 0x11111111;
  unsigned char bytes[16] = {};
  // The lambdas capture unit by reference, so the value reset in the loop is the one they pass and
  // the one checked afterwards.
  const Case cases[] = {
      {"getLong with 2 left", 2, [&](XdrStream* s) { return s->ops->getLong(s, &unit) != 0; }},
      {"getLong with 0 left", 0, [&](XdrStream* s) { return s->ops->getLong(s, &unit) != 0; }},
      {"getBytes 5 with 4 left", 4, [&](XdrStream* s) { return s->ops->getBytes(s, bytes, 5) != 0; }},
      {"getBytes huge", 4,
       [&](XdrStream* s) { return s->ops->getBytes(s, bytes, 0xFFFFFFFFu) != 0; }},
      {"putLong with 2 left", 2, [&](XdrStream* s) { return s->ops->putLong(s, &unit) != 0; }},
      {"putBytes 9 with 8 left", 8, [&](XdrStream* s) { return s->ops->putBytes(s, bytes, 9) != 0; }},
      {"inlineBuffer 8 with 7 left", 7,
       [&](XdrStream* s) { return s->ops->inlineBuffer(s, 8) != nullptr; }},
      {"inlineBuffer negative", 7,
       [&](XdrStream* s) { return s->ops->inlineBuffer(s, -4) != nullptr; }},
      {"setPosition past the end", 3,
       [&](XdrStream* s) { return s->ops->setPosition(s, 17) != 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The memory slots do not look at op, so a misfit must fail alike in both directions.
    for (XdrOp op : {XdrEncode, XdrDecode}) {
      unsigned char buffer[16];
      // 0xAB differs from the 0x11 bytes of unit and the zeros of bytes, so a stray write from
      // either shows.
      std::memset(buffer, 0xAB, sizeof buffer);
      XdrStream s;
      xdrmem_create(&s, buffer, sizeof buffer, op);
      // With left 2 this moves to position 14, and remaining becomes 2.
      ASSERT_TRUE(s.ops->setPosition(&s, 16 - c.left));
      const StreamState before = stateOf(s);
      unit = 0x11111111;
      EXPECT_FALSE(c.operation(&s));
      EXPECT_EQ(stateOf(s).position, before.position);
      EXPECT_EQ(stateOf(s).remaining, before.remaining);
      EXPECT_EQ(unit, 0x11111111) << "destination touched";
      for (unsigned char b : buffer) ASSERT_EQ(b, 0xAB) << "buffer touched";
      // The whole buffer is still there after the failure.
      ASSERT_TRUE(s.ops->setPosition(&s, 0));
      EXPECT_EQ(s.remaining, 16);
    }
  }
}

TEST(MemoryStream, TransfersUnitsInNetworkOrderAndTracksPosition) {
  unsigned char buffer[12] = {};
  XdrStream s;
  s.userData = &buffer;  // left alone by create
  xdrmem_create(&s, buffer, sizeof buffer, XdrEncode);
  EXPECT_EQ(s.userData, &buffer);
  const int32_t value = 0x01020304;
  ASSERT_TRUE(s.ops->putLong(&s, &value));
  ASSERT_TRUE(s.ops->putBytes(&s, "xyz", 3));
  // A count of 0 returns before memcpy, so a null source is allowed.
  ASSERT_TRUE(s.ops->putBytes(&s, nullptr, 0));
  // 4 + 3 = 7: putBytes adds no padding, which is left to xdr_opaque.
  EXPECT_EQ(s.ops->getPosition(&s), 7u);
  EXPECT_EQ(s.remaining, 5);
  EXPECT_EQ(Bytes(buffer, buffer + 7), (Bytes{1, 2, 3, 4, 'x', 'y', 'z'}));

  s.op = XdrDecode;
  ASSERT_TRUE(s.ops->setPosition(&s, 0));
  int32_t read = 0;
  char text[3];
  ASSERT_TRUE(s.ops->getLong(&s, &read));
  ASSERT_TRUE(s.ops->getBytes(&s, text, 3));
  EXPECT_EQ(read, value);
  EXPECT_EQ(std::memcmp(text, "xyz", 3), 0);
  // Forward and back, up to the very end.
  EXPECT_TRUE(s.ops->setPosition(&s, 12));
  EXPECT_EQ(s.remaining, 0);
  // Position 12 equals the size and was accepted; going back to 4 gives 12 - 4 = 8 bytes left.
  EXPECT_TRUE(s.ops->setPosition(&s, 4));
  EXPECT_EQ(s.remaining, 8);
  s.ops->destroy(&s);
}

TEST(MemoryStream, InlineBufferHandsOutTheNextBytes) {
  unsigned char buffer[9] = {};
  XdrStream s;
  xdrmem_create(&s, buffer, sizeof buffer, XdrEncode);
  ASSERT_TRUE(s.ops->setPosition(&s, 1));  // unaligned on purpose
  auto* area = reinterpret_cast<unsigned char*>(s.ops->inlineBuffer(&s, 8));
  ASSERT_EQ(area, buffer + 1);
  EXPECT_EQ(s.ops->getPosition(&s), 9u);
  EXPECT_EQ(s.remaining, 0);
  // At the end a count of 0 still fits and yields buffer + 9, one past the last byte, not null.
  EXPECT_NE(s.ops->inlineBuffer(&s, 0), nullptr);
  EXPECT_EQ(s.ops->inlineBuffer(&s, 1), nullptr);
}

TEST(MemoryStream, EmptyStreamOverNoBuffer) {
  XdrStream s;
  xdrmem_create(&s, nullptr, 0, XdrFree);
  EXPECT_EQ(s.ops->getPosition(&s), 0u);
  EXPECT_TRUE(s.ops->setPosition(&s, 0));
  EXPECT_FALSE(s.ops->setPosition(&s, 1));
  int32_t v = 0;
  EXPECT_FALSE(s.ops->getLong(&s, &v));
  EXPECT_TRUE(s.ops->getBytes(&s, nullptr, 0));
}

}  // namespace
}  // namespace qv::xdr::test
