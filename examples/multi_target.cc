// multi_target: one RPC call that reaches several targets at once. Three
// embedded port mappers (reg_service) stand in for three targets on
// 127.0.0.2, .3 and .4, UDP port 9923, in a child process together with a
// small add service registered with them; one QvCRpcMultiCallClient call
// goes to all three, which forward it (PMAPPROC_CALLIT) to the service, and
// every reply reaches the callback.
//
// The child is forked before this process has any thread; the sockets are
// bound before the fork, so requests wait in them until the child serves.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/multicall.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/rpc_multicall_client.h>
#include <QvONCRPC/svc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kTargets = 3;
constexpr const char* kTargetNames[kTargets] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
constexpr uint16_t kTargetPort = 9923;
// The object layer's program numbers are 0x2004000 | interface.
constexpr uint32_t kInterface = 0x43;
constexpr uint32_t kProgram = 0x2004000 | kInterface;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kAdd = 1;

struct AddArguments {
  int32_t a;
  int32_t b;
};

int32_t xdrAddArguments(XdrStream* stream, void* object, uint32_t) {
  auto* arguments = static_cast<AddArguments*>(object);
  return xdr_int(stream, &arguments->a) && xdr_int(stream, &arguments->b);
}

int32_t xdrSum(XdrStream* stream, void* object, uint32_t) {
  return xdr_int(stream, static_cast<int32_t*>(object));
}

void addService(svc_req* request, SVCXPRT* transport) {
  if (request->procedure == 0) {
    svc_sendreply(transport, asXdrFilter(xdr_void), nullptr);
  } else if (request->procedure != kAdd) {
    svcerr_noproc(transport);
  } else {
    AddArguments arguments{};
    if (!transport->ops->getArgs(transport, xdrAddArguments, &arguments)) {
      svcerr_decode(transport);
      return;
    }
    int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(arguments.a) +
                                       static_cast<uint32_t>(arguments.b));
    svc_sendreply(transport, xdrSum, &sum);
  }
}

QvSocket boundUdpSocket(uint32_t address, uint16_t port) {
  QvSocket socket = QvNRtosAbstraction::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = htons(port);
  if (socket != kQvInvalidSocket &&
      QvNRtosAbstraction::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    QvNRtosAbstraction::closesocket(socket);
    socket = kQvInvalidSocket;
  }
  return socket;
}

// The child: the port mappers share one mapping table in this process.
int serveTargets(const QvSocket (&mappers)[kTargets], QvSocket service) {
  for (QvSocket socket : mappers) {
    SVCXPRT* transport = svcudp_create(static_cast<int32_t>(socket));
    // Protocol 0: the port mapper announces itself to nobody.
    if (transport == nullptr ||
        !svc_register(transport, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0)) {
      return 1;
    }
  }
  SVCXPRT* transport = svcudp_create(static_cast<int32_t>(service));
  if (transport == nullptr || !svc_register(transport, kProgram, kVersion, addService, 0)) {
    return 1;
  }
  svc_run();  // until SIGTERM ends the process
  return 0;
}

// Enters the service's mapping through the first target's port mapper.
bool announce(uint16_t servicePort) {
  sockaddr_in first{};
  first.sin_family = AF_INET;
  first.sin_addr.s_addr = inet_addr(kTargetNames[0]);
  first.sin_port = htons(kTargetPort);
  int32_t socket = RPC_NEW_SOCKET;
  CLIENT* client =
      clntudp_create(&first, PMAP_PROGRAM, PMAP_VERSION, rpc_timeval{0, 200000}, &socket);
  if (client == nullptr) return false;
  pmap mapping{kProgram, kVersion, PMAP_PROTOCOL_UDP, servicePort};
  int32_t entered = 0;  // PMAPPROC_SET answers a bool
  const RpcStatus status = client->ops->call(client, PMAPPROC_SET, asXdrFilter(xdr_pmap),
                                             &mapping, asXdrFilter(xdr_bool), &entered,
                                             rpc_timeval{2, 0});
  client->ops->destroy(client);
  return status == RpcSuccess && entered == 1;
}

// The decoded sum comes first: the results pointer the callback gets is this.
struct Replies {
  int32_t sum;
  uint32_t from[kTargets];
  int count;
};

int32_t onReply(void* results, sockaddr_in* sender) {
  auto* replies = static_cast<Replies*>(results);
  for (int i = 0; i < replies->count; ++i) {
    if (replies->from[i] == sender->sin_addr.s_addr) return 0;  // a resend answered again
  }
  if (replies->count < kTargets) replies->from[replies->count++] = sender->sin_addr.s_addr;
  char address[16] = "?";
  QvNRtosAbstraction::ipToString(sender->sin_addr.s_addr, address, sizeof address);
  std::printf("reply from %s: add(20, 22) = %d\n", address, replies->sum);
  return 0;  // keep collecting
}

// The multi-target client is abstract: an application derives its own.
class AddFinder : public QvCRpcMultiCallClient {
 public:
  using QvCRpcMultiCallClient::QvCRpcMultiCallClient;
};

template <typename Function>
void* untyped(Function* function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace

int main() {
  QvSocket mappers[kTargets];
  for (int i = 0; i < kTargets; ++i) {
    mappers[i] = boundUdpSocket(inet_addr(kTargetNames[i]), kTargetPort);
    if (mappers[i] == kQvInvalidSocket) {
      std::fprintf(stderr, "multi_target: %s port %u is taken\n", kTargetNames[i], kTargetPort);
      return 1;
    }
  }
  const QvSocket service = boundUdpSocket(htonl(INADDR_LOOPBACK), 0);
  sockaddr_in bound{};
  uint32_t length = sizeof bound;
  if (service == kQvInvalidSocket ||
      QvNRtosAbstraction::getsockname(service, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return 1;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The targets end with this process however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    _exit(serveTargets(mappers, service));
  }
  for (QvSocket socket : mappers) QvNRtosAbstraction::closesocket(socket);
  QvNRtosAbstraction::closesocket(service);
  if (child < 0) return 1;

  bool ok = announce(ntohs(bound.sin_port));
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  QvCErrorListPool* list = ok ? manager.createErrorList(0, 1, 20, 5, 300) : nullptr;
  if (list != nullptr) {
    QvCErrorListPool& errors = *list;
    AddFinder finder(errors, nullptr);
    finder.setParameter(errors, QV_RPC_PARAM_PROGRAM, kInterface);
    finder.setParameter(errors, QV_RPC_PARAM_VERSION, kVersion);
    finder.setParameter(errors, QV_RPC_PARAM_PORT, kTargetPort);
    finder.connect(errors);
    QvCRpcAddressData targets(kTargets);
    for (int i = 0; i < kTargets; ++i) targets.addresses[i] = inet_addr(kTargetNames[i]);
    AddArguments arguments{20, 22};
    Replies replies{};
    // Two seconds in all, the request sent again every 200 ms.
    const long result = finder.clntCall(errors, 0, nullptr, kAdd, untyped(xdrAddArguments),
                                        &arguments, untyped(xdrSum), &replies,
                                        untyped(onReply), 2000000, 200000, &targets);
    std::printf("one call, %d of %d targets answered\n", replies.count, kTargets);
    ok = result == 0 && replies.count == kTargets;
    for (int i = 0; i < kTargets; ++i) ok = ok && targets.targetState[i] == 1;
    QvCErrorList& entries = errors.getErrorList();
    for (size_t i = 0; i < entries.getEntryCount(); ++i) {
      std::fprintf(stderr, "  0x%08X in %s: %s\n", entries.getEntry(i).code,
                   entries.getEntry(i).function.c_str(), entries.getText(i).c_str());
    }
    manager.deleteErrorList(list);
  } else {
    std::fprintf(stderr, "multi_target: the service's mapping was not entered\n");
    ok = false;
  }
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  return ok ? 0 : 1;
}
