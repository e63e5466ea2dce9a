// qvtool portmap: the embedded port mapper in the foreground until SIGINT
// or SIGTERM.
#include "port_mapper.h"

#include "cli.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace qvtool {

int servePortMapper(const os::PortMapperSockets& sockets, bool stopOnSignal) {
  SVCXPRT* udp = svcudp_create(sockets.udp);
  SVCXPRT* tcp = svctcp_create(sockets.tcp, 0, 0);
  // Protocol 0: the port mapper does not announce itself to itself over
  // RPC while nothing serves yet; it enters its mappings once serving.
  if (udp == nullptr || tcp == nullptr ||
      !svc_register(udp, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0) ||
      !svc_register(tcp, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0)) {
    std::fprintf(stderr, "qvtool portmap: the service transports could not be set up\n");
    return kExitFailed;
  }

  std::atomic<bool> announced{false};
  std::atomic<bool> done{false};
  // Clients such as rpcinfo -p look the port mapper itself up first. The
  // requests wait in the sockets until the loop below serves them.
  std::thread announcer([&] {
    const bool entered = pmap_set(PMAP_PROGRAM, PMAP_VERSION, PMAP_PROTOCOL_UDP, sockets.port) &&
                         pmap_set(PMAP_PROGRAM, PMAP_VERSION, PMAP_PROTOCOL_TCP, sockets.port);
    if (!entered) std::fprintf(stderr, "qvtool portmap: its own mappings were not entered\n");
    // Once this line is out, the port mapper answers with its mappings.
    if (stopOnSignal) {
      std::printf("port mapper serving on udp and tcp port %u (stop with Ctrl-C)\n",
                  sockets.port);
      std::fflush(stdout);
    }
    announced = true;
  });
  {
    // A stop that comes before the loop waits has no effect: it is
    // repeated until the loop has returned.
    std::optional<os::SignalWatch> watch;
    if (stopOnSignal) {
      watch.emplace([&done] {
        while (!done) {
          svc_run_stop();
          QvNRtosAbstraction::usleep(10000);
        }
      });
    }
    // The loop runs on until the port mapper's own mappings are in, so the
    // announcer never waits for an answer that cannot come.
    do {
      svc_run();
    } while (!announced);
    done = true;
  }
  announcer.join();
  udp->ops->destroy(udp);
  tcp->ops->destroy(tcp);
  if (stopOnSignal) std::printf("port mapper stopped\n");
  return kExitOk;
}

bool portMapperAnswers(unsigned waitMs) {
  for (unsigned waited = 0;; waited += 50) {
    sockaddr_in address = os::socketAddress(os::loopback(), pmap_port());
    int socket = RPC_NEW_SOCKET;
    CLIENT* client =
        clntudp_create(&address, PMAP_PROGRAM, PMAP_VERSION, rpc_timeval{0, 50000}, &socket);
    if (client != nullptr) {
      const RpcStatus status = client->ops->call(client, PMAPPROC_NULL, asXdrFilter(xdr_void),
                                                 nullptr, asXdrFilter(xdr_void), nullptr,
                                                 rpc_timeval{0, 50000});
      client->ops->destroy(client);
      if (status == RpcSuccess) return true;
    }
    if (waited >= waitMs) return false;
    QvNRtosAbstraction::usleep(20000);
    waited += 20;
  }
}

std::string bindFailure(uint16_t port, int error) {
  std::string text = "port " + std::to_string(port) + " cannot be bound (" +
                     std::strerror(error) + ")";
  if (port < 1024 && !os::isRoot()) {
    text += "; set QV_PMAP_PORT to a port above 1023 to run without root";
  }
  return text;
}

void addPortmap(CLI::App& app, Command& run) {
  CLI::App* command = addCommand(
      app, "portmap", "Run the embedded port mapper in the foreground",
      "Run the embedded port mapper (program 100000 version 2) on UDP and TCP in the "
      "foreground until interrupted (SIGINT or SIGTERM). It serves port 111 unless QV_PMAP_PORT "
      "names another port; clients of this library use the same setting.");
  command->callback([&run] {
    run = [] {
      const uint16_t port = pmap_port();
      const os::PortMapperSockets sockets = os::bindPortMapperSockets(port);
      if (sockets.udp < 0) {
        std::fprintf(stderr, "qvtool portmap: %s\n", bindFailure(port, sockets.error).c_str());
        return kExitFailed;
      }
      return servePortMapper(sockets, true);
    };
  });
}

}  // namespace qvtool
