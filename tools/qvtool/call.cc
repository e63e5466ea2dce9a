// qvtool call HOST PROGRAM VERSION [PROCEDURE]: calls a procedure that takes
// no arguments (the null procedure by default) and shows the round-trip
// time of each call, like ping.
#include "cli.h"
#include "message_text.h"
#include "os.h"
#include "rpc_text.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>

#include <algorithm>
#include <memory>

namespace qvtool {
namespace {

struct CallOptions {
  std::string host;
  std::string program;
  std::string version;
  std::string procedure = "0";
  bool udp = false;
  bool tcp = false;
  std::string count = "1";
  std::string intervalMs = "1000";
  std::string timeoutMs = "5000";
  std::string port = "0";
  bool json = false;
};

// The results are not known here: the reply is taken as it comes, nothing
// of its body is read.
int32_t ignoreResults(XdrStream*, void*, uint32_t) { return 1; }

double nowMs() {
  return static_cast<double>(QvRtosAbstractionTime_getTicks64()) * 1000.0 /
         static_cast<double>(QvRtosAbstractionTime_getTicksPerSec());
}

rpc_timeval timeval(uint64_t ms) {
  return rpc_timeval{static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000 * 1000)};
}

CLIENT* makeClient(uint32_t address, uint16_t port, uint32_t program, uint32_t version, bool tcp,
                   uint64_t timeoutMs) {
  sockaddr_in target = os::socketAddress(address, port);
  int socket = RPC_NEW_SOCKET;
  if (tcp) return clnttcp_create(&target, program, version, &socket, 0, 0);
  // A lost datagram is sent again after a fifth of the time-out.
  return clntudp_create(&target, program, version, timeval(std::max<uint64_t>(timeoutMs / 5, 1)),
                        &socket);
}

// The members every call record of --json starts with.
JsonObject callRecord(const std::string& peer, uint32_t program, uint32_t version,
                      uint32_t procedure, const char* transport, uint64_t sequence) {
  JsonObject record;
  record.text("record", "call")
      .unsignedNumber("seq", sequence)
      .text("address", peer)
      .unsignedNumber("program", program)
      .unsignedNumber("version", version)
      .unsignedNumber("procedure", procedure)
      .text("transport", transport);
  return record;
}

int call(const CallOptions& o) {
  const std::optional<uint32_t> program = programNumber(o.program);
  if (!program) {
    throw UsageError{"call: '" + o.program +
                     "' is neither a program number nor a name in the program database"};
  }
  const auto version = static_cast<uint32_t>(numberOf(o.version));
  const auto procedure = static_cast<uint32_t>(numberOf(o.procedure));
  const uint64_t count = numberOf(o.count);
  const uint64_t intervalMs = numberOf(o.intervalMs);
  const uint64_t timeoutMs = numberOf(o.timeoutMs);
  const auto port = static_cast<uint16_t>(numberOf(o.port));
  const char* transport = o.tcp ? "tcp" : "udp";

  const std::optional<uint32_t> address = hostAddress("call", o.host);
  if (!address) return kExitFailed;
  const std::string name = programName(*program);
  if (!o.json) {
    std::printf("call %s program %u%s%s%s version %u procedure %u over %s\n", o.host.c_str(),
                *program, name.empty() ? "" : " (", name.c_str(), name.empty() ? "" : ")",
                version, procedure, transport);
    std::fflush(stdout);
  }
  const std::string peer = os::dotted(*address);

  CLIENT* client = makeClient(*address, port, *program, version, o.tcp, timeoutMs);
  if (client == nullptr) {
    std::fprintf(stderr, "qvtool call: no %s client for %s: %s\n", transport, o.host.c_str(),
                 createErrorText().c_str());
    return kExitFailed;
  }
  uint64_t replies = 0;
  double least = 0, most = 0, total = 0;
  for (uint64_t sequence = 1; sequence <= count; ++sequence) {
    if (sequence > 1) QvNRtosAbstraction::usleep(static_cast<unsigned long>(intervalMs * 1000));
    const double start = nowMs();
    const RpcStatus status = client->ops->call(client, procedure, asXdrFilter(xdr_void), nullptr,
                                               ignoreResults, nullptr, timeval(timeoutMs));
    const double elapsed = nowMs() - start;
    if (status == RpcSuccess) {
      least = replies == 0 ? elapsed : std::min(least, elapsed);
      most = std::max(most, elapsed);
      total += elapsed;
      ++replies;
      if (o.json) {
        callRecord(peer, *program, version, procedure, transport, sequence)
            .boolean("ok", true)
            .real("time_ms", elapsed, 3)
            .line();
      } else {
        std::printf("reply from %s: seq=%llu time=%.3f ms\n", peer.c_str(),
                    static_cast<unsigned long long>(sequence), elapsed);
      }
    } else {
      std::string text = clnt_sperror(client, "");
      if (text.rfind(": ", 0) == 0) text.erase(0, 2);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (o.json) {
        callRecord(peer, *program, version, procedure, transport, sequence)
            .boolean("ok", false)
            .real("time_ms", elapsed, 3)
            .text("error", text)
            .line();
      } else {
        std::printf("no reply from %s: seq=%llu %s\n", peer.c_str(),
                    static_cast<unsigned long long>(sequence), text.c_str());
      }
    }
    std::fflush(stdout);
  }
  client->ops->destroy(client);

  if (o.json) {
    JsonObject summary;
    summary.text("record", "summary")
        .unsignedNumber("calls", count)
        .unsignedNumber("replies", replies);
    if (replies > 0) {
      summary.real("min_ms", least, 3)
          .real("avg_ms", total / static_cast<double>(replies), 3)
          .real("max_ms", most, 3);
    }
    summary.line();
    return replies == count ? kExitOk : kExitFailed;
  }
  std::printf("--- %s program %u version %u procedure %u ---\n", o.host.c_str(), *program,
              version, procedure);
  std::printf("%llu calls, %llu replies", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(replies));
  if (replies > 0) {
    std::printf(", round trip min/avg/max = %.3f/%.3f/%.3f ms", least,
                total / static_cast<double>(replies), most);
  }
  std::printf("\n");
  return replies == count ? kExitOk : kExitFailed;
}

}  // namespace

void addCall(CLI::App& app, Command& run) {
  auto o = std::make_shared<CallOptions>();
  CLI::App* command = addCommand(
      app, "call", "Call an RPC procedure and show round-trip times, like ping",
      "Calls a procedure that takes no arguments (the null procedure 0 unless given) COUNT "
      "times. The service's port comes from the host's port mapper unless --port gives it. "
      "Exit status 0 when every call was answered with success, 1 otherwise.");
  addHost(command, o->host);
  command->add_option("PROGRAM", o->program, "Program number or name (e.g. portmapper)")
      ->required();
  addNumber(command, "VERSION", o->version, "Program version", UINT32_MAX)->required();
  addNumber(command, "PROCEDURE", o->procedure, "Procedure number", UINT32_MAX)
      ->capture_default_str();
  CLI::Option* udp = command->add_flag("--udp", o->udp, "Call over UDP (the default)");
  command->add_flag("--tcp", o->tcp, "Call over TCP")->excludes(udp);
  addNumber(command, "-c,--count", o->count, "Number of calls", 1000000, 1)
      ->capture_default_str();
  addNumber(command, "-i,--interval", o->intervalMs, "Milliseconds between calls", 3600000)
      ->capture_default_str();
  addNumber(command, "-t,--timeout", o->timeoutMs, "Milliseconds to wait for each reply",
            3600000, 1)
      ->capture_default_str();
  addNumber(command, "-p,--port", o->port, "Port of the service (0: ask the port mapper)", 65535)
      ->capture_default_str();
  addJsonFlag(command, o->json,
              "one object per call (record \"call\": seq, address, program, version, "
              "procedure, transport, ok, time_ms, error when it failed) and a last one "
              "(record \"summary\": calls, replies, min_ms, avg_ms, max_ms)");
  command->callback([o, &run] { run = [o] { return call(*o); }; });
}

}  // namespace qvtool
