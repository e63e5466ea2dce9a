// Costs of the companion library's calls that sit on every operation's path:
// recording and rendering errors, mutexes, ticks, and select.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>

#include "errorhandling/src/os/internal.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

namespace os = QvNRtosAbstraction;

const QvSErrorListLimits kLibraryLimits{20, 5, 300};

void SetError(benchmark::State& state) {
  QvCErrorListPool pool(0, 1, kLibraryLimits);
  QvCErrorList& list = pool.getErrorList();
  for (auto _ : state) {
    list.setError(0x12101804, __LINE__, "QvSocketFifoApplyFifoConfiguration", "%s%i",
                  "127.0.0.1", 4711);
    // Emptying the list in each pass keeps it from reaching its entry limit, so each setError
    // meets the same state; the clear is part of the measured cost.
    list.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SetError);

// A message table of the benchmark's own, outside every module base in use.
constexpr uint32_t kBenchBase = 0x1F000000;
const char* const kBenchTexts[] = {
    "Benchmark placeholder",
    "Cannot connect to %1 (system error %2)",
};
const uint32_t kBenchGroups[] = {0, 2};
const QvResText kBenchTable{kBenchTexts, kBenchGroups, 1, kBenchBase};

void GetText(benchmark::State& state) {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  // The text can only be looked up while its table is registered, so this comes before the error
  // is rendered.
  if (!manager._registerMessages(&kBenchTable)) return state.SkipWithError("not registered");
  QvCErrorListPool pool(0, 1, kLibraryLimits);
  QvCErrorList& list = pool.getErrorList();
  // Code base + 1 picks the second text; %1 becomes the address and %2 becomes 111, as the check
  // after the loop expects.
  list.setError(kBenchBase + 1, __LINE__, "GetText", "%s%i", "192.168.17.4", 111);
  for (auto _ : state) {
    std::string text = list.getText(0);
    benchmark::DoNotOptimize(text);
  }
  // Checked outside the timed loop, so that a fast but wrong rendering is reported as an error and
  // not as a result.
  if (list.getText(0) != "Cannot connect to 192.168.17.4 (system error 111)") {
    state.SkipWithError("unexpected text");
  }
  // The benchmark library may call this function several times, so each call takes back its own
  // registration.
  manager._unregisterMessages(&kBenchTable);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetText);

// The loop for both kinds of mutex; one thread takes and releases it, so the figure is the cost
// without contention.
void LockUnlock(benchmark::State& state, QvMutex* mutex) {
  for (auto _ : state) {
    if (os::lockMutex(mutex, -1) != 0 || os::unlockMutex(mutex) != 0) {
      state.SkipWithError("lock failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void LocalMutex(benchmark::State& state) {
  QvMutex mutex = os::mutexInitializer();
  if (!os::initMutex(&mutex)) return state.SkipWithError("no mutex");
  LockUnlock(state, &mutex);
  os::deleteMutex(&mutex);
}
BENCHMARK(LocalMutex);

// The system-wide object outlives its handles; remove it, so no run leaves
// one behind.
void GlobalMutex(benchmark::State& state) {
  // The process id keeps runs at the same time from sharing one mutex and contending for it.
  const std::string name = "qvbench_" + std::to_string(getpid());
  QvMutex mutex = os::mutexInitializer();
  if (!os::initGlobalMutex(&mutex, name.c_str())) return state.SkipWithError("no mutex");
  LockUnlock(state, &mutex);
  os::deleteMutex(&mutex);
  // Comes after deleteMutex, when this process has finished with the object; the helper turns the
  // mutex name into the shared memory name.
  shm_unlink(qveh::globalMutexObject(name.c_str()).c_str());
}
BENCHMARK(GlobalMutex);

void GetTicks64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(QvRtosAbstractionTime_getTicks64());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetTicks64);

// Polling idle sockets without waiting, the set rebuilt each time as
// callers do (select leaves only the ready ones in it).
void SelectIdle(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<QvSocket> watched;
  std::vector<int> all;
  for (size_t i = 0; i < count; ++i) {
    int pair[2];
    // Stopping early leaves watched shorter than count, which the size test below turns into a
    // reported error.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
    // Both ends stay open: closing the far one would make the watched one readable at end of file,
    // and it would no longer be idle.
    all.insert(all.end(), {pair[0], pair[1]});
    watched.push_back(pair[0]);
  }
  auto* set = new QvFdSet;
  if (watched.size() == count) {
    for (auto _ : state) {
      os::fdZero(set);
      for (QvSocket s : watched) os::fdSet(s, set);
      // Nothing is ever written to the pairs, so any result but 0 is a failure or unexpected data.
      if (os::select(set, nullptr, nullptr, 0) != 0) {
        state.SkipWithError("select failed or found data");
        break;
      }
    }
  } else {
    state.SkipWithError("no socketpair");
  }
  delete set;
  // Reached on success and failure alike, so pairs made before an early stop are closed too.
  for (int fd : all) os::closesocket(fd);
  state.SetItemsProcessed(state.iterations());
}
// One and 64 watched sockets show how the cost grows with the set; the larger case opens 128
// descriptors.
BENCHMARK(SelectIdle)->Arg(1)->Arg(64);

}  // namespace
