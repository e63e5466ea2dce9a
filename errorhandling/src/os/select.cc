// select over poll, so that descriptor numbers above FD_SETSIZE work, and
// the eventfd that wakes a waiting thread.
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// What counts as ready in each set, as the classic select reports it: a
// hang-up or error is readable and writable, so the caller's next call sees
// the failure.
constexpr short kReadReady = POLLIN | POLLHUP | POLLERR;
constexpr short kWriteReady = POLLOUT | POLLHUP | POLLERR;
constexpr short kExceptReady = POLLPRI;

constexpr size_t kLocalPollEntries = 64;

struct Watched {
  QvFdSet* set;
  short events;
  short ready;
};

}  // namespace

namespace QvNRtosAbstraction {

int select(QvFdSet* readSet, QvFdSet* writeSet, QvFdSet* exceptSet, long timeoutUs) {
  const Watched watched[] = {{readSet, POLLIN, kReadReady},
                             {writeSet, POLLOUT, kWriteReady},
                             {exceptSet, POLLPRI, kExceptReady}};
  size_t total = 0;
  for (const Watched& w : watched) {
    if (!w.set) continue;
    if (w.set->count > kQvFdSetSize) {
      errno = EINVAL;
      return -1;
    }
    total += w.set->count;
  }
  // Waits on a few sockets (the common case) need no allocation.
  pollfd local[kLocalPollEntries];
  std::vector<pollfd> heap;
  pollfd* fds = local;
  if (total > kLocalPollEntries) {
    heap.resize(total);
    fds = heap.data();
  }
  size_t used = 0;
  for (const Watched& w : watched) {
    if (!w.set) continue;
    for (uint32_t i = 0; i < w.set->count; ++i) {
      int fd;
      if (!qveh::toFd(w.set->sockets[i], &fd)) return -1;
      fds[used++] = pollfd{fd, w.events, 0};
    }
  }
  timespec timeout{time_t(timeoutUs / 1'000'000), long(timeoutUs % 1'000'000) * 1000};
  const int rc = ppoll(fds, used, timeoutUs < 0 ? nullptr : &timeout, nullptr);
  if (rc < 0) return -1;
  for (size_t i = 0; i < used; ++i) {
    if (fds[i].revents & POLLNVAL) {
      errno = EBADF;  // as select reports a descriptor that is not open
      return -1;
    }
  }
  // Keep only the ready sockets, in order; each set counts on its own.
  int ready = 0;
  const pollfd* next = fds;
  for (const Watched& w : watched) {
    if (!w.set) continue;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < w.set->count; ++i, ++next) {
      if (next->revents & w.ready) w.set->sockets[kept++] = w.set->sockets[i];
    }
    w.set->count = kept;
    ready += int(kept);
  }
  return ready;
}

void fdZero(QvFdSet* set) {
  if (set) set->count = 0;
}

bool fdSet(QvSocket s, QvFdSet* set) {
  if (!set || set->count >= kQvFdSetSize) return false;
  set->sockets[set->count++] = s;
  return true;
}

void fdClear(QvSocket s, QvFdSet* set) {
  if (!set) return;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < set->count && i < kQvFdSetSize; ++i) {
    if (set->sockets[i] != s) set->sockets[kept++] = set->sockets[i];
  }
  set->count = kept;
}

bool fdIsSet(QvSocket s, const QvFdSet* set) {
  if (!set) return false;
  for (uint32_t i = 0; i < set->count && i < kQvFdSetSize; ++i) {
    if (set->sockets[i] == s) return true;
  }
  return false;
}

QvSocket createWake() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

bool signalWake(QvSocket wake) {
  int fd;
  if (!qveh::toFd(wake, &fd)) return false;
  const uint64_t one = 1;
  ssize_t rc;
  do {
    rc = write(fd, &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
  // A full counter is still signalled.
  return rc == sizeof one || (rc < 0 && errno == EAGAIN);
}

void drainWake(QvSocket wake) {
  int fd;
  if (!qveh::toFd(wake, &fd)) return;
  uint64_t count;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace QvNRtosAbstraction
