// demo steps: the embedded port mapper, and RPC server and client objects
// that find each other through it.
#include "cli.h"
#include "demo.h"
#include "os.h"
#include "port_mapper.h"
#include "rpc_text.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/rpc_client.h>
#include <QvONCRPC/rpc_server.h>
#include <QvONCRPC/svc.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace qvtool {
namespace {

constexpr uint32_t kCalculator = 0x42;  // interface number; the program is 0x2004042
constexpr uint32_t kAdd = 1;

struct AddArguments {
  int32_t a;
  int32_t b;
};

int32_t xdrAddArguments(XdrStream* stream, void* object, uint32_t) {
  auto* arguments = static_cast<AddArguments*>(object);
  return xdr_int(stream, &arguments->a) && xdr_int(stream, &arguments->b);
}

template <typename Function>
void* untyped(Function* function) {
  return reinterpret_cast<void*>(function);
}

class DemoServer : public QvCRpcServer {
 public:
  explicit DemoServer(QvCErrorListPool& errors) : QvCRpcServer(errors), errors_(errors) {}

  bool start() {
    if (registerInterface(errors_, kCalculator, 1, untyped(calculator)) != 0) return false;
    serving_ = std::thread([this] {
      run(errors_);
      returned_ = true;
    });
    return true;
  }
  // A stop before the loop waits has no effect: it is repeated.
  void finish() {
    if (serving_.joinable()) {
      while (!returned_) {
        stop(errors_);
        QvNRtosAbstraction::usleep(5000);
      }
      serving_.join();
    }
    unregisterInterface(errors_, kCalculator, 1);
  }

 private:
  static void calculator(svc_req* request, SVCXPRT* transport) {
    if (request->procedure != kAdd) {
      svcerr_noproc(transport);
      return;
    }
    AddArguments arguments{};
    if (!transport->ops->getArgs(transport, xdrAddArguments, &arguments)) {
      svcerr_decode(transport);
      return;
    }
    int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(arguments.a) +
                                       static_cast<uint32_t>(arguments.b));
    svc_sendreply(transport, asXdrFilter(xdr_int), &sum);
  }

  QvCErrorListPool& errors_;
  std::thread serving_;
  std::atomic<bool> returned_{false};
};

void showMappings() {
  sockaddr_in target = os::socketAddress(os::loopback(), 0);
  pmaplist* maps = pmap_getmaps(&target);
  for (const pmaplist* entry = maps; entry != nullptr; entry = entry->next) {
    const std::string name = programName(entry->map.prog);
    std::printf("    %10u (0x%08x) %u %s port %u %s\n", entry->map.prog, entry->map.prog,
                entry->map.vers, protocolName(entry->map.prot).c_str(), entry->map.port,
                name.c_str());
  }
  xdr_free(asXdrFilter(xdr_pmaplist), &maps);
}

}  // namespace

DemoPortMapper::DemoPortMapper() {
  std::printf("Port mapper\n");
  const bool configured = std::getenv(PMAP_PORT_ENVIRONMENT) != nullptr;
  if ((configured || os::isRoot()) && portMapperAnswers(200)) {
    std::printf("  a port mapper answers on port %u; the demo uses it\n", pmap_port());
    ready_ = true;
    return;
  }
  os::PortMapperSockets sockets = os::bindPortMapperSockets(pmap_port());
  if (sockets.udp < 0 && !configured) {
    // Port 111 needs root or is taken: the demo's port mapper serves a
    // free port, and QV_PMAP_PORT tells this process's clients.
    sockets = os::bindPortMapperSockets(0);
    if (sockets.udp >= 0) {
      setenv(PMAP_PORT_ENVIRONMENT, std::to_string(sockets.port).c_str(), 1);
      std::printf("  port %u is not free to this user: the embedded port mapper serves port %u "
                  "(QV_PMAP_PORT=%u for this process)\n",
                  PMAP_PORT, sockets.port, sockets.port);
    }
  }
  if (sockets.udp < 0) {
    std::printf("  %s\n", bindFailure(pmap_port(), sockets.error).c_str());
    return;
  }
  child_ = os::startChild([&sockets] { return servePortMapper(sockets, false); });
  os::closeSocket(sockets.udp);
  os::closeSocket(sockets.tcp);
  ready_ = child_ > 0 && portMapperAnswers(3000);
  if (ready_) {
    std::printf("  embedded port mapper (reg_service) serving udp and tcp port %u in process %d\n",
                pmap_port(), child_);
  } else {
    std::printf("  the embedded port mapper did not answer\n");
  }
}

DemoPortMapper::~DemoPortMapper() { os::stopChild(child_); }

bool rpcObjects(QvCErrorListPool& errors) {
  std::printf("RPC objects through the port mapper\n");
  bool ok = false;
  DemoServer server(errors);
  if (server.start()) {
    std::printf("  server object registered interface 0x%x version 1 over tcp:\n", kCalculator);
    showMappings();
    QvCRpcClient client(errors, "127.0.0.1");
    client.setParameter(errors, QV_RPC_PARAM_PROGRAM, kCalculator);
    AddArguments arguments{20, 22};
    int32_t sum = 0;
    ok = client.clntCall(errors, kAdd, untyped(xdrAddArguments), &arguments,
                         untyped(asXdrFilter(xdr_int)), &sum) == 0 &&
         sum == 42;
    std::printf("  client object: add(20, 22) = %d\n", sum);
    // A procedure the server does not have: -3 and one entry in the list.
    const long missing = client.clntCall(errors, 9, untyped(asXdrFilter(xdr_void)), nullptr,
                                         untyped(asXdrFilter(xdr_void)), nullptr);
    std::printf("  client object: procedure 9 gives %ld, recorded as\n", missing);
    ok = ok && missing == -3;
    printErrors(errors, stdout, "    ");
  }
  server.finish();
  if (!ok) printErrors(errors, stdout, "  ");
  return ok;
}

}  // namespace qvtool
