// The engine's sockets: connecting within 10 s, and moving bytes with the
// 15 s limit per chunk.
#include "filetransfer/engine.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <climits>

namespace qv::ft {
namespace {

namespace E = QvEFileTransferError;
namespace os = QvNRtosAbstraction;

constexpr int64_t kConnectWaitUs = 10'000'000;
constexpr int64_t kSocketTimeoutUs = 15'000'000;
constexpr int kIoLimitSeconds = 15;

int clampInt(unsigned long long value) {
  return value > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

// Moves one chunk, retrying what the errno table calls transient until the
// 15 s of the chunk are over.
template <typename Move>
long retryFor15s(const frame::Reporter& report, Move move) {
  const net::Deadline deadline = net::Deadline::after(int64_t{kIoLimitSeconds} * 1'000'000);
  for (;;) {
    const long moved = move();
    if (moved >= 0) return moved;
    const int error = net::lastError();
    if (net::isConnectionLost(moved)) {
      report(E::kConnectionBroken, "%i", error);
      return -1;
    }
    // The socket's own 15 s time-out normally ends the first wait.
    if (deadline.passed()) {
      report(E::kTimedOut, "%i", kIoLimitSeconds);
      return -1;
    }
    os::usleep(1000);
  }
}

}  // namespace

UniqueSocket FtpEngine::connectToServer(QvCErrorListPool& list, const char* host,
                                        unsigned short port, int receiveBuffer, int sendBuffer) {
  const frame::Reporter report(list, "QvCFTPClient::connectToServer");
  if (!host || !*host) {
    report(E::kNoHost);
    return UniqueSocket();
  }
  // The companion reports a bad text only by recording it.
  const uint32_t before = list.getErrorCount();
  const unsigned long address = os::stringToIpV4(list, host);
  if (list.getErrorCount() != before) return UniqueSocket();

  UniqueSocket s(net::open(net::Kind::kTcp));
  if (!s) {
    report(E::kNoSocket);
    return UniqueSocket();
  }
  const int error =
      net::connectWithin(s.get(), {static_cast<uint32_t>(address), port}, kConnectWaitUs);
  // A connect that did not finish within the wait reports timedOutError().
  if (error != 0) {
    if (net::isFilterRefusal(error)) {
      report(E::kBlockedByFilter, "%s%u", host, unsigned{port});
    } else {
      report(E::kConnectRefused, "%s%u%i", host, unsigned{port}, error);
    }
    return UniqueSocket();
  }
  // The kernel may cap the buffers, which is fine: their results are not checked.
  if (receiveBuffer > 0) net::setOption(s.get(), net::Option::kReceiveBuffer, receiveBuffer);
  if (sendBuffer > 0) net::setOption(s.get(), net::Option::kSendBuffer, sendBuffer);
  if (net::setIoTimeouts(s.get(), kSocketTimeoutUs) != 0) {
    report(E::kSocketOptions);
    return UniqueSocket();
  }
  return s;
}

long FtpEngine::sendData(QvCErrorListPool& list, QvSocket s, const char* data, size_t length) {
  const frame::Reporter report(list, "QvCFTPClient::sendData");
  if (s == kQvInvalidSocket) {
    report(E::kNotConnected);
    return -1;
  }
  if (length == 0) return 0;
  const long sent =
      retryFor15s(report, [&] { return net::send(s, data, length); });
  if (sent >= 0 && static_cast<size_t>(sent) != length) {
    report(E::kSizeMismatch, "%i%i", clampInt(sent), clampInt(length));
    return -1;
  }
  return sent;
}

long FtpEngine::recvData(QvCErrorListPool& list, QvSocket s, char* buffer, size_t length,
                         bool peek) {
  const frame::Reporter report(list, "QvCFTPClient::recvData");
  if (s == kQvInvalidSocket) {
    report(E::kNotConnected);
    return -1;
  }
  if (length == 0) return 0;
  return retryFor15s(report, [&] {
    return net::receive(s, buffer, length, peek ? net::kPeek : net::kNone);
  });
}

}  // namespace qv::ft
