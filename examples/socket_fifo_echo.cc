// socket_fifo_echo: a socket FIFO server and a client on 127.0.0.1. The
// client sends a few messages, the server sends each one back, and the
// client checks what returns. Every call records its failures into an
// error list, whose rendered texts are printed when something goes wrong.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/socketfifo.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kTimeoutMs = 5000;

void printErrors(QvCErrorListPool& errors) {
  QvCErrorList& list = errors.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    std::fprintf(stderr, "  error 0x%08X in %s: %s\n", list.getEntry(i).code,
                 list.getEntry(i).function.c_str(), list.getText(i).c_str());
  }
  errors.clear();
}

// Options are set before ApplyFifoConfiguration, which locks most of them.
// Payload-only delivery hands out exactly the bytes that were sent, without
// the 4-byte length prefix.
bool configure(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo) {
  const int32_t delivery = QvSocketFifoOption::kDeliverPayloadOnly;
  const int32_t timeoutMs = kTimeoutMs;
  return QvSocketFifoSetParameter(errors, fifo, QvSocketFifoParam::kDelivery, &delivery,
                                  sizeof delivery) == 0 &&
         QvSocketFifoSetParameter(errors, fifo, QvSocketFifoParam::kConnectTimeoutMs,
                                  &timeoutMs, sizeof timeoutMs) == 0;
}

// One whole message, or a negative status. kTryAgain means only part of it
// has arrived yet; the next receive continues where this one stopped.
long receive(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo, char* buffer,
             uint32_t capacity) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const long result = QvSocketFifoRecvTimeOut(errors, fifo, reinterpret_cast<uint8_t*>(buffer),
                                                capacity, nullptr, kTimeoutMs * 1000);
    if (result != QvSocketFifoStatus::kTryAgain) return result;
  }
  return QvSocketFifoStatus::kTimedOut;
}

bool send(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo, const char* bytes, long size) {
  return QvSocketFifoSend(errors, fifo, reinterpret_cast<const uint8_t*>(bytes),
                          static_cast<uint32_t>(size), nullptr) == size;
}

bool echoMessages(QvCErrorListPool& errors, QvSocketFifoSHandle* server,
                  QvSocketFifoSHandle* client) {
  // The server's connect thread takes the connection a moment after the
  // client's connect returned; QvSocketFifoCheck reports when it has.
  for (uint32_t waitedMs = 0; QvSocketFifoCheck(errors, server) != 0; ++waitedMs) {
    errors.clear();  // "not connected yet" is expected while waiting
    if (waitedMs == kTimeoutMs) return false;
    QvNRtosAbstraction::usleep(1000);
  }
  for (int i = 1; i <= 3; ++i) {
    const std::string text = "message " + std::to_string(i);
    const long size = static_cast<long>(text.size());
    char atServer[256];
    char atClient[256];
    if (!send(errors, client, text.data(), size)) return false;
    const long got = receive(errors, server, atServer, sizeof atServer);
    if (got != size || !send(errors, server, atServer, got)) return false;
    if (receive(errors, client, atClient, sizeof atClient) != size ||
        std::memcmp(atClient, text.data(), text.size()) != 0) {
      return false;
    }
    std::printf("echoed \"%s\"\n", text.c_str());
  }
  return true;
}

}  // namespace

int main() {
  // An error list of our own, sized like the library's default lists.
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  QvCErrorListPool* errors = manager.createErrorList(0, 1, 20, 5, 300);
  if (!errors) return 1;

  QvSocketFifoSHandle* server = nullptr;
  QvSocketFifoSHandle* client = nullptr;
  const int32_t loopbackOnly = QvSocketFifoOption::kListenLoopback;
  bool ok = false;
  // Local port 0 (the default) lets the system pick; apply fills in server->port.
  if (QvSocketFifoCreateServer(*errors, &server) == 0 && configure(*errors, server) &&
      QvSocketFifoSetParameter(*errors, server, QvSocketFifoParam::kListenInterfaces,
                               &loopbackOnly, sizeof loopbackOnly) == 0 &&
      QvSocketFifoApplyFifoConfiguration(*errors, server) == 0) {
    std::printf("server listening on 127.0.0.1 port %u\n", server->port);
    const unsigned long address = QvNRtosAbstraction::stringToIpV4(*errors, "127.0.0.1");
    if (address != 0xFFFFFFFFul &&
        QvSocketFifoCreateClient(*errors, address, server->port, &client) == 0 &&
        configure(*errors, client) && QvSocketFifoApplyFifoConfiguration(*errors, client) == 0) {
      ok = echoMessages(*errors, server, client);
    }
  }
  if (!ok) {
    std::fprintf(stderr, "socket_fifo_echo failed:\n");
    printErrors(*errors);
  }
  // Close calls release the handles (the server joins its connect thread).
  if (client && QvSocketFifoCloseClient(*errors, client) != 0) ok = false;
  if (server && QvSocketFifoCloseServer(*errors, server) != 0) ok = false;
  printErrors(*errors);
  manager.deleteErrorList(errors);
  return ok ? 0 : 1;
}
