// How closely QVETS_getCurrentTimestamp follows a PTP master's true clock:
// a simulated master on a second host (a network namespace of its own,
// joined to the engine's by a veth pair) syncs the engine; every 10 ms the
// extrapolated target time is compared with the master's truth at the same
// host moment. Each case runs in a child process of its own (its own pair
// of namespaces and /dev/shm), all cases at once. Reports the median, the
// 99th percentile and the largest absolute error after the settling time,
// and for the cases with an event (a step of the master, its restart as
// another master) what happened around it. Readings that took over 20 us
// (the reader was preempted) are counted and left out.
//
//   ptp_accuracy [seconds per case, default 120] [case name part ...]
//
// Needs root (namespaces) and iproute2's `ip`.
#include <QvONCRPC/timestamp.h>

#include "timestamp/ptp/network.h"
#include "timestamp/testing/ptp_master.h"
#include "tests/support/netns.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvtest::PtpMaster;

constexpr const char* kEngineAddress = "10.27.0.1";
constexpr const char* kMasterAddress = "10.27.0.2";
constexpr int64_t kSecond = 1'000'000'000;
// A sample whose reading took longer (the reader was preempted) cannot be
// placed on the truth's time line closer than half of it: left out.
constexpr int64_t kMaxReadingNs = 20000;
// The event of a case comes this long after the settling time.
constexpr int64_t kEventAfterNs = 30 * kSecond;

enum class Event { kNone, kStep, kRestart };

struct Case {
  const char* name;
  int intervalMs = 1000;
  bool twoStep = true;
  bool kernelStamps = true;
  int64_t offsetNs = 2'500'000'000;
  double drift = 20e-6;
  int64_t jitterNs = 0;
  Event event = Event::kNone;
  bool strayPorts = false;     // Syncs 1000 s ahead from the master's address, ports 5929/5930
  bool longDatagrams = false;  // 400-byte datagrams from the master's event port
  bool lateSyncs = false;      // every tenth Sync 5 ms late
};

const Case kCases[] = {
    {"quiet, two-step, 1 s"},
    {"quiet, two-step, 0.25 s", 250},
    {"quiet, one-step, 1 s", 1000, false},
    {"quiet, two-step, user-space stamps", 1000, true, false},
    {"+-50 us master stamp jitter", 1000, true, true, 2'500'000'000, 20e-6, 50'000},
    {"offset exactly +1 s", 1000, true, true, kSecond, 0},
    {"offset exactly +37 s", 1000, true, true, 37 * kSecond, 0},
    {"offset exactly -1 s", 1000, true, true, -kSecond, 0},
    {"master steps 1 s", 1000, true, true, 2'500'000'000, 20e-6, 0, Event::kStep},
    {"master restarts 0.5 s away", 1000, true, true, 2'500'000'000, 20e-6, 0, Event::kRestart},
    {"stray Syncs from other ports", 1000, true, true, 2'500'000'000, 20e-6, 0, Event::kNone,
     true},
    {"400-byte datagrams", 1000, true, true, 2'500'000'000, 20e-6, 0, Event::kNone, false, true},
    {"one Sync in 10 read 5 ms late", 1000, true, true, 2'500'000'000, 20e-6, 0, Event::kNone,
     false, false, true},
};

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The second host: a thread that moves into a network namespace of its
// own, gets the far end of a veth pair and opens the master's sockets
// (and the strays') there; they stay in that namespace for good.
struct SecondHost {
  std::unique_ptr<PtpMaster> master;
  int strayEvent = -1, strayGeneral = -1;
  bool ok = false;

  explicit SecondHost(const PtpMaster::Options& o) {
    std::promise<pid_t> entered;
    std::promise<bool> linked;
    std::thread host([&] {
      if (unshare(CLONE_NEWNET) != 0) {
        entered.set_value(-1);
        return;
      }
      entered.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
      if (!linked.get_future().get()) return;
      // Commands started here inherit this thread's namespace.
      ok = run(std::string("ip link set lo up && ip addr add ") + kMasterAddress +
               "/24 dev qvb && ip link set qvb up");
      master = std::make_unique<PtpMaster>(o);
      strayEvent = qvtest::udpSocketOn(inet_addr(kMasterAddress), 5929);
      strayGeneral = qvtest::udpSocketOn(inet_addr(kMasterAddress), 5930);
      ok = ok && master->ok() && strayEvent >= 0 && strayGeneral >= 0;
    });
    const pid_t tid = entered.get_future().get();
    linked.set_value(tid > 0 &&
                     run("ip link add qva type veth peer name qvb netns " + std::to_string(tid) +
                         " && ip addr add " + kEngineAddress +
                         "/24 dev qva && ip link set qva up"));
    host.join();
  }
  ~SecondHost() {
    if (strayEvent >= 0) close(strayEvent);
    if (strayGeneral >= 0) close(strayGeneral);
  }
};

struct Sample {
  int64_t host;
  int64_t errorNs;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// One case, in the calling (child) process; its line of figures.
std::string measure(const Case& k, int seconds) {
  qv::ptp::useKernelTimestamps(k.kernelStamps);
  PtpMaster::Options o;
  o.address = kMasterAddress;
  o.engine = kEngineAddress;
  o.twoStep = k.twoStep;
  o.offsetNs = k.offsetNs;
  o.drift = k.drift;
  o.kernelStamps = k.kernelStamps;
  o.jitterNs = k.jitterNs;
  const int64_t settle = std::max<int64_t>(3 * kSecond, 6LL * k.intervalMs * 1'000'000);
  const int64_t start = PtpMaster::hostNow();
  const int64_t eventAt = start + settle + kEventAfterNs;
  if (k.event == Event::kStep) {
    o.stepAtHostNs = eventAt;
    o.stepNs = kSecond;
  }
  SecondHost far(o);
  QvCErrorListPool errors(0, 1, {20, 5, 300});
  uint32_t handle = 0;
  if (!far.ok || QVETS_init(errors) != 0 ||
      QVETS_connectDevice(errors, far.master->address(), handle) != 0) {
    return "set-up failed";
  }
  PtpMaster& master = *far.master;
  master.start(k.intervalMs);
  std::atomic<bool> done{false};
  std::thread stray([&] {
    const PtpMaster liar(o);  // its messages only
    uint16_t seq = 1000;
    const uint32_t engine = inet_addr(kEngineAddress);
    for (int64_t next = PtpMaster::hostNow(); !done; next += kSecond / 2) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(next - PtpMaster::hostNow()));
      const int64_t ahead = liar.trueTime(PtpMaster::hostNow()) + 1000 * kSecond;
      if (k.strayPorts) {
        qvtest::sendUdp(far.strayEvent, liar.sync(++seq, ahead), 9929, engine);
        qvtest::sendUdp(far.strayGeneral, liar.followUp(seq, seq, ahead), 9930, engine);
      }
      if (k.longDatagrams && seq++ % 10 == 0) master.sendBeforeNextSync(400);
      if (k.lateSyncs && seq++ % 20 == 0) master.delayNextSync(5'000'000);
    }
  });
  std::this_thread::sleep_for(std::chrono::nanoseconds(settle));

  std::vector<Sample> samples;
  size_t skipped = 0;
  bool restarted = false;
  int64_t restartHost = 0, firstNewPairError = INT64_MAX, firstNewPairAt = 0;
  const int64_t end = PtpMaster::hostNow() + int64_t{seconds} * kSecond;
  while (PtpMaster::hostNow() < end) {
    if (k.event == Event::kRestart && !restarted && PtpMaster::hostNow() >= eventAt) {
      // Another identity (lower, so it is the better master at once), its
      // clock half a second on.
      master.restart({0x00, 0x1B, 0x21, 0x00, 0x00, 0x01}, o.offsetNs + kSecond / 2);
      restarted = true;
      restartHost = PtpMaster::hostNow();
    }
    const int64_t before = PtpMaster::hostNow();
    uint64_t target = 0;
    const int32_t result = QVETS_getCurrentTimestamp(errors, handle, target);
    const int64_t after = PtpMaster::hostNow();
    if (result == 0 && after - before > kMaxReadingNs) {
      ++skipped;
    } else if (result == 0) {
      const int64_t mid = before + (after - before) / 2;
      samples.push_back({mid, static_cast<int64_t>(target) - master.trueTime(mid)});
    }
    uint64_t pairHost = 0, pairTarget = 0;
    if (restarted && firstNewPairAt == 0 &&
        QVETS_getTimestamp(errors, handle, pairHost, pairTarget) == 0 &&
        static_cast<int64_t>(pairHost) > restartHost) {
      firstNewPairAt = static_cast<int64_t>(pairHost);
      firstNewPairError =
          static_cast<int64_t>(pairTarget) - master.trueTime(static_cast<int64_t>(pairHost));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done = true;
  stray.join();
  master.stop();
  QVETS_deinit(errors);

  // The event's window: from it until the time follows (within 100 us and
  // staying there for 10 s) is reported apart.
  std::vector<double> steady;
  double worstInWindow = 0;
  int64_t followedAt = 0;
  const int64_t eventHost = k.event == Event::kRestart ? restartHost : eventAt;
  if (k.event != Event::kNone) {
    for (const Sample& s : samples) {
      if (s.host >= eventHost && s.host < eventHost + 20 * kSecond &&
          std::llabs(s.errorNs) > 100'000) {
        followedAt = s.host;
      }
    }
  }
  for (const Sample& s : samples) {
    const double us = static_cast<double>(std::llabs(s.errorNs)) / 1000.0;
    if (k.event != Event::kNone && s.host >= eventHost && s.host <= followedAt) {
      worstInWindow = std::max(worstInWindow, us);
    } else {
      steady.push_back(us);
    }
  }
  char line[512];
  int n = std::snprintf(line, sizeof line, "%-36s %9.1f %9.1f %10.1f %7zu %6zu", k.name,
                        percentile(steady, 0.5), percentile(steady, 0.99),
                        steady.empty() ? NAN : *std::max_element(steady.begin(), steady.end()),
                        samples.size(), skipped);
  if (k.event == Event::kStep) {
    std::snprintf(line + n, sizeof line - n, "  followed after %.2f intervals, worst before %.1f us",
                  static_cast<double>(std::max<int64_t>(followedAt - eventHost, 0)) /
                      (k.intervalMs * 1e6),
                  worstInWindow);
  } else if (k.event == Event::kRestart) {
    std::snprintf(line + n, sizeof line - n,
                  "  first pair of the new master %.1f us off, %.2f s after the restart",
                  firstNewPairAt ? static_cast<double>(firstNewPairError) / 1000.0 : NAN,
                  static_cast<double>(firstNewPairAt - restartHost) / 1e9);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  std::vector<const Case*> chosen;
  for (const Case& k : kCases) {
    bool wanted = argc <= 2;
    for (int i = 2; i < argc; ++i) wanted = wanted || std::strstr(k.name, argv[i]);
    if (wanted) chosen.push_back(&k);
  }
  std::printf("QVETS_getCurrentTimestamp - master truth, |error| in us, %d s per case, all "
              "cases at once\n",
              seconds);
  std::printf("%-36s %9s %9s %10s %7s %6s\n", "case", "median", "p99", "max", "samples",
              "skip");
  std::fflush(stdout);
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (const Case* k : chosen) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string why, line;
      if (!qvtest::enterPrivateNetworkNamespace(&why) || !qvtest::privateTmpfs("/dev/shm", &why)) {
        line = std::string(k->name) + ": needs root: " + why;
      } else {
        line = measure(*k, seconds);
      }
      line += "\n";
      if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    children.push_back({pid, fds[0]});
  }
  for (const Child& c : children) {
    char buffer[1024];
    std::string line;
    for (ssize_t n; (n = read(c.out, buffer, sizeof buffer)) > 0;) line.append(buffer, n);
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    std::fputs(line.empty() ? "(case ended without figures)\n" : line.c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
