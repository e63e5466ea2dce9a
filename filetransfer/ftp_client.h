// The FTP client engine: one control connection and at most one passive
// data connection to the same host.
//
// Every operation records its failures into the given list and returns a
// negative value. A send or receive failure on the control connection (or a
// 421 reply) drops it; later operations then fail as not connected. The
// engine takes no locks: one thread at a time (the exports serialise on the
// handle). Blocking calls wait at most 10 s for a connect and 15 s for any
// chunk of data; a reply still unfinished after 15 s is given up and the
// control connection dropped.
#ifndef QV_FILETRANSFER_FTP_CLIENT_H
#define QV_FILETRANSFER_FTP_CLIENT_H

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/filetransfer.h>

#include "filetransfer/reply.h"

#include <memory>
#include <string>

class QvCErrorListPool;

class QvCFTPClient {
 public:
  static constexpr size_t kBufferSize = 65536;
  // Default time limits of a whole transfer, in seconds.
  static constexpr unsigned kDownloadLimit = 120;
  static constexpr unsigned kMinUploadLimit = 120;
  static constexpr unsigned long long kUploadBytesPerSecond = 5000000;

  QvCFTPClient();
  // A still open control connection is closed politely, reporting into the
  // calling thread's master error list.
  ~QvCFTPClient();
  QvCFTPClient(const QvCFTPClient&) = delete;
  QvCFTPClient& operator=(const QvCFTPClient&) = delete;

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
  int doList(QvCErrorListPool& list, const char* path, char* destination, unsigned long* size,
             bool useList);
  // Bytes moved, or -1. limitSeconds 0 takes the defaults above.
  long long doGet(QvCErrorListPool& list, const wchar_t* localPath, const char* remoteName,
                  QvFTProgressCallback progress, void* data, unsigned limitSeconds);
  long long doPut(QvCErrorListPool& list, const wchar_t* localPath, const char* remoteName,
                  QvFTProgressCallback progress, void* data, unsigned limitSeconds);
  // QUIT and close; always 0.
  int closeConnection(QvCErrorListPool& list);

  bool isConnected() const { return control_ != kQvInvalidSocket; }

 private:
  QvSocket connectToServer(QvCErrorListPool& list, const char* host, unsigned short port,
                           int receiveBuffer, int sendBuffer);
  int commandAndReply(QvCErrorListPool& list, const char* command, const char* argument,
                      int expected);
  int simpleCommand(QvCErrorListPool& list, const char* function, const char* command,
                    const char* argument, int expected);
  int doPassive(QvCErrorListPool& list, int receiveBuffer, int sendBuffer);
  int getReply(QvCErrorListPool& list);
  // One line of a reply that began at replyStart (ticks); the whole reply
  // gets 15 s.
  int getLine(QvCErrorListPool& list, uint64_t replyStart);
  long sendData(QvCErrorListPool& list, QvSocket s, const char* data, size_t length);
  long recvData(QvCErrorListPool& list, QvSocket s, char* buffer, size_t length, bool peek);
  long sendCommand(QvCErrorListPool& list, const std::string& line);
  long long getFile(QvCErrorListPool& list, const char* localPath, const char* remoteName,
                    QvFTProgressCallback progress, void* data, unsigned limitSeconds);
  long long putFile(QvCErrorListPool& list, const char* localPath, const char* remoteName,
                    QvFTProgressCallback progress, void* data, unsigned limitSeconds);
  void abortTransfer(QvCErrorListPool& list);
  void closeControl();
  void closeData();

  std::unique_ptr<char[]> buffer_;  // data chunks
  qv::ft::ReplyLine line_;          // the reply line last read
  std::string host_;                // where doOpen connected; data goes there too
  QvSocket control_ = kQvInvalidSocket;
  QvSocket data_ = kQvInvalidSocket;
  bool binary_ = false;
};

#endif
