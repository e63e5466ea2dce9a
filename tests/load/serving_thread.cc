// Apart from the figures, so that tests without an RPC server link no svc_run.
#include <QvONCRPC/svc.h>

#include <chrono>

#include "tests/load/load_support.h"

namespace qvtest::load {

ServingThread::ServingThread()
    : thread_([this] {
        svc_run();
        returned_ = true;
      }) {}

ServingThread::~ServingThread() { stop(); }

bool ServingThread::stop() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!returned_ && std::chrono::steady_clock::now() < deadline) {
    svc_run_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (thread_.joinable()) thread_.join();
  return returned_;
}

}  // namespace qvtest::load
