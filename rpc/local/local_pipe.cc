// AF_UNIX sequenced-packet sockets standing in for local named pipes.
#include "rpc/local/local_pipe.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qv::rpc::local {
namespace {

constexpr size_t kSocketPathCapacity = sizeof(sockaddr_un::sun_path);  // with its NUL

// A directory of ours alone: anything else could let another user plant
// or watch our pipes. lstat: a link is refused, not followed.
bool privateDirectory(const std::string& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// privateDirectory, making the directory (mode 0700) when it is missing.
bool usableDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return privateDirectory(dir);
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

constexpr const char* kTemporary = "/tmp";

std::string sharedName() { return "qvpipe-" + std::to_string(::geteuid()); }

// The folders that replace /tmp/qvpipe-<uid> when another user (or a link,
// a file, open access) holds that name: /tmp/qvpipe-<uid>-XXXXXX, made by
// mkdtemp. Another user may make entries of that form too, but not ones
// that are ours, so the owner tells them apart. In name order.
std::vector<std::string> fallbackDirectories() {
  const std::string prefix = sharedName() + "-";
  constexpr size_t kSuffixLength = 6;
  std::vector<std::string> found;
  DIR* folder = ::opendir(kTemporary);
  if (folder == nullptr) return found;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::string dir = std::string(kTemporary) + "/" + name;
    if (privateDirectory(dir)) found.push_back(std::move(dir));
  }
  ::closedir(folder);
  std::sort(found.begin(), found.end());
  return found;
}

// The first fallback folder found, or one made when there is none.
// Processes of the user that make one each at the same moment settle on the
// first in name order; the others stay, empty (removing one could pull it
// away from a process that has just chosen it).
bool fallbackDirectory(std::vector<std::string> found, std::string* dir) {
  if (found.empty()) {
    std::string made = std::string(kTemporary) + "/" + sharedName() + "-XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) return false;
    found = fallbackDirectories();
    if (found.empty()) return false;
  }
  *dir = found.front();
  return true;
}

// Where pipes of this user live: the setting alone when it is given (a
// directory that is not ours alone is refused, so a mistake is seen);
// else $XDG_RUNTIME_DIR/qvpipe when that runtime folder is ours; else
// /tmp/qvpipe-<uid>, or a fallback folder when that name is taken. A pipe
// that already exists in one of these places is found there, so a server
// and its clients meet even when they chose at different moments.
bool directoryFor(const char* name, std::string* dir) {
  if (const char* set = std::getenv(kDirectoryVariable); set != nullptr && *set != '\0') {
    *dir = set;
    return usableDirectory(*dir);
  }
  std::vector<std::string> preferred;
  struct stat runtimeInfo {};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime == '/' && ::stat(runtime, &runtimeInfo) == 0 &&
      S_ISDIR(runtimeInfo.st_mode) && runtimeInfo.st_uid == ::geteuid()) {
    preferred.push_back(std::string(runtime) + "/qvpipe");
  }
  preferred.push_back(std::string(kTemporary) + "/" + sharedName());
  std::vector<std::string> places = preferred;
  const std::vector<std::string> fallbacks = fallbackDirectories();
  places.insert(places.end(), fallbacks.begin(), fallbacks.end());
  for (const std::string& place : places) {
    if (privateDirectory(place) && exists(place + "/" + name)) {
      *dir = place;
      return true;
    }
  }
  for (const std::string& place : preferred) {
    if (usableDirectory(place)) {
      *dir = place;
      return true;
    }
  }
  return fallbackDirectory(fallbacks, dir);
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
  std::string dir;
  if (!directoryFor(name, &dir)) return PathResult::kNoDirectory;
  std::string full = dir + "/" + name;
  if (full.size() >= kSocketPathCapacity) return PathResult::kTooLong;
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
