// The tool's own OS calls, in one place: name resolution, terminals,
// signals, the port mapper's sockets and child process, file sizes.
#ifndef QVTOOL_OS_H
#define QVTOOL_OS_H

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qvtool::os {

// A host name or dotted IPv4 text to its first IPv4 address (network byte
// order); on failure *error says why ("unknown host", ...).
std::optional<uint32_t> resolveHost(const std::string& host, std::string* error);
// 127.0.0.1 in network byte order.
uint32_t loopback();
// Dotted text of a network-order address.
std::string dotted(uint32_t address);
sockaddr_in socketAddress(uint32_t address, uint16_t port);

// The standard streams' descriptors.
constexpr int kStandardInput = 0;
constexpr int kStandardError = 2;

bool isTerminal(int fd);
// Width of the terminal on fd, or 80.
int terminalWidth(int fd);
// Reads a line from the terminal without echo, after prompting on stderr;
// nullopt when there is no terminal or input ended.
std::optional<std::string> readSecret(const char* prompt);

// Until the object is destroyed, SIGINT and SIGTERM run onSignal on a
// thread of its own (woken through a pipe the handler writes to), so the
// action need not be async-signal-safe. onSignal may run more than once.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> onSignal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  bool signalled() const;

 private:
  struct State;
  State* state_;
};

// UDP and TCP sockets bound to port on every interface (port 0: one free
// port for both); -1 with errno on failure.
struct PortMapperSockets {
  int udp = -1;
  int tcp = -1;
  uint16_t port = 0;
  int error = 0;
};
PortMapperSockets bindPortMapperSockets(uint16_t port);
void closeSocket(int socket);
bool isRoot();

// Runs body in a child process (the serving loop of a port mapper); its
// PID or -1. stopChild ends it with SIGTERM and reaps it.
int startChild(const std::function<int()>& body);
void stopChild(int pid);

// Size of a local file, or -1.
long long fileSize(const std::string& path);

}  // namespace qvtool::os

#endif
