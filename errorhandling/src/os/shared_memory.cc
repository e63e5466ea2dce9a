// Named shared memory over shm_open and mmap, mode 0600.
#include "internal.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxNameLength = 200;
// 1 GiB, the largest size accepted; exactly this size still passes.
constexpr size_t kMaxSize = size_t(1) << 30;
constexpr const char* kAllocate = "QvNRtosAbstraction::allocateSharedMemory";
constexpr const char* kFree = "QvNRtosAbstraction::freeSharedMemory";

// Callers pass their own __LINE__ so that the record points at the failing step. They must also
// save errno before any clean-up call that could change it.
void recordFailure(QvCErrorListPool& errors, uint32_t line, const char* function,
                   const char* name, int error) {
  errors.getErrorList().setError(QvEHErrors::kSharedMemoryFailed, line, function, "%s%i", name,
                                 error);
}

void recordSize(QvCErrorListPool& errors, uint32_t line, const char* name, size_t size) {
  // The size is capped because %u takes an unsigned: 5 GiB would otherwise be recorded as 1 GiB.
  errors.getErrorList().setError(QvEHErrors::kSharedMemoryTooLarge, line, kAllocate, "%s%u",
                                 name, unsigned(std::min<size_t>(size, UINT32_MAX)));
}

}  // namespace

namespace qveh {

bool isPlainName(const char* name, size_t maxLength) {
  if (!name) return false;
  // Scanning one character past the limit tells a name of exactly maxLength from a longer one
  // without reading further. The later string calls run only once the terminator is known to be in
  // range.
  const size_t length = strnlen(name, maxLength + 1);
  return length > 0 && length <= maxLength && !strchr(name, '/') && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

std::string sharedMemoryObject(const char* name) { return std::string("/") + name; }

}  // namespace qveh

namespace QvNRtosAbstraction {

void* allocateSharedMemory(QvCErrorListPool& errors, const char* name, size_t size,
                           unsigned long /*flag*/, bool create, QvSocket* handle,
                           bool* created) {
  // Set before the first check, so every failing return leaves both outputs defined.
  if (handle) *handle = kQvInvalidSocket;
  if (created) *created = false;
  if (!qveh::isPlainName(name, kMaxNameLength)) {
    recordFailure(errors, __LINE__, kAllocate, name, EINVAL);
    return nullptr;
  }
  if (size == 0 || size > kMaxSize) {
    recordSize(errors, __LINE__, name, size);
    return nullptr;
  }
  const std::string object = qveh::sharedMemoryObject(name);
  // O_EXCL lets exactly one process create the object, and that one alone sizes it. Without
  // create, the -1 leads straight to opening an existing object.
  int fd = create ? shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600) : -1;
  const bool made = fd >= 0;
  if (made) {
    if (ftruncate(fd, off_t(size)) != 0) {
      // Saved first, since close and shm_unlink may overwrite errno. The unlink keeps an unsized
      // object from staying behind under the name.
      const int error = errno;
      close(fd);
      shm_unlink(object.c_str());
      recordFailure(errors, __LINE__, kAllocate, name, error);
      return nullptr;
    }
  } else {
    // An existing object is the one creation failure that falls through to opening.
    if (create && errno != EEXIST) {
      recordFailure(errors, __LINE__, kAllocate, name, errno);
      return nullptr;
    }
    fd = shm_open(object.c_str(), O_RDWR, 0);
    if (fd < 0) {
      recordFailure(errors, __LINE__, kAllocate, name, errno);
      return nullptr;
    }
    // Touching a mapping beyond the object's end raises SIGBUS.
    struct stat st;
    // A larger object is accepted, and only the first size bytes are mapped. One that its creator
    // has not sized yet has 0 bytes and is refused without waiting.
    if (fstat(fd, &st) != 0 || size_t(st.st_size) < size) {
      close(fd);
      recordSize(errors, __LINE__, name, size);
      return nullptr;
    }
  }
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    const int error = errno;
    close(fd);
    // Only an object made by this call is removed; one that was merely opened belongs to others.
    if (made) shm_unlink(object.c_str());
    recordFailure(errors, __LINE__, kAllocate, name, error);
    return nullptr;
  }
  // The caller now owns the descriptor and can hand it to freeSharedMemory to be closed.
  if (handle) {
    *handle = fd;
  } else {
    close(fd);  // the mapping stays valid without it
  }
  if (created) *created = made;
  return address;
}

bool freeSharedMemory(QvCErrorListPool& errors, const char* name, size_t size,
                      unsigned long flag, void* address, QvSocket handle) {
  // Unmapping, closing and unlinking are tried in turn even if an earlier one fails; ok remembers
  // any failure.
  bool ok = true;
  // size must be the one given at allocation, or part of the mapping would remain.
  if (address && munmap(address, size) != 0) {
    recordFailure(errors, __LINE__, kFree, name, errno);
    ok = false;
  }
  int fd;
  if (handle != kQvInvalidSocket && (!qveh::toFd(handle, &fd) || close(fd) != 0)) {
    recordFailure(errors, __LINE__, kFree, name, errno);
    ok = false;
  }
  // The lowest bit asks for the name to be removed as well. Processes that still have the object
  // mapped keep their memory until they unmap it.
  if (flag & 1) {
    if (!qveh::isPlainName(name, kMaxNameLength)) {
      recordFailure(errors, __LINE__, kFree, name, EINVAL);
      return false;
    }
    // Already gone is what was asked for.
    if (shm_unlink(qveh::sharedMemoryObject(name).c_str()) != 0 && errno != ENOENT) {
      recordFailure(errors, __LINE__, kFree, name, errno);
      ok = false;
    }
  }
  return ok;
}

}  // namespace QvNRtosAbstraction
