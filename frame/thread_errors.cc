// Per-thread error lists for operations that report into the master list.
#include <QvONCRPC/frame.h>

#include "frame/thread_errors.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <new>

using qv::frame::ThreadErrorHolder;

extern "C" {

QV_EXPORT void* initThreadsErrorHandling(void) {
  // With nothrow, a failed allocation becomes a null return instead of an exception crossing the C
  // interface.
  auto* holder = new (std::nothrow) ThreadErrorHolder{nullptr};
  if (!holder) return nullptr;
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  holder->list = manager.createErrorList(0, 1, 20, 5, 300);
  if (holder->list) manager.setMasterErrorList(holder->list, -1, false);
  return holder;
}

// Belongs on the thread that made the holder, since each thread has a master list of its own and
// this clears the caller's.
QV_EXPORT void deinitThreadsErrorHandling(void* opaque) {
  auto* holder = static_cast<ThreadErrorHolder*>(opaque);
  if (!holder) return;
  if (holder->list) {
    QvCErrorManager& manager = QvCErrorManager::getInstance();
    manager.deleteErrorList(holder->list);
    manager.clearMasterErrorList(-1);
  }
  delete holder;
}

}  // extern "C"
