// The comparison's client on this library, the same load as the peer's.
// ours_client udp|tcp <port> <echo bytes, 0 = null call> <threads> <seconds>
#include "load.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/xdr.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kProgram = 0x2000BE0C;
constexpr uint32_t kVersion = 1;
constexpr rpc_timeval kTimeout{25, 0};

// Main writes these settings before loadMain starts any thread, and they are only read after that,
// so the threads share them without a lock.
bool g_tcp = false;
uint16_t g_port = 0;
uint32_t g_recordSize = 0;  // QV_RECORD_SIZE, as in ours_server
uint32_t g_size = 0;
char* g_payload = nullptr;

struct Blob {
  uint32_t length;
  char* bytes;
};

// The same filter encodes the argument, decodes the result and frees it; the stream's direction
// decides which.
int32_t xdrBlob(XdrStream* stream, void* object, uint32_t) {
  auto* blob = static_cast<Blob*>(object);
  return xdr_bytes(stream, &blob->bytes, &blob->length, XDR_NO_BOUND);
}

void* makeClient() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(g_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int socket = RPC_NEW_SOCKET;
  CLIENT* client = g_tcp ? clnttcp_create(&address, kProgram, kVersion, &socket, g_recordSize,
                                          g_recordSize)
                         : clntudp_create(&address, kProgram, kVersion, rpc_timeval{1, 0}, &socket);
  // The null client goes back to loadRun, which records the failure and stops all threads.
  if (client == nullptr) std::fputs(clnt_spcreateerror("ours_client"), stderr);
  return client;
}

int failed(CLIENT* client) {
  std::fputs(clnt_sperror(client, "ours_client"), stderr);
  return 1;
}

int oneCall(void* handle) {
  auto* client = static_cast<CLIENT*>(handle);
  // Size 0 measures a bare round trip: procedure 0 carries no argument and no result, so there is
  // nothing to compare or free.
  if (g_size == 0) {
    if (client->ops->call(client, 0, asXdrFilter(xdr_void), nullptr, asXdrFilter(xdr_void),
                          nullptr, kTimeout) != RpcSuccess) {
      return failed(client);
    }
    return 0;
  }
  Blob argument{g_size, g_payload};
  // Starts zeroed so that the decode finds a null pointer and supplies the storage itself;
  // freeResults below gives it back.
  Blob result{};
  if (client->ops->call(client, 1, xdrBlob, &argument, xdrBlob, &result, kTimeout) !=
      RpcSuccess) {
    return failed(client);
  }
  // The length is compared first, so memcmp never reads past a shorter result.
  const bool same = result.length == g_size && std::memcmp(result.bytes, g_payload, g_size) == 0;
  if (!same) {
    std::fprintf(stderr, "ours_client: the echo came back changed (%u bytes)\n", result.length);
  }
  // Runs for a changed echo too, and only after the last use of result.
  client->ops->freeResults(client, xdrBlob, &result);
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: ours_client udp|tcp port bytes threads seconds\n");
    return 2;
  }
  g_tcp = std::strcmp(argv[1], "tcp") == 0;
  g_port = static_cast<uint16_t>(std::atoi(argv[2]));
  g_size = static_cast<uint32_t>(std::atoi(argv[3]));
  if (const char* size = std::getenv("QV_RECORD_SIZE")) {
    g_recordSize = static_cast<uint32_t>(std::strtoul(size, nullptr, 10));
  }
  // The extra byte keeps the request above zero when the size is 0.
  g_payload = static_cast<char*>(std::malloc(g_size + 1));
  // Byte i is the low eight bits of i * 7: 0, 7, 14, up to 252 at i = 36, then 3 at i = 37.
  for (uint32_t i = 0; i < g_size; ++i) g_payload[i] = static_cast<char>(i * 7);
  return loadMain(std::atoi(argv[4]), std::atof(argv[5]), makeClient, oneCall);
}
