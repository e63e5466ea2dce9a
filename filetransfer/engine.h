// The FTP engine behind the file transfer exports: one control connection
// and at most one passive data connection to the same host.
//
// Every operation returns a negative value on failure, with the reasons
// recorded into the given list; callers look at the result, never at the
// list's count. A send or receive failure on the control connection (or a
// 421 reply) drops it; later operations then fail as not connected. The
// engine takes no locks: one thread at a time (the exports serialise on the
// handle). Blocking calls wait at most 10 s for a connect and 15 s for any
// chunk of data; a reply still unfinished after 15 s is given up and the
// control connection dropped. Listings and downloads have an overall limit
// (120 s unless given), uploads max(120 s, size / 5 MB/s).
//
// The implementation is split by concern: engine_connection.cc (sockets,
// deadlines, moving bytes), engine_control.cc (commands and replies),
// engine_transfer.cc (passive connections, listings, downloads, uploads).
// Recorded function names are the operations' "QvCFTPClient::..." texts.
#ifndef QV_FILETRANSFER_ENGINE_H
#define QV_FILETRANSFER_ENGINE_H

#include <QvONCRPC/filetransfer.h>

#include "filetransfer/reply.h"
#include "frame/owners.h"
#include "frame/record.h"
#include "net/socket.h"

#include <cstdio>
#include <memory>
#include <string>

class QvCErrorListPool;

namespace qv::ft {

class FtpEngine {
 public:
  static constexpr size_t kBufferSize = 65536;
  // Default time limits of a whole transfer, in seconds.
  static constexpr unsigned kDownloadLimit = 120;
  static constexpr unsigned kListLimit = kDownloadLimit;
  static constexpr unsigned kMinUploadLimit = 120;
  static constexpr unsigned long long kUploadBytesPerSecond = 5000000;

  FtpEngine();
  // A still open control connection is closed politely, reporting into the
  // calling thread's master error list.
  ~FtpEngine();
  FtpEngine(const FtpEngine&) = delete;
  FtpEngine& operator=(const FtpEngine&) = delete;

  int doOpen(QvCErrorListPool& list, const char* host, unsigned short port);
  int doLogin(QvCErrorListPool& list, const char* user, const char* password);
  int doBinary(QvCErrorListPool& list);
  int doCD(QvCErrorListPool& list, const char* path);
  int doDelete(QvCErrorListPool& list, const char* name);
  int doMkDir(QvCErrorListPool& list, const char* name);
  int doRmDir(QvCErrorListPool& list, const char* name);
  int doRename(QvCErrorListPool& list, const char* oldName, const char* newName);
  // The raw listing into destination (zero-terminated); *size is the
  // capacity on entry and the bytes used, zero included, on success.
  // limitSeconds 0 takes kListLimit.
  int doList(QvCErrorListPool& list, const char* path, char* destination, unsigned long* size,
             bool useList, unsigned limitSeconds = 0);
  // Bytes moved, or -1. limitSeconds 0 takes the defaults above. A refused
  // download leaves the local file as it was, and creates none.
  long long doGet(QvCErrorListPool& list, const wchar_t* localPath, const char* remoteName,
                  QvFTProgressCallback progress, void* data, unsigned limitSeconds);
  long long doPut(QvCErrorListPool& list, const wchar_t* localPath, const char* remoteName,
                  QvFTProgressCallback progress, void* data, unsigned limitSeconds);
  // QUIT and close; always 0.
  int closeConnection(QvCErrorListPool& list);

  bool isConnected() const { return control_.valid(); }

 private:
  // A file transfer's direction (engine_transfer.cc).
  struct Transfer;
  struct Download;
  struct Upload;

  // ---- engine_connection.cc ----
  // A connected, blocking socket with the engine's time-outs, or invalid.
  UniqueSocket connectToServer(QvCErrorListPool& list, const char* host, unsigned short port,
                               int receiveBuffer, int sendBuffer);
  long sendData(QvCErrorListPool& list, QvSocket s, const char* data, size_t length);
  long recvData(QvCErrorListPool& list, QvSocket s, char* buffer, size_t length, bool peek);

  // ---- engine_control.cc ----
  bool connected(const frame::Reporter& report) const;
  long sendCommand(QvCErrorListPool& list, const std::string& line);
  // One line of a reply whose whole reply has until deadline.
  int getLine(QvCErrorListPool& list, const net::Deadline& deadline);
  // The code of the next complete reply, or -1.
  int getReply(QvCErrorListPool& list);
  int commandAndReply(QvCErrorListPool& list, const char* command, const char* argument,
                      int expected);
  int simpleCommand(QvCErrorListPool& list, const char* function, const char* command,
                    const char* argument, int expected);

  // ---- engine_transfer.cc ----
  int doPassive(QvCErrorListPool& list, int receiveBuffer, int sendBuffer);
  // doGet and doPut: the connection, the local path in the locale's form,
  // then the transfer in way's direction.
  long long transferFile(Transfer& way, const wchar_t* localPath, const char* remoteName,
                         QvFTProgressCallback progress, void* data, unsigned limitSeconds);
  // ABOR, drain the data connection, and read replies up to NOOP's, so the
  // next command reads its own reply.
  void abortTransfer(QvCErrorListPool& list);

  std::unique_ptr<char[]> buffer_;  // data chunks
  ReplyLine line_;                  // the reply line last read
  std::string host_;                // where doOpen connected; data goes there too
  UniqueSocket control_;
  UniqueSocket data_;
  bool binary_ = false;
};

}  // namespace qv::ft

#endif
