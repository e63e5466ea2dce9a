/*
 * Writes an integer and a string through a stdio-backed XDR stream into a temporary file, compares
 * the raw bytes, then decodes the same file from position zero. One XdrStream serves both
 * directions in turn. Destroying the encoder comes before the raw read, and the FILE stays owned
 * by the unique_ptr throughout.
 */
#include <QvONCRPC/xdr.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

TEST(StdioStream, WritesUnitsAndRereadsFromPositionZero) {
  File file(std::tmpfile(), std::fclose);
  ASSERT_NE(file, nullptr);
  XdrStream s;
  xdrstdio_create(&s, file.get(), XdrEncode);
  EXPECT_EQ(s.baseData, nullptr);
  EXPECT_EQ(s.remaining, 0);
  int32_t first = 0x01020304;
  char* text = const_cast<char*>("hello");
  ASSERT_TRUE(xdr_int(&s, &first));
  ASSERT_TRUE(xdr_wrapstring(&s, &text));
  ASSERT_TRUE(s.ops->putBytes(&s, nullptr, 0));
  // 4 bytes of integer, 4 of length, 5 letters and 3 of padding; the empty putBytes adds nothing.
  EXPECT_EQ(s.ops->getPosition(&s), 16u);
  EXPECT_EQ(s.ops->inlineBuffer(&s, 4), nullptr);
  s.ops->destroy(&s);  // flushes, leaves the file open

  unsigned char raw[16];
  std::rewind(file.get());
  ASSERT_EQ(std::fread(raw, 1, sizeof raw, file.get()), sizeof raw);
  const unsigned char expected[16] = {1, 2, 3, 4, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
  EXPECT_EQ(std::memcmp(raw, expected, sizeof raw), 0);

  xdrstdio_create(&s, file.get(), XdrDecode);
  ASSERT_TRUE(s.ops->setPosition(&s, 0));
  int32_t again = 0;
  ASSERT_TRUE(xdr_int(&s, &again));
  EXPECT_EQ(again, first);
  char* read = nullptr;
  ASSERT_TRUE(xdr_wrapstring(&s, &read));
  EXPECT_STREQ(read, "hello");
  xdr_free(asXdrFilter(xdr_wrapstring), &read);
  EXPECT_TRUE(s.ops->getBytes(&s, nullptr, 0));
  EXPECT_FALSE(xdr_int(&s, &again)) << "end of file";
  EXPECT_EQ(again, first);
  s.ops->destroy(&s);
}

}  // namespace
