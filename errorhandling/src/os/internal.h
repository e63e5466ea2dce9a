// Shared inside the companion library only.
#ifndef QVERRORHANDLING_SRC_OS_INTERNAL_H
#define QVERRORHANDLING_SRC_OS_INTERNAL_H

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

namespace qveh {

// The real CLOCK_MONOTONIC in nanoseconds, whatever time source is
// installed: deadlines handed to the kernel must be on that clock.
uint64_t monotonicNanos();
// Sleeps for real (EINTR resumed); for the library's own bounded waits,
// which must not be stepped by a test's time source.
void sleepMicros(uint64_t microseconds);

// A name the caller gives to a system-wide object: a plain word, no '/',
// not "." or "..", at most maxLength bytes.
bool isPlainName(const char* name, size_t maxLength);

// The POSIX shm object behind initGlobalMutex(name) and behind
// allocateSharedMemory(name).
std::string globalMutexObject(const char* name);
std::string sharedMemoryObject(const char* name);

// The descriptor inside a socket handle; false (errno EBADF) when the value
// cannot be one.
inline bool toFd(QvSocket s, int* fd) {
  if (s < 0 || s > INT_MAX) {
    errno = EBADF;
    return false;
  }
  *fd = static_cast<int>(s);
  return true;
}

}  // namespace qveh

#endif
