// rpc_objects: the object interface. A server class derived from
// QvCRpcServer offers a calculator interface over TCP and an echo
// interface over UDP; client objects call them, and a procedure the
// server does not have and a target marked down show how failures arrive
// in the error list.
//
// Objects find each other through the host's port mapper. When none
// answers on 127.0.0.1, the example starts the library's embedded one
// (reg_service) in a child process on port 111, which needs the right to
// bind it (the test runs the example in a network namespace of its own).
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/connection_status.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/rpc_client.h>
#include <QvONCRPC/rpc_server.h>
#include <QvONCRPC/svc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// Interface numbers: client and server objects given the same number meet
// on the same program (numbers below 0x2000000 are moved up by 0x2004000).
constexpr uint32_t kCalculator = 0x42;
constexpr uint32_t kEcho = 0x43;
constexpr uint32_t kAdd = 1;
constexpr uint32_t kEchoText = 1;

struct AddArguments {
  int32_t a;
  int32_t b;
};

int32_t xdrAddArguments(XdrStream* stream, void* object, uint32_t) {
  auto* arguments = static_cast<AddArguments*>(object);
  return xdr_int(stream, &arguments->a) && xdr_int(stream, &arguments->b);
}

int32_t xdrText(XdrStream* stream, void* object, uint32_t) {
  return xdr_wrapstring(stream, static_cast<char**>(object));
}

// The objects take filters and dispatch functions as untyped pointers.
template <typename Function>
void* untyped(Function* function) {
  return reinterpret_cast<void*>(function);
}

class ExampleServer : public QvCRpcServer {
 public:
  explicit ExampleServer(QvCErrorListPool& errors) : QvCRpcServer(errors), errors_(errors) {
    instance_ = this;
  }
  ~ExampleServer() override { instance_ = nullptr; }

  bool offerInterfaces() {
    // TCP is selected by default; selecting UDP deselects it.
    if (registerInterface(errors_, kCalculator, 1, untyped(calculator)) != 0) return false;
    if (setParameter(errors_, QV_RPC_PARAM_UDP, uint8_t{1}) != 0) return false;
    return registerInterface(errors_, kEcho, 1, untyped(echo)) == 0;
  }
  void withdrawInterfaces() {
    unregisterInterface(errors_, kCalculator, 1);
    unregisterInterface(errors_, kEcho, 1);
  }

  // run blocks; it gets a thread of its own. A stop sent before the loop
  // waits has no effect, so stopping repeats it until run has returned.
  void start() {
    serving_ = std::thread([this] {
      run(errors_);
      returned_ = true;
    });
  }
  void stopServing() {
    while (!returned_) {
      stop(errors_);
      QvNRtosAbstraction::usleep(5000);
    }
    serving_.join();
  }

 private:
  // Dispatch functions run on the serving thread, one request at a time.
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
    char caller[16] = "?";
    QvNRtosAbstraction::ipToString(instance_->getLastIpAddress(), caller, sizeof caller);
    std::printf("server: add(%d, %d) for %s\n", arguments.a, arguments.b, caller);
    svc_sendreply(transport, asXdrFilter(xdr_int), &sum);
  }
  static void echo(svc_req* request, SVCXPRT* transport) {
    if (request->procedure != kEchoText) {
      svcerr_noproc(transport);
      return;
    }
    char* text = nullptr;
    if (!transport->ops->getArgs(transport, xdrText, &text)) {
      svcerr_decode(transport);
      return;
    }
    svc_sendreply(transport, xdrText, &text);
    transport->ops->freeArgs(transport, xdrText, &text);
  }

  static inline ExampleServer* instance_ = nullptr;
  QvCErrorListPool& errors_;
  std::thread serving_;
  std::atomic<bool> returned_{false};
};

void printErrors(const QvCErrorListPool& errors) {
  const QvCErrorList& list = errors.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    const QvSErrorEntry entry = list.getEntry(i);
    std::printf("  0x%08X in %s: %s\n", entry.code, entry.function.c_str(),
                list.getText(i).c_str());
  }
}

// ---- the port mapper ------------------------------------------------------------

bool portMapperAnswers() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PMAP_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int socket = RPC_NEW_SOCKET;
  CLIENT* client =
      clntudp_create(&address, PMAP_PROGRAM, PMAP_VERSION, rpc_timeval{0, 100000}, &socket);
  if (client == nullptr) return false;
  const RpcStatus status = client->ops->call(client, PMAPPROC_NULL, asXdrFilter(xdr_void),
                                             nullptr, asXdrFilter(xdr_void), nullptr,
                                             rpc_timeval{0, 300000});
  client->ops->destroy(client);
  return status == RpcSuccess;
}

int portMapperSocket(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PMAP_PORT);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The embedded port mapper serving in a child process; its PID, or -1.
pid_t startPortMapper() {
  const int udpSocket = portMapperSocket(SOCK_DGRAM);
  const int tcpSocket = portMapperSocket(SOCK_STREAM);
  if (udpSocket < 0 || tcpSocket < 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    SVCXPRT* udp = svcudp_create(udpSocket);
    SVCXPRT* tcp = svctcp_create(tcpSocket, 0, 0);
    // Protocol 0: the port mapper does not announce itself to itself.
    if (udp == nullptr || tcp == nullptr ||
        !svc_register(udp, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0) ||
        !svc_register(tcp, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0)) {
      _exit(1);
    }
    svc_run();
    _exit(0);
  }
  ::close(udpSocket);
  ::close(tcpSocket);
  for (int i = 0; i < 100 && child > 0; ++i) {
    if (portMapperAnswers()) return child;
    QvNRtosAbstraction::usleep(10000);
  }
  return -1;
}

bool examples(QvCErrorListPool& errors) {
  bool ok = true;

  // A TCP client object of the calculator interface.
  QvCRpcClient calculator(errors, "127.0.0.1");
  calculator.setParameter(errors, QV_RPC_PARAM_PROGRAM, kCalculator);
  // Optional: connect now instead of on the first call.
  ok = calculator.connect(errors) == 0 && ok;
  AddArguments arguments{20, 22};
  int32_t sum = 0;
  ok = calculator.clntCall(errors, kAdd, untyped(xdrAddArguments), &arguments,
                           untyped(asXdrFilter(xdr_int)), &sum) == 0 &&
       sum == 42 && ok;
  std::printf("client: add(20, 22) = %d over TCP\n", sum);

  // A UDP client object of the echo interface; decoded results belong to
  // the caller until freeResults.
  QvCRpcClient echo(errors, "127.0.0.1");
  echo.setParameter(errors, QV_RPC_PARAM_PROGRAM, kEcho);
  echo.setParameter(errors, QV_RPC_PARAM_UDP, 1);
  char hello[] = "hello over UDP";
  char* text = hello;
  char* reply = nullptr;
  ok = echo.clntCall(errors, kEchoText, untyped(xdrText), &text, untyped(xdrText), &reply) == 0 &&
       ok;
  std::printf("client: echo \"%s\"\n", reply ? reply : "");
  echo.freeResults(untyped(xdrText), &reply);
  if (!ok || errors.getErrorCount() != 0) return false;

  // Failures: each call returns a negative result and records one entry.
  // A procedure the server lacks: -3, the connection stays.
  ok = calculator.clntCall(errors, 99, untyped(asXdrFilter(xdr_void)), nullptr,
                           untyped(asXdrFilter(xdr_void)), nullptr) == -3 && ok;
  // A target the application marked down (status 1): -4 at once.
  QvConnectionStatus_setStatus(errors, QvNRtosAbstraction::stringToIpV4(errors, "127.0.0.1"),
                               QvEConnectionStatus_Down);
  ok = calculator.clntCall(errors, kAdd, untyped(xdrAddArguments), &arguments,
                           untyped(asXdrFilter(xdr_int)), &sum) == -4 && ok;
  QvConnectionStatus_resetAllStatuses(errors);
  std::printf("expected failures, %u entries:\n", errors.getErrorCount());
  printErrors(errors);
  return ok && errors.getErrorCount() == 2;
}

}  // namespace

int main() {
  QvCErrorListPool* errors = QvCErrorManager::getInstance().createErrorList(0, 1, 20, 5, 300);
  if (errors == nullptr) return 1;

  pid_t portMapper = -1;
  if (!portMapperAnswers()) {
    portMapper = startPortMapper();
    if (portMapper < 0) {
      std::fprintf(stderr, "rpc_objects: no port mapper, and port 111 cannot be bound\n");
      return 1;
    }
  }

  bool ok = false;
  {
    ExampleServer server(*errors);
    if (server.offerInterfaces()) {
      server.start();
      ok = examples(*errors);
      server.stopServing();
    } else {
      printErrors(*errors);
    }
    server.withdrawInterfaces();
  }

  if (portMapper > 0) {
    kill(portMapper, SIGTERM);
    waitpid(portMapper, nullptr, 0);
  }
  QvCErrorManager::getInstance().deleteErrorList(errors);
  std::printf("%s\n", ok ? "all calls behaved as expected" : "some calls went wrong");
  return ok ? 0 : 1;
}
