// port_mapper: the embedded port mapper (reg_service) in a process of your
// own, and the port mapper client calls against it: register a mapping,
// look it up, list all mappings, remove it.
//
// Port 111 needs root, so the example serves a free port and tells the
// library's clients through QV_PMAP_PORT (pmap_port() reads it), the way a
// development setup runs without root.
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kProgram = 0x20000123;
constexpr uint32_t kVersion = 1;

void printMappings() {
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pmaplist* maps = pmap_getmaps(&host);
  for (const pmaplist* entry = maps; entry != nullptr; entry = entry->next) {
    std::printf("  program %u version %u protocol %u port %u\n", entry->map.prog,
                entry->map.vers, entry->map.prot, entry->map.port);
  }
  xdr_free(asXdrFilter(xdr_pmaplist), &maps);
}

}  // namespace

int main() {
  // Transports on a free port for UDP, then the same port for TCP (tried
  // again while another program holds that port for TCP).
  SVCXPRT* udp = nullptr;
  QvSocket tcpSocket = kQvInvalidSocket;
  for (int attempt = 0; attempt < 20 && tcpSocket == kQvInvalidSocket; ++attempt) {
    if (udp != nullptr) udp->ops->destroy(udp);
    udp = svcudp_create(RPC_NEW_SOCKET);
    if (udp == nullptr) return 1;
    tcpSocket = QvNRtosAbstraction::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(udp->port);
    if (QvNRtosAbstraction::bind(tcpSocket, reinterpret_cast<sockaddr*>(&address),
                                 sizeof address) != 0) {
      QvNRtosAbstraction::closesocket(tcpSocket);
      tcpSocket = kQvInvalidSocket;
    }
  }
  if (tcpSocket == kQvInvalidSocket) {
    std::fprintf(stderr, "port_mapper: no port free for both UDP and TCP\n");
    return 1;
  }
  SVCXPRT* tcp = svctcp_create(static_cast<int>(tcpSocket), 0, 0);
  // Protocol 0: nothing asks a port mapper to announce the port mapper.
  if (tcp == nullptr || !svc_register(udp, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0) ||
      !svc_register(tcp, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0)) {
    return 1;
  }
  const std::string port = std::to_string(udp->port);
  setenv(PMAP_PORT_ENVIRONMENT, port.c_str(), 1);
  std::printf("embedded port mapper on port %u (QV_PMAP_PORT=%s)\n", pmap_port(), port.c_str());

  // The serving loop gets a thread; the client calls below need it.
  std::atomic<bool> returned{false};
  std::thread serving([&] {
    svc_run();
    returned = true;
  });

  bool ok = pmap_set(kProgram, kVersion, PMAP_PROTOCOL_UDP, 4242) == 1;
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint16_t found = pmap_getport(&host, kProgram, kVersion, PMAP_PROTOCOL_UDP);
  std::printf("registered program 0x%08X: the port mapper says port %u\n", kProgram, found);
  ok = ok && found == 4242;
  std::printf("mappings:\n");
  printMappings();
  ok = pmap_unset(kProgram, kVersion) == 1 && ok;
  // Gone: 0, and rpc_createerr says why.
  ok = pmap_getport(&host, kProgram, kVersion, PMAP_PROTOCOL_UDP) == 0 &&
       rpc_createerr.status == RpcProgramNotRegistered && ok;
  std::printf("after pmap_unset: %s", clnt_spcreateerror("lookup"));

  // A stop before the loop waits has no effect: repeat until it returned.
  while (!returned) {
    svc_run_stop();
    QvNRtosAbstraction::usleep(5000);
  }
  serving.join();
  udp->ops->destroy(udp);
  tcp->ops->destroy(tcp);
  return ok ? 0 : 1;
}
