// Load and unload. One static object runs the start-up steps in order before
// anything else in the library and undoes them in reverse at unload.
#include "frame/library.h"

#include "frame/connection_status_internal.h"
#include "frame/messages.h"
#include "frame/record.h"

#include <QvErrorHandling/QvCErrorManager.h>

namespace qv::frame {
namespace {

class Library {
 public:
  Library() {
    // Results are ignored: a library that failed to register its texts
    // still records every error, only with the fallback rendering.
    QvNRtosAbstraction::initMutex(&registryMutex_);
    QvCErrorManager::getInstance()._registerMessages(&timestampMessages());
    QvCErrorManager::getInstance()._registerMessages(&fileTransferMessages());
    QvCErrorManager::getInstance()._registerMessages(&genericMessages());
    QvCErrorManager::getInstance()._registerMessages(&objectsModuleMessages());
    QvNRtosAbstraction::initMutex(&errorTextMutex_);
  }
  ~Library() {
    QvNRtosAbstraction::deleteMutex(&errorTextMutex_);
    QvCErrorManager::getInstance()._unregisterMessages(&objectsModuleMessages());
    QvCErrorManager::getInstance()._unregisterMessages(&genericMessages());
    QvCErrorManager::getInstance()._unregisterMessages(&fileTransferMessages());
    QvCErrorManager::getInstance()._unregisterMessages(&timestampMessages());
    QvNRtosAbstraction::deleteMutex(&registryMutex_);
    freeConnectionStatuses();
  }

  QvMutex registryMutex_ = QvNRtosAbstraction::mutexInitializer();
  QvMutex errorTextMutex_ = QvNRtosAbstraction::mutexInitializer();
};

// Before every other static object of the library, so that they may use it.
__attribute__((init_priority(101))) Library g_library;

}  // namespace

QvMutex* registryMutex() { return &g_library.registryMutex_; }
QvMutex* errorTextMutex() { return &g_library.errorTextMutex_; }

}  // namespace qv::frame
