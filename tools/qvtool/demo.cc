// qvtool demo: a walk through the library's families on this host alone,
// without root and without peers.
#include "cli.h"
#include "demo.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/connection_status.h>
#include <QvONCRPC/frame.h>

namespace qvtool {
namespace {

void connectionStatus(QvCErrorListPool& errors) {
  std::printf("Connection status registry\n");
  struct Target {
    const char* text;
    QvEConnectionStatus status;
  };
  const Target targets[] = {{"192.0.2.10", QvEConnectionStatus_Down},
                            {"192.0.2.11", QvEConnectionStatus_Up},
                            {"not-an-address", QvEConnectionStatus_Up}};
  for (const Target& target : targets) {
    unsigned long address = QvNRtosAbstraction::stringToIpV4(errors, target.text);
    if (address == 0xFFFFFFFFul) {
      std::printf("  %-16s refused\n", target.text);
      printErrors(errors, stdout);
      continue;
    }
    QvConnectionStatus_setStatus(errors, address, target.status);
    QvEConnectionStatus status = QvEConnectionStatus_Unknown;
    QvConnectionStatus_getStatus(errors, address, &status);
    std::printf("  %-16s status %u%s\n", target.text, static_cast<unsigned>(status),
                status == QvEConnectionStatus_Down ? " (calls refused)" : "");
  }
  QvConnectionStatus_resetAllStatuses(errors);
}

void errorTexts(QvCErrorListPool& errors) {
  std::printf("Error texts\n");
  errors.getErrorList().setError(0x1B001001, __LINE__, "demo", "%s", "no master clock");
  errors.getErrorList().setError(0x13500814, __LINE__, "demo", "%s%u%i", "192.0.2.10", 21u, 111);
  errors.getErrorList().setError(QvEGenericError::kOutOfMemory, __LINE__, "demo", nullptr);
  printErrors(errors, stdout);
}

int demo() {
  // The port mapper's child process is started before any thread runs.
  DemoPortMapper portMapper;
  MulticallTargets multicallTargets;
  void* holder = initThreadsErrorHandling();
  QvCErrorListPool& errors = QvCErrorManager::getInstance().getMasterErrorList();

  connectionStatus(errors);
  errorTexts(errors);
  bool ok = rpcRoundTrip();
  ok = (portMapper.ready() && rpcObjects(errors)) && ok;
  ok = socketFifoExchange(errors) && ok;
  ok = hostFifoExchange(errors) && ok;
  ok = multiTargetCall(errors, multicallTargets) && ok;
  ok = timeStampingRun(errors) && ok;

  deinitThreadsErrorHandling(holder);
  std::printf("%s\n", ok ? "demo finished: every step worked" : "demo finished: some steps failed");
  return ok ? kExitOk : kExitFailed;
}

}  // namespace

void addDemo(CLI::App& app, Command& run) {
  CLI::App* command = addCommand(
      app, "demo", "Walk through the library's families on this host",
      "Walk through the library on this host: connection states, error texts, an ONC RPC "
      "service and its UDP and TCP clients, the embedded port mapper with RPC objects, a "
      "socket FIFO, a host-interface FIFO, a multi-target call through embedded port mappers on "
      "127.0.0.2-4 (udp port 9923) and a short time stamping run against a simulated PTP "
      "master on 127.0.0.2 (udp ports 9929/9930). Needs no root: without it the port mapper "
      "serves a free port, named by QV_PMAP_PORT for the demo's own process.");
  command->callback([&run] { run = demo; });
}

}  // namespace qvtool
