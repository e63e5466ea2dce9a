// The file transfer exports against a real FTP server (pyftpdlib).
#include <QvONCRPC/filetransfer.h>
#include <QvONCRPC/frame.h>

#include "filetransfer/testing/test_ftp_server.h"
#include "filetransfer/testing/test_support.h"
#include "tests/support/fds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <functional>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace E = QvEFileTransferError;
namespace fs = std::filesystem;
using qvtest::FtpTestServer;
using qvtest::Errors;

namespace {

// An array and not a literal, since the host parameter is a pointer to non-const void.
char kLoopback[] = "127.0.0.1";

// One handle on a server started for the test.
class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(FtpTestServer::Options{}); }
  // Uses a pool of its own, because pool_ may still hold errors the test expected. The server
  // member outlives this step, so the delete can still reach it. Handles kept in local variables
  // are not covered and must be deleted by their test.
  void TearDown() override {
    if (handle_) {
      Errors pool;
      EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool, handle_), 0) << pool.everything();
    }
  }

  // Also called by tests that need other options. It replaces the server from SetUp, so it must
  // run before connect(), which reads the port of the current one.
  void startServer(const FtpTestServer::Options& options) {
    server_ = std::make_unique<FtpTestServer>(options);
    ASSERT_TRUE(server_->started()) << server_->failure();
  }

  // A handle logged in as user (null: the default credentials).
  void* connect(const char* user = qvtest::kWriterUser,
                const char* password = qvtest::kWriterPassword) {
    // EXPECT is used because the fatal ASSERT macros need a function returning void. After a
    // failure the test goes on with a null handle.
    void* handle = nullptr;
    EXPECT_EQ(QvHIMNL_createFTClientHandle(pool_, kLoopback, &handle, user, password,
                                           server_->port()),
              0)
        << pool_.everything();
    return handle;
  }

  // Lists a directory that must be readable and checks the success contract, 0 as result and 0 in
  // size. The 1 MiB buffer keeps the size limit out of tests that are about content.
  std::string list(void* handle, const char* path) {
    std::vector<char> buffer(1 << 20);
    unsigned long size = buffer.size();
    EXPECT_EQ(QvHIMNL_listDir(pool_, nullptr, handle, path, buffer.data(), &size), 0)
        << pool_.everything();
    EXPECT_EQ(size, 0u);
    return buffer.data();
  }

  std::unique_ptr<FtpTestServer> server_;
  Errors pool_;
  void* handle_ = nullptr;  // deleted at the end when set
};

using Create = RealServerTest;

TEST_F(Create, LogsInWithDefaultOrGivenCredentials) {
  struct Case {
    const char* what;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"default credentials", nullptr, nullptr},
      {"writable user", qvtest::kWriterUser, qvtest::kWriterPassword},
      {"read-only user", qvtest::kReaderUser, qvtest::kReaderPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Errors pool;
    // Starts as a non-null pointer, so that a create call which forgot to write its result would
    // be noticed.
    void* handle = &pool;  // must be cleared
    ASSERT_EQ(QvHIMNL_createFTClientHandle(pool, kLoopback, &handle, c.user, c.password,
                                           server_->port()),
              0)
        << pool.everything();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(pool.count(), 0u);
    // Shows that the login can really be used; the check on the result of the call sits in list().
    EXPECT_NE(list(handle, "/"), "x");
    EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool, handle), 0);
    EXPECT_EQ(pool.count(), 0u) << pool.everything();
  }
}

TEST_F(Create, RefusedLoginsFailAndClearTheHandle) {
  struct Case {
    const char* what;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"wrong password", qvtest::kWriterUser, "wrong"},
      {"anonymous", "anonymous", "guest@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Errors pool;
    void* handle = &pool;
    EXPECT_EQ(QvHIMNL_createFTClientHandle(pool, kLoopback, &handle, c.user, c.password,
                                           server_->port()),
              -1);
    EXPECT_EQ(handle, nullptr);
    // Two entries, the cause first. The export's own name does not appear, because the connect and
    // login stage reports under connectAndLogin.
    ASSERT_EQ(pool.codes(), (std::vector<uint32_t>{E::kLoginRejected, E::kOperationFailed}))
        << pool.everything();
    EXPECT_EQ(qvtest::argument(pool.entry(0), 0), "530");
    EXPECT_EQ(pool.entry(1).function, "connectAndLogin");
    // The password that was sent must not turn up in any recorded entry.
    EXPECT_EQ(pool.everything().find(c.password), std::string::npos) << pool.everything();
  }
}

TEST(CreateWithoutServer, NullPasswordOrOutFailsBeforeAnyTraffic) {
  // A listener that would see any connection attempt.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The port is still 0 here, so the system picks a free one, and getsockname below reads back
  // which.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const unsigned short port = ntohs(a.sin_port);

  Errors pool;
  void* handle = &pool;
  // A user without a password. The out pointer is valid, so it has to be cleared although the call
  // fails.
  EXPECT_EQ(QvHIMNL_createFTClientHandle(pool, kLoopback, &handle, "qvuser", nullptr, port), -1);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(pool.codes(), std::vector<uint32_t>{QvEGenericError::kNullArgument});

  pool.clear();
  EXPECT_EQ(QvHIMNL_createFTClientHandle(pool, kLoopback, nullptr, nullptr, nullptr, port), -1);
  EXPECT_EQ(pool.codes(), std::vector<uint32_t>{QvEGenericError::kNullArgument});

  // A connection attempt would make the listener readable and poll return 1. A result of 0 means
  // that 200 ms passed with nothing arriving.
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "a connection was attempted";
  ::close(listener);
}

TEST(CreateWithoutServer, BadHostsAndRefusedConnections) {
  // A port nobody listens on: bound, then closed.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const unsigned short port = ntohs(a.sin_port);
  ::close(s);

  // Counted after the probe socket is closed and compared after the refused connect, so a socket
  // left open by the failed create shows as a difference.
  const int fdsBefore = qvtest::countOpenFds();
  Errors pool;
  void* handle = nullptr;
  EXPECT_EQ(QvHIMNL_createFTClientHandle(pool, kLoopback, &handle, nullptr, nullptr, port), -1);
  ASSERT_EQ(pool.codes(), (std::vector<uint32_t>{E::kConnectRefused, E::kOperationFailed}))
      << pool.everything();
  // The arguments of the entry are the host, the port and the errno, in this order.
  EXPECT_EQ(qvtest::argument(pool.entry(0), 0), "127.0.0.1");
  EXPECT_EQ(qvtest::argument(pool.entry(0), 1), std::to_string(port));
  EXPECT_EQ(qvtest::argument(pool.entry(0), 2), std::to_string(ECONNREFUSED));
  EXPECT_EQ(qvtest::countOpenFds(), fdsBefore);

  char badHost[] = "not.an.address";
  pool.clear();
  // A single entry this time: the address text is checked before the connect stage begins, so
  // nothing adds kOperationFailed.
  EXPECT_EQ(QvHIMNL_createFTClientHandle(pool, badHost, &handle, nullptr, nullptr, port), -1);
  EXPECT_EQ(pool.codes(), std::vector<uint32_t>{QvEHErrors::kInvalidIpText});
}

// Progress reports of one transfer.
struct Progress {
  std::vector<unsigned long long> seen;
  // Static, because the export takes a plain function pointer. The object travels separately as
  // the progress data and is cast back here.
  static void record(unsigned long long bytes, void* self) {
    static_cast<Progress*>(self)->seen.push_back(bytes);
  }
  // True when every report is larger than the one before and the last equals size. Reports of 100,
  // 200, 300 rise to 300; 100, 100, 300 do not, and no reports at all give false.
  bool risesTo(unsigned long long size) const {
    for (size_t i = 1; i < seen.size(); ++i) {
      if (seen[i] <= seen[i - 1]) return false;
    }
    return !seen.empty() && seen.back() == size;
  }
};

using Transfer = RealServerTest;

TEST_F(Transfer, SixtyFourMiBRoundTripIsByteExact) {
  constexpr size_t kSize = 64u << 20;
  qvtest::TempDir local;
  const std::string original = qvtest::randomBytes(kSize, 7);
  ASSERT_TRUE(qvtest::writeFile(local.path("up.bin"), original));
  ASSERT_TRUE(fs::create_directory(server_->path("in")));

  // Taken before the handle exists and compared after it is deleted, so it covers the control
  // connection as well as the data connections and local files of all three transfers.
  const int fdsBefore = qvtest::countOpenFds();
  handle_ = connect();
  Progress up;
  const std::wstring upPath = qvtest::widen(local.path("up.bin"));
  EXPECT_EQ(QvHIMNL_putFileU(pool_, nullptr, handle_, upPath.c_str(), "/in", "big.bin",
                             &Progress::record, &up),
            static_cast<long long>(kSize))
      << pool_.everything();
  EXPECT_TRUE(up.risesTo(kSize));
  // EXPECT_TRUE around the comparison, since EXPECT_EQ would print both 64 MiB strings on a
  // mismatch.
  EXPECT_TRUE(qvtest::readFile(server_->path("in/big.bin")) == original) << "upload differs";

  Progress down;
  const std::wstring downPath = qvtest::widen(local.path("down.bin"));
  EXPECT_EQ(QvHIMNL_getFileU(pool_, nullptr, handle_, "/in", "big.bin", downPath.c_str(),
                             &Progress::record, &down),
            static_cast<long long>(kSize))
      << pool_.everything();
  EXPECT_TRUE(down.risesTo(kSize));
  EXPECT_TRUE(qvtest::readFile(local.path("down.bin")) == original) << "download differs";

  // An empty file and no callback.
  ASSERT_TRUE(qvtest::writeFile(local.path("empty"), ""));
  const std::wstring emptyPath = qvtest::widen(local.path("empty"));
  // The 0 expected here is a byte count and therefore a success; failure would be -1.
  EXPECT_EQ(QvHIMNL_putFileU(pool_, nullptr, handle_, emptyPath.c_str(), "/in", "empty", nullptr,
                             nullptr),
            0);
  EXPECT_TRUE(fs::exists(server_->path("in/empty")));
  EXPECT_EQ(pool_.count(), 0u) << pool_.everything();

  Errors pool;
  // Deleted here and not in TearDown so that the descriptors can be counted afterwards. Setting
  // handle_ to null then keeps TearDown from deleting it a second time.
  EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool, handle_), 0);
  handle_ = nullptr;
  EXPECT_EQ(qvtest::countOpenFds(), fdsBefore);
}

TEST_F(Transfer, WideLocalPathsUseTheLocaleForm) {
  // The locale is a setting of the whole process, and the exports turn wide paths into file names
  // through it. With UTF-8 the name written as bytes and the one written as wide characters must
  // meet in the same file.
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  qvtest::TempDir local;
  const std::string dir = local.path("");
  const std::string content = qvtest::randomBytes(100000, 3);
  // "é-файл.bin" in UTF-8.
  const std::string utf8Name = "\xC3\xA9-\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.bin";
  ASSERT_TRUE(qvtest::writeFile(dir + utf8Name, content));
  const std::wstring wideUp = qvtest::widen(dir) + L"\u00E9-\u0444\u0430\u0439\u043B.bin";
  const std::wstring wideDown = qvtest::widen(dir) + L"\u00FC.bin";

  handle_ = connect();
  EXPECT_EQ(QvHIMNL_putFileU(pool_, nullptr, handle_, wideUp.c_str(), "/", "u.bin", nullptr,
                             nullptr),
            100000)
      << pool_.everything();
  EXPECT_TRUE(qvtest::readFile(server_->path("u.bin")) == content);
  EXPECT_EQ(QvHIMNL_getFileU(pool_, nullptr, handle_, "/", "u.bin", wideDown.c_str(), nullptr,
                             nullptr),
            100000)
      << pool_.everything();
  EXPECT_TRUE(qvtest::readFile(dir + "\xC3\xBC.bin") == content);

  // The C locale has no form for these characters.
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  pool_.clear();
  // The path fails to convert, which is reported as an unreadable local file.
  EXPECT_EQ(QvHIMNL_putFileU(pool_, nullptr, handle_, wideUp.c_str(), "/", "v.bin", nullptr,
                             nullptr),
            -1);
  EXPECT_EQ(pool_.codes(),
            (std::vector<uint32_t>{E::kLocalFileUnreadable, E::kOperationFailed}));
}

TEST_F(Transfer, FailedLocalWritesAbortAndKeepTheConnection) {
  // /dev/full takes nothing: a large file fails on a chunk, a small one
  // when the last buffered bytes are flushed.
  struct Case {
    const char* what;
    size_t size;
    uint32_t code;
  };
  const Case cases[] = {
      {"short write of a chunk", 1u << 20, E::kSizeMismatch},
      {"failed final flush", 100, E::kLocalWriteFailed},
  };
  handle_ = connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(qvtest::writeFile(server_->path("f.bin"), qvtest::randomBytes(c.size, 1)));
    pool_.clear();
    EXPECT_EQ(QvHIMNL_getFileU(pool_, nullptr, handle_, "/", "f.bin", L"/dev/full", nullptr,
                               nullptr),
              -1);
    EXPECT_EQ(pool_.codes(), (std::vector<uint32_t>{c.code, E::kOperationFailed}))
        << pool_.everything();
    // The directory made next is d1 for the large file and d2 for the small one, because both
    // cases share one server and making the same directory twice would be refused.
    pool_.clear();
    // The next command gets its own reply, not one left over from the abort.
    EXPECT_EQ(QvHIMNL_makeDir(pool_, nullptr, handle_, "/", c.size > 100 ? "d1" : "d2"), 0)
        << pool_.everything();
  }
}

using Listing = RealServerTest;

// Sets access and modification time. Without AT_SYMLINK_NOFOLLOW the call for a link would change
// its target and leave the link with today's date.
void setTime(const std::string& path, time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(Listing, ConvertsFilesDirectoriesAndLinks) {
  const time_t leapDay = 1582977600;  // 2020-02-29 12:00 UTC
  ASSERT_TRUE(qvtest::writeFile(server_->path("open.txt"), std::string(1234, 'o')));
  ASSERT_TRUE(qvtest::writeFile(server_->path("closed.txt"), std::string(77, 'c')));
  // Modes are set explicitly because the umask would otherwise decide them, and the first field of
  // each line depends on them: 8 for 0666, 9 for 0644, 5 for the 0755 directory. The link shows A.
  ASSERT_EQ(::chmod(server_->path("open.txt").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(server_->path("closed.txt").c_str(), 0644), 0);
  ASSERT_TRUE(fs::create_directory(server_->path("sub dir")));
  ASSERT_EQ(::chmod(server_->path("sub dir").c_str(), 0755), 0);
  fs::create_symlink("open.txt", server_->path("link"));
  for (const char* name : {"open.txt", "closed.txt", "sub dir", "link"}) {
    setTime(server_->path(name), leapDay);
  }

  // The size of a directory depends on the file system, so the expected text is built from what
  // lstat reports, right-aligned to ten characters like the sizes in the listing.
  struct stat dir;
  ASSERT_EQ(::lstat(server_->path("sub dir").c_str(), &dir), 0);
  char dirSize[16];
  std::snprintf(dirSize, sizeof dirSize, "%10lld", static_cast<long long>(dir.st_size));

  handle_ = connect();
  const std::string text = list(handle_, "/");
  // The size 8 of the link is the length of its target text, open.txt.
  const std::string expected[] = {
      "8|      1234|qvgroup|2020-02-29|open.txt\n",
      "9|        77|qvgroup|2020-02-29|closed.txt\n",
      std::string("5|") + dirSize + "|qvgroup|2020-02-29|sub dir\n",
      "A|         8|qvgroup|2020-02-29|link -> open.txt\n",
  };
  // Each line is searched for on its own, since the server decides the order. The count of line
  // ends below then rules out additional entries.
  for (const std::string& line : expected) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;

  // A recent file shows its time of day instead of the year.
  ASSERT_TRUE(qvtest::writeFile(server_->path("sub dir/new.txt"), "n"));
  const std::string recent = list(handle_, "/sub dir");
  EXPECT_EQ(recent.find("9|         1|qvgroup|"), 0u) << recent;  // mode 0644
  // The fields before the date take 21 characters, so the date starts at index 21. With
  // HH:MM-MM-DD the next bar is at 32, and nine back, at 23, is the colon. A date with a year
  // would put the bar at 31 and a digit nine back.
  EXPECT_EQ(recent[recent.find('|', 22) - 9], ':') << recent;  // "HH:MM-MM-DD"
}

TEST_F(Listing, BufferLimits) {
  ASSERT_TRUE(qvtest::writeFile(server_->path("a.txt"), "a"));
  handle_ = connect();
  std::vector<char> buffer(4096, 'x');

  // Zero size.
  unsigned long size = 0;
  EXPECT_EQ(QvHIMNL_listDir(pool_, nullptr, handle_, "/", buffer.data(), &size), -1);
  EXPECT_EQ(pool_.codes(), std::vector<uint32_t>{E::kZeroSizeBuffer});

  // Too small: nothing recorded, the room needed in *size.
  pool_.clear();
  const std::string line = "9|         1|qvgroup|";
  // A capacity that is valid but smaller than the single line for a.txt.
  size = 10;
  EXPECT_EQ(QvHIMNL_listDir(pool_, nullptr, handle_, "/", buffer.data(), &size), -1);
  EXPECT_EQ(pool_.count(), 0u) << pool_.everything();
  const unsigned long needed = size;
  const std::string full = list(handle_, "/");
  // For this one file the text has 39 characters: 21 up to the date, 11 for the date, a bar, the
  // five of the name and the line end. The room asked for is therefore 41.
  EXPECT_EQ(needed, full.size() + 2);

  // Exactly the room needed.
  size = needed;
  EXPECT_EQ(QvHIMNL_listDir(pool_, nullptr, handle_, "/", buffer.data(), &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(std::string(buffer.data()), full);
  EXPECT_EQ(full.find(line), 0u) << full;

  // A null size pointer and a null handle.
  pool_.clear();
  EXPECT_EQ(QvHIMNL_listDir(pool_, nullptr, handle_, "/", buffer.data(), nullptr), -1);
  // Has to be set again, because the successful call above left 0 in it and a zero capacity would
  // fail before the handle is looked at.
  size = buffer.size();
  EXPECT_EQ(QvHIMNL_listDir(pool_, nullptr, nullptr, "/", buffer.data(), &size), -1);
  // Both failures carry the same code. The function name tells them apart: the null size is
  // reported by the export, the null handle by the locking frame.
  EXPECT_EQ(pool_.codes(), (std::vector<uint32_t>{E::kInvalidHandle, E::kInvalidHandle}));
  EXPECT_EQ(pool_.entry(1).function, "lockFtpClient");
}

TEST_F(Listing, ListingBeyondTheBufferLeavesItEmpty) {
  // More raw listing than the caller's capacity plus the 64 KiB of slack.
  ASSERT_TRUE(fs::create_directory(server_->path("many")));
  // The raw buffer holds 65636 bytes, less than 44 per file for 1500 files. Each name alone takes
  // 31, and the mode, owner, size and date push every line past 44. Counting from 100000 keeps all
  // names equally long.
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(qvtest::writeFile(server_->path("many/file-with-a-longish-name-" +
                                                std::to_string(100000 + i)),
                                  ""));
  }
  handle_ = connect();
  std::vector<char> buffer(100, 'x');
  unsigned long size = buffer.size();
  EXPECT_EQ(QvHIMNL_listDir(pool_, nullptr, handle_, "/many", buffer.data(), &size), -1);
  ASSERT_EQ(pool_.codes(), (std::vector<uint32_t>{E::kBufferTooSmall, E::kOperationFailed}))
      << pool_.everything();
  // The first argument is the length of the raw listing, the second the capacity it did not fit
  // into.
  EXPECT_GT(std::stoul(qvtest::argument(pool_.entry(0), 0)), 100u + 65536u);
  EXPECT_EQ(qvtest::argument(pool_.entry(0), 1), std::to_string(100 + 65536));
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(size, 0u);

  // The connection is still in step.
  pool_.clear();
  // A full listing on the same handle only works if the rest of the oversized one and its closing
  // reply were taken off the connection.
  const std::string all = list(handle_, "/many");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1500);
}

// pyftpdlib's own listing, with owner and group names as most servers print
// them: every entry comes through, the group as the server named it.
TEST_F(Listing, ServersThatPrintUserNamesAreListedToo) {
  FtpTestServer::Options options;
  options.userNames = true;
  // Replaces the server from SetUp before any handle is connected to it.
  startServer(options);
  ASSERT_TRUE(qvtest::writeFile(server_->path("a.txt"), "abc"));
  ASSERT_TRUE(fs::create_directory(server_->path("d")));
  handle_ = connect();
  const std::string text = list(handle_, "/");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  const size_t file = text.find("|a.txt\n");
  ASSERT_NE(file, std::string::npos) << text;
  // The size field begins two characters into its line, that is three after the previous line end.
  // If a.txt is on the first line, rfind gives npos, which wraps to 2 when 3 is added, again the
  // right place.
  EXPECT_EQ(text.rfind("         3|", file), text.rfind('\n', file) + 3) << text;
  EXPECT_NE(text.find("|d\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("|0|"), std::string::npos) << "a group name, not a number: " << text;
}

using Directories = RealServerTest;

TEST_F(Directories, MakeRenameDeleteRemove) {
  handle_ = connect();
  EXPECT_EQ(QvHIMNL_makeDir(pool_, nullptr, handle_, "/", "d1"), 0) << pool_.everything();
  EXPECT_TRUE(fs::is_directory(server_->path("d1")));
  // The name is given with two leading blanks, and the directory is expected to appear without
  // them.
  EXPECT_EQ(QvHIMNL_makeDir(pool_, nullptr, handle_, "/d1", "  inner"), 0) << pool_.everything();
  EXPECT_TRUE(fs::is_directory(server_->path("d1/inner")));
  EXPECT_EQ(QvHIMNL_renameFile(pool_, nullptr, handle_, "/", "d1", "d2"), 0)
      << pool_.everything();
  EXPECT_TRUE(fs::is_directory(server_->path("d2/inner")));
  ASSERT_TRUE(qvtest::writeFile(server_->path("d2/f.txt"), "f"));
  EXPECT_EQ(QvHIMNL_renameFile(pool_, nullptr, handle_, "/d2", "f.txt", "g.txt"), 0);
  EXPECT_TRUE(fs::exists(server_->path("d2/g.txt")));
  EXPECT_EQ(QvHIMNL_deleteFile(pool_, nullptr, handle_, "/d2", "g.txt"), 0);
  EXPECT_FALSE(fs::exists(server_->path("d2/g.txt")));
  // The inner directory goes first, and the file was deleted before it, because the server refuses
  // to remove a directory that still has entries.
  EXPECT_EQ(QvHIMNL_removeDir(pool_, nullptr, handle_, "/d2", "inner"), 0);
  EXPECT_EQ(QvHIMNL_removeDir(pool_, nullptr, handle_, "/", "d2"), 0);
  EXPECT_FALSE(fs::exists(server_->path("d2")));
  EXPECT_EQ(pool_.count(), 0u) << pool_.everything();
}

using Refusals = RealServerTest;

TEST_F(Refusals, MissingFilesGiveTheAccessAndTheReplyEntries) {
  handle_ = connect();
  // The calls are wrapped as long long because the transfer exports return that and the others
  // long. The member expected is the reply code the failed command was waiting for, not the one it
  // got.
  struct Case {
    const char* what;
    std::function<long long()> call;
    const char* command;
    const char* path;
    int expected;
    const char* exportName;
  };
  qvtest::TempDir local;
  // A refused download keeps what the destination held.
  ASSERT_TRUE(qvtest::writeFile(local.path("x"), "kept"));
  const std::wstring target = qvtest::widen(local.path("x"));
  // Each row names the command that is refused first, which need not be the one the export is
  // about: making a directory under a missing parent already fails at the CWD, and a rename at
  // RNFR, before the new name is sent.
  const Case cases[] = {
      {"download",
       [&] {
         return QvHIMNL_getFileU(pool_, nullptr, handle_, "/", "nope.txt", target.c_str(),
                                 nullptr, nullptr);
       },
       "RETR", "nope.txt", 150, "QvHIMNL_getFileU"},
      {"delete", [&] { return QvHIMNL_deleteFile(pool_, nullptr, handle_, "/", "nope.txt"); },
       "DELE", "nope.txt", 250, "QvHIMNL_deleteFile"},
      {"directory", [&] { return QvHIMNL_makeDir(pool_, nullptr, handle_, "/nodir", "x"); },
       "CWD", "/nodir", 250, "QvHIMNL_makeDir"},
      {"rename", [&] { return QvHIMNL_renameFile(pool_, nullptr, handle_, "/", "nope", "x"); },
       "RNFR", "nope", 350, "QvHIMNL_renameFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pool_.clear();
    EXPECT_EQ(c.call(), -1);
    ASSERT_EQ(pool_.codes(), (std::vector<uint32_t>{E::kAccessDenied, E::kUnexpectedReply,
                                                    E::kOperationFailed}))
        << pool_.everything();
    EXPECT_EQ(qvtest::argument(pool_.entry(0), 0), c.command);
    EXPECT_EQ(qvtest::argument(pool_.entry(0), 1), c.path);
    const QvSErrorEntry reply = pool_.entry(1);
    // The reply that came, followed by the one awaited. For the download that is 550 against 150,
    // the reply that opens a transfer.
    EXPECT_EQ(qvtest::argument(reply, 0), "550");
    EXPECT_EQ(qvtest::argument(reply, 1), std::to_string(c.expected));
    EXPECT_EQ(qvtest::argument(reply, 2), c.command);
    EXPECT_EQ(qvtest::argument(reply, 3), c.path);
    EXPECT_EQ(pool_.entry(2).function, c.exportName);
  }
  // The local file may therefore be opened for writing only after the server has accepted the
  // RETR.
  EXPECT_EQ(qvtest::readFile(local.path("x")), "kept");
}

// A refused download leaves nothing behind, and the texts say why: the
// local file by its path, the remote one in the server's words.
TEST_F(Refusals, RefusalsNameTheirCause) {
  handle_ = connect();
  qvtest::TempDir local;
  const std::string fresh = local.path("fresh.bin");
  const std::wstring freshWide = qvtest::widen(fresh);
  EXPECT_EQ(QvHIMNL_getFileU(pool_, nullptr, handle_, "/", "nope.txt", freshWide.c_str(),
                             nullptr, nullptr),
            -1);
  EXPECT_FALSE(fs::exists(fresh)) << "a refused download created the local file";
  ASSERT_EQ(pool_.codes().front(), E::kAccessDenied) << pool_.everything();
  // A missing file and a forbidden one both give kAccessDenied, so the difference has to come from
  // the server's own words in the text.
  EXPECT_NE(pool_.pool.getErrorList().getText(0).find("does not exist"), std::string::npos)
      << pool_.everything();

  struct Case {
    const char* what;
    std::function<long long()> call;
    uint32_t code;
    std::string path;
    const char* reason;
  };
  const std::string noDirectory = local.path("no/such/dir/f.bin");
  const std::wstring noDirectoryWide = qvtest::widen(noDirectory);
  const std::string missing = local.path("missing.bin");
  const std::wstring missingWide = qvtest::widen(missing);
  ASSERT_TRUE(qvtest::writeFile(server_->path("here.txt"), "x"));
  // Failures on the local side. The server has refused nothing here, so there is no
  // kUnexpectedReply entry between the cause and kOperationFailed. The 2 in the texts is the errno
  // ENOENT.
  const Case cases[] = {
      {"download into a missing directory",
       [&] {
         return QvHIMNL_getFileU(pool_, nullptr, handle_, "/", "here.txt",
                                 noDirectoryWide.c_str(), nullptr, nullptr);
       },
       E::kLocalWriteFailed, noDirectory, "No such file or directory (2)"},
      {"upload of a missing file",
       [&] {
         return QvHIMNL_putFileU(pool_, nullptr, handle_, missingWide.c_str(), "/", "m.bin",
                                 nullptr, nullptr);
       },
       E::kLocalFileUnreadable, missing, "No such file or directory (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pool_.clear();
    EXPECT_EQ(c.call(), -1);
    ASSERT_EQ(pool_.codes(), (std::vector<uint32_t>{c.code, E::kOperationFailed}))
        << pool_.everything();
    EXPECT_EQ(qvtest::argument(pool_.entry(0), 0), c.path);
    const std::string text = pool_.pool.getErrorList().getText(0);
    EXPECT_NE(text.find(c.path), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  // The failed download must not have created the missing parent directories either.
  EXPECT_FALSE(fs::exists(local.path("no")));
}

TEST_F(Refusals, ReadOnlyUserCannotWrite) {
  handle_ = connect(qvtest::kReaderUser, qvtest::kReaderPassword);
  qvtest::TempDir local;
  ASSERT_TRUE(qvtest::writeFile(local.path("f"), "data"));
  const std::wstring path = qvtest::widen(local.path("f"));
  EXPECT_EQ(QvHIMNL_putFileU(pool_, nullptr, handle_, path.c_str(), "/", "f", nullptr, nullptr),
            -1);
  EXPECT_EQ(pool_.codes(), (std::vector<uint32_t>{E::kAccessDenied, E::kUnexpectedReply,
                                                  E::kOperationFailed}))
      << pool_.everything();
  EXPECT_FALSE(fs::exists(server_->path("f")));
  // The same code as for a missing file, but here the text must speak of access.
  EXPECT_NE(pool_.pool.getErrorList().getText(0).find("access denied"), std::string::npos)
      << pool_.everything();
  pool_.clear();
  EXPECT_EQ(QvHIMNL_makeDir(pool_, nullptr, handle_, "/", "d"), -1);
  EXPECT_EQ(pool_.codes().size(), 3u);
}

TEST_F(Refusals, IdleConnectionExpiresWith421) {
  FtpTestServer::Options options;
  options.idleTimeout = 1;
  startServer(options);
  handle_ = connect();
  // Sleeps well past the idle limit, so that the server has closed the session before the next
  // command.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(QvHIMNL_makeDir(pool_, nullptr, handle_, "/", "d"), -1);
  ASSERT_EQ(pool_.codes(), (std::vector<uint32_t>{E::kConnectionExpired, E::kOperationFailed}))
      << pool_.everything();
  // The expired session is noticed by the first command sent, which is the CWD and not the command
  // that makes the directory.
  EXPECT_EQ(qvtest::argument(pool_.entry(0), 0), "CWD");
  EXPECT_EQ(qvtest::argument(pool_.entry(0), 1), "/");

  // Unusable until recreated.
  pool_.clear();
  // The handle does not reconnect by itself; after the 421 each operation fails at once until a
  // new handle is made.
  EXPECT_EQ(QvHIMNL_makeDir(pool_, nullptr, handle_, "/", "d"), -1);
  EXPECT_EQ(pool_.codes(), (std::vector<uint32_t>{E::kNotConnected, E::kOperationFailed}));
  Errors pool;
  // Deleting has to succeed without any entry although the connection is already gone.
  EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool, handle_), 0);
  EXPECT_EQ(pool.count(), 0u) << pool.everything();
  handle_ = connect();
  EXPECT_EQ(QvHIMNL_makeDir(pool_, nullptr, handle_, "/", "d"), 0) << pool_.everything();
}

TEST_F(Refusals, NullHandles) {
  qvtest::TempDir local;
  const std::wstring path = qvtest::widen(local.path("f"));
  EXPECT_EQ(QvHIMNL_putFileU(pool_, nullptr, nullptr, path.c_str(), "/", "f", nullptr, nullptr),
            -1);
  EXPECT_EQ(QvHIMNL_getFileU(pool_, nullptr, nullptr, "/", "f", path.c_str(), nullptr, nullptr),
            -1);
  EXPECT_EQ(QvHIMNL_makeDir(pool_, nullptr, nullptr, "/", "d"), -1);
  EXPECT_EQ(QvHIMNL_removeDir(pool_, nullptr, nullptr, "/", "d"), -1);
  EXPECT_EQ(QvHIMNL_deleteFile(pool_, nullptr, nullptr, "/", "d"), -1);
  EXPECT_EQ(QvHIMNL_renameFile(pool_, nullptr, nullptr, "/", "d", "e"), -1);
  EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool_, nullptr), -1);
  // Six operations and the delete, one entry each. The steps were never run, so there is no
  // kOperationFailed. The delete comes last and reports under its own name, which is why the loop
  // below stops at six.
  ASSERT_EQ(pool_.codes(), std::vector<uint32_t>(7, E::kInvalidHandle));
  // The six operations fail in their common locking frame.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(pool_.entry(i).function, "lockFtpClient") << i;
}

using Credentials = RealServerTest;

TEST_F(Credentials, DefaultsCanBeChangedAndPasswordsAreNeverShown) {
  Errors pool;
  EXPECT_EQ(QvHIMNL_setFTDefaultCredentials(pool, nullptr, "x"), -1);
  EXPECT_EQ(QvHIMNL_setFTDefaultCredentials(pool, "x", nullptr), -1);
  EXPECT_EQ(pool.codes(), std::vector<uint32_t>(2, QvEGenericError::kNullArgument));

  // The read-only user as default: its uploads are refused.
  pool.clear();
  // The defaults belong to the process and not to a handle, so they outlast this test unless they
  // are set again.
  ASSERT_EQ(QvHIMNL_setFTDefaultCredentials(pool, qvtest::kReaderUser, qvtest::kReaderPassword),
            0);
  // connect() records into pool_, the calls below into the local pool, which keeps the refusal
  // expected next separate.
  void* handle = connect(nullptr, nullptr);
  EXPECT_EQ(QvHIMNL_makeDir(pool, nullptr, handle, "/", "d"), -1);
  EXPECT_EQ(pool.codes().front(), E::kAccessDenied) << pool.everything();
  EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool, handle), 0);

  // A wrong default password: refused, and nowhere in the entries.
  const char* secret = "Sup3r-Secret-Pa55";
  pool.clear();
  ASSERT_EQ(QvHIMNL_setFTDefaultCredentials(pool, qvtest::kWriterUser, secret), 0);
  handle = &pool;
  // With a null user and password the create call falls back to the defaults just set, so the
  // refusal shows that they are really used.
  EXPECT_EQ(QvHIMNL_createFTClientHandle(pool, kLoopback, &handle, nullptr, nullptr,
                                         server_->port()),
            -1);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(pool.codes().front(), E::kLoginRejected);
  EXPECT_EQ(pool.everything().find(secret), std::string::npos) << pool.everything();

  // Sets working defaults again for other tests in this process that log in without naming a user.
  // The connect below proves that the server accepts them, and TearDown deletes its handle.
  ASSERT_EQ(QvHIMNL_setFTDefaultCredentials(pool, "ftp", "qzk"), 0);
  handle_ = connect(nullptr, nullptr);
}

}  // namespace
