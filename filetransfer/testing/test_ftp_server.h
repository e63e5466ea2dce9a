// The real FTP server of the tests: ftp_test_server.py (pyftpdlib) in a
// child process, serving a fresh temporary directory on 127.0.0.1.
#ifndef QV_FILETRANSFER_TESTING_TEST_FTP_SERVER_H
#define QV_FILETRANSFER_TESTING_TEST_FTP_SERVER_H

#include "tests/support/spawned_process.h"

#include <string>

namespace qvtest {

class FtpTestServer {
 public:
  struct Options {
    unsigned short port = 0;    // 0: the system chooses
    double idleTimeout = 300;   // seconds before the server sends 421 and hangs up
    long throttle = 0;          // bytes per second per data connection; 0 = none
    // Listings with user and group names, as pyftpdlib and most servers
    // print them, instead of the targets' numeric owners.
    bool userNames = false;
  };
  FtpTestServer() : FtpTestServer(Options{}) {}
  explicit FtpTestServer(const Options& options);
  // Ends the child by its PID and removes the directory.
  ~FtpTestServer();
  FtpTestServer(const FtpTestServer&) = delete;
  FtpTestServer& operator=(const FtpTestServer&) = delete;

  bool started() const { return port_ != 0; }
  const std::string& failure() const { return failure_; }
  unsigned short port() const { return port_; }
  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  // Ends the server now (as if the target went away).
  void kill();

 private:
  std::string root_;
  std::string failure_;
  SpawnedProcess child_;
  unsigned short port_ = 0;
};

// Users the server knows (see ftp_test_server.py).
constexpr const char* kWriterUser = "qvuser";
constexpr const char* kWriterPassword = "secret";
constexpr const char* kReaderUser = "reader";
constexpr const char* kReaderPassword = "readonly";

}  // namespace qvtest

#endif
