// How closely QVETS_getCurrentTimestamp follows a PTP master's true clock on
// loopback: a simulated master on 127.0.0.2 (offset 2.5 s, drift +20 ppm)
// syncs the engine; every 10 ms the extrapolated target time is compared
// with the master's truth at the same host moment. Reports the median and
// the 99th percentile of the absolute error, one-step and two-step, with
// and without kernel socket time stamps. Readings that took over 20 us (the
// reader was preempted) are counted and left out.
//
//   ptp_accuracy [seconds per run, default 60] [sync interval ms, default 1000]
//
// Needs root: it runs in a private network namespace (fixed PTP ports) with
// a private /dev/shm.
#include <QvONCRPC/timestamp.h>

#include "timestamp/ptp/network.h"
#include "timestamp/testing/ptp_master.h"
#include "tests/support/netns.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvtest::PtpMaster;

struct Figures {
  double median_us, p99_us, max_us;
  size_t samples, skipped;
};

// A sample whose reading took longer (the reader was preempted) cannot be
// placed on the truth's time line closer than half of it: left out.
constexpr int64_t kMaxReadingNs = 20000;

Figures run(bool kernelStamps, bool twoStep, int seconds, int intervalMs) {
  qv::ptp::useKernelTimestamps(kernelStamps);
  PtpMaster::Options o;
  o.twoStep = twoStep;
  o.offsetNs = 2'500'000'000;
  o.drift = 20e-6;
  o.kernelStamps = kernelStamps;
  PtpMaster master(o);
  QvCErrorListPool errors(0, 1, {20, 5, 300});
  uint32_t handle = 0;
  if (!master.ok() || QVETS_init(errors) != 0 ||
      QVETS_connectDevice(errors, master.address(), handle) != 0) {
    std::fprintf(stderr, "set-up failed\n");
    std::exit(1);
  }
  master.start(intervalMs);
  // Settle: selection, the first pairs, a few delay measurements.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(3000, 6 * intervalMs)));
  std::vector<double> errorsUs;
  size_t skipped = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const int64_t before = PtpMaster::hostNow();
    uint64_t target = 0;
    const int32_t result = QVETS_getCurrentTimestamp(errors, handle, target);
    const int64_t after = PtpMaster::hostNow();
    if (result == 0 && after - before > kMaxReadingNs) {
      ++skipped;
    } else if (result == 0) {
      const int64_t truth = master.trueTime(before + (after - before) / 2);
      errorsUs.push_back(std::fabs(static_cast<double>(static_cast<int64_t>(target) - truth)) /
                         1000.0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  master.stop();
  QVETS_deinit(errors);
  std::sort(errorsUs.begin(), errorsUs.end());
  if (errorsUs.empty()) return {NAN, NAN, NAN, 0, skipped};
  auto at = [&](double q) { return errorsUs[static_cast<size_t>(q * (errorsUs.size() - 1))]; };
  return {at(0.5), at(0.99), errorsUs.back(), errorsUs.size(), skipped};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::string why;
  if (!qvtest::enterPrivateNetworkNamespace(&why) || !qvtest::privateTmpfs("/dev/shm", &why)) {
    std::fprintf(stderr, "needs root: %s\n", why.c_str());
    return 1;
  }
  std::printf("QVETS_getCurrentTimestamp - master truth, |error| in us, %d s per run, "
              "Sync every %d ms\n",
              seconds, intervalMs);
  std::printf("%-9s %-13s %9s %9s %9s %8s %8s\n", "mode", "stamps", "median", "p99", "max",
              "samples", "skipped");
  for (bool twoStep : {false, true}) {
    for (bool kernel : {true, false}) {
      const Figures f = run(kernel, twoStep, seconds, intervalMs);
      std::printf("%-9s %-13s %9.1f %9.1f %9.1f %8zu %8zu\n",
                  twoStep ? "two-step" : "one-step", kernel ? "kernel" : "user space",
                  f.median_us, f.p99_us, f.max_us, f.samples, f.skipped);
      std::fflush(stdout);
    }
  }
  return 0;
}
