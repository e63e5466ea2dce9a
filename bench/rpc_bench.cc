// RPC round trips over 127.0.0.1: one process holds a service (UDP and TCP
// transports, svc_run on a thread of its own) and the clients calling it, so
// each call pays both sides plus two thread wake-ups. Dispatch alone is
// measured on the calling thread with svc_getreqset, nothing serving.
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/auth.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/svc.h>
#include <QvONCRPC/xdr.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kProgram = 0x20000199;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kNull = 0;
constexpr uint32_t kEcho = 1;  // opaque bytes -> the same bytes
constexpr uint32_t kMaxEcho = 8192;
constexpr rpc_timeval kCallTimeout{5, 0};
constexpr rpc_timeval kUdpRetry{1, 0};

struct Blob {
  char* data;
  uint32_t length;
};

int32_t xdrBlob(XdrStream* stream, Blob* blob, uint32_t = XDR_NO_BOUND) {
  return xdr_bytes(stream, &blob->data, &blob->length, kMaxEcho);
}

void benchService(svc_req* request, SVCXPRT* transport) {
  switch (request->procedure) {
    case kNull:
      svc_sendreply(transport, xdr_void, nullptr);
      return;
    case kEcho: {
      Blob blob{};
      if (transport->ops->getArgs(transport, asXdrFilter(xdrBlob), &blob)) {
        svc_sendreply(transport, asXdrFilter(xdrBlob), &blob);
      } else {
        svcerr_decode(transport);
      }
      transport->ops->freeArgs(transport, asXdrFilter(xdrBlob), &blob);
      return;
    }
    default:
      svcerr_noproc(transport);
  }
}

// The transports, made and registered once (protocol 0: no port mapper);
// they stay until the process ends. tcpLarge has record buffers that hold
// the largest echo in one fragment; tcp has the default 4,000 bytes.
constexpr uint32_t kLargeRecord = 16384;
struct Service {
  SVCXPRT* udp = svcudp_create(RPC_NEW_SOCKET);
  SVCXPRT* tcp = svctcp_create(RPC_NEW_SOCKET, 0, 0);
  SVCXPRT* tcpLarge = svctcp_create(RPC_NEW_SOCKET, kLargeRecord, kLargeRecord);
  bool ok = udp && tcp && tcpLarge && svc_register(udp, kProgram, kVersion, benchService, 0) &&
            svc_register(tcp, kProgram, kVersion, benchService, 0) &&
            svc_register(tcpLarge, kProgram, kVersion, benchService, 0);
};

Service& service() {
  static Service s;
  return s;
}

// svc_run for the life of one benchmark run. A stop that comes before the
// loop waits has no effect, so it is repeated until the loop has returned.
class Serving {
 public:
  Serving()
      : thread_([this] {
          svc_run();
          done_ = true;
        }) {}
  ~Serving() {
    while (!done_) {
      svc_run_stop();
      QvNRtosAbstraction::usleep(10000);
    }
    thread_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

enum class Transport { kUdp, kTcp, kTcpLarge };

CLIENT* makeClient(Transport kind) {
  const Service& s = service();
  if (!s.ok) return nullptr;
  int socket = RPC_NEW_SOCKET;
  sockaddr_in address{};
  switch (kind) {
    case Transport::kUdp:
      address = loopback(s.udp->port);
      return clntudp_create(&address, kProgram, kVersion, kUdpRetry, &socket);
    case Transport::kTcp:
      address = loopback(s.tcp->port);
      return clnttcp_create(&address, kProgram, kVersion, &socket, 0, 0);
    case Transport::kTcpLarge:
      address = loopback(s.tcpLarge->port);
      return clnttcp_create(&address, kProgram, kVersion, &socket, kLargeRecord, kLargeRecord);
  }
  return nullptr;
}

void NullCall(benchmark::State& state, Transport kind) {
  CLIENT* client = makeClient(kind);
  if (client == nullptr) return state.SkipWithError("no service or client");
  {
    Serving serving;
    for (auto _ : state) {
      if (client->ops->call(client, kNull, xdr_void, nullptr, xdr_void, nullptr,
                            kCallTimeout) != RpcSuccess) {
        state.SkipWithError("call failed");
        break;
      }
    }
  }
  client->ops->destroy(client);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(NullCall, udp, Transport::kUdp)->UseRealTime();
BENCHMARK_CAPTURE(NullCall, tcp, Transport::kTcp)->UseRealTime();

// Results are decoded into the caller's buffer, so a call allocates only on
// the server side. Bytes/s counts the payload one way. large:1 uses 16 KiB
// record buffers on both sides, so no record is split into fragments.
void TcpEcho(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  CLIENT* client = makeClient(state.range(1) ? Transport::kTcpLarge : Transport::kTcp);
  if (client == nullptr) return state.SkipWithError("no service or client");
  std::vector<char> payload(size);
  for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + 7);
  std::vector<char> echoed(kMaxEcho);
  Blob argument{payload.data(), size};
  Blob result{echoed.data(), 0};
  {
    Serving serving;
    for (auto _ : state) {
      result.length = 0;
      if (client->ops->call(client, kEcho, asXdrFilter(xdrBlob), &argument,
                            asXdrFilter(xdrBlob), &result, kCallTimeout) != RpcSuccess ||
          result.length != size) {
        state.SkipWithError("call failed");
        break;
      }
    }
  }
  client->ops->destroy(client);
  if (std::memcmp(payload.data(), echoed.data(), size) != 0) {
    state.SkipWithError("echo differs");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(TcpEcho)
    ->ArgNames({"bytes", "large"})
    ->Args({64, 0})
    ->Args({1024, 0})
    ->Args({8192, 0})
    ->Args({8192, 1})
    ->UseRealTime();

// One null call datagram sent from a plain socket, served by svc_getreqset
// on this thread, the reply read back: the server's receive, header decode,
// authentication, dispatch and reply, plus the four syscalls.
void UdpDispatch(benchmark::State& state) {
  const Service& s = service();
  if (!s.ok) return state.SkipWithError("no service");
  RpcAuth* auth = authnone_create();
  rpc_msg call{};
  call.xid = 0x0B0E0001;
  call.direction = CALL;
  call.call = {RPC_MSG_VERSION, kProgram, kVersion, kNull, auth->cred, auth->verf};
  uint8_t datagram[64];
  XdrStream stream;
  xdrmem_create(&stream, datagram, sizeof datagram, XdrEncode);
  const bool encoded = xdr_callmsg(&stream, &call);
  const uint32_t length = stream.ops->getPosition(&stream);
  auth->ops->destroy(auth);
  if (!encoded) return state.SkipWithError("encode failed");

  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = loopback(s.udp->port);
  const timeval wait{2, 0};  // a missing reply fails the run instead of hanging
  if (peer < 0 || setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      connect(peer, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (peer >= 0) close(peer);
    return state.SkipWithError("no client socket");
  }
  auto set = std::make_unique<SvcFdSet>();
  set->count = 1;
  set->sockets[0] = s.udp->socket;
  // xid, REPLY, MSG_ACCEPTED, AUTH_NONE verifier (flavour, length), SUCCESS.
  constexpr ssize_t kReplyLength = 24;
  uint8_t reply[128];
  for (auto _ : state) {
    if (send(peer, datagram, length, 0) != static_cast<ssize_t>(length)) {
      state.SkipWithError("send failed");
      break;
    }
    svc_getreqset(set.get());
    if (recv(peer, reply, sizeof reply, 0) != kReplyLength ||
        std::memcmp(reply, datagram, 4) != 0 || reply[23] != 0) {
      state.SkipWithError("no matching reply");
      break;
    }
  }
  close(peer);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(UdpDispatch)->UseRealTime();

}  // namespace
