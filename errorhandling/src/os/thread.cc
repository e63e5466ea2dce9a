// Threads: joinable with a handle, detached without.
#include "internal.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

struct QvThread {
  pthread_t id;
};

namespace QvNRtosTasks::HostIfManager::FifoConnect {
const char* const Name = "HostIfFifoConnect";
}

namespace {

struct Start {
  QvThreadBody body;
  void* argument;
  char name[16];  // the kernel keeps 15 bytes of a thread name
};

void* run(void* raw) {
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  // Named from inside: a detached thread may be gone before its creator
  // could name it.
  if (start.name[0]) pthread_setname_np(pthread_self(), start.name);
  start.body(start.argument);
  return nullptr;
}

int startThread(pthread_t* id, unsigned long stackSize, bool detached, Start* start) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  if (stackSize) {
    const unsigned long page = sysconf(_SC_PAGESIZE);
    const auto least = static_cast<unsigned long>(PTHREAD_STACK_MIN);
    unsigned long size = stackSize < least ? least : stackSize;
    size = size > ULONG_MAX - page ? size : (size + page - 1) / page * page;
    rc = pthread_attr_setstacksize(&attr, size);
  }
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = pthread_create(id, &attr, run, start);
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

namespace QvNRtosAbstraction {

bool createThread(QvCErrorListPool& errors, QvThreadHandle* handle, unsigned long stackSize,
                  int /*priority*/, const char* name, QvThreadBody body, void* argument,
                  unsigned long /*flags*/) {
  if (handle) *handle = nullptr;
  auto* start = body ? new (std::nothrow) Start{body, argument, {}} : nullptr;
  auto* thread = handle ? new (std::nothrow) QvThread{} : nullptr;
  int rc = !body ? EINVAL : !start || (handle && !thread) ? ENOMEM : 0;
  if (rc == 0) {
    if (name) memcpy(start->name, name, strnlen(name, sizeof start->name - 1));
    pthread_t id;
    rc = startThread(&id, stackSize, handle == nullptr, start);
    if (rc == 0) {
      if (thread) {
        thread->id = id;
        *handle = thread;
      }
      return true;
    }
  }
  delete start;
  delete thread;
  errors.getErrorList().setError(QvEHErrors::kThreadNotCreated, __LINE__,
                                 "QvNRtosAbstraction::createThread", "%s%i",
                                 name ? name : "", rc);
  return false;
}

bool joinThread(QvThreadHandle handle) {
  if (!handle) return false;
  const int rc = pthread_join(handle->id, nullptr);
  delete handle;
  return rc == 0;
}

}  // namespace QvNRtosAbstraction
