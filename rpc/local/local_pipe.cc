// AF_UNIX sequenced-packet sockets standing in for local named pipes.
#include "rpc/local/local_pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::rpc::local {
namespace {

constexpr size_t kSocketPathCapacity = sizeof(sockaddr_un::sun_path);  // with its NUL

// Our own directory, private to us: anything else could let another user
// plant or watch our pipes.
bool usableDirectory(const std::string& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0) {
      if (errno != EEXIST) return false;
    }
    if (::lstat(dir.c_str(), &info) != 0) return false;
  }
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::string directory() {
  if (const char* set = std::getenv(kDirectoryVariable); set != nullptr && *set != '\0') {
    return set;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return std::string(runtime) + "/qvpipe";
  }
  return "/tmp/qvpipe-" + std::to_string(::geteuid());
}

bool toAddress(const std::string& path, sockaddr_un* address) {
  if (path.size() >= kSocketPathCapacity) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

QvSocket newSocket() { return QvNRtosAbstraction::socket(AF_UNIX, SOCK_SEQPACKET, 0); }

int connectNow(QvSocket socket, const sockaddr_un& address) {
  if (QvNRtosAbstraction::setSocketMode(socket, false) != 0) return -1;
  const int result = QvNRtosAbstraction::connect(
      socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  QvNRtosAbstraction::setSocketMode(socket, true);
  errno = error;
  return result;
}

}  // namespace

PathResult socketPath(const char* name, std::string* path) {
  if (name == nullptr) return PathResult::kBadName;
  const size_t length = std::strlen(name);
  if (kClassicPrefixLength + length >= kClassicPathCapacity) return PathResult::kTooLong;
  if (length == 0 || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    return PathResult::kBadName;
  }
  const std::string dir = directory();
  std::string full = dir + "/" + name;
  if (full.size() >= kSocketPathCapacity) return PathResult::kTooLong;
  if (!usableDirectory(dir)) return PathResult::kNoDirectory;
  *path = std::move(full);
  return PathResult::kOk;
}

QvSocket listenAt(const std::string& path) {
  sockaddr_un address;
  if (!toAddress(path, &address)) {
    errno = ENAMETOOLONG;
    return kQvInvalidSocket;
  }
  const QvSocket listener = newSocket();
  if (listener == kQvInvalidSocket) return kQvInvalidSocket;
  auto bindHere = [&] {
    return QvNRtosAbstraction::bind(listener, reinterpret_cast<const sockaddr*>(&address),
                                    sizeof address);
  };
  int bound = bindHere();
  if (bound != 0 && errno == EADDRINUSE) {
    // A socket file nobody listens on is what a server that died leaves.
    const QvSocket probe = newSocket();
    const bool live = probe != kQvInvalidSocket && connectNow(probe, address) == 0;
    const bool stale = !live && (errno == ECONNREFUSED);
    if (probe != kQvInvalidSocket) QvNRtosAbstraction::closesocket(probe);
    if (stale && ::unlink(path.c_str()) == 0) {
      bound = bindHere();
    } else {
      errno = EADDRINUSE;
    }
  }
  if (bound != 0 || QvNRtosAbstraction::listen(listener, 0) != 0) {
    const int error = errno;
    QvNRtosAbstraction::closesocket(listener);
    errno = error;
    return kQvInvalidSocket;
  }
  return listener;
}

QvSocket acceptOne(QvSocket listener) {
  return QvNRtosAbstraction::accept(listener, nullptr, nullptr);
}

QvSocket occupy(QvSocket listener, const std::string& path) {
  sockaddr_un address;
  if (!toAddress(path, &address)) return kQvInvalidSocket;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const QvSocket filler = newSocket();
    if (filler == kQvInvalidSocket) return kQvInvalidSocket;
    if (connectNow(filler, address) == 0) return filler;
    QvNRtosAbstraction::closesocket(filler);
    if (errno != EAGAIN) return kQvInvalidSocket;
    // Another client queued between the accept and now: it would wait for
    // an answer that never comes. Turn it away and take its place.
    QvNRtosAbstraction::setSocketMode(listener, false);
    const QvSocket intruder = QvNRtosAbstraction::accept(listener, nullptr, nullptr);
    QvNRtosAbstraction::setSocketMode(listener, true);
    if (intruder != kQvInvalidSocket) QvNRtosAbstraction::closesocket(intruder);
  }
  return kQvInvalidSocket;
}

Connect connectTo(const std::string& path, QvSocket* connection) {
  sockaddr_un address;
  if (!toAddress(path, &address)) {
    errno = ENAMETOOLONG;
    return Connect::kAbsent;
  }
  const QvSocket socket = newSocket();
  if (socket == kQvInvalidSocket) return Connect::kAbsent;
  if (connectNow(socket, address) == 0) {
    *connection = socket;
    return Connect::kConnected;
  }
  const int error = errno;
  QvNRtosAbstraction::closesocket(socket);
  errno = error;
  return error == EAGAIN ? Connect::kBusy : Connect::kAbsent;
}

long sendMessage(QvSocket socket, const void* data, size_t length) {
  const long sent = QvNRtosAbstraction::send(socket, data, length, 0);
  if (sent >= 0 && static_cast<size_t>(sent) != length) {
    errno = EMSGSIZE;
    return -1;
  }
  return sent;
}

long receiveMessage(QvSocket socket, void* buffer, size_t size, int64_t timeoutUs) {
  pollfd watched{static_cast<int>(socket), POLLIN, 0};
  const uint64_t start = QvRtosAbstractionTime_getTicks64();
  for (;;) {
    int waitMs = -1;
    if (timeoutUs >= 0) {
      const int64_t spentUs =
          static_cast<int64_t>((QvRtosAbstractionTime_getTicks64() - start) / 1000);
      const int64_t leftUs = timeoutUs - spentUs;
      if (leftUs < 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      waitMs = static_cast<int>((leftUs + 999) / 1000);
    }
    const int ready = ::poll(&watched, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      if (timeoutUs >= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      continue;
    }
    const long received =
        QvNRtosAbstraction::recv(socket, buffer, size, MSG_TRUNC | MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (received > static_cast<long>(size)) {
      errno = EMSGSIZE;
      return -1;
    }
    return received;
  }
}

void removePath(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace qv::rpc::local
