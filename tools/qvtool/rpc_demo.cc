// demo step: an ONC RPC service and its clients in one process, on
// loopback ports the system chooses, without a port mapper.
#include "cli.h"
#include "demo.h"
#include "os.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/svc.h>


#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace qvtool {
namespace {

namespace rtos = QvNRtosAbstraction;

constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kAdd = 1;          // two ints -> their sum
constexpr uint32_t kEcho = 2;         // string -> the same string
constexpr uint32_t kNoSuchProcedure = 7;
constexpr rpc_timeval kCallTimeout{2, 0};
constexpr rpc_timeval kUdpRetry{0, 250000};
// How long a closed TCP client's connection transport gets to notice.
constexpr long kSweepUs = 200000;

struct IntPair {
  int32_t a;
  int32_t b;
};

int32_t xdrIntPair(XdrStream* stream, IntPair* pair, uint32_t = XDR_NO_BOUND) {
  return xdr_int(stream, &pair->a) && xdr_int(stream, &pair->b);
}

// Runs on the serving thread only.
uint32_t g_served = 0;

void demoService(svc_req* request, SVCXPRT* transport) {
  ++g_served;
  switch (request->procedure) {
    case 0:
      svc_sendreply(transport, xdr_void, nullptr);
      return;
    case kAdd: {
      IntPair pair{};
      if (!transport->ops->getArgs(transport, asXdrFilter(xdrIntPair), &pair)) {
        svcerr_decode(transport);
        return;
      }
      // Wraps like the 32-bit sum on the wire instead of overflowing.
      int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(pair.a) +
                                         static_cast<uint32_t>(pair.b));
      svc_sendreply(transport, asXdrFilter(xdr_int), &sum);
      return;
    }
    case kEcho: {
      char* text = nullptr;
      if (transport->ops->getArgs(transport, asXdrFilter(xdr_wrapstring), &text)) {
        svc_sendreply(transport, asXdrFilter(xdr_wrapstring), &text);
      } else {
        svcerr_decode(transport);
      }
      transport->ops->freeArgs(transport, asXdrFilter(xdr_wrapstring), &text);
      return;
    }
    default:
      svcerr_noproc(transport);
  }
}

// svc_run on a thread of its own, ended with svc_run_stop. A stop that
// comes before the loop has started waiting has no effect, so it is
// repeated until the loop has returned.
class ServingThread {
 public:
  ServingThread() {
    thread_ = std::thread([this] {
      svc_run();
      done_ = true;
    });
  }
  ~ServingThread() {
    while (!done_) {
      svc_run_stop();
      rtos::usleep(10000);
    }
    thread_.join();
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The TCP client has gone; its connection transport ends once it reads the
// close, which the stopped loop may not have seen yet.
void sweepClosedConnections() {
  auto ready = std::make_unique<QvFdSet>();
  ready->count = svc_fdset.count;
  std::memcpy(ready->sockets, svc_fdset.sockets, svc_fdset.count * sizeof ready->sockets[0]);
  if (rtos::select(ready.get(), nullptr, nullptr, kSweepUs) <= 0) return;
  auto serve = std::make_unique<SvcFdSet>();
  serve->count = ready->count;
  std::memcpy(serve->sockets, ready->sockets, ready->count * sizeof ready->sockets[0]);
  svc_getreqset(serve.get());
}

sockaddr_in loopback(uint16_t port) { return os::socketAddress(os::loopback(), port); }

RpcStatus call(CLIENT* client, uint32_t procedure, XdrFilter argumentFilter, void* arguments,
               XdrFilter resultFilter, void* results) {
  return client->ops->call(client, procedure, argumentFilter, arguments, resultFilter, results,
                           kCallTimeout);
}

// Both procedures and a missing one through one client; false when a call
// that should have worked did not.
bool exercise(CLIENT* client, const char* transport) {
  bool ok = true;
  IntPair pair{20, 22};
  int32_t sum = 0;
  RpcStatus status = call(client, kAdd, asXdrFilter(xdrIntPair), &pair,
                          asXdrFilter(xdr_int), &sum);
  if (status == RpcSuccess) {
    std::printf("  %s  add(%d, %d) = %d  [%s]\n", transport, pair.a, pair.b, sum,
                clnt_sperrno(status));
  } else {
    std::printf("  %s  add failed: %s", transport, clnt_sperror(client, "qvtool"));
    ok = false;
  }

  char greeting[] = "hello, ONC RPC";
  char* argument = greeting;
  char* echoed = nullptr;
  status = call(client, kEcho, asXdrFilter(xdr_wrapstring), &argument,
                asXdrFilter(xdr_wrapstring), &echoed);
  if (status == RpcSuccess) {
    std::printf("  %s  echo(\"%s\") = \"%s\"  [%s]\n", transport, greeting, echoed,
                clnt_sperrno(status));
  } else {
    std::printf("  %s  echo failed: %s", transport, clnt_sperror(client, "qvtool"));
    ok = false;
  }
  client->ops->freeResults(client, asXdrFilter(xdr_wrapstring), &echoed);

  status = call(client, kNoSuchProcedure, xdr_void, nullptr, xdr_void, nullptr);
  const std::string prefix = "procedure " + std::to_string(kNoSuchProcedure);
  std::printf("  %s  %s", transport, clnt_sperror(client, prefix.c_str()));
  if (status != RpcProcedureUnavailable) ok = false;
  return ok;
}

bool runClients(uint16_t udpPort, uint16_t tcpPort) {
  bool ok = true;
  sockaddr_in udpAddress = loopback(udpPort);
  int udpSocket = RPC_NEW_SOCKET;
  if (CLIENT* udp = clntudp_create(&udpAddress, kProgram, kVersion, kUdpRetry, &udpSocket)) {
    ok = exercise(udp, "udp") && ok;
    udp->ops->destroy(udp);
  } else {
    std::printf("  %s", clnt_spcreateerror("udp client"));
    ok = false;
  }

  sockaddr_in tcpAddress = loopback(tcpPort);
  int tcpSocket = RPC_NEW_SOCKET;
  if (CLIENT* tcp = clnttcp_create(&tcpAddress, kProgram, kVersion, &tcpSocket, 0, 0)) {
    ok = exercise(tcp, "tcp") && ok;
    tcp->ops->destroy(tcp);
  } else {
    std::printf("  %s", clnt_spcreateerror("tcp client"));
    ok = false;
  }
  return ok;
}

}  // namespace

bool rpcRoundTrip() {
  std::printf("ONC RPC round trip (program 0x%08X version %u on 127.0.0.1)\n", kProgram,
              kVersion);
  SVCXPRT* udp = svcudp_create(RPC_NEW_SOCKET);
  SVCXPRT* tcp = svctcp_create(RPC_NEW_SOCKET, 0, 0);
  // Protocol 0: nothing is announced to a port mapper.
  const bool registered = udp && tcp &&
                          svc_register(udp, kProgram, kVersion, demoService, 0) &&
                          svc_register(tcp, kProgram, kVersion, demoService, 0);
  bool ok = false;
  if (registered) {
    std::printf("  service on udp port %u and tcp port %u\n", udp->port, tcp->port);
    {
      ServingThread serving;
      ok = runClients(udp->port, tcp->port);
    }
    std::printf("  serving loop stopped after %u requests\n", g_served);
    sweepClosedConnections();
  } else {
    std::printf("  could not create and register the service transports\n");
  }
  // The service stays in the registry until the process ends: svc_unregister
  // would also ask the local port mapper to drop the mapping (pmap_unset),
  // which waits up to 60 s when none runs.
  if (udp) udp->ops->destroy(udp);
  if (tcp) tcp->ops->destroy(tcp);
  return ok;
}

}  // namespace qvtool
