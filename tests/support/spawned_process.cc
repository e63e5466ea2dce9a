/*
 * Starts programs with posix_spawnp, reads their output through pipes under deadlines, and ends
 * and reaps them. start first stops an earlier program, then keeps the pipes' read ends in out_
 * and err_. readLine and readToEnd share pending_, the bytes read beyond the last line handed out.
 * wait clears pid_ once the program is reaped, and stop relies on that to know whether anything is
 * left to signal. runProgram chains these calls for a one-shot tool, and waitForTcpPort polls
 * until a server listens.
 */
#include "tests/support/spawned_process.h"

#include "tests/support/loopback.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so less than 1 ms left counts as expired. The result is never negative, which poll
// would take as no time limit.
int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for input on fd until the deadline, resumed after a signal.
bool readable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each turn, so repeated signals cannot stretch the wait past the
    // deadline.
    const int left = msLeft(deadline);
    if (fd < 0 || left == 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, left);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The pointers lead into the strings' own buffers, so the vector must outlive them unchanged. The
// closing null is the end mark that argv and envp need.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void closeIfOpen(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

bool SpawnedProcess::start(const std::vector<std::string>& argv, const SpawnOptions& options,
                           std::string* why) {
  stop();
  auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (argv.empty()) return fail("no program");
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // The pipe ends are close-on-exec, but the copies made by the dup2 actions are not, so the
  // program keeps only its standard descriptors from them.
  if ((options.outputFile.empty() && ::pipe2(out, O_CLOEXEC) != 0) ||
      (options.errorsOnPipe && ::pipe2(err, O_CLOEXEC) != 0)) {
    // The reason is built before the closes, which may change errno.
    const std::string reason = std::string("pipe: ") + std::strerror(errno);
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) closeIfOpen(fd);
    return fail(reason);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.standardInput >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.standardInput, STDIN_FILENO);
  }
  if (options.outputFile.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (options.errorsOnPipe) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> arguments(argv);
  std::vector<std::string> environment(options.environment);
  std::vector<char*> argumentPointers = pointersTo(arguments);
  std::vector<char*> environmentPointers = pointersTo(environment);
  const int rc = ::posix_spawnp(&pid_, argumentPointers[0], &actions, nullptr,
                                argumentPointers.data(),
                                environment.empty() ? environ : environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, reading out_ would never reach end of file.
  closeIfOpen(&out[1]);
  closeIfOpen(&err[1]);
  out_ = out[0];
  err_ = err[0];
  // posix_spawnp returns its error number instead of setting errno. With pid_ back at -1, stop
  // only closes the read ends and signals nothing.
  if (rc != 0) {
    pid_ = -1;
    stop();
    return fail("spawning " + argv[0] + ": " + std::strerror(rc));
  }
  return true;
}

bool SpawnedProcess::readLine(std::string* line, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // One read can bring several lines, so the buffer is searched before waiting. After "a\nb\nc"
    // arrives, this call returns a, the next returns b without reading, and c stays pending until
    // its newline comes.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (!readable(out_, deadline)) return false;
    char buffer[256];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool SpawnedProcess::readToEnd(std::string* text, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Text left over from readLine is older than anything still in the pipe, so it goes first.
  text->append(pending_);
  pending_.clear();
  for (;;) {
    if (!readable(out_, deadline)) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return n == 0;
    text->append(buffer, static_cast<size_t>(n));
  }
}

std::string SpawnedProcess::errorText() {
  std::string text;
  pollfd p{err_, POLLIN, 0};
  // At end of file poll still returns 1, and the empty read then ends the loop.
  while (err_ >= 0 && ::poll(&p, 1, 0) == 1) {
    char buffer[512];
    const ssize_t n = ::read(err_, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

int SpawnedProcess::wait(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A program ended by SIGTERM (15) gives 128 + 15 = 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Checked after waitpid, so a timeout of 0 still asks once.
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

void SpawnedProcess::stop() {
  // Closing the read ends first means a program blocked on a full pipe has its write fail instead
  // of staying stuck.
  closeIfOpen(&out_);
  closeIfOpen(&err_);
  pending_.clear();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A result of 0 or more means wait has reaped the program and cleared pid_.
  if (wait(2000) >= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ProgramResult runProgram(const std::vector<std::string>& argv, int timeoutMs) {
  ProgramResult result;
  SpawnedProcess program;
  if (!program.start(argv)) return result;
  // On a timeout the output so far is kept, exitCode stays -1, and program's destructor stops the
  // process.
  if (program.readToEnd(&result.output, timeoutMs)) {
    // It closed its output: it is ending.
    result.exitCode = program.wait(timeoutMs);
  }
  return result;
}

bool waitForTcpPort(unsigned port, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    // Each attempt takes a new socket, since one whose connect failed cannot be reused portably.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(static_cast<uint16_t>(port));
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qvtest
