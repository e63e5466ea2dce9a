// The QvHIMNL_ file transfer exports: handles, their locks, and the chains
// of engine steps behind each call.
#include <QvONCRPC/filetransfer.h>

#include "filetransfer/credentials.h"
#include "filetransfer/engine.h"
#include "filetransfer/listing.h"
#include "filetransfer/reply.h"
#include "frame/owners.h"
#include "frame/record.h"
#include "net/socket.h"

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
using qv::MutexGuard;
using qv::frame::Reporter;
using qv::ft::FtpEngine;

namespace {

// Applies to each wait on its own, so creating or deleting a handle, which takes two mutexes, can
// wait twice this long before it gives up with kLockTimeout.
constexpr long kLockTimeoutMs = 5000;
constexpr unsigned short kDefaultPort = 21;
// Room added to the caller's capacity for the server's raw listing, which can be longer than the
// converted text. A caller buffer of 100 bytes gives a raw buffer of 65636.
constexpr size_t kListingSlack = 65536;

// What the opaque handle pointer refers to. The engine can be null only inside
// QvHIMNL_createFTClientHandle, which never hands out such a handle; runLocked and the delete call
// rely on this and use the engine without a test.
struct QvFTClientHandle {
  std::unique_ptr<FtpEngine> engine;
  std::string host;
  std::string user;
  unsigned short port = kDefaultPort;
  QvMutex mutex = os::mutexInitializer();  // serialises every call on the handle
};

// Serialises connect-and-login and handle destruction across the process.
// Made on first use and kept for the life of the process.
QvMutex* globalMutex() {
  // A function-local static is initialised exactly once even when several threads arrive together,
  // so initMutex cannot run twice on it.
  static QvMutex mutex = [] {
    QvMutex m = os::mutexInitializer();
    os::initMutex(&m);
    return m;
  }();
  return &mutex;
}

// Shared by the failure paths of the create call and by the delete call. No guard may still hold
// the mutex when this runs, because the mutex is destroyed together with the memory around it.
struct HandleDeleter {
  void operator()(QvFTClientHandle* handle) const {
    handle->engine.reset();
    os::deleteMutex(&handle->mutex);
    delete handle;
  }
};
using HandleOwner = std::unique_ptr<QvFTClientHandle, HandleDeleter>;

// Texts that travel as command arguments; checked before the first command
// of a call so that a refused name leaves nothing half done.
bool safeArguments(std::initializer_list<const char*> texts) {
  // A null text is skipped, not refused, and goes on to the engine step as it is.
  for (const char* text : texts) {
    if (text && !qv::ft::isSafeArgument(text)) return false;
  }
  return true;
}

// The common frame: check and lock the handle, run the steps, name the
// export when they fail.
template <typename Steps>
long long runLocked(QvCErrorListPool& pool, void* opaque, const char* exportName, Steps steps) {
  // Failures to get at the handle are recorded under this name, without a kOperationFailed entry,
  // so a caller can tell that no step ran.
  const Reporter lockReport(pool, "lockFtpClient");
  if (!opaque) {
    lockReport(E::kInvalidHandle);
    return -1;
  }
  auto* handle = static_cast<QvFTClientHandle*>(opaque);
  // Held until the return, so that the commands and replies of one call cannot mix with those of
  // another thread on the same connection.
  MutexGuard guard(&handle->mutex, kLockTimeoutMs);
  if (!guard.locked()) {
    lockReport(E::kLockTimeout);
    return -1;
  }
  // A negative result means failure. Zero and above pass through unchanged, because transfers
  // return their byte count and an empty file gives 0.
  const long long result = steps(*handle->engine);
  // Added after the entries of the step itself, so the pool reads from cause to export: a refused
  // CWD gives kAccessDenied, kUnexpectedReply, kOperationFailed.
  if (result < 0) Reporter(pool, exportName)(E::kOperationFailed);
  return result;
}

// A directory operation: CWD to the directory, then one engine step on the
// names, each checked before anything is sent.
template <typename Step>
long directoryOperation(QvCErrorListPool& pool, void* handle, const char* exportName,
                        const char* remoteDirectory, std::initializer_list<const char*> names,
                        Step step) {
  return static_cast<long>(runLocked(pool, handle, exportName, [&](FtpEngine& engine) -> long long {
    // All names are checked before the first command. A rename with a bad new name therefore fails
    // before the CWD and before the old name is sent.
    for (const char* name : names) {
      if (!safeArguments({remoteDirectory, name})) {
        Reporter(pool, exportName)(E::kBadName);
        return -1;
      }
    }
    // The working directory belongs to the connection and outlasts the call, so every operation on
    // a bare name has to set it again. A refused CWD ends the call before the step could act in
    // the wrong directory.
    if (engine.doCD(pool, remoteDirectory) != 0) return -1;
    return step(engine);
  }));
}

}  // namespace

extern "C" {

// Returns 0 with a logged-in handle in *out, or -1 with *out null. The handle belongs to
// HandleOwner until the last step, so each early return frees it. It is declared before the
// guards, which are therefore destroyed first and let go of the mutex before the deleter destroys
// it.
QV_EXPORT long QvHIMNL_createFTClientHandle(QvCErrorListPool& pool, void* host, void** out,
                                            const char* user, const char* password,
                                            unsigned short port) {
  const Reporter report(pool, "QvHIMNL_createFTClientHandle");
  if (!out) {
    report(QvEGenericError::kNullArgument);
    return -1;
  }
  *out = nullptr;
  QvMutex* global = globalMutex();

  // A user without a password is refused. Without a user the password is ignored and the default
  // credentials are taken.
  if (user && !password) {
    report(QvEGenericError::kNullArgument);
    return -1;
  }
  qv::ft::Credentials credentials;
  try {
    credentials = user ? qv::ft::Credentials(user, password) : qv::ft::defaultCredentials();
  } catch (const std::bad_alloc&) {
    report(QvEGenericError::kOutOfMemory);
    return -1;
  }

  qv::net::startSockets(pool);
  const char* hostText = static_cast<const char*>(host);
  // The companion reports a bad text only by recording it.
  const uint32_t before = pool.getErrorCount();
  // Called for its check alone: the address it returns is dropped, and doOpen gets the text again.
  // The error counts are compared because the caller's pool may already hold entries from earlier
  // calls.
  os::stringToIpV4(pool, hostText);
  if (pool.getErrorCount() != before) return -1;

  HandleOwner handle(new (std::nothrow) QvFTClientHandle);
  if (!handle) {
    report(QvEGenericError::kOutOfMemory);
    return -1;
  }
  try {
    handle->engine = std::make_unique<FtpEngine>();
  } catch (const std::bad_alloc&) {
    // Reported as the missing engine below, once the locks are held.
  }
  try {
    handle->host = hostText;
    handle->user = credentials.user;
  } catch (const std::bad_alloc&) {
    report(QvEGenericError::kOutOfMemory);
    return -1;
  }
  // Port 0 stands for the default: 0 becomes 21, while 2121 stays 2121.
  handle->port = port ? port : kDefaultPort;
  os::initMutex(&handle->mutex);

  const Reporter connectReport(pool, "connectAndLogin");
  // Here the process-wide mutex comes before the handle's, in the delete call after it. The two
  // orders cannot block each other, because no other thread knows this handle yet.
  MutexGuard globalGuard(global, kLockTimeoutMs);
  if (!globalGuard.locked()) {
    connectReport(E::kLockTimeout);
    return -1;
  }
  MutexGuard handleGuard(&handle->mutex, kLockTimeoutMs);
  if (!handleGuard.locked()) {
    Reporter(pool, "lockFtpClient")(E::kLockTimeout);
    return -1;
  }
  FtpEngine* engine = handle->engine.get();
  if (!engine) {
    connectReport(E::kInvalidHandle);
    return -1;
  }
  if (engine->doOpen(pool, handle->host.c_str(), handle->port) != 0) {
    connectReport(E::kOperationFailed);
    return -1;
  }
  if (engine->doLogin(pool, credentials.user.c_str(), credentials.password.c_str()) != 0) {
    connectReport(E::kOperationFailed);
    // Only a refused login needs this: the connection is open by now, while after a failed doOpen
    // there is no session to end.
    engine->closeConnection(pool);
    return -1;
  }
  // Unlocked before the pointer is published, so the first call on the new handle does not have to
  // wait for this one to return.
  handleGuard.unlock();
  *out = handle.release();
  return 0;
}

// On success the handle is gone and must not be passed to any call again. On -1 for a lock timeout
// it still exists, and the delete can be repeated.
QV_EXPORT long QvHIMNL_deleteFTClientHandle(QvCErrorListPool& pool, void* opaque) {
  const Reporter report(pool, "QvHIMNL_deleteFTClientHandle");
  if (!opaque) {
    report(E::kInvalidHandle);
    return -1;
  }
  auto* handle = static_cast<QvFTClientHandle*>(opaque);
  // Another call still running on the handle would use it after the free:
  // the handle stays alive for a later delete instead.
  MutexGuard handleGuard(&handle->mutex, kLockTimeoutMs);
  if (!handleGuard.locked()) {
    Reporter(pool, "lockFtpClient")(E::kLockTimeout);
    return -1;
  }
  // The result is not looked at, so a handle whose connection the server has already dropped can
  // still be deleted.
  handle->engine->closeConnection(pool);
  // A timeout here leaves the connection closed but the handle allocated. Later operations on it
  // fail, and another delete can still release it.
  MutexGuard globalGuard(globalMutex(), kLockTimeoutMs);
  if (!globalGuard.locked()) {
    report(E::kLockTimeout);
    return -1;
  }
  // Must come before the deleter: the guard would otherwise unlock a destroyed mutex in freed
  // memory at the end of the function.
  handleGuard.unlock();
  HandleDeleter()(handle);
  return 0;
}

// Returns the number of bytes sent, 0 for an empty file, or -1. The progress callback may be null.
QV_EXPORT long long QvHIMNL_putFileU(QvCErrorListPool& pool, void* /*context*/, void* handle,
                                     const wchar_t* localPath, const char* remoteDirectory,
                                     const char* remoteName, QvFTProgressCallback progress,
                                     void* progressData) {
  static constexpr const char* kName = "QvHIMNL_putFileU";
  return runLocked(pool, handle, kName, [&](FtpEngine& engine) -> long long {
    // The local path is not among the checked texts because it never travels in a command.
    if (!safeArguments({remoteDirectory, remoteName})) {
      Reporter(pool, kName)(E::kBadName);
      return -1;
    }
    // Binary mode first, since a text mode transfer could change line ends and with them the size.
    // The remote name is then relative to the directory set by the CWD.
    if (engine.doBinary(pool) != 0 || engine.doCD(pool, remoteDirectory) != 0) return -1;
    return engine.doPut(pool, localPath, remoteName, progress, progressData, 0);
  });
}

// The mirror of QvHIMNL_putFileU, returning the number of bytes received. When a name, the binary
// mode or the directory is refused, doGet is not reached and the local path stays untouched.
QV_EXPORT long long QvHIMNL_getFileU(QvCErrorListPool& pool, void* /*context*/, void* handle,
                                     const char* remoteDirectory, const char* remoteName,
                                     const wchar_t* localPath, QvFTProgressCallback progress,
                                     void* progressData) {
  static constexpr const char* kName = "QvHIMNL_getFileU";
  return runLocked(pool, handle, kName, [&](FtpEngine& engine) -> long long {
    if (!safeArguments({remoteDirectory, remoteName})) {
      Reporter(pool, kName)(E::kBadName);
      return -1;
    }
    if (engine.doBinary(pool) != 0 || engine.doCD(pool, remoteDirectory) != 0) return -1;
    return engine.doGet(pool, localPath, remoteName, progress, progressData, 0);
  });
}

// On entry *size is the capacity of the buffer. Success returns 0 and leaves 0 there; a buffer too
// small for the converted text returns -1 with the room needed in *size and no error entry; other
// failures return -1 with *size 0.
QV_EXPORT long QvHIMNL_listDir(QvCErrorListPool& pool, void* /*context*/, void* handle,
                               const char* remotePath, char* buffer, unsigned long* size) {
  static constexpr const char* kName = "QvHIMNL_listDir";
  const Reporter report(pool, kName);
  if (!size) {
    report(E::kInvalidHandle);
    return -1;
  }
  const unsigned long capacity = *size;
  *size = 0;
  if (capacity == 0) {
    report(E::kZeroSizeBuffer);
    return -1;
  }
  if (!buffer) {
    report(QvEGenericError::kNullArgument);
    return -1;
  }
  buffer[0] = '\0';  // whatever fails below leaves an empty text, not stale bytes
  // Without this test the sum below could wrap round to a small number, and the raw buffer would
  // be far smaller than the caller's.
  if (capacity > static_cast<unsigned long>(-1) - kListingSlack) {
    report(QvEGenericError::kOutOfMemory);
    return -1;
  }
  // Not const, because doList takes its address: it goes in as the capacity and comes back as the
  // length of the listing with its terminating null, hence the subtraction of 1 further down.
  unsigned long rawCapacity = capacity + kListingSlack;
  qv::UniqueMalloc<char> raw(static_cast<char*>(std::malloc(rawCapacity)));
  if (!raw) {
    report(QvEGenericError::kOutOfMemory);
    return -1;
  }

  // The lock covers the exchange with the server. The conversion afterwards works on buffers of
  // this call alone and needs no lock.
  const long long listed = runLocked(pool, handle, kName, [&](FtpEngine& engine) -> long long {
    return engine.doList(pool, remotePath, raw.get(), &rawCapacity, true);
  });
  if (listed < 0) return -1;
  std::string converted;
  std::string unreadable;
  if (!qv::ft::convertListing(std::string_view(raw.get(), rawCapacity - 1), &converted,
                              &unreadable)) {
    return -1;
  }
  // Lines none of which could be read are not an empty directory.
  if (converted.empty() && !unreadable.empty()) {
    report(E::kListingUnreadable, "%s", unreadable.c_str());
    report(E::kOperationFailed);
    return -1;
  }
  // One byte more than the copy below writes: 39 characters ask for 41 bytes, and 40 are copied.
  // Callers see this number in *size, and a buffer of exactly this size is accepted.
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
  return directoryOperation(pool, handle, "QvHIMNL_makeDir", remoteDirectory, {name},
                            [&](FtpEngine& engine) { return engine.doMkDir(pool, name); });
}

QV_EXPORT long QvHIMNL_removeDir(QvCErrorListPool& pool, void* /*context*/, void* handle,
                                 const char* remoteDirectory, const char* name) {
  return directoryOperation(pool, handle, "QvHIMNL_removeDir", remoteDirectory, {name},
                            [&](FtpEngine& engine) { return engine.doRmDir(pool, name); });
}

QV_EXPORT long QvHIMNL_deleteFile(QvCErrorListPool& pool, void* /*context*/, void* handle,
                                  const char* remoteDirectory, const char* name) {
  return directoryOperation(pool, handle, "QvHIMNL_deleteFile", remoteDirectory, {name},
                            [&](FtpEngine& engine) { return engine.doDelete(pool, name); });
}

// Both names are taken relative to remoteDirectory, since a single CWD precedes the rename.
QV_EXPORT long QvHIMNL_renameFile(QvCErrorListPool& pool, void* /*context*/, void* handle,
                                  const char* remoteDirectory, const char* oldName,
                                  const char* newName) {
  return directoryOperation(
      pool, handle, "QvHIMNL_renameFile", remoteDirectory, {oldName, newName},
      [&](FtpEngine& engine) { return engine.doRename(pool, oldName, newName); });
}

// Affects handles created later without a user. Existing handles logged in when they were made and
// keep that login.
QV_EXPORT long QvHIMNL_setFTDefaultCredentials(QvCErrorListPool& pool, const char* user,
                                               const char* password) {
  const Reporter report(pool, "QvHIMNL_setFTDefaultCredentials");
  if (!user || !password) {
    report(QvEGenericError::kNullArgument);
    return -1;
  }
  try {
    qv::ft::setDefaultCredentials(user, password);
  } catch (const std::bad_alloc&) {
    report(QvEGenericError::kOutOfMemory);
    return -1;
  }
  return 0;
}

}  // extern "C"
