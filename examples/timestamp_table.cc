// timestamp_table: the shared time stamp table as the time stamping engine
// keeps it and as any other process on the host reads it. The example
// creates the table, registers two targets, stores a pair of time stamps
// for one and reads both back.
//
// With --hold it keeps the table until standard input ends, so that
// another process (for instance `qvtool ts dump`) can read it meanwhile.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/timestamp_shm.h>

#include <cstdio>
#include <cstring>

namespace {

void printErrors(QvCErrorListPool& errors) {
  QvCErrorList& list = errors.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    std::fprintf(stderr, "  0x%08X in %s: %s\n", list.getEntry(i).code,
                 list.getEntry(i).function.c_str(), list.getText(i).c_str());
  }
  errors.clear();
}

void show(QvCErrorListPool& errors, QvCETSShmem& table, uint32_t slot) {
  TSTime host{}, target{};
  double drift = 0;
  char address[16] = "?";
  QvNRtosAbstraction::ipToString(table.getRemoteIP(errors, slot), address, sizeof address);
  if (!table.getTimestamp(errors, slot, host, target, drift)) return;
  if (host.seconds == kQvETSNoTimestamp) {
    std::printf("slot %u  %-15s no time stamp yet\n", slot, address);
  } else {
    std::printf("slot %u  %-15s host %u.%09u  target %u.%09u  drift %.3g\n", slot, address,
                host.seconds, host.nanoseconds, target.seconds, target.nanoseconds, drift);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  QvCErrorListPool* errors = manager.createErrorList(0, 1, 20, 5, 300);
  if (errors == nullptr) return 1;

  QvCETSShmem& table = getETSShmem();
  // 16 slots; slot 0 is never used. Another process's table is attached
  // instead of made.
  bool ok = table.init(*errors, 16, true);
  if (ok) {
    const uint32_t first = table.createTSEntry(*errors, QvNRtosAbstraction::stringToIpV4(*errors, "192.0.2.10"));
    const uint32_t second = table.createTSEntry(*errors, QvNRtosAbstraction::stringToIpV4(*errors, "192.0.2.11"));
    ok = first != 0 && second != 0 &&
         table.setTimestamp(*errors, first, TSTime{1000, 500}, TSTime{1767000000, 250000000},
                            1.5e-6);
    if (ok) {
      show(*errors, table, first);
      show(*errors, table, second);
    }
    if (ok && hold) {
      std::printf("holding the table until standard input ends\n");
      std::fflush(stdout);
      while (std::fgetc(stdin) != EOF) {
      }
    }
    // Each registration is dropped again; the last frees the slot.
    ok = table.deleteTSEntry(*errors, first) && table.deleteTSEntry(*errors, second) && ok;
    ok = table.deinit(*errors) && ok;
  }
  if (!ok) printErrors(*errors);
  manager.deleteErrorList(errors);
  return ok ? 0 : 1;
}
