// File transfer to and from a target's FTP server.
//
// A handle from QvHIMNL_createFTClientHandle is connected and logged in; the
// other calls lock it (waiting at most 5 s for another thread's call on the
// same handle), run their FTP commands and record failures into the caller's
// error list. Calls on one handle serialise; calls on different handles run
// in parallel. Connecting and deleting take a process-wide lock, so
// connections are made one at a time. There is no reconnect: once the
// control connection is lost every call fails until the caller deletes the
// handle and creates a new one.
//
// Results: 0 (or a byte count) on success, -1 on failure with the reasons
// recorded (one or more engine entries, then
// QvEFileTransferError::kOperationFailed naming the export).
#ifndef QVONCRPC_FILETRANSFER_H
#define QVONCRPC_FILETRANSFER_H

#include <QvErrorHandling/QvExport.h>

#include <cstdint>

class QvCErrorListPool;

// Codes of the file transfer module (texts registered by the library).
namespace QvEFileTransferError {
constexpr uint32_t kInvalidHandle = 0x13500000;    // also a null size pointer
constexpr uint32_t kLockTimeout = 0x13500001;      // another call held the handle 5 s
constexpr uint32_t kOperationFailed = 0x13500002;  // follows the engine's entries
constexpr uint32_t kZeroSizeBuffer = 0x13500003;
constexpr uint32_t kNotConnected = 0x13500800;
constexpr uint32_t kAlreadyConnected = 0x13500801;
constexpr uint32_t kConnectFailed = 0x13500802;
constexpr uint32_t kGreetingRefused = 0x13500803;      // "%i": reply
constexpr uint32_t kPassiveFailed = 0x13500804;
constexpr uint32_t kNoPassiveData = 0x13500805;        // "%s": reply line
constexpr uint32_t kBadPassivePort = 0x13500806;       // "%i": port
constexpr uint32_t kNoUserName = 0x13500808;
constexpr uint32_t kLoginFailed = 0x13500809;
constexpr uint32_t kPasswordRequired = 0x1350080A;
constexpr uint32_t kLoginRejected = 0x1350080B;        // "%i": reply
constexpr uint32_t kListingUnreadable = 0x1350080D;    // "%s": first line not understood
constexpr uint32_t kNoLocalFile = 0x1350080F;
constexpr uint32_t kLocalFileUnreadable = 0x13500810;  // "%s%s": local path, system reason
constexpr uint32_t kNoHost = 0x13500811;
constexpr uint32_t kNoSocket = 0x13500813;
constexpr uint32_t kConnectRefused = 0x13500814;       // "%s%u%i": host, port, errno
constexpr uint32_t kSocketOptions = 0x13500815;
constexpr uint32_t kBadName = 0x13500816;              // missing, blank, or with CR/LF
constexpr uint32_t kUnexpectedReply = 0x13500817;      // "%i%i%s%s": reply, expected, command, path
constexpr uint32_t kBufferTooSmall = 0x13500818;       // "%i%i": needed, capacity
constexpr uint32_t kTimedOut = 0x13500819;             // "%i": seconds
constexpr uint32_t kLocalWriteFailed = 0x1350081A;     // "%s%s": local path, system reason
constexpr uint32_t kSizeMismatch = 0x1350081B;         // "%i%i"
constexpr uint32_t kConnectionBroken = 0x1350081C;     // "%i": errno
constexpr uint32_t kBlockedByFilter = 0x1350081D;      // "%s%u": host, port
constexpr uint32_t kQuotaExceeded = 0x1350081E;
constexpr uint32_t kNotWritable = 0x1350081F;          // "%s%s": command, path (553)
constexpr uint32_t kAccessDenied = 0x13500820;         // "%s%s%s": command, path, the
                                                       // server's reason (550)
constexpr uint32_t kTransferTooLong = 0x13500821;      // "%i": seconds
constexpr uint32_t kSocketMode = 0x13500822;           // "%i": errno
constexpr uint32_t kConnectionExpired = 0x13500823;    // "%s%s": command, path (421)
}  // namespace QvEFileTransferError

// Called after every chunk of a transfer with the bytes moved so far, on
// the calling thread.
typedef void (*QvFTProgressCallback)(unsigned long long bytes, void* data);

extern "C" {

// Connects to host (void* to dotted IPv4 text) on port (0 = 21) and logs in.
// user null: the default credentials (see QvHIMNL_setFTDefaultCredentials);
// a user with a null password fails with 1024 before any traffic. *handle is
// cleared first and set only on success.
QV_EXPORT long QvHIMNL_createFTClientHandle(QvCErrorListPool& pool, void* host, void** handle,
                                            const char* user, const char* password,
                                            unsigned short port);
// Says goodbye to the server and frees the handle. Fails, leaving the handle
// alive, when another call holds it for more than 5 s.
QV_EXPORT long QvHIMNL_deleteFTClientHandle(QvCErrorListPool& pool, void* handle);

// Binary transfers between a local file (wide path, converted to the
// locale's multibyte form) and remoteName in remoteDirectory. Return the
// bytes moved. Downloads may take 120 s; uploads max(120 s, size / 5 MB/s).
// context is not used.
QV_EXPORT long long QvHIMNL_putFileU(QvCErrorListPool& pool, void* context, void* handle,
                                     const wchar_t* localPath, const char* remoteDirectory,
                                     const char* remoteName, QvFTProgressCallback progress,
                                     void* progressData);
QV_EXPORT long long QvHIMNL_getFileU(QvCErrorListPool& pool, void* context, void* handle,
                                     const char* remoteDirectory, const char* remoteName,
                                     const wchar_t* localPath, QvFTProgressCallback progress,
                                     void* progressData);

// Lists remotePath into buffer (within 120 s), one line per entry:
//   "%X|%10u|%s|%s-%02d-%02d|%s\n"  flags|size|group|time-or-year-month-day|name
// flags: 0x8 file, 0x4 directory, 0xA link, 0x10 unknown, +0x1 when others
// may not write. *size is the buffer's capacity on entry and 0 after a
// success; when the text (plus 2) does not fit, -1 is returned with nothing
// recorded and *size set to the room needed. A listing none of whose lines
// could be read (and that holds more than blank lines and a "total" header)
// fails with kListingUnreadable naming the first such line.
QV_EXPORT long QvHIMNL_listDir(QvCErrorListPool& pool, void* context, void* handle,
                               const char* remotePath, char* buffer, unsigned long* size);

QV_EXPORT long QvHIMNL_makeDir(QvCErrorListPool& pool, void* context, void* handle,
                               const char* remoteDirectory, const char* name);
QV_EXPORT long QvHIMNL_removeDir(QvCErrorListPool& pool, void* context, void* handle,
                                 const char* remoteDirectory, const char* name);
QV_EXPORT long QvHIMNL_deleteFile(QvCErrorListPool& pool, void* context, void* handle,
                                  const char* remoteDirectory, const char* name);
QV_EXPORT long QvHIMNL_renameFile(QvCErrorListPool& pool, void* context, void* handle,
                                  const char* remoteDirectory, const char* oldName,
                                  const char* newName);

// Replaces the credentials used when a handle is created without a user
// (initially "ftp" / "qzk"). Affects later creates only; any thread. Both
// must be non-null (1024 otherwise). The password is kept only in memory and
// never recorded or shown.
QV_EXPORT long QvHIMNL_setFTDefaultCredentials(QvCErrorListPool& pool, const char* user,
                                               const char* password);

}  // extern "C"

#endif
