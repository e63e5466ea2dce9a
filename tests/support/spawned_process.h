// A program a test starts as a child process (a peer server, a peer client,
// a tool): posix_spawn with its standard output on a pipe, stopped by its
// PID, never by name. A second process running the test's own code is a
// ForkedChild (forked_child.h).
#ifndef QV_TESTS_SUPPORT_SPAWNED_PROCESS_H
#define QV_TESTS_SUPPORT_SPAWNED_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest {

// How the program's standard streams and environment are set up.
struct SpawnOptions {
  // A descriptor that becomes its standard input; -1: the test's own.
  int standardInput = -1;
  // Its standard output goes into this file (created or truncated) instead
  // of the pipe readLine reads.
  std::string outputFile;
  // Its standard error on a pipe of its own (errorText) instead of the test's.
  bool errorsOnPipe = false;
  // Its whole environment ("NAME=value"); empty: the test's.
  std::vector<std::string> environment;
};

class SpawnedProcess {
 public:
  SpawnedProcess() = default;
  // Stops the program if it still runs.
  ~SpawnedProcess() { stop(); }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // Starts argv[0] (a path, or a name looked up in PATH) with the rest as
  // its arguments. False, with the reason in *why (may be null), when it
  // cannot be started.
  bool start(const std::vector<std::string>& argv, std::string* why = nullptr) {
    return start(argv, SpawnOptions{}, why);
  }
  bool start(const std::vector<std::string>& argv, const SpawnOptions& options,
             std::string* why = nullptr);
  // The next line of its output without the newline; false at its end or
  // when no whole line came within timeoutMs.
  bool readLine(std::string* line, int timeoutMs);
  // Appends its output to *text until it closes it; false when it had not
  // within timeoutMs.
  bool readToEnd(std::string* text, int timeoutMs);
  // What its error stream holds now (errorsOnPipe), without waiting.
  std::string errorText();
  // Its exit status (128 + signal when a signal ended it) once it ended and
  // is reaped; -1 when it had not ended within timeoutMs.
  int wait(int timeoutMs);
  // SIGTERM, then SIGKILL when it has not ended within two seconds; reaps it.
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
};

// A program run to its end: its output, and its exit status (-1 when it did
// not end within the time and was killed).
struct ProgramResult {
  int exitCode = -1;
  std::string output;
};
ProgramResult runProgram(const std::vector<std::string>& argv, int timeoutMs);

// Whether a TCP connection to 127.0.0.1:port succeeds within timeoutMs (a
// peer server that has started listening).
bool waitForTcpPort(unsigned port, int timeoutMs);

}  // namespace qvtest

#endif
