/*
 * Runs a Python FTP server as a child process on a fresh temporary directory. The constructor
 * makes the directory, spawns the child with its stdout on a pipe and takes the port from what is
 * printed there. Each failure on the way leaves its reason in failure_ and returns early. kill()
 * ends and reaps the child, and the destructor calls it before removing the directory.
 */
#include "filetransfer/test_ftp_server.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvtest {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kStartDeadlineMs = 15000;

// Reads the child's first line (its port) within the deadline.
std::string readLine(int fd, int deadlineMs) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, deadlineMs) <= 0) break;
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  return line;
}

}  // namespace

FtpTestServer::FtpTestServer(const Options& options) {
  char pattern[] = "/tmp/qvft-XXXXXX";
  if (!::mkdtemp(pattern)) {
    failure_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  root_ = pattern;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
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
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  const int rc = ::posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
  // The parent then gives up its write end as well, or the read would not see end of file when the
  // child dies early.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    // After a failed spawn pid_ holds no usable value, and kill() must not signal it.
    pid_ = -1;
    ::close(pipeFds[0]);
    failure_ = std::string("spawning the FTP server: ") + std::strerror(rc);
    return;
  }
  const std::string line = readLine(pipeFds[0], kStartDeadlineMs);
  ::close(pipeFds[0]);
  const long port = std::strtol(line.c_str(), nullptr, 10);
  if (port <= 0 || port > 65535) {
    failure_ = "the FTP server did not start (is python3-pyftpdlib installed?): '" + line + "'";
    kill();
    return;
  }
  port_ = static_cast<unsigned short>(port);
}

void FtpTestServer::kill() {
  // Lets kill() be called again after the child is gone; kill(2) with 0 or -1 would signal whole
  // groups of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Up to 100 tries of 20 ms give SIGTERM about 2 s before SIGKILL, and waitpid leaves no zombie.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

FtpTestServer::~FtpTestServer() {
  kill();
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

}  // namespace qvtest
