// qvtool ts dump: the host's shared time stamp table, one line per target.
#include "cli.h"
#include "message_text.h"
#include "os.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/timestamp_shm.h>

#include <memory>

namespace qvtool {
namespace {

// The segment has to exist under this name, or slotCount returns 0 and dump reports that there is
// no table.
constexpr const char* kTableName = "QvETSTimeSyncShm";

// The creator's slot count, read from the header alone; 0 when there is
// no table or its layout is not the known one.
uint32_t slotCount() {
  // Errors from probing land in this local pool and vanish with it, so they stay out of the count
  // that dump tests at its end.
  QvCErrorListPool probe(0, 1, QvSErrorListLimits{20, 5, 300});
  QvSocket handle = kQvInvalidSocket;
  // Maps the header alone, because the size of the whole table depends on the slot count that is
  // still to be read.
  void* memory = QvNRtosAbstraction::allocateSharedMemory(probe, kTableName, sizeof(QvSETSShmHeader),
                                                          0, false, &handle);
  if (memory == nullptr) return 0;
  const auto* header = static_cast<const QvSETSShmHeader*>(memory);
  // The entries have to start right after the header as this build knows it; any other offset
  // means a different layout and gives 0. The count is copied out because header dangles once the
  // memory is freed.
  const uint32_t count = header->entryOffset == sizeof(QvSETSShmHeader) ? header->entryCount : 0;
  QvNRtosAbstraction::freeSharedMemory(probe, kTableName, sizeof(QvSETSShmHeader), 0, memory,
                                       handle);
  return count;
}

std::string timeText(const TSTime& time) {
  if (time.seconds == kQvETSNoTimestamp && time.nanoseconds == kQvETSNoTimestamp) return "-";
  char text[32];
  // The nanoseconds are padded to nine digits so that they read as a decimal fraction: 12 s and
  // 5000 ns give 12.000005000, not 12.5000.
  std::snprintf(text, sizeof text, "%u.%09u", time.seconds, time.nanoseconds);
  return text;
}

std::string driftText(const TSTime& host, double drift) {
  if (host.seconds == kQvETSNoTimestamp && host.nanoseconds == kQvETSNoTimestamp) return "-";
  // In ppm, as ets watch shows it.
  char text[32];
  // A drift of 0.0000125 becomes +12.500; the sign is printed for positive values too.
  std::snprintf(text, sizeof text, "%+.3f", drift * 1e6);
  return text;
}

bool stampedTime(const TSTime& time) {
  // Both fields have to hold the marker for a stamp to count as missing; one alone is taken as
  // part of a real time.
  return !(time.seconds == kQvETSNoTimestamp && time.nanoseconds == kQvETSNoTimestamp);
}

// A slot as a --json record; times and drift null before the first pair.
JsonObject slotRecord(QvCErrorListPool& errors, QvCETSShmem& table, uint32_t index,
                      uint32_t address) {
  JsonObject record;
  record.unsignedNumber("slot", index)
      .text("target", os::dotted(address))
      .unsignedNumber("users", table.getInstanceCounter(errors, index));
  TSTime host{}, target{};
  double drift = 0;
  const bool read = table.getTimestamp(errors, index, host, target, drift);
  const bool stamped = read && stampedTime(host);
  // Writes nulls instead of leaving the keys out, so a record has the same keys whether or not the
  // slot was read and stamped. A failed read and a missing stamp look alike here, while the text
  // output tells them apart as ? and -.
  const auto time = [&](const char* seconds, const char* nanoseconds, const TSTime& value) {
    if (read && stampedTime(value)) {
      record.unsignedNumber(seconds, value.seconds).unsignedNumber(nanoseconds, value.nanoseconds);
    } else {
      record.null(seconds).null(nanoseconds);
    }
  };
  time("host_seconds", "host_nanoseconds", host);
  time("target_seconds", "target_nanoseconds", target);
  if (stamped) {
    record.real("drift_ppm", drift * 1e6, 6);
  } else {
    record.null("drift_ppm");
  }
  return record;
}

int dump(bool json) {
  QvCErrorListPool& errors = commandErrors();
  // Has to come before init, which needs the creator's slot count.
  const uint32_t slots = slotCount();
  QvCETSShmem& table = getETSShmem();
  if (slots == 0) {
    std::fprintf(stderr,
                 "qvtool ts: no time stamp table on this host (it exists while a process runs "
                 "time stamping)\n");
    return kExitFailed;
  }
  if (!table.init(errors, slots, false)) {
    std::fprintf(stderr, "qvtool ts: the time stamp table cannot be opened:\n");
    printErrors(errors);
    return kExitFailed;
  }
  int32_t major = 0, minor = 0;
  table.getShmemVersion(errors, major, minor);
  if (!json) {
    // Slot 0 is counted in the header but not listed: with a count of 17 this prints 16 slots, and
    // the loop visits 1 to 16.
    std::printf("time stamp table %s, version %d.%d, %u slots\n", kTableName, major, minor,
                slots - 1);
  }
  unsigned used = 0;
  for (uint32_t index = 1; index < slots; ++index) {
    const uint32_t address = table.getRemoteIP(errors, index);
    // A slot without a remote address has no target and is passed over.
    if (address == 0) continue;
    if (json) {
      slotRecord(errors, table, index, address).line();
      ++used;
      continue;
    }
    // The heading waits for the first used slot, so a table without targets shows just the "no
    // targets" line.
    if (used++ == 0) {
      std::printf("%5s  %-15s %5s  %-20s  %-20s  %s\n", "slot", "target", "users", "host time",
                  "target time", "drift (ppm)");
    }
    TSTime host{}, target{};
    double drift = 0;
    // True here means that the read worked, not that a stamp exists: a failed read shows ?, and a
    // slot still waiting for its first pair shows -.
    const bool stamped = table.getTimestamp(errors, index, host, target, drift);
    std::printf("%5u  %-15s %5u  %-20s  %-20s  %s\n", index, os::dotted(address).c_str(),
                table.getInstanceCounter(errors, index), stamped ? timeText(host).c_str() : "?",
                stamped ? timeText(target).c_str() : "?",
                stamped ? driftText(host, drift).c_str() : "?");
  }
  if (used == 0 && !json) std::printf("no targets\n");
  table.deinit(errors);
  // Tested after deinit, so an error recorded while reading a slot or closing the table turns the
  // exit status into a failure, even though rows have already been printed.
  if (errors.getErrorCount() != 0) {
    std::fprintf(stderr, "qvtool ts: reading the table failed:\n");
    printErrors(errors);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

void addTs(CLI::App& app, Command& run) {
  CLI::App* command = addCommand(app, "ts", "Show the shared time stamp table of this host");
  // Exactly one subcommand has to follow, so ts alone is a usage error and needs no callback of
  // its own.
  command->require_subcommand(1);
  CLI::App* dumpCommand = addCommand(
      *command, "dump", "Show the table once",
      "Shows each registered target: its users, the last pair of host and target time "
              "stamps (seconds.nanoseconds; '-' before the first) and the relative drift in ppm.");
  auto json = std::make_shared<bool>(false);
  addJsonFlag(dumpCommand, *json,
              "one object per registered target (slot, target, users, host_seconds, "
              "host_nanoseconds, target_seconds, target_nanoseconds, drift_ppm; null before "
              "the first pair)");
  dumpCommand->callback([json, &run] { run = [json] { return dump(*json); }; });
}

}  // namespace qvtool
