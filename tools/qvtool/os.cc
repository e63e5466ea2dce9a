#include "os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace qvtool::os {
namespace {

// For writes whose failure changes nothing: a prompt, a wake-up byte (a
// full pipe holds one already).
void writeQuietly(int fd, const void* data, size_t size) {
  const ssize_t ignored = write(fd, data, size);
  (void)ignored;
}

}  // namespace

std::optional<uint32_t> resolveHost(const std::string& host, std::string* error) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return address.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    *error = "unknown host '" + host + "' (" + gai_strerror(status) + ")";
    return std::nullopt;
  }
  const uint32_t first = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return first;
}

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr value{address};
  inet_ntop(AF_INET, &value, text, sizeof text);
  return text;
}

sockaddr_in socketAddress(uint32_t address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  result.sin_addr.s_addr = address;
  return result;
}

bool isTerminal(int fd) { return isatty(fd) == 1; }

int terminalWidth(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

std::optional<std::string> readSecret(const char* prompt) {
  const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved{};
  const bool quiet = tcgetattr(fd, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &silent);
  }
  writeQuietly(fd, prompt, std::strlen(prompt));
  std::string line;
  char c = 0;
  bool complete = false;
  for (;;) {
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (c == '\n') {
      complete = true;
      break;
    }
    line.push_back(c);
  }
  if (quiet) tcsetattr(fd, TCSAFLUSH, &saved);
  writeQuietly(fd, "\n", 1);
  close(fd);
  if (!complete) return std::nullopt;
  return line;
}

// ---- signals -----------------------------------------------------------------

namespace {
std::atomic<int> g_signalPipe{-1};

void onSignalHandler(int) {
  const int saved = errno;
  const int fd = g_signalPipe.load();
  const char byte = 's';
  if (fd >= 0) writeQuietly(fd, &byte, 1);
  errno = saved;
}
}  // namespace

struct SignalWatch::State {
  int pipe[2] = {-1, -1};
  std::atomic<bool> signalled{false};
  std::thread watcher;
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
};

SignalWatch::SignalWatch(std::function<void()> onSignal) : state_(new State) {
  if (pipe2(state_->pipe, O_CLOEXEC) != 0) return;
  // The handler never blocks on a full pipe.
  fcntl(state_->pipe[1], F_SETFL, O_NONBLOCK);
  g_signalPipe = state_->pipe[1];
  State* state = state_;
  state_->watcher = std::thread([state, onSignal] {
    char byte = 0;
    for (;;) {
      const ssize_t got = read(state->pipe[0], &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || byte == 'q') return;
      state->signalled = true;
      onSignal();
    }
  });
  struct sigaction action {};
  action.sa_handler = onSignalHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &state_->oldInt);
  sigaction(SIGTERM, &action, &state_->oldTerm);
}

SignalWatch::~SignalWatch() {
  if (state_->pipe[1] >= 0) {
    sigaction(SIGINT, &state_->oldInt, nullptr);
    sigaction(SIGTERM, &state_->oldTerm, nullptr);
    g_signalPipe = -1;
    const char quit = 'q';
    writeQuietly(state_->pipe[1], &quit, 1);
    state_->watcher.join();
    close(state_->pipe[0]);
    close(state_->pipe[1]);
  }
  delete state_;
}

bool SignalWatch::signalled() const { return state_->signalled; }

// ---- port mapper sockets and child -------------------------------------------------

namespace {
int boundSocket(int type, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = socketAddress(htonl(INADDR_ANY), port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}
}  // namespace

PortMapperSockets bindPortMapperSockets(uint16_t port) {
  PortMapperSockets result;
  // With port 0 the UDP socket's free port may be taken for TCP: try again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    result.udp = boundSocket(SOCK_DGRAM, port);
    if (result.udp < 0) break;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(result.udp, reinterpret_cast<sockaddr*>(&bound), &length);
    result.port = ntohs(bound.sin_port);
    result.tcp = boundSocket(SOCK_STREAM, result.port);
    if (result.tcp >= 0) return result;
    const int saved = errno;
    close(result.udp);
    result.udp = -1;
    errno = saved;
    if (port != 0) break;
  }
  result.error = errno;
  result.port = 0;
  return result;
}

void closeSocket(int socket) {
  if (socket >= 0) close(socket);
}

bool isRoot() { return geteuid() == 0; }

int startChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The parent's signal handling is its own; the child ends on SIGTERM.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    _exit(body());
  }
  return child;
}

void stopChild(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---- datagrams -------------------------------------------------------------------

int udpSocket(uint32_t address, uint16_t port, bool shared) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local = socketAddress(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

uint16_t boundPort(int socket) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return ntohs(bound.sin_port);
}

bool sendDatagram(int socket, const void* data, size_t size, uint32_t address, uint16_t port) {
  const sockaddr_in to = socketAddress(address, port);
  return sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(size);
}

long receiveDatagram(int socket, void* buffer, size_t capacity, int timeoutMs) {
  pollfd ready{socket, POLLIN, 0};
  int waited;
  while ((waited = poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (waited <= 0 || !(ready.revents & POLLIN)) return -1;
  return recv(socket, buffer, capacity, MSG_DONTWAIT);
}

unsigned long long unacknowledgedBytes(uint32_t address, uint16_t exceptPort) {
  const std::unique_ptr<DIR, int (*)(DIR*)> owner(opendir("/proc/self/fd"), closedir);
  DIR* directory = owner.get();
  if (directory == nullptr) return 0;
  int newest = -1;
  while (const dirent* entry = readdir(directory)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= newest || fd == dirfd(directory)) continue;
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
        type != SOCK_STREAM ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        peer.sin_family != AF_INET || peer.sin_addr.s_addr != address ||
        ntohs(peer.sin_port) == exceptPort) {
      continue;
    }
    newest = static_cast<int>(fd);
  }
  int queued = 0;
  if (newest >= 0 && ioctl(newest, SIOCOUTQ, &queued) != 0) queued = 0;
  return queued > 0 ? static_cast<unsigned long long>(queued) : 0;
}

long long fileSize(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return info.st_size;
}

bool isReadable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool readFile(const std::string& path, std::string* content) {
  const bool standardInput = path == "-";
  const int fd = standardInput ? kStandardInput : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content->clear();
  char chunk[65536];
  ssize_t got = 0;
  while ((got = read(fd, chunk, sizeof chunk)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    content->append(chunk, static_cast<size_t>(got));
  }
  const int saved = errno;
  if (!standardInput) close(fd);
  errno = saved;
  return got == 0;
}

std::string lastErrorText() { return std::strerror(errno); }

}  // namespace qvtool::os
