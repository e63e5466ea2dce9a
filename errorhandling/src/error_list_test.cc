/*
 * Checks how error lists record printf-style errors and how the manager turns them into text. The
 * fixture registers a small message table with the process-wide manager around each of its tests,
 * so codes based on 0x7F000000 have known texts. setError stores code, line, function and
 * arguments; getText later yields the message with its placeholders filled. The remaining tests
 * use lists and pools alone for limits, overflow, threads and counting, and the last one drives
 * table registration directly.
 */
#include <QvErrorHandling/QvCErrorManager.h>
#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

namespace {

// A module of this test's own: group 0 holds two texts, group 1 one.
constexpr const char* kTexts[] = {
    "Plain text.",
    "Host '%1' port %2, code %3, missing %4, %%1 and 100%.",
    "Last %1%2",
};
// Group g runs from kStarts[g] up to kStarts[g + 1], so two groups need three starts. A group
// spans 0x800 codes: 0x7F000800 is group 1, index 0, and reaches kTexts[2].
constexpr uint32_t kStarts[] = {0, 2, 3};
// Another module, for the system error placeholder.
constexpr const char* kErrnoTexts[] = {"Connect failed: %E1."};
constexpr uint32_t kErrnoStarts[] = {0, 1};
constexpr QvResText kErrnoTable{kErrnoTexts, kErrnoStarts, 1, 0x7E000000};
constexpr QvResText kTable{kTexts, kStarts, 2, 0x7F000000};

class ErrorListTest : public ::testing::Test {
 protected:
  // The manager outlives each test and refuses a table address it already holds, so a table left
  // registered would fail the next SetUp.
  void SetUp() override { ASSERT_TRUE(manager_._registerMessages(&kTable)); }
  void TearDown() override { EXPECT_TRUE(manager_._unregisterMessages(&kTable)); }

  QvCErrorManager& manager_ = QvCErrorManager::getInstance();
  QvCErrorList list_{QvSErrorListLimits{20, 5, 300}};
};

TEST_F(ErrorListTest, RendersRegisteredTextsWithTheirArguments) {
  list_.setError(0x7F000000, 1, "f", nullptr);
  // Three arguments meet four placeholders, so %4 finds none. In %%1 the first percent is copied
  // and %1 is then replaced, which gives %target.
  list_.setError(0x7F000001, 2, "f", "%s%u%08X", "target", 4294967295u, 0xABu);
  list_.setError(0x7F000800, 3, "f", "%i%d", -7, 12);
  // Hexadecimal is rendered with eight upper-case digits even for a plain %x, so 0x1F gives
  // 0000001F; a null string shows as (null).
  list_.setError(0x7F000800, 4, "f", "%x%s", 0x1Fu, nullptr);
  ASSERT_EQ(list_.getEntryCount(), 4u);
  EXPECT_EQ(list_.getText(0), "Plain text.");
  // A placeholder without an argument stays as it is, so does a lone '%'.
  EXPECT_EQ(list_.getText(1),
            "Host 'target' port 4294967295, code 000000AB, missing %4, %target and 100%.");
  EXPECT_EQ(list_.getText(2), "Last -712");
  EXPECT_EQ(list_.getText(3), "Last 0000001F(null)");
}

TEST_F(ErrorListTest, SystemErrorsShowTheirWordsAndUnnamedArgumentsAreKept) {
  ASSERT_TRUE(manager_._registerMessages(&kErrnoTable));
  struct Case {
    const char* what;
    uint32_t code;
    const char* format;
    int number;
    const char* expected;
  };
  // With no argument recorded, %E1 becomes "reason unknown" instead of staying as it is. In the
  // last case %1 and %2 each take a 1 and the third argument follows in parentheses.
  const Case cases[] = {
      {"errno placeholder", 0x7E000000, "%i", 111, "Connect failed: Connection refused (111)."},
      {"unknown errno", 0x7E000000, "%i", 9999, "Connect failed: Unknown error (9999)."},
      {"errno not recorded", 0x7E000000, nullptr, 0, "Connect failed: reason unknown."},
      {"argument the text does not name", 0x7F000000, "%i", 7, "Plain text. (7)"},
      {"two of them", 0x7F000800, "%i%i%i", 1, "Last 11 (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    list_.clear();
    if (c.format) {
      // The number is passed three times because the format alone decides how many are read;
      // surplus variadic arguments are ignored.
      list_.setError(c.code, 1, "f", c.format, c.number, c.number, c.number);
    } else {
      list_.setError(c.code, 1, "f", nullptr);
    }
    EXPECT_EQ(list_.getText(0), c.expected);
  }
  EXPECT_TRUE(manager_._unregisterMessages(&kErrnoTable));
}

TEST_F(ErrorListTest, CodeWithoutTextRendersItsNumberAndArguments) {
  // Three ways to miss a text: index 2 in a group of two, group 0x1000 / 0x800 = 2 in a table of
  // two groups, and a code whose module bits are zero.
  list_.setError(0x7F000002, 1, "f", nullptr);                 // past group 0
  list_.setError(0x7F001000, 1, "f", "%s%d", "x", -1);         // no group 2
  list_.setError(1024, 1, "f", "%u", 5u);                      // no module
  EXPECT_EQ(list_.getText(0), "Error 0x7F000002");
  EXPECT_EQ(list_.getText(1), "Error 0x7F001000 (x, -1)");
  EXPECT_EQ(list_.getText(2), "Error 0x00000400 (5)");
  // Index past the end: an empty entry, not a crash.
  EXPECT_EQ(list_.getEntry(99).code, 0u);
  EXPECT_EQ(list_.getText(99), "Error 0x00000000");
}

TEST_F(ErrorListTest, EntryKeepsCodeLineFunctionAndArguments) {
  list_.setError(0x7F000001, 77, "QvCFTPClient::doPassive", "%s%i", "a", 3);
  const QvSErrorEntry e = list_.getEntry(0);
  EXPECT_EQ(e.code, 0x7F000001u);
  EXPECT_EQ(e.line, 77u);
  EXPECT_EQ(e.function, "QvCFTPClient::doPassive");
  ASSERT_EQ(e.arguments.size(), 2u);
  EXPECT_EQ(e.arguments[0].conversion, 's');
  EXPECT_EQ(e.arguments[0].text, "a");
  EXPECT_EQ(e.arguments[1].conversion, 'i');
  EXPECT_EQ(e.arguments[1].number, 3);
}

TEST(ErrorList, FormatReadingStopsWhereItMustAndKeepsWithinLimits) {
  struct Case {
    const char* what;
    QvSErrorListLimits limits;
    const char* format;
    size_t arguments;
  };
  // Every call passes ("abcdefgh", 1, "x", 2.5); what is read must match the
  // format up to the first conversion it does not know.
  const Case cases[] = {
      {"all known", {5, 5, 300}, "%s%d%s", 3},
      {"stops at a float", {5, 5, 300}, "%s%f%s", 1},
      {"stops at %%", {5, 5, 300}, "%s%%%d", 1},
      {"stops at a pointer", {5, 5, 300}, "%p%d", 0},
      {"stops at a trailing %", {5, 5, 300}, "%s%", 1},
      {"argument limit", {5, 2, 300}, "%s%d%s", 2},
      {"no arguments kept", {5, 0, 300}, "%s%d%s", 0},
      {"null format", {5, 5, 300}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QvCErrorList list(c.limits);
    // A variadic argument of unknown type cannot be stepped over, so reading ends there: %s%f%s
    // keeps only the first string, although another %s follows.
    list.setError(1, 1, "f", c.format, "abcdefgh", 1, "x", 2.5);
    EXPECT_EQ(list.getEntry(0).arguments.size(), c.arguments);
  }

  QvCErrorList shortTexts(QvSErrorListLimits{5, 5, 4});
  shortTexts.setError(1, 1, "functionName", "%s", "abcdefgh");
  EXPECT_EQ(shortTexts.getEntry(0).function, "func");
  EXPECT_EQ(shortTexts.getEntry(0).arguments[0].text, "abcd");

  // 'l' lengths read a long, so 64-bit values survive.
  QvCErrorList wide(QvSErrorListLimits{5, 5, 300});
  wide.setError(1, 1, "f", "%ld%lu%d", LONG_MIN, ULONG_MAX, 7);
  const QvSErrorEntry e = wide.getEntry(0);
  ASSERT_EQ(e.arguments.size(), 3u);
  EXPECT_EQ(e.arguments[0].number, LONG_MIN);
  // The number is stored signed, so ULONG_MAX is held as -1 and has to be cast back before
  // comparing.
  EXPECT_EQ(static_cast<uint64_t>(e.arguments[1].number), ULONG_MAX);
  EXPECT_EQ(e.arguments[2].number, 7);
}

TEST(ErrorList, FullListCountsEveryErrorButKeepsOnlyItsEntries) {
  QvCErrorList list(QvSErrorListLimits{2, 5, 300});
  // Codes 0x100 to 0x104 go into a list of two: 0x100 and 0x101 are stored, the other three only
  // counted.
  for (uint32_t i = 0; i < 5; ++i) list.setError(0x100 + i, i, "f", "%u", i);
  EXPECT_EQ(list.getErrorCount(), 5u);
  EXPECT_EQ(list.getEntryCount(), 2u);
  EXPECT_TRUE(list.hasOverflowed());
  EXPECT_EQ(list.getEntry(1).code, 0x101u);  // the first ones are kept
  list.clear();
  EXPECT_EQ(list.getErrorCount(), 0u);
  EXPECT_EQ(list.getEntryCount(), 0u);
  EXPECT_FALSE(list.hasOverflowed());
}

TEST(ErrorList, ConcurrentWritersLoseNoCount) {
  QvCErrorListPool pool(0, 1, QvSErrorListLimits{20, 5, 300});
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&pool, t] {
      for (int i = 0; i < 500; ++i) pool.getErrorList().setError(1, i, "w", "%d%s", t, "text");
    });
  }
  for (auto& w : writers) w.join();
  // 8 threads times 500 errors make 4000; the list stores 20 of them, so index 19 is its last
  // entry.
  EXPECT_EQ(pool.getErrorCount(), 4000u);
  EXPECT_EQ(pool.getErrorList().getEntryCount(), 20u);
  EXPECT_EQ(pool.getErrorList().getEntry(19).arguments.size(), 2u);
}

TEST(ErrorListPool, CountsOverAllListsAndClearsThemAll) {
  QvCErrorListPool pool(42, 3, QvSErrorListLimits{20, 5, 300});
  EXPECT_EQ(pool.getId(), 42u);
  ASSERT_EQ(pool.getListCount(), 3u);
  pool.getErrorList(0).setError(1, 1, "f", nullptr);
  pool.getErrorList(2).setError(1, 1, "f", nullptr);
  pool.getErrorList(2).setError(1, 1, "f", nullptr);
  EXPECT_EQ(pool.getErrorCount(), 3u);
  // An index past the pool falls back to list 0 instead of running off.
  EXPECT_EQ(&pool.getErrorList(7), &pool.getErrorList(0));
  pool.clear();
  EXPECT_EQ(pool.getErrorCount(), 0u);
}

TEST(MessageTables, RegistrationIsByAddressAndTextsGoWithIt) {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  EXPECT_EQ(manager.findMessage(0x7F000000), nullptr);
  ASSERT_TRUE(manager._registerMessages(&kTable));
  EXPECT_FALSE(manager._registerMessages(&kTable));
  EXPECT_STREQ(manager.findMessage(0x7F000800), "Last %1%2");
  EXPECT_EQ(manager.findMessage(0x7F000801), nullptr);
  EXPECT_TRUE(manager._unregisterMessages(&kTable));
  EXPECT_FALSE(manager._unregisterMessages(&kTable));
  EXPECT_EQ(manager.findMessage(0x7F000000), nullptr);

  // Falling starts would make the unsigned group length 1 - 2 wrap to a huge value, letting a
  // lookup read past the texts.
  const uint32_t badStarts[] = {2, 1};
  const QvResText unordered{kTexts, badStarts, 1, 0x7E000000};
  // findMessage compares the base with a code whose low 20 bits are masked off, so a base with one
  // of them set could never match.
  const QvResText lowBits{kTexts, kStarts, 2, 0x7E000001};
  // These tables are locals and the manager keeps bare pointers, so an accepted one would dangle
  // after the test.
  EXPECT_FALSE(manager._registerMessages(&unordered));
  EXPECT_FALSE(manager._registerMessages(&lowBits));
  EXPECT_FALSE(manager._registerMessages(nullptr));

  // The companion's own table is there from the first use of the manager.
  QvSErrorEntry entry{QvEHErrors::kInvalidIpText, 1, "f", {{'s', 0, "1.2.3"}}};
  EXPECT_EQ(manager.formatEntry(entry), "Invalid IPv4 address text '1.2.3'.");
  EXPECT_NE(manager.findMessage(QvEHErrors::kSharedMemoryTooLarge), nullptr);
}

}  // namespace
