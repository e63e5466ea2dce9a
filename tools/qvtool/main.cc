// qvtool: a small command-line front end to the library.
//   qvtool demo            walk through the library's basic services
//   qvtool text <code>...  show the registered text of error codes
//   qvtool rpcinfo [host]  list a port mapper's mappings (default 127.0.0.1)
//   qvtool xdr             hex dump of an encoded RPC call message
#include "commands.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/connection_status.h>
#include <QvONCRPC/diagnostics.h>
#include <QvONCRPC/frame.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The library registers no texts for the generic codes; a tool names them.
const char* genericText(uint32_t code) {
  switch (code) {
    case 1024: return "A required argument is missing.";
    case 1025: return "Out of memory.";
    case 1027: return "A mutex could not be obtained.";
    case 1028: return "A mutex could not be released.";
    default: return nullptr;
  }
}

}  // namespace

void qvtool::printErrors(QvCErrorListPool& errors) {
  QvCErrorList& list = errors.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    const QvSErrorEntry entry = list.getEntry(i);
    const char* generic = genericText(entry.code);
    std::printf("  [0x%08X] %s: %s\n", entry.code, entry.function.c_str(),
                generic ? generic : list.getText(i).c_str());
  }
  errors.clear();
}

namespace {

using qvtool::printErrors;

int demo() {
  void* holder = initThreadsErrorHandling();
  QvCErrorListPool& errors = QvCErrorManager::getInstance().getMasterErrorList();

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
      printErrors(errors);
      continue;
    }
    QvConnectionStatus_setStatus(errors, address, target.status);
    QvEConnectionStatus status = QvEConnectionStatus_Unknown;
    QvConnectionStatus_getStatus(errors, address, &status);
    std::printf("  %-16s status %u%s\n", target.text, static_cast<unsigned>(status),
                status == QvEConnectionStatus_Down ? " (calls refused)" : "");
  }
  QvConnectionStatus_resetAllStatuses(errors);

  std::printf("Error texts\n");
  errors.getErrorList().setError(0x1B001001, __LINE__, "demo", "%s", "no master clock");
  errors.getErrorList().setError(0x13500814, __LINE__, "demo", "%s%u%i", "192.0.2.10", 21u, 111);
  errors.getErrorList().setError(1025, __LINE__, "demo", nullptr);
  printErrors(errors);

  const bool rpcOk = qvtool::rpcRoundTrip();
  const bool fifoOk = qvtool::socketFifoExchange(errors);

  deinitThreadsErrorHandling(holder);
  return rpcOk && fifoOk ? 0 : 1;
}

int text(int argc, char** argv) {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  for (int i = 0; i < argc; ++i) {
    const uint32_t code = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 0));
    const char* message = manager.findMessage(code);
    std::printf("0x%08X %s\n", code, message ? message : "(no text)");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A command-line tool shows the library's diagnostics (clnt_perror and
  // the like) on standard error.
  rpc_set_diagnostic_sink(rpc_diagnostic_stderr, nullptr);
  if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) return demo();
  if (argc >= 3 && std::strcmp(argv[1], "text") == 0) return text(argc - 2, argv + 2);
  if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "rpcinfo") == 0) {
    return qvtool::rpcinfo(argc == 3 ? argv[2] : "127.0.0.1");
  }
  if (argc == 2 && std::strcmp(argv[1], "xdr") == 0) return qvtool::xdrDump();
  std::fprintf(stderr,
               "usage: qvtool demo | qvtool text <code>... | qvtool rpcinfo [host] | qvtool xdr\n");
  return 2;
}
