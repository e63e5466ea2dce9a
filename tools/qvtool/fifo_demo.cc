// demo step: a socket FIFO server and client on loopback exchanging a few
// messages each way.
#include "commands.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/socketfifo.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace qvtool {
namespace {

namespace os = QvNRtosAbstraction;

constexpr int kMessagesEachWay = 3;
constexpr uint32_t kConnectLimitMs = 5000;
constexpr uint32_t kReceiveLimitUs = 2000000;

bool setParameter(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo, unsigned long id,
                  int32_t value) {
  return QvSocketFifoSetParameter(errors, fifo, id, &value, sizeof value) == 0;
}

// Payload-only delivery, so a receive hands out exactly what was sent.
bool configure(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo) {
  return setParameter(errors, fifo, QvSocketFifoParam::kDelivery,
                      QvSocketFifoOption::kDeliverPayloadOnly) &&
         setParameter(errors, fifo, QvSocketFifoParam::kConnectTimeoutMs, kConnectLimitMs);
}

// The server's connect thread installs the connection some time after the
// client's connect has returned.
bool waitForConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* server) {
  const uint64_t perMs = QvRtosAbstractionTime_getTicksPerSec() / 1000;
  const uint64_t deadline = QvRtosAbstractionTime_getTicks64() + kConnectLimitMs * perMs;
  while (QvSocketFifoCheck(errors, server) != 0) {
    errors.clear();
    if (QvRtosAbstractionTime_getTicks64() >= deadline) return false;
    os::usleep(1000);
  }
  return true;
}

// A message, waiting up to the limit for all of it.
long receive(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo, char* buffer,
             uint32_t capacity) {
  const uint64_t perUs = QvRtosAbstractionTime_getTicksPerSec() / 1000000;
  const uint64_t deadline = QvRtosAbstractionTime_getTicks64() + kReceiveLimitUs * perUs;
  for (;;) {
    uint32_t received = 0;
    const long result = QvSocketFifoRecvTimeOut(errors, fifo, reinterpret_cast<uint8_t*>(buffer),
                                                capacity - 1, &received, kReceiveLimitUs);
    if (result >= 0) {
      buffer[result] = '\0';
      return result;
    }
    if (result != QvSocketFifoStatus::kTryAgain ||
        QvRtosAbstractionTime_getTicks64() >= deadline) {
      return result;
    }
  }
}

bool transfer(QvCErrorListPool& errors, QvSocketFifoSHandle* from, QvSocketFifoSHandle* to,
              const char* direction, int number) {
  const std::string text = "message " + std::to_string(number);
  const long sent = QvSocketFifoSend(errors, from, reinterpret_cast<const uint8_t*>(text.data()),
                                     static_cast<uint32_t>(text.size()), nullptr);
  if (sent != static_cast<long>(text.size())) {
    std::printf("  %s: send failed (status %ld)\n", direction, sent);
    return false;
  }
  char buffer[128];
  const long received = receive(errors, to, buffer, sizeof buffer);
  if (received < 0) {
    std::printf("  %s: receive failed (status %ld)\n", direction, received);
    return false;
  }
  std::printf("  %-16s \"%s\" (%ld bytes)\n", direction, buffer, received);
  return true;
}

}  // namespace

bool socketFifoExchange(QvCErrorListPool& errors) {
  std::printf("Socket FIFO exchange on 127.0.0.1\n");
  QvSocketFifoSHandle* server = nullptr;
  QvSocketFifoSHandle* client = nullptr;
  bool ok = false;
  if (QvSocketFifoCreateServer(errors, &server) == 0 && configure(errors, server) &&
      setParameter(errors, server, QvSocketFifoParam::kListenInterfaces,
                   QvSocketFifoOption::kListenLoopback) &&
      QvSocketFifoApplyFifoConfiguration(errors, server) == 0) {
    // The port the system chose, read back after apply.
    std::printf("  server listening on port %u\n", server->port);
    const unsigned long address = os::stringToIpV4(errors, "127.0.0.1");
    if (QvSocketFifoCreateClient(errors, address, server->port, &client) == 0 &&
        configure(errors, client) && QvSocketFifoApplyFifoConfiguration(errors, client) == 0) {
      if (waitForConnection(errors, server)) {
        ok = true;
        for (int i = 1; ok && i <= kMessagesEachWay; ++i) {
          ok = transfer(errors, client, server, "client -> server", i);
        }
        for (int i = 1; ok && i <= kMessagesEachWay; ++i) {
          ok = transfer(errors, server, client, "server -> client", i);
        }
      } else {
        std::printf("  the server did not take the connection within %u ms\n", kConnectLimitMs);
      }
    }
  }
  if (!ok) printErrors(errors);
  if (client) QvSocketFifoCloseClient(errors, client);
  if (server) QvSocketFifoCloseServer(errors, server);
  if (ok) std::printf("  closed both handles\n");
  printErrors(errors);
  return ok;
}

}  // namespace qvtool
