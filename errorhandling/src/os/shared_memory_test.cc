#include "errorhandling/src/os/internal.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvr = QvNRtosAbstraction;

namespace {

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { name_ = "qvtest_shm_" + std::to_string(getpid()); }
  void TearDown() override { shm_unlink(qveh::sharedMemoryObject(name_.c_str()).c_str()); }

  std::string name_;
  QvCErrorListPool errors_{0, 1, QvSErrorListLimits{20, 5, 300}};
};

TEST_F(SharedMemoryTest, CreatedInOneProcessAttachedFromAnother) {
  constexpr size_t kSize = 10000;
  QvSocket handle = kQvInvalidSocket;
  bool created = false;
  auto* mine = static_cast<char*>(
      qvr::allocateSharedMemory(errors_, name_.c_str(), kSize, 0, true, &handle, &created));
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(created);
  ASSERT_GE(handle, 0);
  struct stat st;
  ASSERT_EQ(fstat(int(handle), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(size_t(st.st_size), kSize);
  for (size_t i = 0; i < kSize; ++i) ASSERT_EQ(mine[i], 0) << i;
  strcpy(mine, "ping");

  const pid_t child = fork();
  if (child == 0) {
    QvCErrorListPool errors(0, 1, QvSErrorListLimits{20, 5, 300});
    bool made = true;
    auto* theirs = static_cast<char*>(
        qvr::allocateSharedMemory(errors, name_.c_str(), kSize, 0, false, nullptr, &made));
    if (!theirs || made || strcmp(theirs, "ping") != 0) _exit(1);
    strcpy(theirs + kSize - 5, "pong");
    _exit(qvr::freeSharedMemory(errors, name_.c_str(), kSize, 0, theirs, kQvInvalidSocket) &&
                  errors.getErrorCount() == 0
              ? 0
              : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_STREQ(mine + kSize - 5, "pong");

  // Creating what exists opens it.
  auto* again = static_cast<char*>(
      qvr::allocateSharedMemory(errors_, name_.c_str(), 100, 0, true, nullptr, &created));
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(created);
  EXPECT_STREQ(again, "ping");
  EXPECT_TRUE(qvr::freeSharedMemory(errors_, name_.c_str(), 100, 0, again, kQvInvalidSocket));

  // Flag 1 removes the name; the object is then gone for newcomers.
  EXPECT_TRUE(qvr::freeSharedMemory(errors_, name_.c_str(), kSize, 1, mine, handle));
  EXPECT_EQ(errors_.getErrorCount(), 0u);
  EXPECT_EQ(qvr::allocateSharedMemory(errors_, name_.c_str(), kSize, 0, false, nullptr), nullptr);
  ASSERT_EQ(errors_.getErrorCount(), 1u);
  const QvSErrorEntry e = errors_.getErrorList().getEntry(0);
  EXPECT_EQ(e.code, QvEHErrors::kSharedMemoryFailed);
  ASSERT_EQ(e.arguments.size(), 2u);
  EXPECT_EQ(e.arguments[0].text, name_);
  EXPECT_EQ(e.arguments[1].number, ENOENT);
}

TEST_F(SharedMemoryTest, BadRequestsFailWithOneError) {
  void* existing = qvr::allocateSharedMemory(errors_, name_.c_str(), 4096, 0, true, nullptr);
  ASSERT_NE(existing, nullptr);
  struct Case {
    const char* what;
    std::string name;
    size_t size;
    bool create;
    uint32_t code;
  };
  const Case cases[] = {
      {"name with a slash", "a/b", 64, true, QvEHErrors::kSharedMemoryFailed},
      {"empty name", "", 64, true, QvEHErrors::kSharedMemoryFailed},
      {"dot dot", "..", 64, true, QvEHErrors::kSharedMemoryFailed},
      {"long name", std::string(300, 'n'), 64, true, QvEHErrors::kSharedMemoryFailed},
      {"size zero", name_, 0, true, QvEHErrors::kSharedMemoryTooLarge},
      {"size too large", name_ + "_big", size_t(1) << 40, true, QvEHErrors::kSharedMemoryTooLarge},
      // Mapping past the object's end would fault on first touch.
      {"larger than the object", name_, 8192, false, QvEHErrors::kSharedMemoryTooLarge},
      {"larger, create", name_, 8192, true, QvEHErrors::kSharedMemoryTooLarge},
      {"missing", name_ + "_missing", 64, false, QvEHErrors::kSharedMemoryFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QvCErrorListPool errors(0, 1, QvSErrorListLimits{20, 5, 300});
    QvSocket handle = 99;
    EXPECT_EQ(qvr::allocateSharedMemory(errors, c.name.c_str(), c.size, 0, c.create, &handle),
              nullptr);
    EXPECT_EQ(handle, kQvInvalidSocket);
    ASSERT_EQ(errors.getErrorCount(), 1u);
    EXPECT_EQ(errors.getErrorList().getEntry(0).code, c.code);
  }
  QvCErrorListPool errors(0, 1, QvSErrorListLimits{20, 5, 300});
  EXPECT_EQ(qvr::allocateSharedMemory(errors, nullptr, 64, 0, true, nullptr), nullptr);
  EXPECT_EQ(errors.getErrorCount(), 1u);
  EXPECT_TRUE(qvr::freeSharedMemory(errors_, name_.c_str(), 4096, 1, existing, kQvInvalidSocket));
}

}  // namespace
