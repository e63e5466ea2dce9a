// qvtool: a small command-line front end to the library.
//   qvtool demo            walk through the library's basic services
//   qvtool text <code>...  show the registered text of error codes
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/connection_status.h>
#include <QvONCRPC/frame.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void printErrors(QvCErrorListPool& errors) {
  QvCErrorList& list = errors.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    const QvSErrorEntry entry = list.getEntry(i);
    std::printf("  [0x%08X] %s: %s\n", entry.code, entry.function.c_str(),
                list.getText(i).c_str());
  }
  errors.clear();
}

int demo() {
  void* holder = initThreadsErrorHandling();
  QvCErrorListPool& errors = QvCErrorManager::getInstance().getMasterErrorList();

  std::printf("Connection status registry\n");
  const char* targets[] = {"192.0.2.10", "192.0.2.11", "not-an-address"};
  for (const char* text : targets) {
    unsigned long address = QvNRtosAbstraction::stringToIpV4(errors, text);
    if (address == 0xFFFFFFFFul) {
      std::printf("  %-16s refused\n", text);
      printErrors(errors);
      continue;
    }
    QvConnectionStatus_setStatus(errors, address,
                                 text[9] == '1' && text[10] == '0' ? QvEConnectionStatus_Down
                                                                   : QvEConnectionStatus_Up);
    QvEConnectionStatus status = QvEConnectionStatus_Unknown;
    QvConnectionStatus_getStatus(errors, address, &status);
    std::printf("  %-16s status %u\n", text, static_cast<unsigned>(status));
  }
  QvConnectionStatus_resetAllStatuses(errors);

  std::printf("Error texts\n");
  errors.getErrorList().setError(0x1B001001, __LINE__, "demo", "%s", "no master clock");
  errors.getErrorList().setError(0x13500814, __LINE__, "demo", "%s%u%i", "192.0.2.10", 21u, 111);
  errors.getErrorList().setError(1025, __LINE__, "demo", nullptr);
  printErrors(errors);

  deinitThreadsErrorHandling(holder);
  return 0;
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
  if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) return demo();
  if (argc >= 3 && std::strcmp(argv[1], "text") == 0) return text(argc - 2, argv + 2);
  std::fprintf(stderr, "usage: qvtool demo | qvtool text <code>...\n");
  return 2;
}
