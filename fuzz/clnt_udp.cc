// The UDP client's reply path: each input is a reply datagram (its xid set
// to the call's unless the first byte's low bit asks to keep the input's),
// queued at the client's socket before the call, followed by well-formed
// replies, so every call ends at once. Results (a string, an int array and a
// linked list) are released whatever the reply held.
#include <QvONCRPC/clnt.h>

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/results.h"
#include "net/ipv4.h"

namespace {

using qvfuzz::Results;
using qvfuzz::xdrResults;

constexpr uint32_t kProgram = 0x20000999;

struct Setup {
  int server = -1;
  uint16_t serverPort = 0;
  int socket = RPC_NEW_SOCKET;
  uint16_t clientPort = 0;
  CLIENT* client = nullptr;
  uint8_t xid[4] = {};  // of the last call, as sent
  Setup() {
    server = qvfuzz::udpSocket(&serverPort);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(serverPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client = clntudp_bufcreate(&address, kProgram, 1, rpc_timeval{0, 10000}, &socket, 8800, 8800);
    QV_FUZZ_CHECK(client != nullptr);
    client->auth = authunix_create_default();
    QV_FUZZ_CHECK(client->auth != nullptr);
    // A call that times out tells the client's port and its xid.
    client->ops->call(client, 1, nullptr, nullptr, nullptr, nullptr, rpc_timeval{0, 1000});
    takeCalls();
  }
  void takeCalls() {
    uint8_t buffer[9000];
    long got;
    while ((got = qvfuzz::receiveDatagram(server, buffer, sizeof buffer, &clientPort, 0)) >= 4) {
      std::memcpy(xid, buffer, 4);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1 || size > 8801) return 0;
  uint8_t next[4];
  std::memcpy(next, setup.xid, 4);
  if (++next[0] == 0) ++next[1];
  qvfuzz::Bytes reply(data + 1, data + size);
  if ((data[0] & 1) == 0 && reply.size() >= 4) std::memcpy(reply.data(), next, 4);
  QV_FUZZ_CHECK(qvfuzz::sendDatagram(setup.server, setup.clientPort, reply.data(), reply.size()));
  // xid, REPLY, MSG_ACCEPTED, AUTH_NONE verifier, SUCCESS, "", [], null:
  // for the call's xid and the two a refreshed credential resends with, so
  // no call waits for its time-out.
  uint8_t xid[4];
  std::memcpy(xid, next, 4);
  for (int resend = 0; resend < 3; ++resend) {
    uint8_t wellFormed[40] = {};
    std::memcpy(wellFormed, xid, 4);
    wellFormed[7] = 1;
    QV_FUZZ_CHECK(
        qvfuzz::sendDatagram(setup.server, setup.clientPort, wellFormed, sizeof wellFormed));
    if (++xid[0] == 0) ++xid[1];
  }
  Results results{};
  const RpcStatus status = setup.client->ops->call(setup.client, 1, nullptr, nullptr,
                                                   asXdrFilter(xdrResults), &results,
                                                   rpc_timeval{0, 50000});
  if (status == RpcSuccess) QV_FUZZ_CHECK(results.text != nullptr && results.count <= 64);
  setup.client->ops->freeResults(setup.client, asXdrFilter(xdrResults), &results);
  QV_FUZZ_CHECK(results.text == nullptr && results.numbers == nullptr && results.list == nullptr);
  RpcError error{};
  setup.client->ops->getError(setup.client, &error);
  QV_FUZZ_CHECK(error.status == status);
  setup.takeCalls();
  qvfuzz::drain(setup.socket);
  return 0;
}
