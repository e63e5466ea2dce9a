// The program-number database: the line syntax and the lookups over a file.
#include "rpc/client/rpcdb_internal.h"

#include <QvONCRPC/rpcdb.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qv::rpc::rpcdb::kLineSize;
using qv::rpc::rpcdb::parseLine;

TEST(RpcDatabaseLine, ParsesNamesNumbersAndAliases) {
  // When entry is false, the line must be rejected and the remaining fields are not compared.
  struct Case {
    const char* line;
    bool entry;
    const char* name;
    int32_t number;
    std::vector<std::string> aliases;
  };
  // The odd numbers follow from reading digits until the first other character: "12abc" gives 12,
  // while "abc" and "-5" give 0. The sum is kept in 32 bits, so 4294967297, which is 2^32 + 1,
  // wraps to 1. In "word #x" the cut at '#' leaves "word ", whose blank still makes it an entry,
  // with number 0.
  const Case cases[] = {
      {"portmapper 100000 portmap sunrpc\n", true, "portmapper", 100000, {"portmap", "sunrpc"}},
      {"nfs 100003", true, "nfs", 100003, {}},
      {"name   42\t\t one  two\t", true, "name", 42, {"one", "two"}},
      {"name 7 # comment alias\n", true, "name", 7, {}},
      {"name 8 a#b\n", true, "name", 8, {"a"}},
      {"# comment 1 2\n", false, nullptr, 0, {}},
      {"noblankortab\n", false, nullptr, 0, {}},
      {"\n", false, nullptr, 0, {}},
      {"tabbed\t99\n", true, "tabbed", 99, {}},
      {"tabbed\t99 alias\n", true, "tabbed", 99, {"alias"}},
      {"mixed 98\talias\n", true, "mixed", 98, {"alias"}},
      {"word #x\n", true, "word", 0, {}},
      {"name abc alias\n", true, "name", 0, {"alias"}},
      {"name 12abc alias\n", true, "name", 12, {"alias"}},
      {"name -5\n", true, "name", 0, {}},
      {"name 4294967297\n", true, "name", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // parseLine appends a missing newline in place. At most 511 characters are copied, so the
    // newline can land at index 511 and its NUL at 512, the last byte of the buffer.
    char buffer[kLineSize + 1] = {};
    std::strncpy(buffer, c.line, kLineSize - 1);
    RpcEntry entry{};
    char* aliases[RPC_DATABASE_MAX_ALIASES + 1];
    ASSERT_EQ(parseLine(buffer, &entry, aliases), c.entry);
    if (!c.entry) continue;
    EXPECT_STREQ(entry.name, c.name);
    EXPECT_EQ(entry.number, c.number);
    std::vector<std::string> found;
    // The alias array ends with a null pointer, not with a count.
    for (char** alias = entry.aliases; *alias != nullptr; ++alias) found.emplace_back(*alias);
    EXPECT_EQ(found, c.aliases);
  }
}

TEST(RpcDatabaseLine, KeepsTheFirst34Aliases) {
  std::string line = "many 5";
  // Forty aliases make a line of 156 characters, well inside the buffer, so it is the alias limit
  // and not the line length that drops the last six.
  for (int i = 0; i < 40; ++i) line += " a" + std::to_string(i);
  char buffer[kLineSize + 1] = {};
  std::strncpy(buffer, line.c_str(), kLineSize - 1);
  RpcEntry entry{};
  char* aliases[RPC_DATABASE_MAX_ALIASES + 1];
  ASSERT_TRUE(parseLine(buffer, &entry, aliases));
  size_t count = 0;
  while (entry.aliases[count] != nullptr) ++count;
  EXPECT_EQ(count, RPC_DATABASE_MAX_ALIASES);
  // The last kept alias is a33, which shows that the surplus is dropped from the end of the line;
  // keeping the last 34 would put a39 here.
  EXPECT_STREQ(entry.aliases[33], "a33");
}

// A database file of the test, named by the environment setting.
class RpcDatabaseFile : public testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/qv_rpcdb_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    path_ = path;
    // The lines cover tabs and blanks as separators, a line without either, a trailing comment, a
    // number that does not parse, and one number used by two entries.
    const char text[] =
        "# program numbers\n"
        "portmapper\t100000\tportmap sunrpc rpcbind\n"
        "noseparator\n"
        "rstatd 100001 rstat rstat_svc rup perfmeter\n"
        "commented 100002 # ignored alias\n"
        "notanumber xyz\n"
        "rstatd2 100001\n";
    // The terminating NUL of the array is left out of the file.
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    setenv(RPC_DATABASE_ENVIRONMENT, path_.c_str(), 1);
    // The reader keeps the path it chose first, so a new environment value counts only after this
    // reset. Both steps must come before the first lookup of a test.
    qv::rpc::rpcdb::resetPath();
  }
  void TearDown() override {
    unsetenv(RPC_DATABASE_ENVIRONMENT);
    // Without this, a later test could still look for the file that is removed below.
    qv::rpc::rpcdb::resetPath();
    unlink(path_.c_str());
  }
  std::string path_;
};

TEST_F(RpcDatabaseFile, FindsEntriesByNameAliasAndNumber) {
  struct ByName {
    const char* name;
    const char* found;  // null: no entry
    int32_t number;
  };
  // Names and aliases match by exact case, so "RUP" finds nothing although "rup" is an alias.
  // "ignored" stands behind a '#' and is never seen as an alias.
  const ByName byName[] = {
      {"portmapper", "portmapper", 100000}, {"rpcbind", "portmapper", 100000},
      {"rup", "rstatd", 100001},            {"RUP", nullptr, 0},
      {"noseparator", nullptr, 0},          {"ignored", nullptr, 0},
      {"commented", "commented", 100002},   {"notanumber", "notanumber", 0},
      {"rstatd2", "rstatd2", 100001},
  };
  // Each lookup starts again at the top of the file, so the order of these cases does not matter.
  for (const ByName& c : byName) {
    SCOPED_TRACE(c.name);
    RpcEntry* entry = getrpcbyname(c.name);
    if (c.found == nullptr) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, c.found);
    EXPECT_EQ(entry->number, c.number);
  }

  struct ByNumber {
    int32_t number;
    const char* found;
  };
  // The first match in file order wins: 100001 gives rstatd, not rstatd2. Looking up 0 finds
  // notanumber, because its "xyz" was read as 0.
  const ByNumber byNumber[] = {
      {100000, "portmapper"}, {100001, "rstatd"}, {0, "notanumber"}, {123, nullptr}};
  for (const ByNumber& c : byNumber) {
    SCOPED_TRACE(c.number);
    RpcEntry* entry = getrpcbynumber(c.number);
    if (c.found == nullptr) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_STREQ(entry->name, c.found);
    }
  }
  // The entry lives in the reader's own state, so it is still readable after the lookup has closed
  // the file. The next lookup overwrites it, hence the copy into strings.
  RpcEntry* rstat = getrpcbynumber(100001);
  ASSERT_NE(rstat, nullptr);
  std::vector<std::string> aliases;
  for (char** alias = rstat->aliases; *alias != nullptr; ++alias) aliases.emplace_back(*alias);
  EXPECT_EQ(aliases, (std::vector<std::string>{"rstat", "rstat_svc", "rup", "perfmeter"}));
}

TEST_F(RpcDatabaseFile, MissingFileFindsNothing) {
  // An unusable path from the environment does not fall back to the default file. The fixture's
  // own file is still removed, since path_ is unchanged.
  setenv(RPC_DATABASE_ENVIRONMENT, "/nonexistent/qv_rpc", 1);
  qv::rpc::rpcdb::resetPath();
  EXPECT_EQ(getrpcbyname("portmapper"), nullptr);
  EXPECT_EQ(getrpcbynumber(100000), nullptr);
}

TEST(RpcDatabaseDefault, ReadsTheSystemFile) {
  // With the setting absent, the reader takes the default path. The test stands outside the
  // fixture, which would set it.
  unsetenv(RPC_DATABASE_ENVIRONMENT);
  qv::rpc::rpcdb::resetPath();
  if (access(RPC_DATABASE_DEFAULT, R_OK) != 0) GTEST_SKIP() << "no /etc/rpc here";
  RpcEntry* entry = getrpcbynumber(100000);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->name, "portmapper");
}

}  // namespace
