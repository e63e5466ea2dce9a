// The exported byte routines take signed 32-bit lengths; the C library's
// declarations (size_t) cannot express a negative one, so the tests call
// them through pointers of the exported shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <strings.h>

namespace {

using Copy = void (*)(const void*, void*, int32_t);
using Compare = int (*)(const void*, const void*, int32_t);
using Zero = void (*)(void*, int32_t);

// Gives a C library declaration the signature that the exported routine really has. The address is
// unchanged and just the pointer type differs, so the tests below can pass negative lengths as
// int32_t to bcopy, bcmp and bzero.
template <typename To, typename From>
To exported(From function) {
  // The stop at void (*)() is there because GCC's -Wcast-function-type accepts that type as a
  // match for any function, while a direct cast between the two signatures would warn.
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(function));
}

const Copy ourBcopy = exported<Copy>(&::bcopy);
const Compare ourBcmp = exported<Compare>(&::bcmp);
const Zero ourBzero = exported<Zero>(&::bzero);

TEST(ByteRoutines, Bcopy) {
  struct Case {
    const char* what;
    int from;
    int to;
    int32_t length;
    const char* result;
  };
  // In "overlap forward" abcde moves two places right and must arrive whole; a plain ascending
  // copy would reread bytes it had just written and give "abababahijklmno".
  const Case cases[] = {
      {"plain", 0, 10, 5, "abcdefghijabcde"},
      {"zero length", 0, 10, 0, "abcdefghijklmno"},
      {"negative length", 0, 10, -3, "abcdefghijklmno"},
      {"overlap forward", 0, 2, 5, "ababcdehijklmno"},
      {"overlap backward", 2, 0, 5, "cdefgfghijklmno"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh array for each case, since bcopy changes it in place.
    char text[] = "abcdefghijklmno";
    ourBcopy(text + c.from, text + c.to, c.length);
    EXPECT_STREQ(text, c.result);
  }
}

TEST(ByteRoutines, BcmpAndBzero) {
  struct Case {
    const char* a;
    const char* b;
    int32_t length;
    int result;
  };
  // Zero and negative lengths compare nothing and count as equal. The \xff case pins the result to
  // 1, not a byte difference.
  for (const Case& c : {Case{"abc", "abc", 3, 0}, Case{"abc", "abd", 3, 1},
                        Case{"abc", "xyz", 0, 0}, Case{"abc", "xyz", -1, 0},
                        Case{"\xff", "\x01", 1, 1}}) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(ourBcmp(c.a, c.b, c.length), c.result);
  }
  char area[] = "abcdef";
  ourBzero(area, -2);
  EXPECT_STREQ(area, "abcdef");
  ourBzero(area + 1, 3);
  // Compared with memcmp over all 7 bytes because a string comparison would stop at the first
  // zeroed byte and miss the untouched "ef".
  EXPECT_EQ(std::memcmp(area, "a\0\0\0ef", 7), 0);
}

}  // namespace
