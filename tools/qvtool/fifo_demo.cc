// demo step: a socket FIFO server and client on loopback exchanging a few
// messages each way.
#include "cli.h"
#include "demo.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/hostfifo.h>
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
  if (!ok) printErrors(errors, stdout);
  if (client) QvSocketFifoCloseClient(errors, client);
  if (server) QvSocketFifoCloseServer(errors, server);
  if (ok) std::printf("  closed both handles\n");
  printErrors(errors, stdout);
  return ok;
}

namespace {

bool setHostParameter(QvCErrorListPool& errors, void* fifo, unsigned long id, int32_t value) {
  return setFiFoParameter(errors, nullptr, fifo, id, &value, sizeof value) == 0;
}

// One whole message; a partial one (kTryAgain) is continued by the next
// receive.
bool hostReceive(QvCErrorListPool& errors, void* fifo, char* text, uint32_t capacity) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const long got = recvFromFiFo(errors, nullptr, fifo, reinterpret_cast<uint8_t*>(text),
                                  capacity - 1, nullptr, kReceiveLimitUs);
    if (got >= 0) {
      text[got] = '\0';
      return true;
    }
    if (got != QvHostFifoStatus::kTryAgain) return false;
  }
  return false;
}

bool hostSend(QvCErrorListPool& errors, void* fifo, const char* text) {
  const auto size = static_cast<uint32_t>(std::strlen(text));
  return sendToFiFo(errors, nullptr, fifo, reinterpret_cast<const uint8_t*>(text), size,
                    nullptr) == static_cast<long>(size);
}

}  // namespace

bool hostFifoExchange(QvCErrorListPool& errors) {
  std::printf("Host-interface FIFO on 127.0.0.1\n");
  namespace HostParam = QvHostFifoParam;
  void* server = nullptr;
  void* client = nullptr;
  bool ok = false;
  if (createFiFoServerHandle(errors, nullptr, kQvHostFifoTcp, &server) == 0 &&
      setHostParameter(errors, server, HostParam::kListenAll, 0) &&
      setHostParameter(errors, server, HostParam::kPayloadOnly, 1) &&
      applyFifoConfiguration(errors, nullptr, server) == 0) {
    // The server's FIFO id, read after configuration, creates the client.
    uint32_t id = 0;
    uint64_t size = sizeof id;
    if (getFiFoParameter(errors, nullptr, server, HostParam::kFifoId, &id, &size) == 0 &&
        createFiFoClientHandle(errors, "127.0.0.1", id, &client) == 0 &&
        setHostParameter(errors, client, HostParam::kPayloadOnly, 1) &&
        applyFifoConfiguration(errors, nullptr, client) == 0) {
      std::printf("  server FIFO id 0x%08X, client connected\n", id);
      for (int waitedMs = 0; checkFiFo(errors, nullptr, server) != 0 && waitedMs < 5000;
           ++waitedMs) {
        os::usleep(1000);
      }
      char text[128];
      ok = hostSend(errors, client, "status?") && hostReceive(errors, server, text, sizeof text);
      if (ok) std::printf("  server received \"%s\"\n", text);
      ok = ok && hostSend(errors, server, "running") &&
           hostReceive(errors, client, text, sizeof text);
      if (ok) std::printf("  client received \"%s\"\n", text);
    }
  }
  if (!ok) printErrors(errors, stdout);
  if (client && deleteFiFoClientHandle(errors, client) != 0) ok = false;
  if (server && deleteFiFoServerHandle(errors, server) != 0) ok = false;
  printErrors(errors, stdout);
  return ok;
}

}  // namespace qvtool
