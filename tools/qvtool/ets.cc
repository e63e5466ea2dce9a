// qvtool ets: time stamping from the command line. `ets watch` runs the
// host's time stamping engine for its targets and shows their clocks once
// a second; `ets simulate` runs the built-in simulated PTP master that the
// demo also uses.
#include "cli.h"
#include "demo.h"
#include "message_text.h"
#include "os.h"
#include "ptp_master.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/timestamp.h>
#include <QvONCRPC/timestamp_shm.h>

#include <atomic>
#include <cinttypes>
#include <memory>
#include <vector>

namespace qvtool {
namespace {

// The demo's master: 2.5 s ahead of the host clock, 20 ppm fast.
constexpr int64_t kSimulatedOffsetNs = 2'500'000'000;
constexpr double kSimulatedDrift = 20e-6;
constexpr int kDemoSyncMs = 250;
constexpr int kDemoPairWaitMs = 3000;
constexpr int kDemoReadings = 4;
constexpr int kDemoReadingGapMs = 500;

std::string seconds(int64_t ns) {
  char text[32];
  const char* sign = ns < 0 ? "-" : "";
  const uint64_t magnitude = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  std::snprintf(text, sizeof text, "%s%" PRIu64 ".%09" PRIu64, sign, magnitude / 1'000'000'000,
                magnitude % 1'000'000'000);
  return text;
}

void pause(int ms) { QvNRtosAbstraction::usleep(static_cast<unsigned long>(ms) * 1000); }

// One target's clock as the engine reports it now.
struct Reading {
  int64_t hostNs = 0;
  uint64_t targetNs = 0;
  double drift = 0;
  const char* state = "waiting";  // no time stamp pair yet
  bool hasTarget = false;
};

Reading readClock(QvCErrorListPool& errors, uint32_t handle) {
  Reading reading;
  reading.hostNs = SimulatedMaster::hostNow();
  const int32_t result = QVETS_getCurrentTimestamp(errors, handle, reading.targetNs);
  if (result == 0 || result == -3) {
    reading.hasTarget = true;
    reading.state = result == 0 ? "synchronised" : "stale";
    TSTime host{}, target{};
    getETSShmem().getTimestamp(errors, handle, host, target, reading.drift);
  } else if (result != -2) {
    reading.state = "error";
  }
  if (QVETS_reconnectRequired(errors, handle)) reading.state = "lost";
  // What the expected answers recorded is not news; a failure's entries
  // stay for the caller to show.
  if (result == 0 || result == -2 || result == -3) errors.clear();
  return reading;
}

// ---- ets watch ------------------------------------------------------------------------

struct Target {
  std::string name;
  uint32_t address;
  uint32_t handle;
};

// A refresh as --json records: one object per target.
void printRecords(QvCErrorListPool& errors, const std::vector<Target>& targets, uint64_t refresh) {
  for (const Target& target : targets) {
    const Reading reading = readClock(errors, target.handle);
    JsonObject record;
    record.unsignedNumber("refresh", refresh)
        .text("target", target.name)
        .unsignedNumber("handle", target.handle)
        .number("host_ns", reading.hostNs);
    if (reading.hasTarget) {
      record.unsignedNumber("target_ns", reading.targetNs).real("drift_ppm", reading.drift * 1e6, 3);
    } else {
      record.null("target_ns").null("drift_ppm");
    }
    record.text("state", reading.state).line();
  }
}

void printTable(QvCErrorListPool& errors, const std::vector<Target>& targets, bool redraw) {
  // On a terminal the table stays in place.
  if (redraw) std::printf("\033[H\033[2J");
  std::printf("%-15s %-6s %21s %21s %14s  %s\n", "target", "handle", "host time (s)",
              "target time (s)", "drift (ppm)", "state");
  for (const Target& target : targets) {
    const Reading reading = readClock(errors, target.handle);
    char drift[32] = "-";
    if (reading.hasTarget) std::snprintf(drift, sizeof drift, "%+.3f", reading.drift * 1e6);
    std::printf("%-15s %-6u %21s %21s %14s  %s\n", target.name.c_str(), target.handle,
                seconds(reading.hostNs).c_str(),
                reading.hasTarget ? seconds(static_cast<int64_t>(reading.targetNs)).c_str() : "-",
                drift, reading.state);
  }
  std::fflush(stdout);
}

int watch(const std::vector<std::string>& names, const std::string& countText, bool json) {
  const uint64_t count = countText.empty() ? 0 : numberOf(countText);
  std::vector<Target> targets;
  for (const std::string& name : names) {
    const std::optional<uint32_t> address = hostAddress("ets watch", name);
    if (!address) return kExitFailed;
    targets.push_back({os::dotted(*address), *address, 0});
  }
  QvCErrorListPool& errors = commandErrors();
  if (QVETS_init(errors) != 0) {
    std::fprintf(stderr, "qvtool ets watch: time stamping could not start:\n");
    printErrors(errors);
    printErrors(QvCErrorManager::getInstance().getMasterErrorList());
    return kExitFailed;
  }
  int status = kExitOk;
  size_t connected = 0;
  for (Target& target : targets) {
    if (QVETS_connectDevice(errors, target.address, target.handle) != 0) {
      std::fprintf(stderr, "qvtool ets watch: %s cannot be watched:\n", target.name.c_str());
      printErrors(errors);
      status = kExitFailed;
      break;
    }
    ++connected;
  }
  if (status == kExitOk) {
    std::atomic<bool> stop{false};
    os::SignalWatch signals([&stop] { stop = true; });
    const bool redraw = !json && os::isTerminal(1);
    for (uint64_t shown = 0; !stop && (count == 0 || shown < count); ++shown) {
      for (int waited = 0; waited < 1000 && !stop; waited += 50) pause(50);
      if (stop) break;
      if (json) {
        printRecords(errors, targets, shown + 1);
      } else {
        printTable(errors, targets, redraw);
      }
      // A reading that failed ("error") says why on standard error.
      if (errors.getErrorCount() != 0) printErrors(errors);
    }
  }
  for (size_t i = 0; i < connected; ++i) QVETS_disconnectDevice(errors, targets[i].handle);
  if (QVETS_deinit(errors) != 0) status = kExitFailed;
  if (errors.getErrorCount() != 0) printErrors(errors);
  return status;
}

struct EtsOptions {
  std::vector<std::string> targets;
  std::string count;  // empty: until interrupted
  std::string address = "127.0.0.2";
  std::string interval = "250";
  bool json = false;
};

// ---- ets simulate ---------------------------------------------------------------------

// A loopback address other than the engine's own 127.0.0.1.
bool simulatorAddress(uint32_t address) {
  const uint32_t host = ntohl(address);
  return (host >> 24) == 127 && host != 0x7F000001u;
}

int simulate(const std::string& addressText, const std::string& intervalText) {
  const std::optional<uint32_t> address = hostAddress("ets simulate", addressText);
  if (!address) return kExitFailed;
  if (!simulatorAddress(*address)) {
    throw UsageError{"ets simulate: ADDRESS must be a loopback address other than 127.0.0.1 "
                     "(the engine's), not '" + addressText + "'"};
  }
  SimulatedMaster::Options options;
  options.address = *address;
  options.offsetNs = kSimulatedOffsetNs;
  options.drift = kSimulatedDrift;
  options.intervalMs = static_cast<int>(numberOf(intervalText));
  SimulatedMaster master(options);
  if (!master.ok()) {
    std::fprintf(stderr, "qvtool ets simulate: %s\n", master.failure().c_str());
    return kExitFailed;
  }
  std::atomic<bool> stop{false};
  os::SignalWatch signals([&stop] { stop = true; });
  master.start();
  std::printf("simulated PTP master on %s (udp ports 9929/9930), a two-step Sync every %d ms, "
              "clock %+.1f s and %+.0f ppm from the host's (stop with Ctrl-C)\n",
              os::dotted(*address).c_str(), options.intervalMs, kSimulatedOffsetNs / 1e9,
              kSimulatedDrift * 1e6);
  std::fflush(stdout);
  while (!stop) pause(50);
  master.stop();
  std::printf("simulated master stopped: %d Syncs sent, %d Delay_Reqs answered\n",
              master.syncsSent(), master.delayRequestsAnswered());
  return kExitOk;
}

}  // namespace

// ---- demo step ------------------------------------------------------------------------

bool timeStampingRun(QvCErrorListPool& errors) {
  std::printf("Time stamping against a simulated PTP master\n");
  SimulatedMaster::Options options;
  options.offsetNs = kSimulatedOffsetNs;
  options.drift = kSimulatedDrift;
  options.intervalMs = kDemoSyncMs;
  SimulatedMaster master(options);
  if (!master.ok()) {
    std::printf("  %s\n", master.failure().c_str());
    return false;
  }
  const std::string target = os::dotted(master.address());
  std::printf("  master on %s (udp ports 9929/9930): two-step Sync every %d ms, clock %+.1f s "
              "and %+.0f ppm from the host's\n",
              target.c_str(), kDemoSyncMs, kSimulatedOffsetNs / 1e9, kSimulatedDrift * 1e6);
  if (QVETS_init(errors) != 0) {
    std::printf("  QVETS_init failed:\n");
    printErrors(errors, stdout, "    ");
    printErrors(QvCErrorManager::getInstance().getMasterErrorList(), stdout, "    ");
    return false;
  }
  bool ok = false;
  uint32_t handle = 0;
  if (QVETS_connectDevice(errors, master.address(), handle) == 0) {
    std::printf("  QVETS_init, QVETS_connectDevice(%s): handle %u\n", target.c_str(), handle);
    master.start();
    const int64_t started = SimulatedMaster::hostNow();
    uint64_t host = 0, targetNs = 0;
    int waited = 0;
    while (QVETS_getTimestamp(errors, handle, host, targetNs) != 0 && waited < kDemoPairWaitMs) {
      errors.clear();
      pause(10);
      waited += 10;
    }
    if (waited >= kDemoPairWaitMs) {
      std::printf("  no time stamp pair within %d ms\n", kDemoPairWaitMs);
    } else {
      std::printf("  first time stamp pair after %.2f s\n",
                  static_cast<double>(SimulatedMaster::hostNow() - started) / 1e9);
      ok = true;
      for (int i = 0; i < kDemoReadings && ok; ++i) {
        pause(kDemoReadingGapMs);
        const Reading reading = readClock(errors, handle);
        ok = reading.hasTarget;
        const int64_t error =
            static_cast<int64_t>(reading.targetNs) - master.trueTime(reading.hostNs);
        std::printf("  host %s s  target %s s  offset error %+.1f us  drift %+.3f ppm\n",
                    seconds(reading.hostNs).c_str(),
                    seconds(static_cast<int64_t>(reading.targetNs)).c_str(), error / 1e3,
                    reading.drift * 1e6);
      }
    }
    master.stop();
    ok = QVETS_disconnectDevice(errors, handle) == 0 && ok;
  }
  ok = QVETS_deinit(errors) == 0 && ok;
  std::printf("  %d Syncs sent, %d Delay_Reqs answered; QVETS_disconnectDevice, QVETS_deinit\n",
              master.syncsSent(), master.delayRequestsAnswered());
  if (errors.getErrorCount() != 0) printErrors(errors, stdout, "  ");
  return ok;
}

void addEts(CLI::App& app, Command& run) {
  CLI::App* command = addCommand(
      app, "ets", "Follow the clocks of PTP targets (time stamping)",
      "Time stamping: this host follows the clocks of targets that run a PTP version 1 master "
      "towards it over unicast UDP, ports 9929 (event) and 9930 (general).");
  command->require_subcommand(1);

  auto o = std::make_shared<EtsOptions>();
  CLI::App* watchCommand = addCommand(
      *command, "watch", "Show the targets' clocks once a second",
      "Runs this host's time stamping engine (QVETS_init) for the targets and shows, once a "
      "second, each target's host time and target time now (seconds), the relative drift of "
      "its clock (ppm) and its state: waiting (no time stamp pair yet), synchronised, stale "
      "(the last pair is 30 s old or more) or lost (nothing from it for 300 s). Runs until "
      "interrupted (SIGINT or SIGTERM) or for --count refreshes. One process per host runs "
      "the engine; it binds UDP ports 9929 and 9930.");
  watchCommand->add_option("TARGET", o->targets, "Host names or IPv4 addresses of the targets")
      ->required();
  addNumber(watchCommand, "-c,--count", o->count, "Stop after this many refreshes", UINT32_MAX,
            1);
  addJsonFlag(watchCommand, o->json,
              "one object per target and refresh (refresh, target, handle, host_ns, target_ns, "
              "drift_ppm, state; target_ns and drift_ppm null while waiting)");
  watchCommand->callback([o, &run] { run = [o] { return watch(o->targets, o->count, o->json); }; });

  CLI::App* simulateCommand = addCommand(
      *command, "simulate", "Run a simulated PTP master for ets watch",
      "Runs the built-in simulated PTP version 1 master on a loopback address (127.0.0.2 "
      "unless ADDRESS names another; not 127.0.0.1, which the engine uses) until interrupted: "
      "a two-step Sync with its Follow_Up towards the engine at 127.0.0.1 every --interval "
      "ms, and a Delay_Resp for every Delay_Req. Its clock runs 2.5 s ahead of the host's and "
      "20 ppm fast. Try it with `qvtool ets watch 127.0.0.2` in another terminal.");
  simulateCommand->add_option("ADDRESS", o->address, "Loopback address of the master")
      ->capture_default_str();
  addNumber(simulateCommand, "-i,--interval", o->interval, "Milliseconds between Syncs", 10000,
            10)
      ->capture_default_str();
  simulateCommand->callback([o, &run] { run = [o] { return simulate(o->address, o->interval); }; });
}

}  // namespace qvtool
