// Owners for what the library's own code acquires: sockets, locks, files and
// malloc'ed memory. Each releases on scope exit, so an error path is a plain
// return. Internal to the library (never included by a public header).
#ifndef QV_FRAME_OWNERS_H
#define QV_FRAME_OWNERS_H

#include "frame/record.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/frame.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace qv {

// Owns one socket descriptor; closes it on destruction or reset. release()
// hands it over (the owner then holds kQvInvalidSocket).
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(QvSocket socket) : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }

  QvSocket get() const { return socket_; }
  bool valid() const { return socket_ != kQvInvalidSocket; }
  explicit operator bool() const { return valid(); }

  QvSocket release() { return std::exchange(socket_, kQvInvalidSocket); }
  // Closes what it held (close errors are of no use to an owner) and takes socket.
  void reset(QvSocket socket = kQvInvalidSocket) {
    QvSocket old = std::exchange(socket_, socket);
    if (old != kQvInvalidSocket) QvNRtosAbstraction::closesocket(old);
  }

 private:
  QvSocket socket_ = kQvInvalidSocket;
};

// Holds a QvMutex for its scope. timeoutMs -1 waits without limit; with a
// time-out the lock may fail: check locked() (error() has the errno value
// lockMutex gave). unlock() releases early; the destructor then does nothing.
class MutexGuard {
 public:
  explicit MutexGuard(QvMutex* mutex, long timeoutMs = -1)
      : mutex_(mutex), error_(QvNRtosAbstraction::lockMutex(mutex, timeoutMs)) {}
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  bool locked() const { return error_ == 0; }
  int error() const { return error_; }
  // False when the release failed; true when it worked or nothing was held.
  bool unlock() {
    if (error_ != 0) return true;
    error_ = -1;
    return QvNRtosAbstraction::unlockMutex(mutex_) == 0;
  }

 private:
  QvMutex* mutex_;
  int error_;
};

// The codes a ReportingLock records; a family with codes of its own for a
// failed lock or release passes them.
struct LockCodes {
  uint32_t notObtained = QvEGenericError::kMutexNotObtained;
  uint32_t notReleased = QvEGenericError::kMutexNotReleased;
};

// A MutexGuard for an export with an error list: a failed lock records
// codes.notObtained, a failed release codes.notReleased, both through report
// and on the line that made the guard. An export that answers for the release
// calls unlock() and checks it; the destructor releases (and records) the rest.
class ReportingLock {
 public:
  ReportingLock(QvMutex* mutex, const frame::Reporter& report, long timeoutMs = -1,
                LockCodes codes = {}, uint32_t line = QV_CALLER_LINE)
      : mutex_(mutex),
        report_(report),
        codes_(codes),
        line_(line),
        locked_(QvNRtosAbstraction::lockMutex(mutex, timeoutMs) == 0) {
    if (!locked_) report_(frame::Code(codes_.notObtained, line_));
  }
  ReportingLock(const ReportingLock&) = delete;
  ReportingLock& operator=(const ReportingLock&) = delete;
  ~ReportingLock() { unlock(); }

  bool locked() const { return locked_; }
  // False when the release failed (and was recorded); true otherwise,
  // including when nothing was held.
  bool unlock() {
    if (!std::exchange(locked_, false)) return true;
    if (QvNRtosAbstraction::unlockMutex(mutex_) == 0) return true;
    report_(frame::Code(codes_.notReleased, line_));
    return false;
  }

 private:
  QvMutex* mutex_;
  frame::Reporter report_;
  LockCodes codes_;
  uint32_t line_;
  bool locked_;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// A stdio stream closed on scope exit.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};
// Memory from malloc/calloc/realloc, freed on scope exit.
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

}  // namespace qv

#endif
