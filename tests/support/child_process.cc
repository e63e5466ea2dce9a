/*
 * Spawns a program with its output on a pipe, hands that output out line by line, and ends and
 * reaps the process. Bytes read past a line wait in pending_ for the next call.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvtest {

bool ChildProcess::start(const std::vector<std::string>& argv, std::string* why) {
  // One object holds one child, so an earlier one is ended first.
  stop();
  int pipeFds[2];
  if (argv.empty() || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    if (why) *why = argv.empty() ? "no program" : std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // posix_spawn takes mutable, null-terminated pointers, so they point into copies that live until
  // the call returns.
  std::vector<std::string> copies(argv);
  std::vector<char*> pointers;
  for (std::string& a : copies) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate loses the close-on-exec flag, so the child keeps only its standard output. The
  // parent closes its own write end after the spawn, or reading would never reach the end.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  const int rc = ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(pipeFds[0]);
    // posix_spawn returns the error number itself, hence rc and not errno.
    if (why) *why = "spawning " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  out_ = pipeFds[0];
  return true;
}

bool ChildProcess::readLine(std::string* line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Lines already buffered are returned even when the time is up.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[256];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

void ChildProcess::stop() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  pending_.clear();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 100 tries of 20 ms make the two seconds of grace.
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

}  // namespace qvtest
