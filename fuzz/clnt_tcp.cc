// The TCP client's reply path: each input is the byte stream the server
// side of a fresh connection sends back (record marks included), the first
// record's xid set to the call's unless the first byte's low bit asks to
// keep the input's, followed by a well-formed reply record; then that side
// closes, so every call ends at once. Results are released whatever came.
#include <QvONCRPC/clnt.h>

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/results.h"
#include "net/ipv4.h"

namespace {

using qvfuzz::Results;
using qvfuzz::xdrResults;

constexpr uint32_t kProgram = 0x20000999;

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = qvfuzz::tcpListener(&port);
    QV_FUZZ_CHECK(fd >= 0);
  }
};

// The xid the client's next call carries: the stored first four bytes, the
// most significant wire byte stepping down and borrowing from the next.
void stepDown(uint8_t xid[4]) {
  for (int i = 0; i < 4; ++i) {
    if (xid[i]-- != 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener listener;
  if (size < 1) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int socket = RPC_NEW_SOCKET;
  CLIENT* client = clnttcp_create(&address, kProgram, 1, &socket, 0, 0);
  QV_FUZZ_CHECK(client != nullptr);
  const int server = qvfuzz::tcpAccept(listener.fd);
  QV_FUZZ_CHECK(server >= 0);
  // A call with a zero time-out is sent and not waited for: it tells the xid.
  client->ops->call(client, 1, nullptr, nullptr, asXdrFilter(xdrResults), nullptr,
                    rpc_timeval{0, 0});
  uint8_t call[512];
  long got = 0;
  while (got < 8) {
    const long more = qvfuzz::receiveSome(server, call + got, sizeof call - got, 1000);
    QV_FUZZ_CHECK(more > 0);
    got += more;
  }
  uint8_t xid[4];
  std::memcpy(xid, call + 4, 4);
  stepDown(xid);
  qvfuzz::Bytes stream(data + 1, data + size);
  if ((data[0] & 1) == 0 && stream.size() >= 8) std::memcpy(stream.data() + 4, xid, 4);
  // Mark (last fragment, 36 bytes), xid, REPLY, MSG_ACCEPTED, AUTH_NONE, SUCCESS, "", [], null.
  uint8_t wellFormed[40] = {0x80, 0, 0, 36};
  std::memcpy(wellFormed + 4, xid, 4);
  wellFormed[11] = 1;
  stream.insert(stream.end(), wellFormed, wellFormed + sizeof wellFormed);
  qvfuzz::sendAll(server, stream.data(), stream.size());
  qvfuzz::shutdownWrite(server);
  Results results{};
  const RpcStatus status = client->ops->call(client, 1, nullptr, nullptr, asXdrFilter(xdrResults),
                                             &results, rpc_timeval{1, 0});
  if (status == RpcSuccess) QV_FUZZ_CHECK(results.text != nullptr && results.count <= 64);
  client->ops->freeResults(client, asXdrFilter(xdrResults), &results);
  QV_FUZZ_CHECK(results.text == nullptr && results.numbers == nullptr && results.list == nullptr);
  client->auth->ops->destroy(client->auth);
  client->ops->destroy(client);
  qvfuzz::resetClose(server);
  qvfuzz::checkDescriptors();
  return 0;
}
