#include "socketfifo/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qv::socketfifo {
namespace {

TEST(SocketFifoFrame, PrefixIsBigEndianTotalLength) {
  struct Case {
    uint32_t payload;
    uint8_t wire[4];
  };
  const Case cases[] = {
      {1, {0, 0, 0, 5}},
      {10, {0, 0, 0, 0x0E}},
      {16383, {0, 0, 0x40, 0x03}},
      {0x12345, {0, 0x01, 0x23, 0x49}},
      {kMaxPayload, {0, 0xA0, 0, 0x04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    uint8_t out[4] = {};
    writePrefix(c.payload, out);
    EXPECT_EQ(0, std::memcmp(out, c.wire, 4));
    EXPECT_EQ(c.payload + 4, readPrefix(c.wire));
  }
  const uint8_t high[4] = {0xFF, 0xFE, 0xFD, 0xFC};
  EXPECT_EQ(0xFFFEFDFCu, readPrefix(high));  // no sign extension
}

TEST(SocketFifoFrame, LengthLimits) {
  struct Case {
    uint32_t value;
    bool total;
    bool payload;
  };
  const Case cases[] = {
      {0, false, false},          {1, false, true},
      {4, false, true},           {5, true, true},
      {kMaxPayload, true, true},  {kMaxPayload + 1, true, false},
      {kMaxMessage, true, false}, {kMaxMessage + 1, false, false},
      {0xFFFFFFFF, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.total, isValidLength(c.value));
    EXPECT_EQ(c.payload, isValidPayloadSize(c.value));
  }
}

TEST(SocketFifoFrame, BlockHoldsMessagesBackToBack) {
  std::vector<uint8_t> block(kBlockSize);
  const uint8_t a[] = {'a', 'b', 'c'};
  const uint8_t b[] = {'x'};
  uint32_t used = appendMessage(block.data(), 0, a, sizeof a);
  used = appendMessage(block.data(), used, b, sizeof b);
  const std::vector<uint8_t> expect = {0, 0, 0, 7, 'a', 'b', 'c', 0, 0, 0, 5, 'x'};
  ASSERT_EQ(expect.size(), used);
  EXPECT_EQ(expect, std::vector<uint8_t>(block.begin(), block.begin() + used));
}

TEST(SocketFifoFrame, BlockFitIncludesPrefix) {
  EXPECT_TRUE(fitsBlock(0, kBlockSize - 4));
  EXPECT_FALSE(fitsBlock(0, kBlockSize - 3));
  EXPECT_TRUE(fitsBlock(312, kBlockSize - 316));
  EXPECT_FALSE(fitsBlock(312, kBlockSize - 315));
  EXPECT_FALSE(fitsBlock(kBlockSize, 0xFFFFFFFF));  // no wrap-around
}

}  // namespace
}  // namespace qv::socketfifo
