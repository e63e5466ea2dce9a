// qvtool rpcinfo [host]: the port mapper's mappings, as rpcinfo -p shows them.
#include "commands.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/rpcdb.h>

#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace qvtool {
namespace {

const char* protocolName(uint32_t protocol, char (&number)[16]) {
  if (protocol == PMAP_PROTOCOL_TCP) return "tcp";
  if (protocol == PMAP_PROTOCOL_UDP) return "udp";
  std::snprintf(number, sizeof number, "%u", protocol);
  return number;
}

}  // namespace

int rpcinfo(const char* host) {
  QvCErrorListPool errors(0, 1, QvSErrorListLimits{8, 5, 300});
  const unsigned long address = QvNRtosAbstraction::stringToIpV4(errors, host);
  if (address == 0xFFFFFFFFul) {
    std::fprintf(stderr, "qvtool rpcinfo: '%s' is not a dotted IPv4 address\n", host);
    return 2;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = static_cast<uint32_t>(address);

  // pmap_getmaps gives null both for a port mapper that cannot be reached
  // and for an empty list; only the first leaves a creation error.
  rpc_createerr.status = RpcSuccess;
  pmaplist* maps = pmap_getmaps(&target);
  if (maps == nullptr) {
    if (rpc_createerr.status != RpcSuccess) {
      const std::string prefix = std::string("qvtool rpcinfo: no port mapper answers at ") + host;
      std::string text = clnt_spcreateerror(prefix.c_str());
      if (!text.empty() && text.back() == '\n') text.pop_back();
      // The classic text shows a socket error only by its number.
      if (rpc_createerr.status == RpcSystemError) {
        text += std::string(" (") + std::strerror(rpc_createerr.error.errorNumber) + ")";
      }
      std::fprintf(stderr, "%s\n", text.c_str());
      return 1;
    }
    std::printf("The port mapper at %s reported no mappings.\n", host);
    return 0;
  }

  std::printf("   program vers proto   port  service\n");
  for (const pmaplist* entry = maps; entry != nullptr; entry = entry->next) {
    const pmap& map = entry->map;
    char number[16];
    const RpcEntry* known = getrpcbynumber(static_cast<int32_t>(map.prog));
    std::printf("%10u %4u %5s %6u  %s\n", map.prog, map.vers, protocolName(map.prot, number),
                map.port, known ? known->name : "");
  }
  xdr_free(asXdrFilter(xdr_pmaplist), &maps);
  return 0;
}

}  // namespace qvtool
