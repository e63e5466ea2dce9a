// The QvHIMNL_ file transfer exports: handles, their locks, and the chains
// of engine steps behind each call.
#include <QvONCRPC/filetransfer.h>

#include "filetransfer/credentials.h"
#include "filetransfer/ftp_client.h"
#include "filetransfer/listing.h"
#include "filetransfer/reply.h"
#include "frame/library.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/frame.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace E = QvEFileTransferError;
namespace os = QvNRtosAbstraction;

namespace {

constexpr long kLockTimeoutMs = 5000;
constexpr unsigned short kDefaultPort = 21;
constexpr size_t kListingSlack = 65536;

struct QvFTClientHandle {
  std::unique_ptr<QvCFTPClient> engine;
  std::string host;
  std::string user;
  unsigned short port = kDefaultPort;
  QvMutex mutex = os::mutexInitializer();  // serialises every call on the handle
};

// Serialises connect-and-login and handle destruction across the process.
// Made on first use and kept for the life of the process.
QvMutex* globalMutex() {
  static QvMutex mutex = [] {
    QvMutex m = os::mutexInitializer();
    os::initMutex(&m);
    return m;
  }();
  return &mutex;
}

void record(QvCErrorListPool& pool, uint32_t code, uint32_t line, const char* function) {
  pool.getErrorList().setError(code, line, function, nullptr);
}

void destroyHandle(QvFTClientHandle* handle) {
  handle->engine.reset();
  os::deleteMutex(&handle->mutex);
  delete handle;
}

// Texts that travel as command arguments; checked before the first command
// of a call so that a refused name leaves nothing half done.
bool safeArguments(std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    if (text && !qv::ft::isSafeArgument(text)) return false;
  }
  return true;
}

// The common frame: check and lock the handle, run the steps, name the
// export when they fail.
template <typename Steps>
long long runLocked(QvCErrorListPool& pool, void* opaque, const char* exportName, Steps steps) {
  if (!opaque) {
    record(pool, E::kInvalidHandle, __LINE__, "lockFtpClient");
    return -1;
  }
  auto* handle = static_cast<QvFTClientHandle*>(opaque);
  if (os::lockMutex(&handle->mutex, kLockTimeoutMs) != 0) {
    record(pool, E::kLockTimeout, __LINE__, "lockFtpClient");
    return -1;
  }
  const long long result = steps(*handle->engine);
  if (result < 0) record(pool, E::kOperationFailed, __LINE__, exportName);
  os::unlockMutex(&handle->mutex);
  return result;
}

}  // namespace

extern "C" {

QV_EXPORT long QvHIMNL_createFTClientHandle(QvCErrorListPool& pool, void* host, void** out,
                                            const char* user, const char* password,
                                            unsigned short port) {
  static const char* const kFn = "QvHIMNL_createFTClientHandle";
  if (!out) {
    qv::frame::recordGeneric(pool, QvEGenericError::kNullArgument, __LINE__, kFn);
    return -1;
  }
  *out = nullptr;
  QvMutex* global = globalMutex();

  if (user && !password) {
    qv::frame::recordGeneric(pool, QvEGenericError::kNullArgument, __LINE__, kFn);
    return -1;
  }
  qv::ft::Credentials credentials;
  try {
    credentials = user ? qv::ft::Credentials(user, password) : qv::ft::defaultCredentials();
  } catch (const std::bad_alloc&) {
    qv::frame::recordGeneric(pool, QvEGenericError::kOutOfMemory, __LINE__, kFn);
    return -1;
  }

  os::initSocket(pool);
  const char* hostText = static_cast<const char*>(host);
  const uint32_t before = pool.getErrorCount();
  os::stringToIpV4(pool, hostText);
  if (pool.getErrorCount() != before) return -1;

  auto* handle = new (std::nothrow) QvFTClientHandle;
  if (!handle) {
    qv::frame::recordGeneric(pool, QvEGenericError::kOutOfMemory, __LINE__, kFn);
    return -1;
  }
  try {
    handle->engine = std::make_unique<QvCFTPClient>();
  } catch (const std::bad_alloc&) {
    // Reported as the missing engine below, once the locks are held.
  }
  try {
    handle->host = hostText;
    handle->user = credentials.user;
  } catch (const std::bad_alloc&) {
    destroyHandle(handle);
    qv::frame::recordGeneric(pool, QvEGenericError::kOutOfMemory, __LINE__, kFn);
    return -1;
  }
  handle->port = port ? port : kDefaultPort;
  os::initMutex(&handle->mutex);

  if (os::lockMutex(global, kLockTimeoutMs) != 0) {
    record(pool, E::kLockTimeout, __LINE__, "connectAndLogin");
    destroyHandle(handle);
    return -1;
  }
  if (os::lockMutex(&handle->mutex, kLockTimeoutMs) != 0) {
    record(pool, E::kLockTimeout, __LINE__, "lockFtpClient");
    os::unlockMutex(global);
    destroyHandle(handle);
    return -1;
  }
  bool ok = false;
  QvCFTPClient* engine = handle->engine.get();
  if (!engine) {
    record(pool, E::kInvalidHandle, __LINE__, "connectAndLogin");
  } else if (engine->doOpen(pool, handle->host.c_str(), handle->port) != 0) {
    record(pool, E::kOperationFailed, __LINE__, "connectAndLogin");
  } else if (engine->doLogin(pool, credentials.user.c_str(), credentials.password.c_str()) != 0) {
    record(pool, E::kOperationFailed, __LINE__, "connectAndLogin");
    engine->closeConnection(pool);
  } else {
    ok = true;
  }
  os::unlockMutex(&handle->mutex);
  os::unlockMutex(global);
  if (!ok) {
    destroyHandle(handle);
    return -1;
  }
  *out = handle;
  return 0;
}

QV_EXPORT long QvHIMNL_deleteFTClientHandle(QvCErrorListPool& pool, void* opaque) {
  static const char* const kFn = "QvHIMNL_deleteFTClientHandle";
  if (!opaque) {
    record(pool, E::kInvalidHandle, __LINE__, kFn);
    return -1;
  }
  auto* handle = static_cast<QvFTClientHandle*>(opaque);
  // Another call still running on the handle would use it after the free:
  // the handle stays alive for a later delete instead.
  if (os::lockMutex(&handle->mutex, kLockTimeoutMs) != 0) {
    record(pool, E::kLockTimeout, __LINE__, "lockFtpClient");
    return -1;
  }
  handle->engine->closeConnection(pool);
  if (os::lockMutex(globalMutex(), kLockTimeoutMs) != 0) {
    os::unlockMutex(&handle->mutex);
    record(pool, E::kLockTimeout, __LINE__, kFn);
    return -1;
  }
  os::unlockMutex(&handle->mutex);
  destroyHandle(handle);
  os::unlockMutex(globalMutex());
  return 0;
}

QV_EXPORT long long QvHIMNL_putFileU(QvCErrorListPool& pool, void* /*context*/, void* handle,
                                     const wchar_t* localPath, const char* remoteDirectory,
                                     const char* remoteName, QvFTProgressCallback progress,
                                     void* progressData) {
  static const char* const kFn = "QvHIMNL_putFileU";
  return runLocked(pool, handle, kFn, [&](QvCFTPClient& engine) -> long long {
    if (!safeArguments({remoteDirectory, remoteName})) {
      record(pool, E::kBadName, __LINE__, kFn);
      return -1;
    }
    if (engine.doBinary(pool) != 0 || engine.doCD(pool, remoteDirectory) != 0) return -1;
    return engine.doPut(pool, localPath, remoteName, progress, progressData, 0);
  });
}

QV_EXPORT long long QvHIMNL_getFileU(QvCErrorListPool& pool, void* /*context*/, void* handle,
                                     const char* remoteDirectory, const char* remoteName,
                                     const wchar_t* localPath, QvFTProgressCallback progress,
                                     void* progressData) {
  static const char* const kFn = "QvHIMNL_getFileU";
  return runLocked(pool, handle, kFn, [&](QvCFTPClient& engine) -> long long {
    if (!safeArguments({remoteDirectory, remoteName})) {
      record(pool, E::kBadName, __LINE__, kFn);
      return -1;
    }
    if (engine.doBinary(pool) != 0 || engine.doCD(pool, remoteDirectory) != 0) return -1;
    return engine.doGet(pool, localPath, remoteName, progress, progressData, 0);
  });
}

QV_EXPORT long QvHIMNL_listDir(QvCErrorListPool& pool, void* /*context*/, void* handle,
                               const char* remotePath, char* buffer, unsigned long* size) {
  static const char* const kFn = "QvHIMNL_listDir";
  if (!size) {
    record(pool, E::kInvalidHandle, __LINE__, kFn);
    return -1;
  }
  const unsigned long capacity = *size;
  *size = 0;
  if (capacity == 0) {
    record(pool, E::kZeroSizeBuffer, __LINE__, kFn);
    return -1;
  }
  if (!buffer) {
    qv::frame::recordGeneric(pool, QvEGenericError::kNullArgument, __LINE__, kFn);
    return -1;
  }
  buffer[0] = '\0';  // whatever fails below leaves an empty text, not stale bytes
  if (capacity > static_cast<unsigned long>(-1) - kListingSlack) {
    qv::frame::recordGeneric(pool, QvEGenericError::kOutOfMemory, __LINE__, kFn);
    return -1;
  }
  unsigned long rawCapacity = capacity + kListingSlack;
  std::unique_ptr<char, decltype(&std::free)> raw(static_cast<char*>(std::malloc(rawCapacity)),
                                                  &std::free);
  if (!raw) {
    qv::frame::recordGeneric(pool, QvEGenericError::kOutOfMemory, __LINE__, kFn);
    return -1;
  }

  std::string converted;
  const long long listed = runLocked(pool, handle, kFn, [&](QvCFTPClient& engine) -> long long {
    return engine.doList(pool, remotePath, raw.get(), &rawCapacity, true);
  });
  if (listed < 0) return -1;
  if (!qv::ft::convertListing(std::string_view(raw.get(), rawCapacity - 1), &converted)) {
    return -1;
  }
  const unsigned long needed = converted.size() + 2;
  if (capacity < needed) {
    *size = needed;
    return -1;
  }
  std::memcpy(buffer, converted.c_str(), converted.size() + 1);
  return 0;
}

QV_EXPORT long QvHIMNL_makeDir(QvCErrorListPool& pool, void* /*context*/, void* handle,
                               const char* remoteDirectory, const char* name) {
  static const char* const kFn = "QvHIMNL_makeDir";
  return static_cast<long>(runLocked(pool, handle, kFn, [&](QvCFTPClient& engine) -> long long {
    if (!safeArguments({remoteDirectory, name})) {
      record(pool, E::kBadName, __LINE__, kFn);
      return -1;
    }
    if (engine.doCD(pool, remoteDirectory) != 0) return -1;
    return engine.doMkDir(pool, name);
  }));
}

QV_EXPORT long QvHIMNL_removeDir(QvCErrorListPool& pool, void* /*context*/, void* handle,
                                 const char* remoteDirectory, const char* name) {
  static const char* const kFn = "QvHIMNL_removeDir";
  return static_cast<long>(runLocked(pool, handle, kFn, [&](QvCFTPClient& engine) -> long long {
    if (!safeArguments({remoteDirectory, name})) {
      record(pool, E::kBadName, __LINE__, kFn);
      return -1;
    }
    if (engine.doCD(pool, remoteDirectory) != 0) return -1;
    return engine.doRmDir(pool, name);
  }));
}

QV_EXPORT long QvHIMNL_deleteFile(QvCErrorListPool& pool, void* /*context*/, void* handle,
                                  const char* remoteDirectory, const char* name) {
  static const char* const kFn = "QvHIMNL_deleteFile";
  return static_cast<long>(runLocked(pool, handle, kFn, [&](QvCFTPClient& engine) -> long long {
    if (!safeArguments({remoteDirectory, name})) {
      record(pool, E::kBadName, __LINE__, kFn);
      return -1;
    }
    if (engine.doCD(pool, remoteDirectory) != 0) return -1;
    return engine.doDelete(pool, name);
  }));
}

QV_EXPORT long QvHIMNL_renameFile(QvCErrorListPool& pool, void* /*context*/, void* handle,
                                  const char* remoteDirectory, const char* oldName,
                                  const char* newName) {
  static const char* const kFn = "QvHIMNL_renameFile";
  return static_cast<long>(runLocked(pool, handle, kFn, [&](QvCFTPClient& engine) -> long long {
    if (!safeArguments({remoteDirectory, oldName, newName})) {
      record(pool, E::kBadName, __LINE__, kFn);
      return -1;
    }
    if (engine.doCD(pool, remoteDirectory) != 0) return -1;
    return engine.doRename(pool, oldName, newName);
  }));
}

QV_EXPORT long QvHIMNL_setFTDefaultCredentials(QvCErrorListPool& pool, const char* user,
                                               const char* password) {
  if (!user || !password) {
    qv::frame::recordGeneric(pool, QvEGenericError::kNullArgument, __LINE__,
                             "QvHIMNL_setFTDefaultCredentials");
    return -1;
  }
  try {
    qv::ft::setDefaultCredentials(user, password);
  } catch (const std::bad_alloc&) {
    qv::frame::recordGeneric(pool, QvEGenericError::kOutOfMemory, __LINE__,
                             "QvHIMNL_setFTDefaultCredentials");
    return -1;
  }
  return 0;
}

}  // extern "C"
