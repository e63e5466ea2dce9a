// qvtool rpcinfo [HOST]: a port mapper's mappings, as rpcinfo -p shows them.
#include "cli.h"
#include "message_text.h"
#include "os.h"
#include "rpc_text.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>

#include <memory>

namespace qvtool {
namespace {

int rpcinfo(const std::string& host, bool json) {
  const std::optional<uint32_t> address = hostAddress("rpcinfo", host);
  if (!address) return kExitFailed;
  sockaddr_in target = os::socketAddress(*address, 0);

  // pmap_getmaps gives null both for a port mapper that cannot be reached
  // and for an empty list; only the first leaves a creation error.
  rpc_createerr.status = RpcSuccess;
  // The list has to be freed here; the early returns below happen with a null pointer and have
  // nothing to free.
  pmaplist* maps = pmap_getmaps(&target);
  if (maps == nullptr) {
    if (rpc_createerr.status != RpcSuccess) {
      std::fprintf(stderr, "qvtool rpcinfo: no port mapper answers at %s port %u: %s\n",
                   host.c_str(), pmap_port(), createErrorText().c_str());
      return kExitFailed;
    }
    // An empty list counts as success; with --json it prints nothing at all.
    if (!json) std::printf("The port mapper at %s reported no mappings.\n", host.c_str());
    return kExitOk;
  }

  if (!json) std::printf("   program vers proto   port  service\n");
  for (const pmaplist* entry = maps; entry != nullptr; entry = entry->next) {
    const pmap& map = entry->map;
    if (json) {
      JsonObject()
          .unsignedNumber("program", map.prog)
          .unsignedNumber("version", map.vers)
          .text("protocol", protocolName(map.prot))
          .unsignedNumber("port", map.port)
          .text("service", programName(map.prog))
          .line();
    } else {
      // The widths repeat those of the heading above, so change both together.
      std::printf("%10u %4u %5s %6u  %s\n", map.prog, map.vers, protocolName(map.prot).c_str(),
                  map.port, programName(map.prog).c_str());
    }
  }
  // Takes the address of the list pointer and frees the whole chain, so it has to come after the
  // last use of an entry.
  xdr_free(asXdrFilter(xdr_pmaplist), &maps);
  return kExitOk;
}

}  // namespace

void addRpcinfo(CLI::App& app, Command& run) {
  // The option writes to this string during parsing, after this function has returned; the
  // callback's copy of the shared pointer, and later the job's, keeps it alive.
  auto host = std::make_shared<std::string>("127.0.0.1");
  CLI::App* command =
      addCommand(app, "rpcinfo", "List the mappings of a host's port mapper",
                 "Asks over TCP on port 111, or the port QV_PMAP_PORT names, and names each "
                 "program from the program database (/etc/rpc).");
  command->add_option("HOST", *host, "Host name or IPv4 address")->capture_default_str();
  auto json = std::make_shared<bool>(false);
  addJsonFlag(command, *json, "one object per mapping");
  // Parsing just stores the job, which reads both values when it is run. The caller's run is held
  // by reference and has to outlive the parse.
  command->callback([host, json, &run] { run = [host, json] { return rpcinfo(*host, *json); }; });
}

}  // namespace qvtool
