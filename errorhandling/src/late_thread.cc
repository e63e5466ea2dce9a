// A program whose thread ends after main has returned, while the process
// runs its exit handlers, holding an owned master list: the thread's end
// must still find the error manager (error_manager_test.cc runs it; the
// sanitizer builds catch a destroyed one).
#include <QvErrorHandling/QvCErrorManager.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace {

std::mutex g_mutex;
std::condition_variable g_released;
bool g_release = false;
std::thread* g_worker = nullptr;

// Constructed after the thread's slot, so destroyed before it: holds the
// thread's end until the exit handlers have run past the manager.
struct HoldsTheEnd {
  ~HoldsTheEnd() {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_released.wait(lock, [] { return g_release; });
  }
};

// Registered before the manager exists, so it runs after the manager's own
// exit step.
void lastExitStep() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_release = true;
  }
  g_released.notify_all();
  g_worker->join();
}

}  // namespace

int main() {
  std::atexit(lastExitStep);
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  std::promise<void> slotMade;
  g_worker = new std::thread([&manager, &slotMade] {
    manager.setMasterErrorList(manager.createErrorList(0, 1, 20, 5, 300), -1, true);
    thread_local HoldsTheEnd holds;
    (void)holds;
    slotMade.set_value();
  });
  slotMade.get_future().wait();
  return 0;
}
