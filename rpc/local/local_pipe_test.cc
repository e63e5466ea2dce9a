/*
 * Exercises the pipe functions against real sockets in a temporary directory. The fixture points
 * the directory setting at that place, so socketPath() resolves names there and the resulting path
 * feeds listenAt(), connectTo() and the rest. The tests cover name and directory checks, the
 * one-client-at-a-time queue, and message boundaries, time-outs and closing.
 */
#include "rpc/local/local_pipe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qv::rpc::local {
namespace {

// A pipe directory of this test's own, removed with everything in it.
class PipeDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qvpipe-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    // Left uncreated, so that socketPath() has to make it; the first test then checks the mode it
    // got.
    dir_ = base_ + "/p";
    setenv(kDirectoryVariable, dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kDirectoryVariable);
    std::system(("rm -rf '" + base_ + "'").c_str());
  }
  std::string base_;
  std::string dir_;
};

TEST_F(PipeDirectory, PathsStayInsideAPrivateDirectory) {
  struct Case {
    const char* what;
    std::string name;
    PathResult expected;
  };
  // For 247 characters, the 9-character prefix gives 9 + 247 = 256, which leaves no room for a
  // terminator. 120 characters pass that rule (129) but overflow sun_path once the directory is
  // put in front.
  const Case cases[] = {
      {"plain name", "calc", PathResult::kOk},
      {"empty", "", PathResult::kBadName},
      {"a slash would leave the directory", "../x", PathResult::kBadName},
      {"dot dot", "..", PathResult::kBadName},
      {"longer than the classic 256-byte pipe path", std::string(247, 'n'), PathResult::kTooLong},
      {"longer than a socket path", std::string(120, 'n'), PathResult::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path;
    EXPECT_EQ(socketPath(c.name.c_str(), &path), c.expected);
    if (c.expected == PathResult::kOk) {
      EXPECT_EQ(path, dir_ + "/" + c.name);
    }
  }
  struct stat info {};
  ASSERT_EQ(lstat(dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(PipeDirectory, DirectoryOthersCanReachOrALinkIsRefused) {
  std::string path;
  ASSERT_EQ(socketPath("a", &path), PathResult::kOk);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(socketPath("a", &path), PathResult::kNoDirectory);
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  // The target passes the check by itself again, so the refusal can only come from the link, which
  // lstat sees instead of following.
  const std::string link = base_ + "/link";
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  setenv(kDirectoryVariable, link.c_str(), 1);
  EXPECT_EQ(socketPath("a", &path), PathResult::kNoDirectory);
}

TEST_F(PipeDirectory, BusyWhileOccupiedAbsentOnceRemoved) {
  std::string path;
  ASSERT_EQ(socketPath("busy", &path), PathResult::kOk);
  QvSocket listener = listenAt(path);
  ASSERT_NE(listener, kQvInvalidSocket);
  QvSocket client = kQvInvalidSocket;
  ASSERT_EQ(connectTo(path, &client), Connect::kConnected);
  QvSocket served = acceptOne(listener);
  ASSERT_NE(served, kQvInvalidSocket);
  // The accept emptied the queue, so the filler takes its single waiting place and the next
  // connect gets EAGAIN, reported as busy.
  QvSocket filler = occupy(listener, path);
  ASSERT_NE(filler, kQvInvalidSocket);
  QvSocket other = kQvInvalidSocket;
  EXPECT_EQ(connectTo(path, &other), Connect::kBusy);

  // A second listener cannot take a live name; a dead one's file is reused.
  EXPECT_EQ(listenAt(path), kQvInvalidSocket);
  EXPECT_EQ(errno, EADDRINUSE);
  // Closing leaves the socket file behind. The next listenAt() finds the name in use, has its
  // probe refused, unlinks the file and binds again.
  for (QvSocket s : {listener, filler, served, client}) QvNRtosAbstraction::closesocket(s);
  QvSocket again = listenAt(path);
  EXPECT_NE(again, kQvInvalidSocket);
  QvNRtosAbstraction::closesocket(again);
  removePath(path);
  EXPECT_EQ(connectTo(path, &other), Connect::kAbsent);
}

TEST_F(PipeDirectory, MessagesKeepTheirBoundariesAndOversizedOnesAreDiscarded) {
  std::string path;
  ASSERT_EQ(socketPath("m", &path), PathResult::kOk);
  QvSocket listener = listenAt(path);
  QvSocket client = kQvInvalidSocket;
  ASSERT_EQ(connectTo(path, &client), Connect::kConnected);
  QvSocket served = acceptOne(listener);

  const std::string big(100, 'b');
  ASSERT_EQ(sendMessage(client, big.data(), big.size()), 100);
  ASSERT_EQ(sendMessage(client, "small", 5), 5);
  char buffer[64];
  // MSG_TRUNC makes recv report the full 100 bytes, more than the 64 offered, hence EMSGSIZE.
  EXPECT_EQ(receiveMessage(served, buffer, sizeof buffer, 1'000'000), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  ASSERT_EQ(receiveMessage(served, buffer, sizeof buffer, 1'000'000), 5);
  EXPECT_EQ(std::string(buffer, 5), "small");

  // Nothing is queued and the peer is still open, so the 20 ms run out.
  EXPECT_EQ(receiveMessage(served, buffer, sizeof buffer, 20'000), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  QvNRtosAbstraction::closesocket(client);
  EXPECT_EQ(receiveMessage(served, buffer, sizeof buffer, 1'000'000), 0);
  QvNRtosAbstraction::closesocket(served);
  QvNRtosAbstraction::closesocket(listener);
}

}  // namespace
}  // namespace qv::rpc::local
