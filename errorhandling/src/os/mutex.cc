// Local and system-wide mutexes, and conditions.
//
// Every handle points at a Mutex whose pthread mutex is either its own or
// one in a shared memory object of its own. Both are error-checking, so a
// recursive lock or a foreign unlock fails instead of hanging or corrupting;
// the system-wide one is also robust and process-shared.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// The shm object behind a global mutex. ready turns kReady once its
// creator has initialised the mutex; nobody touches it before.
struct SharedMutex {
  std::atomic<uint32_t> ready;
  pthread_mutex_t mutex;
};
constexpr uint32_t kReady = 0x51764D78;
// How long a process that opened an existing object waits for its creator,
// which needs microseconds; a creator that died half-way is not waited out.
constexpr uint64_t kCreatorWaitNs = 1'000'000'000;

struct Mutex {
  pthread_mutex_t local;
  SharedMutex* shared = nullptr;  // the mapping, for a global mutex
  pthread_mutex_t* get() { return shared ? &shared->mutex : &local; }
};

struct Cond {
  pthread_cond_t cond;
};

// Handles are read and replaced atomically: a null handle may be filled in
// by whichever thread locks it first.
std::atomic_ref<void*> slot(void** handle) { return std::atomic_ref<void*>(*handle); }

timespec deadlineAfter(long timeoutMs) {
  // Capped (about 35 years) so that the sum cannot wrap.
  const uint64_t ms = std::min<uint64_t>(uint64_t(timeoutMs), uint64_t(1) << 40);
  const uint64_t at = qveh::monotonicNanos() + ms * 1'000'000;
  return timespec{time_t(at / 1'000'000'000), long(at % 1'000'000'000)};
}

Mutex* newLocalMutex() {
  auto* m = new (std::nothrow) Mutex;
  if (!m) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  const int rc = pthread_mutex_init(&m->local, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

void freeMutex(Mutex* m) {
  if (m->shared) {
    munmap(m->shared, sizeof(SharedMutex));
  } else {
    pthread_mutex_destroy(&m->local);
  }
  delete m;
}

// Publishes m in the handle, freeing what the handle held before.
bool publish(QvMutex* handle, Mutex* m) {
  if (!m) return false;
  if (auto* old = static_cast<Mutex*>(slot(handle).exchange(m))) freeMutex(old);
  return true;
}

// The handle's mutex; a null handle (mutexInitializer) gets one now. Of
// threads racing here, one wins the exchange and the others drop theirs.
Mutex* resolve(QvMutex* handle) {
  if (!handle) return nullptr;
  void* current = slot(handle).load(std::memory_order_acquire);
  if (current) return static_cast<Mutex*>(current);
  Mutex* fresh = newLocalMutex();
  if (!fresh) return nullptr;
  if (slot(handle).compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
    return fresh;
  }
  freeMutex(fresh);
  return static_cast<Mutex*>(current);
}

int timedLock(pthread_mutex_t* m, long timeoutMs) {
  const timespec deadline = deadlineAfter(timeoutMs);
#if defined(__SANITIZE_THREAD__)
  // This ThreadSanitizer does not intercept clocklock; tell it what happened.
  __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
  const int rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
  __tsan_mutex_post_lock(
      m, __tsan_mutex_try_lock | (rc == 0 || rc == EOWNERDEAD ? 0 : __tsan_mutex_try_lock_failed),
      0);
  return rc;
#else
  return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
#endif
}

// Opens or creates the shm object of a global mutex. Exactly one process
// wins O_EXCL and initialises it; the others wait, bounded, for its marker.
SharedMutex* mapSharedMutex(const char* name) {
  const std::string object = qveh::globalMutexObject(name);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    const bool creator = fd >= 0;
    if (!creator) {
      if (errno != EEXIST) return nullptr;
      fd = shm_open(object.c_str(), O_RDWR, 0);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // its creator gave up meanwhile
        return nullptr;
      }
    }
    const uint64_t giveUp = qveh::monotonicNanos() + kCreatorWaitNs;
    bool sized = false;
    if (creator) {
      sized = ftruncate(fd, sizeof(SharedMutex)) == 0;
    } else {
      // Mapping before the creator's ftruncate would fault on first touch.
      struct stat st;
      while (fstat(fd, &st) == 0 && !(sized = size_t(st.st_size) >= sizeof(SharedMutex)) &&
             qveh::monotonicNanos() < giveUp) {
        qveh::sleepMicros(1000);
      }
    }
    void* map = sized ? mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED,
                             fd, 0)
                      : MAP_FAILED;
    const int savedErrno = errno;
    close(fd);
    if (map == MAP_FAILED) {
      if (creator) shm_unlink(object.c_str());
      errno = sized ? savedErrno : ETIMEDOUT;
      return nullptr;
    }
    auto* shared = static_cast<SharedMutex*>(map);
    if (creator) {
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
      pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      const int rc = pthread_mutex_init(&shared->mutex, &attr);
      pthread_mutexattr_destroy(&attr);
      if (rc != 0) {
        munmap(map, sizeof(SharedMutex));
        shm_unlink(object.c_str());
        errno = rc;
        return nullptr;
      }
      shared->ready.store(kReady, std::memory_order_release);
      return shared;
    }
    while (shared->ready.load(std::memory_order_acquire) != kReady) {
      if (qveh::monotonicNanos() >= giveUp) {
        munmap(map, sizeof(SharedMutex));
        errno = ETIMEDOUT;
        return nullptr;
      }
      qveh::sleepMicros(1000);
    }
    return shared;
  }
  return nullptr;
}

}  // namespace

namespace qveh {

std::string globalMutexObject(const char* name) { return std::string("/QvGlobalMutex.") + name; }

}  // namespace qveh

namespace QvNRtosAbstraction {

QvMutex mutexInitializer() { return nullptr; }

bool initMutex(QvMutex* mutex) { return mutex && publish(mutex, newLocalMutex()); }

bool initGlobalMutex(QvMutex* mutex, const char* name) {
  if (!mutex || !qveh::isPlainName(name, 200)) return false;
  SharedMutex* shared = mapSharedMutex(name);
  if (!shared) return false;
  auto* m = new (std::nothrow) Mutex;
  if (!m) {
    munmap(shared, sizeof(SharedMutex));
    return false;
  }
  m->shared = shared;
  return publish(mutex, m);
}

bool deleteMutex(QvMutex* mutex) {
  if (!mutex) return false;
  if (auto* m = static_cast<Mutex*>(slot(mutex).exchange(nullptr))) freeMutex(m);
  return true;
}

int lockMutex(QvMutex* mutex, long timeoutMs) {
  Mutex* m = resolve(mutex);
  if (!m) return EINVAL;
  pthread_mutex_t* pm = m->get();
  int rc = timeoutMs < 0 ? pthread_mutex_lock(pm) : timedLock(pm, timeoutMs);
  if (rc == EOWNERDEAD) {
    // The last holder died inside its critical section. The data it guarded
    // is the callers' to check; the lock itself is taken over.
    rc = pthread_mutex_consistent(pm);
    if (rc != 0) pthread_mutex_unlock(pm);
  }
  return rc;
}

int unlockMutex(QvMutex* mutex) {
  Mutex* m = mutex ? static_cast<Mutex*>(slot(mutex).load(std::memory_order_acquire)) : nullptr;
  return m ? pthread_mutex_unlock(m->get()) : EINVAL;
}

bool initCond(QvCond* cond) {
  if (!cond) return false;
  auto* c = new (std::nothrow) Cond;
  if (!c) return false;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const int rc = pthread_cond_init(&c->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    delete c;
    return false;
  }
  if (auto* old = static_cast<Cond*>(slot(cond).exchange(c))) {
    pthread_cond_destroy(&old->cond);
    delete old;
  }
  return true;
}

bool deleteCond(QvCond* cond) {
  if (!cond) return false;
  if (auto* c = static_cast<Cond*>(slot(cond).exchange(nullptr))) {
    pthread_cond_destroy(&c->cond);
    delete c;
  }
  return true;
}

int condWait(QvCond* cond, QvMutex* mutex, long timeoutMs) {
  auto* c = cond ? static_cast<Cond*>(slot(cond).load(std::memory_order_acquire)) : nullptr;
  auto* m = mutex ? static_cast<Mutex*>(slot(mutex).load(std::memory_order_acquire)) : nullptr;
  if (!c || !m || m->shared) return -1;
  if (timeoutMs < 0) return pthread_cond_wait(&c->cond, &m->local) == 0 ? 0 : -1;
  const timespec deadline = deadlineAfter(timeoutMs);
  const int rc = pthread_cond_timedwait(&c->cond, &m->local, &deadline);
  return rc == 0 ? 0 : rc == ETIMEDOUT ? 1 : -1;
}

bool condSignal(QvCond* cond) {
  auto* c = cond ? static_cast<Cond*>(slot(cond).load(std::memory_order_acquire)) : nullptr;
  return c && pthread_cond_signal(&c->cond) == 0;
}

bool condBroadcast(QvCond* cond) {
  auto* c = cond ? static_cast<Cond*>(slot(cond).load(std::memory_order_acquire)) : nullptr;
  return c && pthread_cond_broadcast(&c->cond) == 0;
}

}  // namespace QvNRtosAbstraction
