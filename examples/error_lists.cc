// error_lists: how a host tool receives the library's errors. Calls record
// numbered errors with their arguments into the list they are given; the
// tool renders them to text, may add its own codes with a message table,
// and can hand whole lists to one installed handler.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/connection_status.h>

#include <cstdio>

namespace {

// The tool's own codes: module base (low 20 bits clear) + group * 0x800 + k.
constexpr uint32_t kToolBase = 0x7A000000;
constexpr uint32_t kConfigMissing = kToolBase + 0;  // "%s%u": file, line
const char* const kToolTexts[] = {"Configuration %1 has no entry at line %2."};
const uint32_t kToolGroupStarts[] = {0, 1};
const QvResText kToolTable{kToolTexts, kToolGroupStarts, 1, kToolBase};

void printList(const QvCErrorListPool& errors) {
  const QvCErrorList& list = errors.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    std::printf("  0x%08X %s\n", list.getEntry(i).code, list.getText(i).c_str());
  }
}

// Runs on the thread that calls sendErrorList; a real tool would log here.
void logHandler(const QvCErrorListPool& errors, void* context) {
  ++*static_cast<int*>(context);
  std::printf("handler received %u error(s):\n", errors.getErrorCount());
  printList(errors);
}

}  // namespace

int main() {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  QvCErrorListPool* errors = manager.createErrorList(0, 1, 20, 5, 300);
  if (!errors) return 1;
  bool ok = true;

  // A failing call: the result says that it failed, the list says why.
  // Comparing counts tells whether this call recorded anything.
  const uint32_t before = errors->getErrorCount();
  const unsigned long address = QvNRtosAbstraction::stringToIpV4(*errors, "192.0.2.300");
  ok = ok && address == 0xFFFFFFFFul && errors->getErrorCount() == before + 1 &&
       errors->getErrorList().getEntry(0).code == QvEHErrors::kInvalidIpText;

  // Another: a null output pointer gives a generic code (1024), which has no
  // registered text and so renders as "Error 0x00000400" plus its arguments.
  const unsigned long host = QvNRtosAbstraction::stringToIpV4(*errors, "192.0.2.1");
  ok = ok && QvConnectionStatus_getStatus(*errors, host, nullptr) == -1;
  std::printf("recorded %u error(s):\n", errors->getErrorCount());
  printList(*errors);

  // The tool's own codes render like the library's once the table is known.
  if (!manager._registerMessages(&kToolTable)) return 1;
  errors->getErrorList().setError(kConfigMissing, __LINE__, __func__, "%s%u", "tool.ini", 12u);
  ok = ok && errors->getErrorList().getText(2) ==
                 "Configuration tool.ini has no entry at line 12.";

  // Without a handler sendErrorList keeps the list and returns false, so no
  // error is lost; with one it delivers and then clears the list.
  manager.setErrorHandler(nullptr, nullptr);
  ok = ok && !manager.sendErrorList(*errors, 0) && errors->getErrorCount() == 3;
  int deliveries = 0;
  manager.setErrorHandler(logHandler, &deliveries);
  ok = ok && manager.sendErrorList(*errors, 0) && deliveries == 1 &&
       errors->getErrorCount() == 0;

  manager.setErrorHandler(nullptr, nullptr);
  manager._unregisterMessages(&kToolTable);
  manager.deleteErrorList(errors);
  std::printf("%s\n", ok ? "error lists behaved as expected" : "unexpected result");
  return ok ? 0 : 1;
}
