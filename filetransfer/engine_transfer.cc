// Passive data connections and what travels over them: listings, downloads
// and uploads, each within its overall time limit.
#include "filetransfer/engine.h"

#include "net/local_file.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/frame.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace qv::ft {
namespace {

namespace E = QvEFileTransferError;

constexpr int kTransferSocketBuffer = 2 * 1024 * 1024;
constexpr int64_t kDrainLimitUs = 15'000'000;
// Replies read after ABOR before the NOOP marker must have shown up.
constexpr int kMaxRepliesAfterAbort = 4;

int clampInt(unsigned long long value) {
  return value > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

net::Deadline afterSeconds(unsigned seconds) {
  return net::Deadline::after(static_cast<int64_t>(seconds) * 1'000'000);
}

}  // namespace

int FtpEngine::doPassive(QvCErrorListPool& list, int receiveBuffer, int sendBuffer) {
  const frame::Reporter report(list, "QvCFTPClient::doPassive");
  data_.reset();
  if (commandAndReply(list, "EPSV 1", nullptr, kExtendedPassive) != 0) {
    report(E::kPassiveFailed);
    return -1;
  }
  const PassivePort passive = parseExtendedPassive(line_.text());
  if (passive.kind == PassivePort::kNoConnectionData) {
    report(E::kNoPassiveData, "%s", line_.text().c_str());
    return -1;
  }
  if (passive.kind == PassivePort::kBadPort) {
    report(E::kBadPassivePort, "%i", static_cast<int>(passive.port));
    return -1;
  }
  // Always the control host: an address in a reply could point anywhere.
  data_ = connectToServer(list, host_.c_str(), static_cast<unsigned short>(passive.port),
                          receiveBuffer, sendBuffer);
  return data_ ? 0 : -1;
}

int FtpEngine::doList(QvCErrorListPool& list, const char* path, char* destination,
                      unsigned long* size, bool useList, unsigned limitSeconds) {
  const frame::Reporter report(list, "QvCFTPClient::doList");
  if (!destination || !size || *size == 0) {
    report(QvEGenericError::kNullArgument);
    return -1;
  }
  if (!connected(report)) return -1;
  const char* command = useList ? "LIST" : "NLST";
  const char* shown = path ? path : "";
  if (!isSafeArgument(shown)) {
    report(E::kBadName);
    return -1;
  }
  if (doPassive(list, 0, 0) != 0) {
    report(E::kPassiveFailed);
    return -1;
  }
  if (commandAndReply(list, command, path, kOpeningData) != 0) {
    data_.reset();
    return -1;
  }

  const unsigned long capacity = *size;
  *size = 0;
  destination[0] = '\0';
  unsigned long total = 1;  // the terminating zero
  // A listing trickled in byte by byte keeps every read within its 15 s;
  // only an overall limit ends it.
  const unsigned limit = limitSeconds ? limitSeconds : kListLimit;
  const net::Deadline deadline = afterSeconds(limit);
  for (;;) {
    const long received = recvData(list, data_.get(), buffer_.get(), kBufferSize - 1, false);
    if (received < 0) {
      data_.reset();
      getReply(list);  // the transfer's final reply, so the next command gets its own
      return -1;
    }
    if (received == 0) break;
    total += static_cast<unsigned long>(received);
    if (total > capacity) {
      destination[0] = '\0';
      data_.reset();
      report(E::kBufferTooSmall, "%i%i", clampInt(total), clampInt(capacity));
      getReply(list);
      return -1;
    }
    std::memcpy(destination + total - 1 - received, buffer_.get(), static_cast<size_t>(received));
    destination[total - 1] = '\0';
    if (deadline.passed()) {
      destination[0] = '\0';
      report(E::kTransferTooLong, "%i", static_cast<int>(limit));
      abortTransfer(list);
      return -1;
    }
  }
  *size = total;
  data_.reset();
  const int reply = getReply(list);
  if (reply < 0) return -1;
  if (reply != kClosingData) {
    report(E::kUnexpectedReply, "%i%i%s%s", reply, int{kClosingData}, command, shown);
    return -1;
  }
  return 0;
}

// One direction of transferFile: the export it serves, its local file, what
// it asks the server, how one chunk moves, and how it ends. Local failures
// (localCode) name the file and the system's reason.
struct FtpEngine::Transfer {
  Transfer(FtpEngine& engine, QvCErrorListPool& list, const char* entry, const char* function,
           uint32_t localCode, const char* command, int receiveBuffer, int sendBuffer)
      : engine(engine),
        list(list),
        entry(entry),
        report(list, function),
        localCode(localCode),
        command(command),
        receiveBuffer(receiveBuffer),
        sendBuffer(sendBuffer) {}
  virtual ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void localFailure(frame::Code code, int error) const {
    report(code, "%s%s", localPath, net::describeError(error).c_str());
  }

  // Before the server is asked. False once recorded.
  virtual bool openLocal() = 0;
  // Once the server opened the data connection. False once recorded (and
  // the transfer aborted).
  virtual bool start() { return true; }
  // The overall limit when the caller gives none.
  virtual unsigned defaultLimit() const = 0;
  // One chunk: the bytes to count (0 at the end); *failed once something
  // went wrong (already recorded).
  virtual long moveChunk(bool* failed) = 0;
  // Closes the file; failed as it now stands.
  virtual bool closeFile(bool failed) {
    std::fclose(file.release());
    return failed;
  }
  // A failure that must stop the server's sending.
  virtual bool abortsOnFailure() const { return false; }
  // A final reply that means the server's storage is full.
  virtual bool quotaExceeded(int) const { return false; }

  FtpEngine& engine;
  QvCErrorListPool& list;
  const char* entry;  // the export's name, for what it checks before the transfer
  const frame::Reporter report;
  const uint32_t localCode;
  const char* localPath = nullptr;  // in the locale's form
  const char* command;
  int receiveBuffer;
  int sendBuffer;
  UniqueFile file;
};

// A download's destination is created or emptied only once the server
// sends the file: a refused download keeps what was there, or leaves
// nothing where nothing was.
struct FtpEngine::Download final : FtpEngine::Transfer {
  Download(FtpEngine& engine, QvCErrorListPool& list)
      : Transfer(engine, list, "QvCFTPClient::doGet", "QvCFTPClient::getFile",
                 E::kLocalWriteFailed, "RETR", kTransferSocketBuffer, 0) {}

  bool openLocal() override {
    const int error = net::prepareDestination(localPath, engine.binary_, &file);
    if (error != 0) localFailure(localCode, error);
    return error == 0;
  }
  bool start() override {
    if (!file) file = net::createDestination(localPath, engine.binary_);
    if (file && net::emptyDestination(file.get())) return true;
    localFailure(localCode, net::lastError());
    engine.abortTransfer(list);
    return false;
  }
  unsigned defaultLimit() const override { return kDownloadLimit; }
  long moveChunk(bool* failed) override {
    const long received =
        engine.recvData(list, engine.data_.get(), engine.buffer_.get(), kBufferSize, false);
    if (received <= 0) {
      if (received < 0) engine.data_.reset();
      *failed = received < 0;
      return 0;
    }
    const size_t written =
        std::fwrite(engine.buffer_.get(), 1, static_cast<size_t>(received), file.get());
    if (written < static_cast<size_t>(received)) {
      report(E::kSizeMismatch, "%i%i", clampInt(written), clampInt(received));
      *failed = true;
    }
    return static_cast<long>(written);
  }
  // A failed final flush loses data as surely as a short write.
  bool closeFile(bool failed) override {
    if (std::fclose(file.release()) != 0 && !failed) {
      localFailure(localCode, net::lastError());
      return true;
    }
    return failed;
  }
  bool abortsOnFailure() const override { return true; }
};

// An upload's end of data tells the server; it needs no abort.
struct FtpEngine::Upload final : FtpEngine::Transfer {
  Upload(FtpEngine& engine, QvCErrorListPool& list)
      : Transfer(engine, list, "QvCFTPClient::doPut", "QvCFTPClient::putFile",
                 E::kLocalFileUnreadable, "STOR", 0, kTransferSocketBuffer) {}

  bool openLocal() override {
    file = net::openSource(localPath, engine.binary_);
    if (!file) localFailure(localCode, net::lastError());
    return static_cast<bool>(file);
  }
  unsigned defaultLimit() const override {
    return static_cast<unsigned>(std::max<unsigned long long>(
        kMinUploadLimit, net::sourceSize(file.get()) / kUploadBytesPerSecond));
  }
  long moveChunk(bool* failed) override {
    const size_t read = std::fread(engine.buffer_.get(), 1, kBufferSize, file.get());
    if (read == 0) {
      if (std::ferror(file.get())) {
        localFailure(localCode, net::lastError());
        *failed = true;
      }
      return 0;
    }
    const long sent = engine.sendData(list, engine.data_.get(), engine.buffer_.get(), read);
    if (sent < 0) {
      engine.data_.reset();
      *failed = true;
      return 0;
    }
    return sent;
  }
  bool quotaExceeded(int reply) const override { return reply == kStorageExceeded; }
};

long long FtpEngine::doGet(QvCErrorListPool& list, const wchar_t* localPath,
                           const char* remoteName, QvFTProgressCallback progress, void* data,
                           unsigned limitSeconds) {
  Download way(*this, list);
  return transferFile(way, localPath, remoteName, progress, data, limitSeconds);
}

long long FtpEngine::doPut(QvCErrorListPool& list, const wchar_t* localPath,
                           const char* remoteName, QvFTProgressCallback progress, void* data,
                           unsigned limitSeconds) {
  Upload way(*this, list);
  return transferFile(way, localPath, remoteName, progress, data, limitSeconds);
}

long long FtpEngine::transferFile(Transfer& way, const wchar_t* localPath,
                                  const char* remoteName, QvFTProgressCallback progress,
                                  void* data, unsigned limitSeconds) {
  QvCErrorListPool& list = way.list;
  const frame::Reporter entry(list, way.entry);
  if (!connected(entry)) return -1;
  std::string local;
  if (localPath && !net::toLocalPath(localPath, &local)) {
    entry(way.localCode);
    return -1;
  }
  way.localPath = localPath ? local.c_str() : nullptr;

  const frame::Reporter& report = way.report;
  if (!way.localPath || !*way.localPath) {
    report(E::kNoLocalFile);
    return -1;
  }
  if (!isSafeArgument(remoteName ? remoteName : "")) {
    report(E::kBadName);
    return -1;
  }
  if (!way.openLocal()) return -1;
  if (doPassive(list, way.receiveBuffer, way.sendBuffer) != 0 ||
      commandAndReply(list, way.command, remoteName, kOpeningData) != 0) {
    data_.reset();
    return -1;
  }
  if (!way.start()) return -1;

  const unsigned limit = limitSeconds != 0 ? limitSeconds : way.defaultLimit();
  const net::Deadline deadline = afterSeconds(limit);
  unsigned long long total = 0;
  bool failed = false;
  for (;;) {
    const long moved = way.moveChunk(&failed);
    if (moved > 0) {
      total += static_cast<unsigned long long>(moved);
      if (progress) progress(total, data);
    }
    if (failed || moved == 0) break;
    if (deadline.passed()) {
      report(E::kTransferTooLong, "%i", static_cast<int>(limit));
      failed = true;
      break;
    }
  }
  failed = way.closeFile(failed);
  if (failed && way.abortsOnFailure()) {
    abortTransfer(list);
    return -1;
  }
  data_.reset();
  const int reply = getReply(list);
  if (reply < 0) return -1;
  if (way.quotaExceeded(reply)) {
    report(E::kQuotaExceeded);
    return -1;
  }
  if (failed) return -1;
  if (reply != kClosingData) {
    report(E::kUnexpectedReply, "%i%i%s%s", reply, int{kClosingData}, way.command,
           remoteName ? remoteName : "");
    return -1;
  }
  return static_cast<long long>(total);
}

void FtpEngine::abortTransfer(QvCErrorListPool& list) {
  if (control_) sendCommand(list, "ABOR\r\n");
  if (data_) {
    // Bounded: a server that keeps sending must not keep us here.
    const net::Deadline deadline = net::Deadline::after(kDrainLimitUs);
    while (recvData(list, data_.get(), buffer_.get(), kBufferSize, false) > 0 &&
           !deadline.passed()) {
    }
    data_.reset();
  }
  if (!control_) return;
  // ABOR gets one or two replies (426 for the transfer, then 226 or 225)
  // depending on how far the server had come. NOOP's 200 marks the end, so
  // the next command reads its own reply.
  if (sendCommand(list, "NOOP\r\n") < 0) return;
  for (int i = 0; i < kMaxRepliesAfterAbort; ++i) {
    const int reply = getReply(list);
    if (reply < 0 || reply == kCommandOk) return;
  }
  control_.reset();
}

}  // namespace qv::ft
