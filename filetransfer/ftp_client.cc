#include "filetransfer/ftp_client.h"

#include "filetransfer/credentials.h"
#include "filetransfer/local_path.h"
#include "filetransfer/net.h"
#include "frame/library.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/frame.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace E = QvEFileTransferError;
namespace os = QvNRtosAbstraction;

namespace {

constexpr long kConnectWaitMs = 10000;
constexpr long kSocketTimeoutMs = 15000;
constexpr unsigned kIoLimitSeconds = 15;
constexpr int kTransferSocketBuffer = 2 * 1024 * 1024;
// Replies read after ABOR before the NOOP marker must have shown up.
constexpr int kMaxRepliesAfterAbort = 4;

uint64_t ticks() { return QvRtosAbstractionTime_getTicks64(); }
uint64_t ticksPerSecond() { return QvRtosAbstractionTime_getTicksPerSec(); }

int clampInt(unsigned long long value) {
  return value > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

QvCErrorList& to(QvCErrorListPool& list) { return list.getErrorList(); }

const char* skipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

bool fitsCommand(const char* text) { return qv::ft::isSafeArgument(text ? text : ""); }

// A name for CWD, DELE, MKD, RMD, RNFR, RNTO: present and not blank, too.
bool usableName(const char* name) { return name && *skipBlanks(name) && fitsCommand(name); }

}  // namespace

QvCFTPClient::QvCFTPClient() : buffer_(new char[kBufferSize]()) {}

QvCFTPClient::~QvCFTPClient() {
  if (control_ != kQvInvalidSocket) {
    closeConnection(QvCErrorManager::getInstance().getMasterErrorList());
  }
  closeData();
  closeControl();
}

void QvCFTPClient::closeControl() {
  if (control_ != kQvInvalidSocket) os::closesocket(control_);
  control_ = kQvInvalidSocket;
}

void QvCFTPClient::closeData() {
  if (data_ != kQvInvalidSocket) os::closesocket(data_);
  data_ = kQvInvalidSocket;
}

QvSocket QvCFTPClient::connectToServer(QvCErrorListPool& list, const char* host,
                                       unsigned short port, int receiveBuffer, int sendBuffer) {
  static const char* const kFn = "QvCFTPClient::connectToServer";
  if (!host || !*host) {
    to(list).setError(E::kNoHost, __LINE__, kFn, nullptr);
    return kQvInvalidSocket;
  }
  const uint32_t before = list.getErrorCount();
  const unsigned long address = os::stringToIpV4(list, host);
  if (list.getErrorCount() != before) return kQvInvalidSocket;

  QvSocket s = qv::ft::net::openTcp();
  if (s == kQvInvalidSocket) {
    to(list).setError(E::kNoSocket, __LINE__, kFn, nullptr);
    return kQvInvalidSocket;
  }
  if (qv::ft::net::setBlocking(s, false) != 0) {
    const int error = os::getErrorNo();
    os::closesocket(s);
    to(list).setError(E::kSocketMode, __LINE__, kFn, "%i", error);
    return kQvInvalidSocket;
  }

  int error = 0;
  if (qv::ft::net::connectIpv4(s, address, port) != 0) {
    error = os::getErrorNo();
    if (qv::ft::net::connectPending(error)) error = 0;
  }
  if (error == 0) {
    const int ready = qv::ft::net::waitWritable(s, kConnectWaitMs);
    if (ready == 0) {
      os::closesocket(s);
      to(list).setError(E::kConnectRefused, __LINE__, kFn, "%s%u%i", host, unsigned{port},
                        qv::ft::net::timedOutError());
      return kQvInvalidSocket;
    }
    // Writable also means failed: the outcome is in SO_ERROR.
    error = ready < 0 ? os::getErrorNo() : qv::ft::net::pendingError(s);
  }
  if (error != 0) {
    os::closesocket(s);
    if (qv::ft::net::isFilterRefusal(error)) {
      to(list).setError(E::kBlockedByFilter, __LINE__, kFn, "%s%u", host, unsigned{port});
    } else {
      to(list).setError(E::kConnectRefused, __LINE__, kFn, "%s%u%i", host, unsigned{port}, error);
    }
    return kQvInvalidSocket;
  }

  if (qv::ft::net::setBlocking(s, true) != 0) {
    error = os::getErrorNo();
    os::closesocket(s);
    to(list).setError(E::kSocketMode, __LINE__, kFn, "%i", error);
    return kQvInvalidSocket;
  }
  qv::ft::net::setBufferSizes(s, receiveBuffer, sendBuffer);
  if (qv::ft::net::setTimeouts(s, kSocketTimeoutMs) != 0) {
    os::closesocket(s);
    to(list).setError(E::kSocketOptions, __LINE__, kFn, nullptr);
    return kQvInvalidSocket;
  }
  return s;
}

long QvCFTPClient::sendData(QvCErrorListPool& list, QvSocket s, const char* data, size_t length) {
  static const char* const kFn = "QvCFTPClient::sendData";
  if (s == kQvInvalidSocket) {
    to(list).setError(E::kNotConnected, __LINE__, kFn, nullptr);
    return -1;
  }
  if (length == 0) return 0;
  const uint64_t start = ticks();
  for (;;) {
    const long sent = qv::ft::net::sendAll(s, data, length);
    if (sent >= 0) {
      if (static_cast<size_t>(sent) != length) {
        to(list).setError(E::kSizeMismatch, __LINE__, kFn, "%i%i", clampInt(sent),
                          clampInt(length));
        return -1;
      }
      return sent;
    }
    const int error = os::getErrorNo();
    if (os::isSocketConnectionError(sent)) {
      to(list).setError(E::kConnectionBroken, __LINE__, kFn, "%i", error);
      return -1;
    }
    if (ticks() - start >= kIoLimitSeconds * ticksPerSecond()) {
      to(list).setError(E::kTimedOut, __LINE__, kFn, "%i", int{kIoLimitSeconds});
      return -1;
    }
    os::usleep(1000);
  }
}

long QvCFTPClient::recvData(QvCErrorListPool& list, QvSocket s, char* buffer, size_t length,
                            bool peek) {
  static const char* const kFn = "QvCFTPClient::recvData";
  if (s == kQvInvalidSocket) {
    to(list).setError(E::kNotConnected, __LINE__, kFn, nullptr);
    return -1;
  }
  if (length == 0) return 0;
  const uint64_t start = ticks();
  for (;;) {
    const long received = qv::ft::net::receive(s, buffer, length, peek);
    if (received >= 0) return received;
    const int error = os::getErrorNo();
    if (os::isSocketConnectionError(received)) {
      to(list).setError(E::kConnectionBroken, __LINE__, kFn, "%i", error);
      return -1;
    }
    // The socket's own 15 s receive time-out normally ends the first wait.
    if (ticks() - start >= kIoLimitSeconds * ticksPerSecond()) {
      to(list).setError(E::kTimedOut, __LINE__, kFn, "%i", int{kIoLimitSeconds});
      return -1;
    }
    os::usleep(1000);
  }
}

long QvCFTPClient::sendCommand(QvCErrorListPool& list, const std::string& line) {
  const long sent = sendData(list, control_, line.data(), line.size());
  if (sent < 0) closeControl();
  return sent;
}

int QvCFTPClient::getLine(QvCErrorListPool& list, uint64_t replyStart) {
  static const char* const kFn = "QvCFTPClient::getLine";
  line_.clear();
  while (!line_.complete()) {
    // Each read is bounded, but a server that keeps a reply going (endless
    // continuation lines, or a line trickled in) would hold us forever.
    // Mid-reply the connection is out of step, so it goes.
    if (ticks() - replyStart >= kIoLimitSeconds * ticksPerSecond()) {
      closeControl();
      to(list).setError(E::kTimedOut, __LINE__, kFn, "%i", int{kIoLimitSeconds});
      return -1;
    }
    // Peek, then take exactly the line: the next reply or the data that
    // follows must stay in the socket.
    long seen = recvData(list, control_, buffer_.get(), kBufferSize, true);
    if (seen > 0) {
      const size_t wanted = line_.wanted(buffer_.get(), static_cast<size_t>(seen));
      seen = recvData(list, control_, buffer_.get(), wanted, false);
      if (seen > 0) line_.feed(buffer_.get(), static_cast<size_t>(seen));
    }
    if (seen < 0) {
      closeControl();
      return -1;
    }
    if (seen == 0) {
      // The server closed the control connection: nothing more will come.
      closeControl();
      to(list).setError(E::kConnectionBroken, __LINE__, kFn, "%i",
                        qv::ft::net::closedByPeerError());
      return -1;
    }
  }
  return 0;
}

int QvCFTPClient::getReply(QvCErrorListPool& list) {
  const uint64_t start = ticks();
  for (;;) {
    if (getLine(list, start) != 0) return -1;
    const int code = qv::ft::replyLineCode(line_.text());
    if (code >= 1) return code;
  }
}

int QvCFTPClient::commandAndReply(QvCErrorListPool& list, const char* command,
                                  const char* argument, int expected) {
  static const char* const kFn = "QvCFTPClient::commandAndReply";
  const char* path = argument ? argument : "";
  if (!fitsCommand(path)) {
    to(list).setError(E::kBadName, __LINE__, kFn, nullptr);
    return -1;
  }
  if (sendCommand(list, qv::ft::formatCommand(command, path)) < 0) return -1;
  const int reply = getReply(list);
  if (reply < 0) return -1;
  // 125 is the other preliminary reply a transfer command may get: the
  // data connection was already open when the command came.
  if (reply == expected || (expected == 150 && reply == 125)) return 0;
  switch (reply) {
    case 550:
      to(list).setError(E::kAccessDenied, __LINE__, kFn, "%s%s", command, path);
      break;
    case 553:
      to(list).setError(E::kNotWritable, __LINE__, kFn, "%s%s", command, path);
      break;
    case 421:
      // The server is closing the connection; it is of no further use.
      to(list).setError(E::kConnectionExpired, __LINE__, kFn, "%s%s", command, path);
      closeControl();
      return -1;
    default:
      break;
  }
  to(list).setError(E::kUnexpectedReply, __LINE__, kFn, "%i%i%s%s", reply, expected, command,
                    path);
  return -1;
}

int QvCFTPClient::doOpen(QvCErrorListPool& list, const char* host, unsigned short port) {
  static const char* const kFn = "QvCFTPClient::doOpen";
  if (control_ != kQvInvalidSocket) {
    to(list).setError(E::kAlreadyConnected, __LINE__, kFn, nullptr);
    return -1;
  }
  host_ = host ? host : "";
  control_ = connectToServer(list, host, port, 0, 0);
  if (control_ == kQvInvalidSocket) return -1;
  const uint32_t before = list.getErrorCount();
  const int greeting = getReply(list);
  if (list.getErrorCount() != before) {
    closeControl();
    to(list).setError(E::kConnectFailed, __LINE__, kFn, nullptr);
  }
  if (greeting != 220) {
    closeConnection(list);
    to(list).setError(E::kGreetingRefused, __LINE__, kFn, "%i", greeting);
    return -1;
  }
  return 0;
}

int QvCFTPClient::doLogin(QvCErrorListPool& list, const char* user, const char* password) {
  static const char* const kFn = "QvCFTPClient::doLogin";
  if (!user || !*user) {
    to(list).setError(E::kNoUserName, __LINE__, kFn, nullptr);
    return -1;
  }
  if (control_ == kQvInvalidSocket) {
    to(list).setError(E::kNotConnected, __LINE__, kFn, nullptr);
    return -1;
  }
  // A line break would end USER or PASS early and send the rest as commands.
  if (!fitsCommand(user) || !fitsCommand(password)) {
    to(list).setError(E::kLoginFailed, __LINE__, kFn, nullptr);
    return -1;
  }
  if (sendCommand(list, qv::ft::formatCommand("USER", user)) < 0) {
    to(list).setError(E::kLoginFailed, __LINE__, kFn, nullptr);
    return -1;
  }
  int reply = getReply(list);
  if (reply < 0) {
    to(list).setError(E::kLoginFailed, __LINE__, kFn, nullptr);
    return -1;
  }
  if (reply == 331) {
    if (!password || !*password) {
      to(list).setError(E::kPasswordRequired, __LINE__, kFn, nullptr);
      return -1;
    }
    std::string line = qv::ft::formatCommand("PASS", password);
    const long sent = sendCommand(list, line);
    qv::ft::wipe(&line);
    if (sent < 0) {
      to(list).setError(E::kLoginFailed, __LINE__, kFn, nullptr);
      return -1;
    }
    reply = getReply(list);
    if (reply < 0) {
      to(list).setError(E::kLoginFailed, __LINE__, kFn, nullptr);
      return -1;
    }
  }
  if (reply != 230) {
    to(list).setError(E::kLoginRejected, __LINE__, kFn, "%i", reply);
    return -1;
  }
  return 0;
}

int QvCFTPClient::doBinary(QvCErrorListPool& list) {
  if (control_ == kQvInvalidSocket) {
    to(list).setError(E::kNotConnected, __LINE__, "QvCFTPClient::doBinary", nullptr);
    return -1;
  }
  if (commandAndReply(list, "TYPE I", nullptr, 200) != 0) return -1;
  binary_ = true;
  return 0;
}

int QvCFTPClient::simpleCommand(QvCErrorListPool& list, const char* function, const char* command,
                                const char* argument, int expected) {
  if (control_ == kQvInvalidSocket) {
    to(list).setError(E::kNotConnected, __LINE__, function, nullptr);
    return -1;
  }
  if (!usableName(argument)) {
    to(list).setError(E::kBadName, __LINE__, function, nullptr);
    return -1;
  }
  return commandAndReply(list, command, skipBlanks(argument), expected);
}

int QvCFTPClient::doCD(QvCErrorListPool& list, const char* path) {
  return simpleCommand(list, "QvCFTPClient::doCD", "CWD", path, 250);
}

int QvCFTPClient::doDelete(QvCErrorListPool& list, const char* name) {
  return simpleCommand(list, "QvCFTPClient::doDelete", "DELE", name, 250);
}

int QvCFTPClient::doMkDir(QvCErrorListPool& list, const char* name) {
  return simpleCommand(list, "QvCFTPClient::doMkDir", "MKD", name, 257);
}

int QvCFTPClient::doRmDir(QvCErrorListPool& list, const char* name) {
  return simpleCommand(list, "QvCFTPClient::doRmDir", "RMD", name, 250);
}

int QvCFTPClient::doRename(QvCErrorListPool& list, const char* oldName, const char* newName) {
  static const char* const kFn = "QvCFTPClient::doRename";
  if (control_ == kQvInvalidSocket) {
    to(list).setError(E::kNotConnected, __LINE__, kFn, nullptr);
    return -1;
  }
  if (!usableName(oldName) || !usableName(newName)) {
    to(list).setError(E::kBadName, __LINE__, kFn, nullptr);
    return -1;
  }
  if (commandAndReply(list, "RNFR", skipBlanks(oldName), 350) != 0) return -1;
  return commandAndReply(list, "RNTO", skipBlanks(newName), 250);
}

int QvCFTPClient::doPassive(QvCErrorListPool& list, int receiveBuffer, int sendBuffer) {
  static const char* const kFn = "QvCFTPClient::doPassive";
  closeData();
  if (commandAndReply(list, "EPSV 1", nullptr, 229) != 0) {
    to(list).setError(E::kPassiveFailed, __LINE__, kFn, nullptr);
    return -1;
  }
  const qv::ft::PassivePort passive = qv::ft::parseExtendedPassive(line_.text());
  if (passive.kind == qv::ft::PassivePort::kNoConnectionData) {
    to(list).setError(E::kNoPassiveData, __LINE__, kFn, "%s", line_.text().c_str());
    return -1;
  }
  if (passive.kind == qv::ft::PassivePort::kBadPort) {
    to(list).setError(E::kBadPassivePort, __LINE__, kFn, "%i", static_cast<int>(passive.port));
    return -1;
  }
  // Always the control host: an address in a reply could point anywhere.
  data_ = connectToServer(list, host_.c_str(), static_cast<unsigned short>(passive.port),
                          receiveBuffer, sendBuffer);
  return data_ == kQvInvalidSocket ? -1 : 0;
}

int QvCFTPClient::doList(QvCErrorListPool& list, const char* path, char* destination,
                         unsigned long* size, bool useList) {
  static const char* const kFn = "QvCFTPClient::doList";
  if (!destination || !size || *size == 0) {
    qv::frame::recordGeneric(list, QvEGenericError::kNullArgument, __LINE__, kFn);
    return -1;
  }
  if (control_ == kQvInvalidSocket) {
    to(list).setError(E::kNotConnected, __LINE__, kFn, nullptr);
    return -1;
  }
  const char* command = useList ? "LIST" : "NLST";
  const char* shown = path ? path : "";
  if (!fitsCommand(shown)) {
    to(list).setError(E::kBadName, __LINE__, kFn, nullptr);
    return -1;
  }
  const uint32_t before = list.getErrorCount();
  doPassive(list, 0, 0);
  if (list.getErrorCount() != before) {
    to(list).setError(E::kPassiveFailed, __LINE__, kFn, nullptr);
    return -1;
  }
  if (commandAndReply(list, command, path, 150) != 0) {
    closeData();
    return -1;
  }

  const unsigned long capacity = *size;
  *size = 0;
  destination[0] = '\0';
  unsigned long total = 1;  // the terminating zero
  for (;;) {
    const long received = recvData(list, data_, buffer_.get(), kBufferSize - 1, false);
    if (received < 0) {
      closeData();
      getReply(list);  // the transfer's final reply, so the next command gets its own
      return -1;
    }
    if (received == 0) break;
    total += static_cast<unsigned long>(received);
    if (total > capacity) {
      destination[0] = '\0';
      closeData();
      to(list).setError(E::kBufferTooSmall, __LINE__, kFn, "%i%i", clampInt(total),
                        clampInt(capacity));
      getReply(list);
      return -1;
    }
    std::memcpy(destination + total - 1 - received, buffer_.get(), static_cast<size_t>(received));
    destination[total - 1] = '\0';
  }
  *size = total;
  closeData();
  const int reply = getReply(list);
  if (reply < 0) return -1;
  if (reply != 226) {
    to(list).setError(E::kUnexpectedReply, __LINE__, kFn, "%i%i%s%s", reply, 226, command, shown);
    return -1;
  }
  return 0;
}

long long QvCFTPClient::doGet(QvCErrorListPool& list, const wchar_t* localPath,
                              const char* remoteName, QvFTProgressCallback progress, void* data,
                              unsigned limitSeconds) {
  static const char* const kFn = "QvCFTPClient::doGet";
  if (control_ == kQvInvalidSocket) {
    to(list).setError(E::kNotConnected, __LINE__, kFn, nullptr);
    return -1;
  }
  std::string local;
  if (localPath && !qv::ft::toLocalPath(localPath, &local)) {
    to(list).setError(E::kLocalWriteFailed, __LINE__, kFn, nullptr);
    return -1;
  }
  return getFile(list, localPath ? local.c_str() : nullptr, remoteName, progress, data,
                 limitSeconds);
}

long long QvCFTPClient::doPut(QvCErrorListPool& list, const wchar_t* localPath,
                              const char* remoteName, QvFTProgressCallback progress, void* data,
                              unsigned limitSeconds) {
  static const char* const kFn = "QvCFTPClient::doPut";
  if (control_ == kQvInvalidSocket) {
    to(list).setError(E::kNotConnected, __LINE__, kFn, nullptr);
    return -1;
  }
  std::string local;
  if (localPath && !qv::ft::toLocalPath(localPath, &local)) {
    to(list).setError(E::kLocalFileUnreadable, __LINE__, kFn, nullptr);
    return -1;
  }
  return putFile(list, localPath ? local.c_str() : nullptr, remoteName, progress, data,
                 limitSeconds);
}

long long QvCFTPClient::getFile(QvCErrorListPool& list, const char* localPath,
                                const char* remoteName, QvFTProgressCallback progress, void* data,
                                unsigned limitSeconds) {
  static const char* const kFn = "QvCFTPClient::getFile";
  if (!localPath || !*localPath) {
    to(list).setError(E::kNoLocalFile, __LINE__, kFn, nullptr);
    return -1;
  }
  if (!fitsCommand(remoteName)) {
    to(list).setError(E::kBadName, __LINE__, kFn, nullptr);
    return -1;
  }
  // Emptied only once the server sends the file: a refused download keeps
  // what the destination held.
  std::FILE* file = qv::ft::openDestination(localPath, binary_);
  if (!file) {
    to(list).setError(E::kLocalWriteFailed, __LINE__, kFn, nullptr);
    return -1;
  }
  const uint32_t before = list.getErrorCount();
  doPassive(list, kTransferSocketBuffer, 0);
  if (list.getErrorCount() != before) {
    std::fclose(file);
    return -1;
  }
  if (commandAndReply(list, "RETR", remoteName, 150) != 0) {
    std::fclose(file);
    closeData();
    return -1;
  }
  if (!qv::ft::emptyDestination(file)) {
    to(list).setError(E::kLocalWriteFailed, __LINE__, kFn, nullptr);
    std::fclose(file);
    abortTransfer(list);
    return -1;
  }

  const unsigned limit = limitSeconds ? limitSeconds : kDownloadLimit;
  const uint64_t start = ticks();
  unsigned long long total = 0;
  bool failed = false;
  for (;;) {
    const long received = recvData(list, data_, buffer_.get(), kBufferSize, false);
    if (received < 0) {
      closeData();
      failed = true;
      break;
    }
    if (received == 0) break;
    const size_t written = std::fwrite(buffer_.get(), 1, static_cast<size_t>(received), file);
    total += written;
    if (progress) progress(total, data);
    if (written < static_cast<size_t>(received)) {
      to(list).setError(E::kSizeMismatch, __LINE__, kFn, "%i%i", clampInt(written),
                        clampInt(received));
      failed = true;
      break;
    }
    if (ticks() - start > limit * ticksPerSecond()) {
      to(list).setError(E::kTransferTooLong, __LINE__, kFn, "%i", static_cast<int>(limit));
      failed = true;
      break;
    }
  }
  // A failed final flush loses data as surely as a short write.
  if (std::fclose(file) != 0 && !failed) {
    to(list).setError(E::kLocalWriteFailed, __LINE__, kFn, nullptr);
    failed = true;
  }
  if (failed) {
    abortTransfer(list);
    return -1;
  }
  closeData();
  const int reply = getReply(list);
  if (reply < 0) return -1;
  if (reply != 226) {
    to(list).setError(E::kUnexpectedReply, __LINE__, kFn, "%i%i%s%s", reply, 226, "RETR",
                      remoteName ? remoteName : "");
    return -1;
  }
  return static_cast<long long>(total);
}

void QvCFTPClient::abortTransfer(QvCErrorListPool& list) {
  if (control_ != kQvInvalidSocket) sendCommand(list, "ABOR\r\n");
  if (data_ != kQvInvalidSocket) {
    // Bounded: a server that keeps sending must not keep us here.
    const uint64_t start = ticks();
    for (;;) {
      const long drained = recvData(list, data_, buffer_.get(), kBufferSize, false);
      if (drained <= 0) break;
      if (ticks() - start >= kIoLimitSeconds * ticksPerSecond()) break;
    }
    closeData();
  }
  if (control_ == kQvInvalidSocket) return;
  // ABOR gets one or two replies (426 for the transfer, then 226 or 225)
  // depending on how far the server had come. NOOP's 200 marks the end, so
  // the next command reads its own reply.
  if (sendCommand(list, "NOOP\r\n") < 0) return;
  for (int i = 0; i < kMaxRepliesAfterAbort; ++i) {
    const int reply = getReply(list);
    if (reply < 0) return;
    if (reply == 200) return;
  }
  closeControl();
}

long long QvCFTPClient::putFile(QvCErrorListPool& list, const char* localPath,
                                const char* remoteName, QvFTProgressCallback progress, void* data,
                                unsigned limitSeconds) {
  static const char* const kFn = "QvCFTPClient::putFile";
  if (!localPath || !*localPath) {
    to(list).setError(E::kNoLocalFile, __LINE__, kFn, nullptr);
    return -1;
  }
  if (!fitsCommand(remoteName)) {
    to(list).setError(E::kBadName, __LINE__, kFn, nullptr);
    return -1;
  }
  std::FILE* file = std::fopen(localPath, binary_ ? "rbe" : "re");
  if (!file) {
    to(list).setError(E::kLocalFileUnreadable, __LINE__, kFn, nullptr);
    return -1;
  }
  const uint32_t before = list.getErrorCount();
  if (doPassive(list, 0, kTransferSocketBuffer) == 0) {
    commandAndReply(list, "STOR", remoteName, 150);
  }
  if (list.getErrorCount() != before) {
    std::fclose(file);
    closeData();
    return -1;
  }

  unsigned long long size = 0;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long end = std::ftell(file);
    if (end > 0) size = static_cast<unsigned long long>(end);
  }
  std::fseek(file, 0, SEEK_SET);
  unsigned limit = limitSeconds;
  if (limit == 0) {
    limit = static_cast<unsigned>(
        std::max<unsigned long long>(kMinUploadLimit, size / kUploadBytesPerSecond));
  }

  const uint64_t start = ticks();
  unsigned long long total = 0;
  bool failed = false;
  for (;;) {
    const size_t read = std::fread(buffer_.get(), 1, kBufferSize, file);
    if (read == 0) {
      if (std::ferror(file)) {
        to(list).setError(E::kLocalFileUnreadable, __LINE__, kFn, nullptr);
        failed = true;
      }
      break;
    }
    const long sent = sendData(list, data_, buffer_.get(), read);
    if (sent < 0) {
      closeData();
      failed = true;
      break;
    }
    total += static_cast<unsigned long long>(sent);
    if (progress) progress(total, data);
    if (ticks() - start > static_cast<uint64_t>(limit) * ticksPerSecond()) {
      to(list).setError(E::kTransferTooLong, __LINE__, kFn, "%i", static_cast<int>(limit));
      failed = true;
      break;
    }
  }
  std::fclose(file);
  closeData();
  const int reply = getReply(list);
  if (reply < 0) return -1;
  if (reply == 552) {
    to(list).setError(E::kQuotaExceeded, __LINE__, kFn, nullptr);
    return -1;
  }
  if (failed) return -1;
  if (reply != 226) {
    to(list).setError(E::kUnexpectedReply, __LINE__, kFn, "%i%i%s%s", reply, 226, "STOR",
                      remoteName ? remoteName : "");
    return -1;
  }
  return static_cast<long long>(total);
}

int QvCFTPClient::closeConnection(QvCErrorListPool& list) {
  if (control_ == kQvInvalidSocket) return 0;
  if (sendCommand(list, "QUIT\r\n") >= 0) getReply(list);
  closeControl();
  return 0;
}
