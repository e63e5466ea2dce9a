// Child processes of a test (peers built with other RPC implementations,
// rpcbind): started with their output on a pipe, stopped by their PID.
#ifndef QV_RPC_CLIENT_TESTING_PROCESS_H
#define QV_RPC_CLIENT_TESTING_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest::rpc {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with stdout on a pipe (and standardInput, when
  // not -1, as its stdin); false when it cannot.
  bool start(const std::vector<std::string>& argv, int standardInput = -1);
  // One line of its output without the newline; false at end or time-out.
  bool readLine(std::string* line, int timeoutMs);
  // SIGTERM, then SIGKILL if it has not ended within a second; reaps it.
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// Whether a TCP connection to 127.0.0.1:port succeeds before timeoutMs.
bool waitForTcpPort(unsigned port, int timeoutMs);

}  // namespace qvtest::rpc

#endif
