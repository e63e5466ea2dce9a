// A child process of a test (a peer server, a tool): started with its
// standard output on a pipe, stopped by its PID, never by name.
#ifndef QV_TESTS_SUPPORT_CHILD_PROCESS_H
#define QV_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Stops the child if it still runs.
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with the rest as its arguments and its standard
  // output on a pipe. False, with the reason in *why (may be null), when it
  // cannot be started.
  bool start(const std::vector<std::string>& argv, std::string* why = nullptr);
  // The next line of its output without the newline; false at its end or
  // when no whole line came within timeoutMs.
  bool readLine(std::string* line, int timeoutMs);
  // SIGTERM, then SIGKILL when it has not ended within two seconds; reaps it.
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace qvtest

#endif
