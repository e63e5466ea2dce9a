// The tool's own OS calls, in one place: name resolution, terminals,
// signals, the port mapper's sockets and child process, file sizes.
#ifndef QVTOOL_OS_H
#define QVTOOL_OS_H

#include <netinet/in.h>

#include <cstddef>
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

// ---- datagrams of the demo's own peers (multi-target targets, the
// simulated PTP master) ----

// A UDP socket bound to address:port (network order address, host order
// port; port 0: a free one). With shared, address reuse is on: the time
// stamping engine holds the PTP ports on every address with reuse too.
// -1 with errno on failure.
int udpSocket(uint32_t address, uint16_t port, bool shared);
// The socket's bound port (host order), or 0.
uint16_t boundPort(int socket);
// Sends the datagram to address:port; true when all of it went.
bool sendDatagram(int socket, const void* data, size_t size, uint32_t address, uint16_t port);
// Waits up to timeoutMs (0: only what waits now) for a datagram and reads
// at most capacity bytes of it; its length, or -1 when none came.
long receiveDatagram(int socket, void* buffer, size_t capacity, int timeoutMs);

// What an upload's peer has yet to take: the bytes in the send queue (not
// yet acknowledged) of this process's newest TCP socket connected to
// address (network order) on a port other than exceptPort; 0 when there is
// no such socket. The library owns the socket; this only looks at it.
unsigned long long unacknowledgedBytes(uint32_t address, uint16_t exceptPort);

// Size of a local regular file, or -1 (none, or not a regular file).
long long fileSize(const std::string& path);
// Whether this process can open path for reading (errno says why not).
bool isReadable(const std::string& path);
// The whole of a file ("-": standard input) into *content; false with
// errno on failure.
bool readFile(const std::string& path, std::string* content);
// The system's words for errno now.
std::string lastErrorText();

}  // namespace qvtool::os

#endif
