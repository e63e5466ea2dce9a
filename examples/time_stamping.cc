// time_stamping [TARGET]: follow a target's clock. This process runs the
// host's time stamping engine (QVETS_init), registers the target (default
// 127.0.0.2), which runs a PTP master towards this host on UDP ports 9929
// and 9930, waits for the first pair of time stamps and shows the host's
// time beside the target's.
//
// Try it with `qvtool ets simulate 127.0.0.2` running in another terminal.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/timestamp.h>

#include <cinttypes>
#include <cstdio>

namespace {

constexpr int kPairWaitMs = 5000;
constexpr int kPollMs = 50;

void printErrors(QvCErrorListPool& errors) {
  QvCErrorList& list = errors.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    std::fprintf(stderr, "  0x%08X in %s: %s\n", list.getEntry(i).code,
                 list.getEntry(i).function.c_str(), list.getText(i).c_str());
  }
  errors.clear();
}

void printTime(const char* clock, uint64_t ns) {
  std::printf("%s time %" PRIu64 ".%09" PRIu64 " s\n", clock, ns / 1000000000u,
              ns % 1000000000u);
}

// Waits for the first pair, then reads the target's time now.
bool follow(QvCErrorListPool& errors, uint32_t handle) {
  uint64_t hostNs = 0;
  uint64_t targetNs = 0;
  int waited = 0;
  int32_t result;
  // -2: no pair yet (nothing recorded).
  while ((result = QVETS_getTimestamp(errors, handle, hostNs, targetNs)) == -2 &&
         waited < kPairWaitMs) {
    QvNRtosAbstraction::usleep(kPollMs * 1000);
    waited += kPollMs;
  }
  if (result != 0) {
    std::fprintf(stderr, "time_stamping: no time stamp pair within %d ms\n", kPairWaitMs);
    return false;
  }
  std::printf("first time stamp pair after about %d ms:\n", waited);
  printTime("  host  ", hostNs);
  printTime("  target", targetNs);
  // The target's time now, extrapolated from the pair and the drift.
  const uint64_t hostNow = QvRtosAbstractionTime_getTicks64();
  if (QVETS_getCurrentTimestamp(errors, handle, targetNs) != 0) return false;
  double secondsPerTick = 0;
  QVETS_getTicPeriod(errors, secondsPerTick);
  std::printf("now:\n");
  printTime("  host  ", static_cast<uint64_t>(static_cast<double>(hostNow) * secondsPerTick * 1e9));
  printTime("  target", targetNs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* target = argc > 1 ? argv[1] : "127.0.0.2";
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  QvCErrorListPool* errors = manager.createErrorList(0, 1, 20, 5, 300);
  if (errors == nullptr) return 1;

  const uint32_t address =
      static_cast<uint32_t>(QvNRtosAbstraction::stringToIpV4(*errors, target));
  bool ok = errors->getErrorCount() == 0;
  // The engine: the table, the PTP sockets (9929/9930) and a worker thread.
  if (ok && QVETS_init(*errors) != 0) {
    std::fprintf(stderr, "time_stamping: the engine did not start\n");
    printErrors(manager.getMasterErrorList());
    ok = false;
  } else if (ok) {
    uint32_t handle = 0;
    ok = QVETS_connectDevice(*errors, address, handle) == 0;
    if (ok) {
      std::printf("following %s (handle %u)\n", target, handle);
      ok = follow(*errors, handle);
      ok = QVETS_disconnectDevice(*errors, handle) == 0 && ok;
    }
    ok = QVETS_deinit(*errors) == 0 && ok;
  }
  if (!ok) printErrors(*errors);
  manager.deleteErrorList(errors);
  return ok ? 0 : 1;
}
