#include "filetransfer/listing.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::ft {
namespace {

std::string convert(const std::string& raw) {
  std::string out;
  EXPECT_TRUE(convertListing(raw, &out));
  return out;
}

TEST(ListingConversion, ConvertsEachWellFormedLine) {
  struct Case {
    const char* what;
    std::string raw;
    std::string converted;
  };
  const Case cases[] = {
      {"directory, others cannot write", "drwxr-xr-x 1 0 0 0 Jan 5 12:30 logs",
       "5|         0|0|12:30-01-05|logs\n"},
      {"file, others may write", "-rw-rw-rw- 1 0 0 1234 Feb 29 2020 a.txt",
       "8|      1234|0|2020-02-29|a.txt\n"},
      {"file, others cannot write", "-rw-r--r-- 1 0 0 1234 Feb 29 2020 a.txt",
       "9|      1234|0|2020-02-29|a.txt\n"},
      {"link keeps its target in the name",
       "lrwxrwxrwx   1 0        qvgroup         9 Dec 30 04:40 link -> sub/a.txt\r",
       "A|         9|qvgroup|04:40-12-30|link -> sub/a.txt\n"},
      {"link that others cannot write", "lrwxr-xr-x 1 0 g 9 Dec 30 04:40 l",
       "B|         9|g|04:40-12-30|l\n"},
      {"unknown type", "?????????? 1 0 0 0 Mar 1 2021 odd", "10|         0|0|2021-03-01|odd\n"},
      {"no permissions at all", "d--------- 1 0 0 0 Apr 1 2021 x",
       "5|         0|0|2021-04-01|x\n"},
      {"mode shorter than ten characters adds no permission flag", "drwxr-xr- 1 0 0 0 Apr 1 2021 x", "4|         0|0|2021-04-01|x\n"},
      {"block device counts as a file", "brw-r--r-- 1 0 0 0 May 1 2021 sda",
       "9|         0|0|2021-05-01|sda\n"},
      {"every month number",
       "-rw-rw-rw- 1 0 0 1 Jan 1 2021 a\n-rw-rw-rw- 1 0 0 1 Feb 1 2021 a\n"
       "-rw-rw-rw- 1 0 0 1 Mar 1 2021 a\n-rw-rw-rw- 1 0 0 1 Apr 1 2021 a\n"
       "-rw-rw-rw- 1 0 0 1 May 1 2021 a\n-rw-rw-rw- 1 0 0 1 Jun 1 2021 a\n"
       "-rw-rw-rw- 1 0 0 1 Jul 1 2021 a\n-rw-rw-rw- 1 0 0 1 Aug 1 2021 a\n"
       "-rw-rw-rw- 1 0 0 1 Sep 1 2021 a\n-rw-rw-rw- 1 0 0 1 Oct 1 2021 a\n"
       "-rw-rw-rw- 1 0 0 1 Nov 1 2021 a\n-rw-rw-rw- 1 0 0 1 Dec 1 2021 a\n",
       "8|         1|0|2021-01-01|a\n8|         1|0|2021-02-01|a\n8|         1|0|2021-03-01|a\n"
       "8|         1|0|2021-04-01|a\n8|         1|0|2021-05-01|a\n8|         1|0|2021-06-01|a\n"
       "8|         1|0|2021-07-01|a\n8|         1|0|2021-08-01|a\n8|         1|0|2021-09-01|a\n"
       "8|         1|0|2021-10-01|a\n8|         1|0|2021-11-01|a\n8|         1|0|2021-12-01|a\n"},
      {"month words that are not the abbreviations",
       "-rw-rw-rw- 1 0 0 1 Foo 1 2021 a\n-rw-rw-rw- 1 0 0 1 jan 1 2021 a\n"
       "-rw-rw-rw- 1 0 0 1 JAN 1 2021 a\n-rw-rw-rw- 1 0 0 1 Ma 1 2021 a\n",
       "8|         1|0|2021-00-01|a\n8|         1|0|2021-00-01|a\n"
       "8|         1|0|2021-00-01|a\n8|         1|0|2021-00-01|a\n"},
      {"name with blanks, tabs as separators", "-rw-rw-rw-\t1\t0\tstaff\t10\tJun\t7\t2019\tmy  file .txt",
       "8|        10|staff|2019-06-07|my  file .txt\n"},
      {"size wider than the column and 32 bits",
       "-rw-rw-rw- 1 0 0 98765432109 Jan 1 2021 big",
       "8|98765432109|0|2021-01-01|big\n"},
      // Most servers print user names; the owner is not part of the output.
      {"owner by name", "-rw-rw-rw- 1 root 0 1 Jan 1 2021 a", "8|         1|0|2021-01-01|a\n"},
      {"fields at their limits",
       "drwxr-xr-x12345 1 0 " + std::string(23, 'g') + " 0 Jan 1 " + std::string(15, 't') + " " +
           std::string(255, 'n'),
       "5|         0|" + std::string(23, 'g') + "|" + std::string(15, 't') + "-01-01|" +
           std::string(255, 'n') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(convert(c.raw), c.converted);
  }
}

TEST(ListingConversion, SkipsLinesWithoutNineFieldsOrBeyondTheLimits) {
  const std::string good = "-rw-rw-rw- 1 0 0 1 Jan 1 2021 a\r\n";
  const std::string goodOut = "8|         1|0|2021-01-01|a\n";
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"header", "total 12"},
      {"empty", ""},
      {"blanks only", "   \t "},
      {"no name", "-rw-rw-rw- 1 0 0 1 Jan 1 2021"},
      {"no name, trailing blanks", "-rw-rw-rw- 1 0 0 1 Jan 1 2021   "},
      {"name cut off by a carriage return", "-rw-rw-rw- 1 0 0 1 Jan 1 2021 \rname"},
      {"link count not a number", "-rw-rw-rw- x 0 0 1 Jan 1 2021 a"},
      {"size not a number", "-rw-rw-rw- 1 0 0 12k Jan 1 2021 a"},
      {"negative size", "-rw-rw-rw- 1 0 0 -1 Jan 1 2021 a"},
      {"size beyond 64 bits", "-rw-rw-rw- 1 0 0 99999999999999999999 Jan 1 2021 a"},
      {"day not a number", "-rw-rw-rw- 1 0 0 1 Jan x 2021 a"},
      {"day beyond int", "-rw-rw-rw- 1 0 0 1 Jan 99999999999 2021 a"},
      {"month word too long", "-rw-rw-rw- 1 0 0 1 Sept 1 2021 a"},
      {"mode too long", std::string(16, '-') + " 1 0 0 1 Jan 1 2021 a"},
      {"group too long", "-rw-rw-rw- 1 0 " + std::string(24, 'g') + " 1 Jan 1 2021 a"},
      {"time too long", "-rw-rw-rw- 1 0 0 1 Jan 1 " + std::string(16, '1') + " a"},
      {"name too long", "-rw-rw-rw- 1 0 0 1 Jan 1 2021 " + std::string(256, 'n')},
      {"Windows style", "01-05-21  12:30PM       <DIR>          logs"},
      // A zero byte would end the caller's text early and hide every later entry.
      {"zero byte in the name", std::string("-rw-rw-rw- 1 0 0 1 Jan 1 2021 a\0b", 33)},
      {"zero byte in the group", std::string("-rw-rw-rw- 1 0 g\0 1 Jan 1 2021 a", 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The bad line between two good ones: it vanishes and takes nothing with it.
    EXPECT_EQ(convert(good + c.line + "\n" + good), goodOut + goodOut);
  }
}

TEST(ListingConversion, NamesTheFirstLineItCouldNotReadUnlessItFramesTheListing) {
  const std::string good = "-rw-rw-rw- 1 0 0 1 Jan 1 2021 a\r\n";
  struct Case {
    const char* what;
    std::string raw;
    std::string unreadable;  // "" when every line was an entry or framing
  };
  const Case cases[] = {
      {"entries only", good + good, ""},
      {"empty", "", ""},
      {"blank lines and a total header", "total 0\r\n\r\n   \n", ""},
      {"Windows style", "01-05-21  12:30PM       <DIR>          logs\r\n" + good,
       "01-05-21  12:30PM       <DIR>          logs"},
      {"total with a word", "total many\n", "total many"},
      {"second bad line is not named", "x y\nsecond\n", "x y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    std::string unreadable;
    ASSERT_TRUE(convertListing(c.raw, &out, &unreadable));
    EXPECT_EQ(unreadable, c.unreadable);
  }
}

TEST(ListingConversion, HandlesLineEndsAndTheLastLine) {
  const std::string a = "-rw-rw-rw- 1 0 0 1 Jan 1 2021 a";
  const std::string aOut = "8|         1|0|2021-01-01|a\n";
  EXPECT_EQ(convert(""), "");
  EXPECT_EQ(convert(a), aOut) << "last line without a line feed";
  EXPECT_EQ(convert(a + "\r\n"), aOut);
  EXPECT_EQ(convert(a + "\n\n\n" + a), aOut + aOut) << "blank lines do not merge lines";
  EXPECT_EQ(convert(std::string("\n") + a + "\n"), aOut);

  std::string many;
  std::string manyOut;
  for (int i = 0; i < 5000; ++i) {
    many += a + "\r\n";
    manyOut += aOut;
  }
  EXPECT_EQ(convert(many), manyOut) << "output grows past its first 64 KiB";

  std::string appended = "keep:";
  ASSERT_TRUE(convertListing(a, &appended));
  EXPECT_EQ(appended, "keep:" + aOut);
}

}  // namespace
}  // namespace qv::ft
