// rpc_add: a classic ONC RPC service that adds two integers, and clients
// that call it over UDP and TCP. Server and clients share one process on
// 127.0.0.1 so the program runs anywhere without a port mapper or root.
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/diagnostics.h>
#include <QvONCRPC/svc.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

constexpr uint32_t kProgram = 0x20000123;  // transient range: free for local use
constexpr uint32_t kVersion = 1;
constexpr uint32_t kAddProcedure = 1;
constexpr rpc_timeval kCallTimeout{5, 0};
constexpr rpc_timeval kUdpRetry{0, 500000};  // resend an unanswered datagram

struct AddArguments {
  int32_t a;
  int32_t b;
};

// One filter serves both directions: it encodes on the client and decodes
// on the server, so the two sides cannot disagree about the layout.
int32_t xdrAddArguments(XdrStream* stream, AddArguments* arguments, uint32_t = XDR_NO_BOUND) {
  return xdr_int(stream, &arguments->a) && xdr_int(stream, &arguments->b);
}

// Runs on the serving thread, one request at a time.
void addService(svc_req* request, SVCXPRT* transport) {
  switch (request->procedure) {
    case 0:  // the null procedure every service answers (a "ping")
      svc_sendreply(transport, xdr_void, nullptr);
      return;
    case kAddProcedure: {
      AddArguments arguments{};
      if (!transport->ops->getArgs(transport, asXdrFilter(xdrAddArguments), &arguments)) {
        svcerr_decode(transport);  // tells the caller its arguments were garbage
        return;
      }
      // Unsigned arithmetic wraps like the 32-bit sum instead of overflowing.
      int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(arguments.a) +
                                         static_cast<uint32_t>(arguments.b));
      if (!svc_sendreply(transport, asXdrFilter(xdr_int), &sum)) std::fputs("no reply\n", stderr);
      return;
    }
    default:
      svcerr_noproc(transport);
  }
}

bool callAdd(CLIENT* client, const char* transport, int32_t a, int32_t b) {
  AddArguments arguments{a, b};
  int32_t sum = 0;
  const RpcStatus status =
      client->ops->call(client, kAddProcedure, asXdrFilter(xdrAddArguments), &arguments,
                        asXdrFilter(xdr_int), &sum, kCallTimeout);
  if (status != RpcSuccess) {
    clnt_perror(client, transport);
    return false;
  }
  std::printf("%s: add(%d, %d) = %d\n", transport, a, b, sum);
  return sum == a + b;
}

// Calls through a freshly created client, then destroys it (CLNT_DESTROY;
// it closes the socket it made). A null client failed to connect.
bool useClient(CLIENT* client, const char* transport) {
  if (!client) {
    clnt_pcreateerror(transport);
    return false;
  }
  const bool ok = callAdd(client, transport, 20, 22) && callAdd(client, transport, -7, 3);
  client->ops->destroy(client);
  return ok;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int main() {
  // The library's diagnostics (clnt_perror's text among them) go to
  // standard error; without a sink they would be discarded.
  rpc_set_diagnostic_sink(rpc_diagnostic_stderr, nullptr);
  // RPC_NEW_SOCKET: each transport makes its own socket on a free port.
  SVCXPRT* udp = svcudp_create(RPC_NEW_SOCKET);
  SVCXPRT* tcp = svctcp_create(RPC_NEW_SOCKET, 0, 0);
  if (!udp || !tcp) {
    std::fprintf(stderr, "rpc_add: cannot create the service transports\n");
    return 1;
  }
  // Protocol 0 registers the dispatch function without asking a port mapper;
  // clients are told the ports directly.
  if (!svc_register(udp, kProgram, kVersion, addService, 0) ||
      !svc_register(tcp, kProgram, kVersion, addService, 0)) {
    std::fprintf(stderr, "rpc_add: svc_register failed\n");
    return 1;
  }

  // svc_run blocks, so it gets a thread of its own. A stop sent before the
  // loop waits has no effect, hence the repeated svc_run_stop below.
  std::atomic<bool> served{false};
  std::thread server([&] {
    svc_run();
    served = true;
  });

  sockaddr_in udpAddress = loopback(udp->port);
  int udpSocket = RPC_NEW_SOCKET;  // the client makes, binds and later closes it
  const bool udpOk = useClient(
      clntudp_create(&udpAddress, kProgram, kVersion, kUdpRetry, &udpSocket), "udp");
  sockaddr_in tcpAddress = loopback(tcp->port);
  int tcpSocket = RPC_NEW_SOCKET;
  const bool tcpOk =
      useClient(clnttcp_create(&tcpAddress, kProgram, kVersion, &tcpSocket, 0, 0), "tcp");

  while (!served) {
    svc_run_stop();
    QvNRtosAbstraction::usleep(10000);
  }
  server.join();
  // Destroying the transports is enough here. svc_unregister would also ask
  // the local port mapper to drop the mappings and wait for one that is not
  // running.
  udp->ops->destroy(udp);
  tcp->ops->destroy(tcp);
  std::printf("%s\n", udpOk && tcpOk ? "all calls answered" : "some calls failed");
  return udpOk && tcpOk ? 0 : 1;
}
