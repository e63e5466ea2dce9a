// Another local user takes the pipe directory's name first: /tmp/qvpipe-<uid>
// is their directory (closed or open to all), a link, a file, or ours with
// open access. Pipe services still work for us, between two processes that
// each find the place on their own, in a private folder of ours; nothing is
// created in the other user's directory. Runs as root in a private /tmp
// (a tmpfs of its own mount namespace), with uid 65534 as the other user.
#include "rpc/local/local_pipe.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/svc.h>
#include <QvONCRPC/xdr.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/forked_child.h"
#include "tests/support/netns.h"

namespace {

constexpr uint32_t kProgram = 0x20000998;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kAddOne = 1;
constexpr uint32_t kQuit = 2;
constexpr uid_t kOtherUser = 65534;
constexpr const char* kPipe = "calc";

bool g_quit = false;

void service(svc_req* request, SVCXPRT* transport) {
  uint32_t value = 0;
  if (request->procedure == kQuit) {
    g_quit = true;
    svc_sendreply(transport, asXdrFilter(xdr_void), nullptr);
    return;
  }
  if (request->procedure != kAddOne ||
      !transport->ops->getArgs(transport, asXdrFilter(xdr_u_int), &value)) {
    svcerr_decode(transport);
    return;
  }
  ++value;
  svc_sendreply(transport, asXdrFilter(xdr_u_int), &value);
}

// The server process: one pipe transport, served until the client quits.
int serve(qvtest::ForkedChild&) {
  SVCXPRT* transport = svcpipe_create(kPipe);
  if (transport == nullptr) return 2;
  svc_register(transport, kProgram, kVersion, service, 0);
  for (int idle = 0; !g_quit && idle < 50; ++idle) svc_getreq(1);
  transport->ops->destroy(transport);
  return g_quit ? 0 : 3;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

class PipeDirectoryTaken : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's directory";
    std::string why;
    if (!qvtest::privateTmpfs("/tmp", &why)) GTEST_SKIP() << why;
    unsetenv(qv::rpc::local::kDirectoryVariable);
    unsetenv("XDG_RUNTIME_DIR");
    shared_ = "/tmp/qvpipe-" + std::to_string(geteuid());
  }
  std::string shared_;
};

TEST_F(PipeDirectoryTaken, PipeServicesMeetInAPrivateFolderOfOurs) {
  struct Case {
    const char* what;
    std::string prepare;      // shell commands that take the name
    bool runtimeFolder;       // $XDG_RUNTIME_DIR set to a folder of ours
    std::string expectedDir;  // "" : a fallback folder /tmp/qvpipe-<uid>-XXXXXX
  };
  const std::string other = std::to_string(kOtherUser);
  const std::string name = shared_;
  const Case cases[] = {
      {"the other user's closed directory",
       "mkdir -m 0700 " + name + " && chown " + other + " " + name, false, ""},
      {"the other user's directory open to all",
       "mkdir -m 0777 " + name + " && chown " + other + " " + name, false, ""},
      {"a link to the other user's directory",
       "mkdir -m 0700 /tmp/theirs && chown " + other + " /tmp/theirs && ln -s /tmp/theirs " +
           name + " && chown -h " + other + " " + name,
       false, ""},
      {"the other user's file", "touch " + name + " && chown " + other + " " + name, false, ""},
      {"ours, but open to all", "mkdir -m 0755 " + name, false, ""},
      {"taken, with a runtime folder of ours",
       "mkdir -m 0700 " + name + " && chown " + other + " " + name +
           " && mkdir -m 0700 /tmp/runtime",
       true, "/tmp/runtime/qvpipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run("rm -rf /tmp/* && " + c.prepare));
    if (c.runtimeFolder) {
      setenv("XDG_RUNTIME_DIR", "/tmp/runtime", 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    struct stat before {};
    ASSERT_EQ(lstat(name.c_str(), &before), 0);

    // The server is another process; both look for the place at once.
    qvtest::ForkedChild server(serve);
    ASSERT_TRUE(server.started());
    std::string path;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool listening = false;
    while (!listening && std::chrono::steady_clock::now() < deadline) {
      ASSERT_EQ(qv::rpc::local::socketPath(kPipe, &path), qv::rpc::local::PathResult::kOk);
      listening = access(path.c_str(), F_OK) == 0;
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(listening) << "no pipe appeared";
    CLIENT* client = clntpipe_create(kPipe, kProgram, kVersion);
    ASSERT_NE(client, nullptr);
    uint32_t value = 41;
    uint32_t result = 0;
    EXPECT_EQ(client->ops->call(client, kAddOne, asXdrFilter(xdr_u_int), &value,
                                asXdrFilter(xdr_u_int), &result, rpc_timeval{5, 0}),
              RpcSuccess);
    EXPECT_EQ(result, 42u);
    EXPECT_EQ(client->ops->call(client, kQuit, asXdrFilter(xdr_void), nullptr,
                                asXdrFilter(xdr_void), nullptr, rpc_timeval{5, 0}),
              RpcSuccess);
    client->ops->destroy(client);
    EXPECT_EQ(server.wait(), 0);

    // The place is ours alone, and the other user's entry is as it was.
    const std::string dir = path.substr(0, path.rfind('/'));
    struct stat info {};
    ASSERT_EQ(lstat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    if (c.expectedDir.empty()) {
      EXPECT_EQ(dir.rfind(name + "-", 0), 0u) << dir;
      EXPECT_EQ(dir.size(), name.size() + 7) << dir;
    } else {
      EXPECT_EQ(dir, c.expectedDir);
    }
    struct stat after {};
    ASSERT_EQ(lstat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISDIR(after.st_mode)) {
      EXPECT_TRUE(entries(name).empty());
    }
    EXPECT_TRUE(entries("/tmp/theirs").empty());
    int folders = 0;
    for (const std::string& e : entries("/tmp")) folders += e.rfind(name.substr(5) + "-", 0) == 0;
    std::printf("[ figures  ] %s: served through %s (%d fallback folder(s) in /tmp)\n", c.what,
                path.c_str(), folders);
  }
}

// The setting moves the place and is kept to: a directory it names that is
// not ours alone is refused rather than replaced.
TEST_F(PipeDirectoryTaken, TheSettingIsKeptToAndADirectoryNotOursIsRefused) {
  ASSERT_TRUE(run("mkdir -m 0700 /tmp/theirs && chown " + std::to_string(kOtherUser) +
                  " /tmp/theirs && mkdir -m 0700 /tmp/mine"));
  std::string path;
  setenv(qv::rpc::local::kDirectoryVariable, "/tmp/mine", 1);
  EXPECT_EQ(qv::rpc::local::socketPath(kPipe, &path), qv::rpc::local::PathResult::kOk);
  EXPECT_EQ(path, std::string("/tmp/mine/") + kPipe);
  setenv(qv::rpc::local::kDirectoryVariable, "/tmp/theirs", 1);
  EXPECT_EQ(qv::rpc::local::socketPath(kPipe, &path), qv::rpc::local::PathResult::kNoDirectory);
  testing::internal::CaptureStdout();
  CLIENT* client = clntpipe_create(kPipe, kProgram, kVersion);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not open pipe");
  ASSERT_NE(client, nullptr);
  client->ops->destroy(client);
  EXPECT_EQ(svcpipe_create(kPipe), nullptr);
  EXPECT_TRUE(entries("/tmp/theirs").empty());
  unsetenv(qv::rpc::local::kDirectoryVariable);
}

// Several places of ours at once (a fallback folder made while another
// process made its own, the shared name freed later): a new pipe goes to the
// first, an existing one is found where it is, and folders of that form
// that are not ours are passed over.
TEST_F(PipeDirectoryTaken, AnExistingPipeIsFoundWhereverItIs) {
  const std::string other = std::to_string(kOtherUser);
  const std::string first = shared_ + "-aaaaaa";
  const std::string second = shared_ + "-bbbbbb";
  const std::string theirs = shared_ + "-000000";
  ASSERT_TRUE(run("mkdir -m 0700 " + shared_ + " " + theirs + " && chown " + other + " " +
                  shared_ + " " + theirs + " && mkdir -m 0700 " + first + " " + second));
  std::string path;
  ASSERT_EQ(qv::rpc::local::socketPath("new", &path), qv::rpc::local::PathResult::kOk);
  EXPECT_EQ(path, first + "/new");
  const QvSocket listener = qv::rpc::local::listenAt(second + "/old");
  ASSERT_NE(listener, kQvInvalidSocket);
  ASSERT_EQ(qv::rpc::local::socketPath("old", &path), qv::rpc::local::PathResult::kOk);
  EXPECT_EQ(path, second + "/old");

  // The other user gives the shared name up: new pipes go there, old ones
  // are still found.
  ASSERT_TRUE(run("rmdir " + shared_));
  ASSERT_EQ(qv::rpc::local::socketPath("new", &path), qv::rpc::local::PathResult::kOk);
  EXPECT_EQ(path, shared_ + "/new");
  ASSERT_EQ(qv::rpc::local::socketPath("old", &path), qv::rpc::local::PathResult::kOk);
  EXPECT_EQ(path, second + "/old");
  QvNRtosAbstraction::closesocket(listener);
  EXPECT_TRUE(entries(theirs).empty());
}

}  // namespace
