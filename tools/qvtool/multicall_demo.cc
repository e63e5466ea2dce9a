// demo step: one multi-target call reaching three embedded port mappers on
// 127.0.0.2-4, port 9923, which forward it (CALLIT) to a small UDP service
// beside them; every reply goes to the caller's callback.
#include "cli.h"
#include "demo.h"
#include "os.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/multicall.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/rpc_multicall_client.h>
#include <QvONCRPC/svc.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qvtool {
namespace {

constexpr uint32_t kInterface = 0x43;  // the program is 0x2004043
constexpr uint32_t kProgram = 0x2004000 | kInterface;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kAdd = 1;
constexpr uint16_t kTargetPort = 9923;
constexpr const char* kTargets[MulticallTargets::kCount] = {"127.0.0.2", "127.0.0.3",
                                                            "127.0.0.4"};
// The whole call, and the resend that covers targets still starting.
constexpr uint32_t kCallUs = 2000000;
constexpr uint32_t kResendUs = 200000;

uint32_t targetAddress(int index) {
  return os::resolveHost(kTargets[index], nullptr).value_or(0);
}

struct AddArguments {
  int32_t a;
  int32_t b;
};

int32_t xdrAddArguments(XdrStream* stream, void* object, uint32_t) {
  auto* arguments = static_cast<AddArguments*>(object);
  return xdr_int(stream, &arguments->a) && xdr_int(stream, &arguments->b);
}

// The sum, and how many calls the service has served (which tells the
// forwards apart: the targets share it).
struct AddReply {
  int32_t sum;
  uint32_t served;
};

int32_t xdrAddReply(XdrStream* stream, void* object, uint32_t) {
  auto* reply = static_cast<AddReply*>(object);
  return xdr_int(stream, &reply->sum) && xdr_u_int(stream, &reply->served);
}

// Runs in the targets' process, on its serving loop alone.
void addService(svc_req* request, SVCXPRT* transport) {
  static uint32_t served = 0;
  if (request->procedure == 0) {
    svc_sendreply(transport, asXdrFilter(xdr_void), nullptr);
    return;
  }
  AddArguments arguments{};
  if (request->procedure != kAdd) {
    svcerr_noproc(transport);
    return;
  }
  if (!transport->ops->getArgs(transport, xdrAddArguments, &arguments)) {
    svcerr_decode(transport);
    return;
  }
  AddReply reply{static_cast<int32_t>(static_cast<uint32_t>(arguments.a) +
                                      static_cast<uint32_t>(arguments.b)),
                 ++served};
  svc_sendreply(transport, xdrAddReply, &reply);
}

// The targets' process: the port mappers share one mapping table, which
// gets the service's mapping through the first of them once serving.
int serveTargets(const int (&mappers)[MulticallTargets::kCount], int service) {
  for (int socket : mappers) {
    SVCXPRT* transport = svcudp_create(socket);
    if (transport == nullptr ||
        !svc_register(transport, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0)) {
      return kExitFailed;
    }
  }
  SVCXPRT* transport = svcudp_create(service);
  if (transport == nullptr || !svc_register(transport, kProgram, kVersion, addService, 0)) {
    return kExitFailed;
  }
  const uint16_t servicePort = os::boundPort(service);
  std::thread announcer([servicePort] {
    sockaddr_in first = os::socketAddress(targetAddress(0), kTargetPort);
    int socket = RPC_NEW_SOCKET;
    CLIENT* client = clntudp_create(&first, PMAP_PROGRAM, PMAP_VERSION, rpc_timeval{0, 200000},
                                    &socket);
    if (client == nullptr) return;
    pmap mapping{kProgram, kVersion, PMAP_PROTOCOL_UDP, servicePort};
    int32_t entered = 0;
    client->ops->call(client, PMAPPROC_SET, asXdrFilter(xdr_pmap), &mapping,
                      asXdrFilter(xdr_bool), &entered, rpc_timeval{2, 0});
    client->ops->destroy(client);
  });
  announcer.detach();
  svc_run();  // until SIGTERM ends the process
  return kExitOk;
}

// The callback's view of the call: the decoded reply comes first, so the
// results pointer the callback gets is this object.
struct Collected {
  AddReply reply;
  uint32_t answered[MulticallTargets::kCount];
  int count;
};

int32_t onReply(void* results, sockaddr_in* sender) {
  auto* collected = static_cast<Collected*>(results);
  const uint32_t from = sender->sin_addr.s_addr;
  for (int i = 0; i < collected->count; ++i) {
    if (collected->answered[i] == from) return 0;  // a resend answered again
  }
  if (collected->count < MulticallTargets::kCount) collected->answered[collected->count++] = from;
  std::printf("  reply from %s: add(20, 22) = %d, the service's call %u (its udp port %u)\n",
              os::dotted(from).c_str(), collected->reply.sum, collected->reply.served,
              ntohs(sender->sin_port));
  return 0;
}

// The application's own class of multi-target client.
class DemoFinder : public QvCRpcMultiCallClient {
 public:
  using QvCRpcMultiCallClient::QvCRpcMultiCallClient;
};

template <typename Function>
void* untyped(Function* function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace

MulticallTargets::MulticallTargets() {
  int mappers[kCount];
  int service = os::udpSocket(os::loopback(), 0, false);
  bool bound = service >= 0;
  for (int i = 0; i < kCount; ++i) {
    mappers[i] = bound ? os::udpSocket(targetAddress(i), kTargetPort, false) : -1;
    if (bound && mappers[i] < 0) {
      failure_ = std::string(kTargets[i]) + " port " + std::to_string(kTargetPort) +
                 " cannot be bound (" + std::strerror(errno) + ")";
    }
    bound = bound && mappers[i] >= 0;
  }
  if (service < 0) failure_ = std::string("no udp socket (") + std::strerror(errno) + ")";
  // Requests wait in the bound sockets until the child serves them.
  if (bound) child_ = os::startChild([&] { return serveTargets(mappers, service); });
  if (bound && child_ <= 0) failure_ = "the targets' process did not start";
  for (int socket : mappers) os::closeSocket(socket);
  os::closeSocket(service);
}

MulticallTargets::~MulticallTargets() { os::stopChild(child_); }

bool multiTargetCall(QvCErrorListPool& errors, const MulticallTargets& targets) {
  std::printf("Multi-target call\n");
  if (!targets.ready()) {
    std::printf("  %s\n", targets.failure().c_str());
    return false;
  }
  std::printf("  embedded port mappers on");
  for (const char* target : kTargets) std::printf(" %s", target);
  std::printf(" (udp port %u) forward to one add service, program 0x%x\n", kTargetPort,
              kProgram);
  DemoFinder finder(errors, nullptr);
  finder.setParameter(errors, QV_RPC_PARAM_PROGRAM, kInterface);
  finder.setParameter(errors, QV_RPC_PARAM_VERSION, kVersion);
  finder.setParameter(errors, QV_RPC_PARAM_PORT, kTargetPort);
  finder.connect(errors);
  QvCRpcAddressData data(MulticallTargets::kCount);
  for (int i = 0; i < data.count; ++i) data.addresses[i] = targetAddress(i);
  AddArguments arguments{20, 22};
  Collected collected{};
  const long result = finder.clntCall(errors, 0, nullptr, kAdd, untyped(xdrAddArguments),
                                      &arguments, untyped(xdrAddReply), &collected,
                                      untyped(onReply), kCallUs, kResendUs, &data);
  std::printf("  one call, %d of %d targets answered; target states", collected.count,
              data.count);
  for (int i = 0; i < data.count; ++i) std::printf(" %d", data.targetState[i]);
  std::printf("\n");
  if (result != 0) printErrors(errors, stdout, "  ");
  return result == 0 && collected.count == data.count;
}

}  // namespace qvtool
