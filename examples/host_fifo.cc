// host_fifo: a host-interface FIFO server and client on 127.0.0.1, driven
// through the plain exports only. The server picks a free port; its FIFO id,
// read after configuration, is what the client is created with. The client
// sends a request, the server answers, and both handles are deleted.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/hostfifo.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kWaitUs = 5'000'000;

void printErrors(QvCErrorListPool& errors) {
  QvCErrorList& list = errors.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    std::fprintf(stderr, "  error 0x%08X in %s: %s\n", list.getEntry(i).code,
                 list.getEntry(i).function.c_str(), list.getText(i).c_str());
  }
  errors.clear();
}

bool setInt(QvCErrorListPool& errors, void* fifo, unsigned long id, int32_t value) {
  return setFiFoParameter(errors, nullptr, fifo, id, &value, sizeof value) == 0;
}

// Payload-only delivery hands out exactly the bytes that were sent.
bool sendText(QvCErrorListPool& errors, void* fifo, const char* text) {
  const auto size = static_cast<uint32_t>(std::strlen(text));
  return sendToFiFo(errors, nullptr, fifo, reinterpret_cast<const uint8_t*>(text), size, nullptr) ==
         static_cast<long>(size);
}

// One whole message as text, or false. kTryAgain means only part of it has
// arrived; the next receive continues it.
bool receiveText(QvCErrorListPool& errors, void* fifo, char* text, uint32_t capacity) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const long got = recvFromFiFo(errors, nullptr, fifo, reinterpret_cast<uint8_t*>(text),
                                  capacity - 1, nullptr, kWaitUs);
    if (got >= 0) {
      text[got] = '\0';
      return true;
    }
    if (got != QvHostFifoStatus::kTryAgain) return false;
  }
  return false;
}

bool exchange(QvCErrorListPool& errors, void* server, void* client) {
  char text[128];
  if (!sendText(errors, client, "status?") || !receiveText(errors, server, text, sizeof text)) {
    return false;
  }
  std::printf("server received \"%s\"\n", text);
  if (!sendText(errors, server, "running") || !receiveText(errors, client, text, sizeof text)) {
    return false;
  }
  std::printf("client received \"%s\"\n", text);
  return std::strcmp(text, "running") == 0;
}

}  // namespace

int main() {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  QvCErrorListPool* errors = manager.createErrorList(0, 1, 20, 5, 300);
  if (!errors) return 1;

  namespace HostParam = QvHostFifoParam;
  void* server = nullptr;
  void* client = nullptr;
  bool ok = false;
  // A server id is the transport selector alone; port 0 (the default) lets
  // the system choose.
  if (createFiFoServerHandle(*errors, nullptr, kQvHostFifoTcp, &server) == 0 &&
      setInt(*errors, server, HostParam::kListenAll, 0) &&
      setInt(*errors, server, HostParam::kPayloadOnly, 1) &&
      applyFifoConfiguration(*errors, nullptr, server) == 0) {
    uint32_t id = 0;
    uint64_t size = sizeof id;
    if (getFiFoParameter(*errors, nullptr, server, HostParam::kFifoId, &id, &size) == 0) {
      std::printf("server FIFO id 0x%08X\n", id);
      if (createFiFoClientHandle(*errors, "127.0.0.1", id, &client) == 0 &&
          setInt(*errors, client, HostParam::kPayloadOnly, 1) &&
          applyFifoConfiguration(*errors, nullptr, client) == 0) {
        // The server's connect thread takes the connection a moment after
        // the client's connect returned; checkFiFo reports when it has.
        int waitedMs = 0;  // "not connected" records nothing
        while (checkFiFo(*errors, nullptr, server) != 0 && waitedMs < 5000) {
          ++waitedMs;
          QvNRtosAbstraction::usleep(1000);
        }
        ok = exchange(*errors, server, client);
      }
    }
  }
  if (!ok) {
    std::fprintf(stderr, "host_fifo failed:\n");
    printErrors(*errors);
  }
  if (client && deleteFiFoClientHandle(*errors, client) != 0) ok = false;
  if (server && deleteFiFoServerHandle(*errors, server) != 0) ok = false;
  printErrors(*errors);
  manager.deleteErrorList(errors);
  return ok ? 0 : 1;
}
