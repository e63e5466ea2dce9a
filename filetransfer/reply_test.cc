/*
 * Checks the reply codec without a socket, mostly by tables of input and expected result.
 * feedInSteps plays the reader: it cuts a text into chunks, pushes them through ReplyLine and
 * hands back the line together with the unread bytes. The other tests call the free functions
 * directly. SCOPED_TRACE names the table row in a failure message, since the rows share the same
 * EXPECT lines.
 */
#include "filetransfer/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::ft {
namespace {

// Feeds text in pieces of `step` bytes, as a socket might deliver it, and
// returns the finished line and the bytes left unread.
struct Fed {
  std::string line;
  bool complete;
  std::string rest;
};
Fed feedInSteps(const std::string& text, size_t step) {
  ReplyLine line;
  size_t pos = 0;
  while (pos < text.size() && !line.complete()) {
    size_t chunk = std::min(step, text.size() - pos);
    // Asked before feed() changes the state, so that both answers refer to the same position and
    // the promise that wanted() predicts feed() is tested on each chunk.
    size_t expected = line.wanted(text.data() + pos, chunk);
    size_t taken = line.feed(text.data() + pos, chunk);
    EXPECT_EQ(taken, expected);
    pos += taken;
    // A short take means that the line ended inside the chunk; what follows belongs to the next
    // reply.
    if (taken < chunk) break;
  }
  return {line.text(), line.complete(), text.substr(pos)};
}

TEST(ReplyLine, TakesExactlyOneLineAndDropsCarriageReturns) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string line;
    bool complete;
    std::string rest;
  };
  const Case cases[] = {
      {"crlf", "220 ready\r\n", "220 ready", true, ""},
      {"bare lf", "220 ready\n", "220 ready", true, ""},
      {"next reply stays unread", "150 ok\r\n226 done\r\n", "150 ok", true, "226 done\r\n"},
      {"data after the line stays unread", "226 x\r\nDATA", "226 x", true, "DATA"},
      {"cr inside is dropped", "22\r0 a\rb\r\n", "220 ab", true, ""},
      {"incomplete", "220 rea", "220 rea", false, ""},
      {"empty line", "\r\nX", "", true, "X"},
  };
  for (const Case& c : cases) {
    // Step 1 parts '\r' from '\n', step 3 cuts in mid-word, and 4096 delivers each case in one
    // piece.
    for (size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.what) + " step " + std::to_string(step));
      Fed fed = feedInSteps(c.bytes, step);
      EXPECT_EQ(fed.line, c.line);
      EXPECT_EQ(fed.complete, c.complete);
      EXPECT_EQ(fed.rest, c.rest);
    }
  }
}

TEST(ReplyLine, EndsAtTheLineLimitWithoutTakingMore) {
  std::string longLine(kMaxReplyLine + 10, 'a');
  longLine += "\r\n";
  // The text has 65547 bytes. Thirteen chunks take 65000, the last one offers 547 and only 535 are
  // taken, which leaves ten letters and the line end.
  Fed fed = feedInSteps(longLine, 5000);
  EXPECT_TRUE(fed.complete);
  EXPECT_EQ(fed.line.size(), kMaxReplyLine);
  EXPECT_EQ(fed.rest, std::string(10, 'a') + "\r\n");

  ReplyLine line;
  line.feed("abc\n", 4);
  EXPECT_EQ(line.feed("def\n", 4), 0u) << "a complete line takes nothing more";
  line.clear();
  EXPECT_FALSE(line.complete());
  EXPECT_EQ(line.feed("def\n", 4), 4u);
  EXPECT_EQ(line.text(), "def");
}

TEST(ReplyLineCode, FinalLinesCarryTheirCodeOthersContinue) {
  struct Case {
    const char* line;
    int code;
  };
  // "4210 odd" gives 421 because its fourth character is not '-', and "000 zero" cannot be told
  // from a line that continues.
  const Case cases[] = {
      {"220 ready", 220},        {"220", 220},      {"220-Welcome", 0},
      {"22", 0},                 {"", 0},           {" 220 indented", 0},
      {"  1 continuation", 0},   {"abc text", 0},   {"550 No such file.", 550},
      {"229 (|||990|)", 229},    {"000 zero", 0},   {"4210 odd", 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(replyLineCode(c.line), c.code);
  }
}

TEST(ExtendedPassive, ParsesThePortOrNamesTheFault) {
  struct Case {
    const char* line;
    PassivePort::Kind kind;
    long port;
  };
  // The 14-digit number stops at INT_MAX instead of overflowing. In ") before (" the bracket
  // search ends at the first ')', where no '(' has come yet.
  const Case cases[] = {
      {"229 Entering Extended Passive Mode (|||990|)", PassivePort::kOk, 990},
      {"229 Entering extended passive mode (|||65535|).", PassivePort::kOk, 65535},
      {"229 (990)", PassivePort::kOk, 990},
      {"229 (|1|)", PassivePort::kOk, 1},
      {"229 (|||0|)", PassivePort::kBadPort, 0},
      {"229 (|||65536|)", PassivePort::kBadPort, 65536},
      {"229 (|||-5|)", PassivePort::kBadPort, -5},
      {"229 (|||99999999999999|)", PassivePort::kBadPort, 2147483647},
      {"229 Entering Extended Passive Mode |||990|", PassivePort::kNoConnectionData, 0},
      {"229 ) before (|||990|", PassivePort::kNoConnectionData, 0},
      {"229 (|||990|", PassivePort::kNoConnectionData, 0},
      {"229 (||||990|)", PassivePort::kNoConnectionData, 0},
      {"229 (|||x|)", PassivePort::kNoConnectionData, 0},
      {"229 ()", PassivePort::kNoConnectionData, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PassivePort p = parseExtendedPassive(c.line);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.port, c.port);
  }
}

TEST(CommandLine, FormatsAndRefusesLineBreaks) {
  EXPECT_EQ(formatCommand("CWD", "/a b"), "CWD /a b\r\n");
  EXPECT_EQ(formatCommand("ABOR", ""), "ABOR\r\n");
  EXPECT_TRUE(isSafeArgument("/dir/file name.txt"));
  EXPECT_TRUE(isSafeArgument(""));
  EXPECT_FALSE(isSafeArgument("a.txt\r\nDELE b.txt"));
  EXPECT_FALSE(isSafeArgument("a\nb"));
  EXPECT_FALSE(isSafeArgument("a\r"));
  // The limit itself, 65519 characters, still passes; one more does not.
  EXPECT_TRUE(isSafeArgument(std::string(kMaxArgument, 'a')));
  EXPECT_FALSE(isSafeArgument(std::string(kMaxArgument + 1, 'a'))) << "would be cut";
}

}  // namespace
}  // namespace qv::ft
