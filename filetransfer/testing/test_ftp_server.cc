/*
 * Starts the Python FTP server through child_ on a fresh temporary directory and learns its port
 * from the first line it prints. port_ is set as the very last step, so started() stays false on
 * each early return and failure_ tells why. The destructor ends the child before it deletes the
 * directory being served.
 */
#include "filetransfer/testing/test_ftp_server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace qvtest {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kStartDeadlineMs = 60000;  // Python and pyftpdlib on a busy host

}  // namespace

FtpTestServer::FtpTestServer(const Options& options) {
  char pattern[] = "/tmp/qvft-XXXXXX";
  if (!::mkdtemp(pattern)) {
    failure_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  root_ = pattern;
  std::vector<std::string> args = {kPython,
                                   QV_FTP_TEST_SERVER_SCRIPT,
                                   "--root",
                                   root_,
                                   "--port",
                                   std::to_string(options.port),
                                   "--idle-timeout",
                                   std::to_string(options.idleTimeout),
                                   "--throttle",
                                   std::to_string(options.throttle)};
  if (options.userNames) args.push_back("--user-names");
  if (!child_.start(args, &failure_)) return;
  std::string line;
  // The result is not looked at: a line without a leading number gives 0 in strtol and is treated
  // as a failed start.
  child_.readLine(&line, kStartDeadlineMs);
  const long port = std::strtol(line.c_str(), nullptr, 10);
  if (port <= 0 || port > 65535) {
    failure_ = "the FTP server did not start (is python3-pyftpdlib installed?): '" + line + "'";
    // The child may be running all the same, so it is stopped here.
    kill();
    return;
  }
  port_ = static_cast<unsigned short>(port);
}

void FtpTestServer::kill() { child_.stop(); }

FtpTestServer::~FtpTestServer() {
  kill();
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

}  // namespace qvtest
