// The FTP engine against scripted servers, for replies and faults a real
// server does not produce on demand.
#include "filetransfer/engine.h"

#include <QvONCRPC/filetransfer.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/frame.h>

#include "filetransfer/testing/fake_ftp_server.h"
#include "filetransfer/testing/test_ftp_server.h"
#include "filetransfer/testing/test_support.h"
#include "tests/support/fds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace E = QvEFileTransferError;
using qvtest::FakeFtpServer;
using qvtest::FakeFtpSession;
using qvtest::Errors;

namespace {

char kLoopback[] = "127.0.0.1";
using Codes = std::vector<uint32_t>;

// Each scripted reply ends at the first line getReply gets a code from. The greeting hides its end
// behind a bare "2", and the CWD reply behind " 250 still going", which starts with a blank.
// Ending CWD there would leave "250 done" in the socket, and MKD would read it instead of its 257.
TEST(FtpReplies, MultiLineRepliesEndAtTheirFinalLine) {
  FakeFtpServer server([](FakeFtpSession& s) {
    s.send("220-Welcome\r\n220-to the\r\n2\r\n220 fake\r\n");
    s.expect("USER", "331-password\r\n331 please\r\n");
    s.expect("PASS", "230 in\r\n");
    s.expect("CWD", "250-first\r\n 250 still going\r\n250 done\r\n");
    s.expect("MKD", "257 \"x\" created\r\n");
  });
  Errors pool;
  {
    qv::ft::FtpEngine client;
    ASSERT_EQ(client.doOpen(pool, kLoopback, server.port()), 0) << pool.everything();
    ASSERT_EQ(client.doLogin(pool, "u", "p"), 0) << pool.everything();
    EXPECT_EQ(client.doCD(pool, "/a"), 0) << pool.everything();
    // Gets 257, not a line left over from the CWD reply.
    EXPECT_EQ(client.doMkDir(pool, "x"), 0) << pool.everything();
    // A second doOpen stops at the check of control_, before host_ or the socket is touched, so
    // the session stays usable. As the pool is not cleared before, the single code below also
    // shows that the earlier calls recorded nothing.
    EXPECT_EQ(client.doOpen(pool, kLoopback, server.port()), -1);
    EXPECT_EQ(pool.codes(), Codes{E::kAlreadyConnected});
  }  // destruction says goodbye
  // The client's block has to end first: its destructor calls closeConnection, which sends QUIT.
  // Errors from that go to the master error list, not to pool.
  const std::vector<std::string> seen = server.finish();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "QUIT");
}

// The real clock plus an offset the test moves forward, so a reply that
// never ends runs out of time at once instead of after 15 s.
class JumpingClock {
 public:
  // The registered source holds a pointer to this object, so the clock must outlive whatever reads
  // the time. The tests declare it before server and client, which are then destroyed first.
  JumpingClock() { QvNRtosAbstraction::setTimeSource(&source_); }
  ~JumpingClock() { QvNRtosAbstraction::setTimeSource(nullptr); }
  // A copy's destructor would take the time source away while the first object still counts on it.
  JumpingClock(const JumpingClock&) = delete;
  JumpingClock& operator=(const JumpingClock&) = delete;
  void jump(std::chrono::seconds by) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
  }

 private:
  // A plain function pointer cannot carry an object, so the clock comes back through self, the
  // third member of source_. Both summands are nanoseconds: a jump of 16 s adds 16,000,000,000 to
  // the real reading.
  static uint64_t now(void* self) {
    const auto real = std::chrono::steady_clock::now().time_since_epoch();
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count()) +
           static_cast<JumpingClock*>(self)->offset_.load();
  }
  // Sleeps take real time and leave the offset alone; only jump moves the clock ahead.
  static void sleep(void*, uint64_t microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
  }
  // Atomic because a server script jumps the clock while the engine is reading it.
  std::atomic<uint64_t> offset_{0};
  QvTimeSource source_{&now, &sleep, this};
};

// The two chunks keep different loops going. Continuation lines are complete, so getLine returns
// and getReply asks for the next one; the run of x never completes a line, so getLine itself keeps
// reading. One deadline, made in getReply and handed to getLine, bounds both.
TEST(FtpReplies, ReplyThatNeverEndsTimesOutAndDropsTheConnection) {
  struct Case {
    const char* what;
    std::string chunk;  // sent over and over
  };
  const Case cases[] = {
      {"continuation lines", "250-still more\r\n"},
      {"a line without digits or end", std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JumpingClock clock;
    FakeFtpServer server([&](FakeFtpSession& s) {
      // Takes the CWD without answering it; what follows is the reply that never ends.
      if (!s.greetAndLogin() || s.command().empty()) return;
      // The script measures its own 20 s on steady_clock directly, which the jumps do not affect,
      // so it stops even if the client never gives up.
      const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The first jump comes after the 100th chunk (sent == 99). Its 16 s exceed the 15 s reply
      // limit, so a single jump made after the client has taken its deadline is enough.
      for (int sent = 0; std::chrono::steady_clock::now() < stop; ++sent) {
        if (!s.send(c.chunk)) return;  // the client gave up
        // Again and again: the client may take its start time after a jump.
        if (sent % 100 == 99) clock.jump(std::chrono::seconds(16));
      }
      s.closeControl();  // a client still reading sees a closed connection
    });
    Errors pool;
    qv::ft::FtpEngine client;
    ASSERT_EQ(client.doOpen(pool, kLoopback, server.port()), 0) << pool.everything();
    ASSERT_EQ(client.doLogin(pool, "u", "p"), 0) << pool.everything();
    EXPECT_EQ(client.doCD(pool, "/"), -1);
    // There is one entry because commandAndReply passes a failed getReply on without adding its
    // own.
    ASSERT_EQ(pool.codes(), Codes{E::kTimedOut}) << pool.everything();
    EXPECT_EQ(qvtest::argument(pool.entry(0), 0), "15");
    // Out of time in the middle of a reply, getLine drops control_: later bytes of this reply
    // would otherwise be taken as the answer to the next command.
    EXPECT_FALSE(client.isConnected());
    server.finish();
  }
}

TEST(FtpLogin, OutcomesOfTheUserAndPasswordExchange) {
  struct Case {
    const char* what;
    const char* greeting;
    const char* userReply;  // null: no USER expected
    const char* passReply;  // null: no PASS expected
    const char* password;
    int result;
    Codes codes;
    const char* argument;  // of the first entry, or null
  };
  // A 230 to USER skips PASS, so the given password is never sent. An empty password after 331
  // fails before PASS goes out. A 500 to USER also skips the password step and meets the same
  // final check as a 530 to PASS, hence the shared code with the reply as its argument.
  const Case cases[] = {
      {"no password needed", "220 hi\r\n", "230 in\r\n", nullptr, "p", 0, {}, nullptr},
      {"password needed but empty", "220 hi\r\n", "331 pw\r\n", nullptr, "", -1,
       {E::kPasswordRequired}, nullptr},
      {"password refused", "220 hi\r\n", "331 pw\r\n", "530 no\r\n", "p", -1, {E::kLoginRejected},
       "530"},
      {"user refused", "220 hi\r\n", "500 what\r\n", nullptr, "p", -1, {E::kLoginRejected}, "500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFtpServer server([&](FakeFtpSession& s) {
      s.send(c.greeting);
      if (c.userReply) s.expect("USER u", c.userReply);
      if (c.passReply) s.expect("PASS p", c.passReply);
    });
    Errors pool;
    qv::ft::FtpEngine client;
    ASSERT_EQ(client.doOpen(pool, kLoopback, server.port()), 0) << pool.everything();
    EXPECT_EQ(client.doLogin(pool, "u", c.password), c.result);
    EXPECT_EQ(pool.codes(), c.codes) << pool.everything();
    if (c.argument) {
      EXPECT_EQ(qvtest::argument(pool.entry(0), 0), c.argument);
    }
  }

  Errors pool;
  qv::ft::FtpEngine client;
  // doLogin checks the user name before the connection, so a null name gives kNoUserName even on
  // an engine that was never opened. With a name given, the missing connection is what gets
  // reported.
  EXPECT_EQ(client.doLogin(pool, nullptr, "p"), -1);
  EXPECT_EQ(client.doLogin(pool, "u", "p"), -1);
  EXPECT_EQ(client.doCD(pool, "/"), -1);
  // The extra parentheses are needed: the preprocessor does not see braces as grouping, so the
  // commas in the list would split the macro's arguments.
  EXPECT_EQ(pool.codes(), (Codes{E::kNoUserName, E::kNotConnected, E::kNotConnected}));
}

TEST(FtpLogin, RefusedGreetingClosesTheConnection) {
  FakeFtpServer server([](FakeFtpSession& s) { s.send("421 too many users\r\n"); });
  Errors pool;
  qv::ft::FtpEngine client;
  // A 421 is a well-formed reply, so getReply returns it as a code. doOpen accepts nothing but
  // kServiceReady: it says goodbye through closeConnection, then records the code it was given.
  EXPECT_EQ(client.doOpen(pool, kLoopback, server.port()), -1);
  ASSERT_EQ(pool.codes(), Codes{E::kGreetingRefused}) << pool.everything();
  EXPECT_EQ(qvtest::argument(pool.entry(0), 0), "421");
  EXPECT_FALSE(client.isConnected());
}

// A logged-in engine on a scripted server whose script goes on with more.
FakeFtpServer::Script loggedIn(std::function<void(FakeFtpSession&)> more) {
  // The script is kept and run after this function has returned, so more is captured by value.
  // Callers' lambdas that capture by reference need their variables declared before the server.
  return [more](FakeFtpSession& s) {
    if (s.greetAndLogin()) more(s);
  };
}

TEST(FtpPassive, RepliesWithoutAUsablePortAreRefused) {
  struct Case {
    const char* what;
    const char* reply;
    Codes codes;
    const char* argument;
  };
  // Codes are listed in the order they were recorded, and argument belongs to the first. 65536 is
  // the smallest number that does not fit 16 bits; cut down to a port it would become 0. The 502
  // is no bad port but a refused command, so commandAndReply's kUnexpectedReply comes first, with
  // the reply code as its first argument.
  const Case cases[] = {
      {"port 0", "229 Entering Extended Passive Mode (|||0|)\r\n",
       {E::kBadPassivePort, E::kPassiveFailed}, "0"},
      {"port above 65535", "229 Entering Extended Passive Mode (|||65536|)\r\n",
       {E::kBadPassivePort, E::kPassiveFailed}, "65536"},
      {"no parentheses", "229 Entering Extended Passive Mode |||990|\r\n",
       {E::kNoPassiveData, E::kPassiveFailed}, "229 Entering Extended Passive Mode |||990|"},
      {"not supported", "502 EPSV not implemented\r\n",
       {E::kUnexpectedReply, E::kPassiveFailed, E::kPassiveFailed}, "502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFtpServer server(loggedIn([&](FakeFtpSession& s) { s.expect("EPSV 1", c.reply); }));
    Errors pool;
    qv::ft::FtpEngine client;
    ASSERT_EQ(client.doOpen(pool, kLoopback, server.port()), 0);
    ASSERT_EQ(client.doLogin(pool, "u", "p"), 0);
    char buffer[100];
    unsigned long size = sizeof buffer;
    EXPECT_EQ(client.doList(pool, "/", buffer, &size, true), -1);
    EXPECT_EQ(pool.codes(), c.codes) << pool.everything();
    EXPECT_EQ(qvtest::argument(pool.entry(0), 0), c.argument);
  }
}

// The EPSV reply names a port but no address, so the listing can arrive only if the client
// connects the data socket to the host of its control connection.
TEST(FtpPassive, DataConnectionGoesToTheControlHost) {
  const std::string listing = "-rw-rw-rw- 1 0 0 5 Jan 1 2021 a\r\n";
  FakeFtpServer server(loggedIn([&](FakeFtpSession& s) {
    s.answerPassive();
    if (!s.expect("LIST /d", "150 here it comes\r\n") || !s.acceptData()) return;
    s.sendData(listing);
    // Closing the data connection is what marks the end of a listing; the 226 on the control
    // connection only confirms it.
    s.closeData();
    s.send("226 done\r\n");
  }));
  Errors pool;
  qv::ft::FtpEngine client;
  ASSERT_EQ(client.doOpen(pool, kLoopback, server.port()), 0);
  ASSERT_EQ(client.doLogin(pool, "u", "p"), 0);
  std::vector<char> buffer(1000);
  unsigned long size = buffer.size();
  EXPECT_EQ(client.doList(pool, "/d", buffer.data(), &size, true), 0) << pool.everything();
  EXPECT_EQ(std::string(buffer.data()), listing);
  // size goes in as the capacity, 1000, and comes out as the length including the terminating
  // null: 33 characters of listing give 34.
  EXPECT_EQ(size, listing.size() + 1);
}

TEST(FtpList, ListingBeyondTheCapacityLeavesTheDestinationEmpty) {
  const std::string listing(5000, 'l');
  FakeFtpServer server(loggedIn([&](FakeFtpSession& s) {
    s.answerPassive();
    if (!s.expect("LIST", "150 here\r\n") || !s.acceptData()) return;
    s.sendData(listing);
    s.closeData();
    s.send("226 done\r\n");
    s.expect("CWD", "250 ok\r\n");
  }));
  Errors pool;
  qv::ft::FtpEngine client;
  ASSERT_EQ(client.doOpen(pool, kLoopback, server.port()), 0);
  ASSERT_EQ(client.doLogin(pool, "u", "p"), 0);
  // Filled with x so that the null found at the start afterwards must have been written by doList.
  std::vector<char> buffer(1000, 'x');
  unsigned long size = buffer.size();
  EXPECT_EQ(client.doList(pool, "/", buffer.data(), &size, true), -1);
  ASSERT_EQ(pool.codes(), Codes{E::kBufferTooSmall}) << pool.everything();
  EXPECT_GT(std::stoi(qvtest::argument(pool.entry(0), 0)), 1000);
  EXPECT_EQ(qvtest::argument(pool.entry(0), 1), "1000");
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(size, 0u);
  // The transfer's final reply was taken; CWD gets its own.
  EXPECT_EQ(client.doCD(pool, "/"), 0) << pool.everything();

  // A capacity of 0 and a null buffer are both refused as a null argument.
  size = 0;
  pool.clear();
  EXPECT_EQ(client.doList(pool, "/", buffer.data(), &size, true), -1);
  EXPECT_EQ(client.doList(pool, "/", nullptr, &size, true), -1);
  // Parentheses choose the constructor that makes two copies of the code; braces would make a list
  // of the number 2 and the code.
  EXPECT_EQ(pool.codes(), Codes(2, QvEGenericError::kNullArgument));
}

// The same connection sequence as the exports: TYPE I, CWD, EPSV.
void untilTransfer(FakeFtpSession& s) {
  s.expect("TYPE I", "200 binary\r\n");
  s.expect("CWD", "250 ok\r\n");
  s.answerPassive();
}

// Tests of the exported functions. The pool and the temporary directory are new for each test but
// shared by the cases looped over inside one, which is why those loops clear the pool first.
class FtpExports : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one. After a failure the handle may be null. The caller owns it and ends it with
  // QvHIMNL_deleteFTClientHandle.
  void* connect(FakeFtpServer& server) {
    void* handle = nullptr;
    EXPECT_EQ(QvHIMNL_createFTClientHandle(pool_, kLoopback, &handle, "u", "p", server.port()), 0)
        << pool_.everything();
    return handle;
  }
  Errors pool_;
  qvtest::TempDir local_;
};

TEST_F(FtpExports, UploadRefusalsForUnwritablePathsAndQuota) {
  struct Case {
    const char* what;
    std::function<void(FakeFtpSession&)> stor;
    Codes codes;
  };
  // The 553 answers STOR itself, so commandAndReply records two entries, the specific one and
  // kUnexpectedReply, before the export adds kOperationFailed. The 552 comes as the final reply
  // after the data, where one specific entry is expected.
  const Case cases[] = {
      {"553 unwritable path", [](FakeFtpSession& s) { s.expect("STOR", "553 not allowed\r\n"); },
       {E::kNotWritable, E::kUnexpectedReply, E::kOperationFailed}},
      {"552 quota",
       [](FakeFtpSession& s) {
         if (!s.expect("STOR", "150 send it\r\n") || !s.acceptData()) return;
         // The upload must be read to its end: closing a TCP socket with unread bytes resets the
         // connection, and the client could then fail on sending instead of seeing the 552.
         s.readAllData();
         s.closeData();
         s.send("552 quota exceeded\r\n");
       },
       {E::kQuotaExceeded, E::kOperationFailed}},
  };
  ASSERT_TRUE(qvtest::writeFile(local_.path("f.bin"), qvtest::randomBytes(300000, 2)));
  const std::wstring path = qvtest::widen(local_.path("f.bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFtpServer server(loggedIn([&](FakeFtpSession& s) {
      untilTransfer(s);
      c.stor(s);
    }));
    pool_.clear();
    void* handle = connect(server);
    EXPECT_EQ(QvHIMNL_putFileU(pool_, nullptr, handle, path.c_str(), "/t", "f.bin", nullptr,
                               nullptr),
              -1);
    EXPECT_EQ(pool_.codes(), c.codes) << pool_.everything();
    if (c.codes.front() == E::kNotWritable) {
      EXPECT_EQ(qvtest::argument(pool_.entry(0), 0), "STOR");
      EXPECT_EQ(qvtest::argument(pool_.entry(0), 1), "f.bin");
      // kUnexpectedReply puts the reply code first, unlike kNotWritable, whose arguments are the
      // command and its path.
      EXPECT_EQ(qvtest::argument(pool_.entry(1), 0), "553");
    }
    EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool_, handle), 0);
  }
}

TEST_F(FtpExports, ControlConnectionClosedMidTransfer) {
  const std::string firstHalf = qvtest::randomBytes(256 * 1024, 8);
  // Counted before the server exists and again after the inner block has destroyed it, so a
  // difference means a socket or file left open.
  const int fdsBefore = qvtest::countOpenFds();
  {
    FakeFtpServer server(loggedIn([&](FakeFtpSession& s) {
      untilTransfer(s);
      if (!s.expect("RETR f.bin", "150 sending\r\n") || !s.acceptData()) return;
      s.sendData(firstHalf);
      // The control connection goes while half of the data is still to come. The client is
      // expected to read the data to its end, and to notice the loss only when it waits for the
      // final reply and receives 0 bytes.
      s.closeControl();
      s.sendData(firstHalf);
      s.closeData();
    }));
    void* handle = connect(server);
    const std::wstring path = qvtest::widen(local_.path("f.bin"));
    EXPECT_EQ(QvHIMNL_getFileU(pool_, nullptr, handle, "/", "f.bin", path.c_str(), nullptr,
                               nullptr),
              -1);
    ASSERT_EQ(pool_.codes(), (Codes{E::kConnectionBroken, E::kOperationFailed}))
        << pool_.everything();
    // The file keeps all 524,288 bytes although the call failed: without the final reply the
    // server has not confirmed the transfer.
    EXPECT_EQ(qvtest::readFile(local_.path("f.bin")).size(), 2 * firstHalf.size());

    // Unusable until recreated.
    pool_.clear();
    EXPECT_EQ(QvHIMNL_makeDir(pool_, nullptr, handle, "/", "d"), -1);
    EXPECT_EQ(pool_.codes(), (Codes{E::kNotConnected, E::kOperationFailed}));
    pool_.clear();
    // With control_ already dropped, closeConnection returns at once, so deleting the handle sends
    // no QUIT and records nothing.
    EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool_, handle), 0);
    EXPECT_EQ(pool_.count(), 0u) << pool_.everything();
  }
  EXPECT_EQ(qvtest::countOpenFds(), fdsBefore);
}

TEST_F(FtpExports, ServerSilentDuringAReplyTimesOutAfter15Seconds) {
  FakeFtpServer server(loggedIn([](FakeFtpSession& s) {
    s.command();
    s.send("250-first line of a reply that never ends\r\n");
    // The 17 s keep the connection open beyond the 15 s limit, so the client meets silence and not
    // a closed connection. No JumpingClock here: the socket's own time-out has to run in real
    // time.
    s.pause(17000);
  }));
  void* handle = connect(server);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QvHIMNL_makeDir(pool_, nullptr, handle, "/", "d"), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(pool_.codes(), (Codes{E::kTimedOut, E::kOperationFailed})) << pool_.everything();
  EXPECT_EQ(qvtest::argument(pool_.entry(0), 0), "15");
  EXPECT_GE(waited, std::chrono::seconds(15));
  EXPECT_LT(waited, std::chrono::seconds(25));
  pool_.clear();
  // The time-out dropped the control connection, so this call fails on the connection check
  // instead of waiting again.
  EXPECT_EQ(QvHIMNL_makeDir(pool_, nullptr, handle, "/", "d"), -1);
  EXPECT_EQ(pool_.codes(), (Codes{E::kNotConnected, E::kOperationFailed}));
  EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool_, handle), 0);
}

TEST_F(FtpExports, UnsafeNamesAreRefusedBeforeAnythingIsSent) {
  FakeFtpServer server(loggedIn([](FakeFtpSession&) {}));
  void* handle = connect(server);
  ASSERT_TRUE(qvtest::writeFile(local_.path("f"), "f"));
  const std::wstring path = qvtest::widen(local_.path("f"));
  // Sent unchecked, the line break would end the command early and the server would take "DELE
  // important" as a command of its own.
  const char* evil = "x\r\nDELE important";
  const std::string longName(70000, 'n');
  std::vector<char> buffer(100);
  unsigned long size = buffer.size();
  struct Case {
    const char* what;
    std::function<long long()> call;
  };
  // The cases share one handle, which works because a refused name leaves the connection
  // untouched. A lone \n and a lone \r are tried as well as the pair.
  const Case cases[] = {
      {"upload name",
       [&] {
         return QvHIMNL_putFileU(pool_, nullptr, handle, path.c_str(), "/", evil, nullptr, nullptr);
       }},
      {"download directory",
       [&] {
         return QvHIMNL_getFileU(pool_, nullptr, handle, evil, "f", path.c_str(), nullptr, nullptr);
       }},
      {"listing path",
       [&] { return QvHIMNL_listDir(pool_, nullptr, handle, evil, buffer.data(), &size); }},
      {"new directory", [&] { return QvHIMNL_makeDir(pool_, nullptr, handle, "/", "a\nb"); }},
      {"removed directory", [&] { return QvHIMNL_removeDir(pool_, nullptr, handle, "/", evil); }},
      {"deleted file", [&] { return QvHIMNL_deleteFile(pool_, nullptr, handle, "/", "a\rb"); }},
      {"new name", [&] { return QvHIMNL_renameFile(pool_, nullptr, handle, "/", "a", evil); }},
      {"name too long for a command line",
       [&] { return QvHIMNL_deleteFile(pool_, nullptr, handle, "/", longName.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pool_.clear();
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(pool_.codes(), (Codes{E::kBadName, E::kOperationFailed})) << pool_.everything();
  }
  EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool_, handle), 0);
  EXPECT_EQ(server.finish(), (std::vector<std::string>{"USER u", "PASS p", "QUIT"}));

  // doLogin looks at the connection before it looks for line breaks, so this case needs a server
  // that greets. USER is never sent, and the connection is still closed with QUIT.
  FakeFtpServer second([](FakeFtpSession& s) { s.send("220 hi\r\n"); });
  void* none = nullptr;
  pool_.clear();
  EXPECT_EQ(QvHIMNL_createFTClientHandle(pool_, kLoopback, &none, "u\r\nDELE x", "p",
                                         second.port()),
            -1);
  EXPECT_EQ(pool_.codes(), (Codes{E::kLoginFailed, E::kOperationFailed})) << pool_.everything();
  EXPECT_EQ(second.finish(), std::vector<std::string>{"QUIT"});
}

// Makes every connect of this process fail with error, as a local packet
// filter does. Each test runs in its own process, so this ends with it.
bool refuseConnects(int error) {
  // The program loads the system call number and compares it with connect. On a match it falls
  // through to the return that fails the call with error; otherwise it skips that one instruction
  // and allows the call. SECCOMP_RET_DATA keeps the error within the 16 bits meant for it.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_connect, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without privileges the kernel accepts a filter only after PR_SET_NO_NEW_PRIVS, so the order
  // matters. The filter covers the calling thread, which then makes the connect, and it cannot be
  // removed again.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

class FtpConnectFilter : public ::testing::TestWithParam<int> {};

TEST_P(FtpConnectFilter, RefusalByThePacketFilterGetsItsOwnEntry) {
  if (!refuseConnects(GetParam())) GTEST_SKIP() << "seccomp filters not permitted";
  Errors pool;
  qv::ft::FtpEngine client;
  // Nothing needs to listen on this port, since connect fails before reaching the network.
  // connectToServer records the one entry, and doOpen returns without adding another.
  EXPECT_EQ(client.doOpen(pool, kLoopback, 2121), -1);
  ASSERT_EQ(pool.codes(), Codes{E::kBlockedByFilter}) << pool.everything();
  EXPECT_EQ(qvtest::argument(pool.entry(0), 0), "127.0.0.1");
  EXPECT_EQ(qvtest::argument(pool.entry(0), 1), "2121");
}

// Both values must be ones that net::isFilterRefusal recognises; any other error would be reported
// as kConnectRefused.
INSTANTIATE_TEST_SUITE_P(Errors, FtpConnectFilter, ::testing::Values(EACCES, EPERM));

TEST(FtpTransferLimit, DownloadOverItsTimeLimitAbortsAndStaysInStep) {
  qvtest::FtpTestServer::Options options;
  options.throttle = 512 * 1024;
  qvtest::FtpTestServer server(options);
  ASSERT_TRUE(server.started()) << server.failure();
  ASSERT_TRUE(qvtest::writeFile(server.path("slow.bin"), qvtest::randomBytes(8u << 20, 4)));
  qvtest::TempDir local;
  const std::wstring path = qvtest::widen(local.path("slow.bin"));

  Errors pool;
  qv::ft::FtpEngine client;
  ASSERT_EQ(client.doOpen(pool, kLoopback, server.port()), 0) << pool.everything();
  ASSERT_EQ(client.doLogin(pool, qvtest::kWriterUser, qvtest::kWriterPassword), 0);
  ASSERT_EQ(client.doBinary(pool), 0);
  const auto start = std::chrono::steady_clock::now();
  // The last argument is the time limit in seconds, which comes back as the argument of the entry.
  EXPECT_EQ(client.doGet(pool, path.c_str(), "slow.bin", nullptr, nullptr, 1), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  ASSERT_EQ(pool.codes(), Codes{E::kTransferTooLong}) << pool.everything();
  EXPECT_EQ(qvtest::argument(pool.entry(0), 0), "1");

  // ABOR's replies are all taken: the next commands get their own.
  EXPECT_EQ(client.doCD(pool, "/"), 0) << pool.everything();
  // MKD needs 257 while CWD is answered with 250, so a client one reply behind would fail here at
  // the latest.
  EXPECT_EQ(client.doMkDir(pool, "after"), 0) << pool.everything();
}

}  // namespace

namespace {

// Answers LIST with a listing trickled a byte at a time until the client
// sends a command (or 20 s passed); afterByte(n) runs after byte n. True
// when that command was ABOR.
bool trickleListingUntilAbort(FakeFtpSession& s, int gapMs,
                              const std::function<void(int)>& afterByte) {
  s.answerPassive();
  if (!s.expect("LIST", "150 here\r\n") || !s.acceptData()) return false;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string seen;
  // Bytes are counted from 0, so afterByte(5) runs after the sixth. The wait for a command doubles
  // as the gap between two bytes.
  for (int sent = 0; std::chrono::steady_clock::now() < stop && seen.empty(); ++sent) {
    s.sendData("-");
    afterByte(sent);
    seen = s.command(gapMs);
  }
  s.closeData();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  return seen.rfind("ABOR", 0) == 0;
}

// A listing trickled byte by byte keeps every read within its 15 s; only the
// overall limit ends it, and ABOR keeps the control connection in step.
TEST(FtpList, TrickledListingEndsAtItsOverallLimit) {
  FakeFtpServer server(loggedIn([](FakeFtpSession& s) {
    if (!trickleListingUntilAbort(s, 100, [](int) {})) return;
    // Here the abort brings two replies, in the export's test below only one. NOOP's 200 differs
    // from both, so it shows where the abort's replies end.
    s.send("426 aborted\r\n226 abort done\r\n");
    s.expect("NOOP", "200 ok\r\n");
    s.expect("CWD", "250 ok\r\n");
  }));
  Errors pool;
  qv::ft::FtpEngine client;
  ASSERT_EQ(client.doOpen(pool, kLoopback, server.port()), 0);
  ASSERT_EQ(client.doLogin(pool, "u", "p"), 0);
  std::vector<char> buffer(1000, 'x');
  unsigned long size = buffer.size();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.doList(pool, "/", buffer.data(), &size, true, 1), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the 1 s limit ended the listing and not an early failure; the upper
  // one lies below the 15 s a single read may take.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_EQ(pool.codes(), Codes{E::kTransferTooLong}) << pool.everything();
  EXPECT_EQ(qvtest::argument(pool.entry(0), 0), "1");
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(client.doCD(pool, "/"), 0) << pool.everything();
}

// The export's own limit is the download limit: stepped, not waited for.
TEST_F(FtpExports, ListingOfTheExportHasALimitToo) {
  JumpingClock clock;
  FakeFtpServer server(loggedIn([&](FakeFtpSession& s) {
    // The jump of 121 s passes the overall limit of 120 s. It exceeds the 15 s of a read too, but
    // retryFor15s looks at its deadline only after a read has failed, and here bytes keep arriving
    // every 50 ms.
    if (!trickleListingUntilAbort(s, 50, [&](int sent) {
          if (sent == 5) clock.jump(std::chrono::seconds(121));
        })) {
      return;
    }
    s.send("426 aborted\r\n");
    s.expect("NOOP", "200 ok\r\n");
  }));
  void* handle = connect(server);
  std::vector<char> buffer(1000);
  unsigned long size = buffer.size();
  EXPECT_EQ(QvHIMNL_listDir(pool_, nullptr, handle, "/", buffer.data(), &size), -1);
  ASSERT_EQ(pool_.codes(), (Codes{E::kTransferTooLong, E::kOperationFailed}))
      << pool_.everything();
  EXPECT_EQ(qvtest::argument(pool_.entry(0), 0), "120");
  EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool_, handle), 0);
}

// A listing in a format the conversion does not know is no empty directory.
TEST_F(FtpExports, ListingWhoseLinesCannotBeReadIsAFailure) {
  struct Case {
    const char* what;
    std::string raw;
    long result;
  };
  // A "total 0" line and no data both count as an empty directory. The Windows style line cannot
  // be converted, and the entry quotes it without its line end.
  const Case cases[] = {
      {"Windows style", "01-05-21  12:30PM       <DIR>          logs\r\n", -1},
      {"empty directory of an ls-style server", "total 0\r\n", 0},
      {"nothing at all", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFtpServer server(loggedIn([&](FakeFtpSession& s) {
      s.answerPassive();
      if (!s.expect("LIST", "150 here\r\n") || !s.acceptData()) return;
      s.sendData(c.raw);
      s.closeData();
      s.send("226 done\r\n");
    }));
    pool_.clear();
    void* handle = connect(server);
    std::vector<char> buffer(1000, 'x');
    unsigned long size = buffer.size();
    EXPECT_EQ(QvHIMNL_listDir(pool_, nullptr, handle, "/", buffer.data(), &size), c.result);
    // The buffer is empty in every case, so only the result and the entries tell an unreadable
    // listing from an empty directory.
    EXPECT_EQ(buffer[0], '\0');
    if (c.result < 0) {
      ASSERT_EQ(pool_.codes(), (Codes{E::kListingUnreadable, E::kOperationFailed}))
          << pool_.everything();
      EXPECT_EQ(qvtest::argument(pool_.entry(0), 0), "01-05-21  12:30PM       <DIR>          logs");
    } else {
      EXPECT_EQ(pool_.count(), 0u) << pool_.everything();
    }
    EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool_, handle), 0);
  }
}

}  // namespace
