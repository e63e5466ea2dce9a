// What the load and fault tests share: the serving thread of an RPC server,
// resource figures (descriptors, resident memory), the open-file limit and
// the short or full form of a load.
#ifndef QV_TESTS_LOAD_LOAD_SUPPORT_H
#define QV_TESTS_LOAD_LOAD_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <thread>

namespace qvtest::load {

// Whether resident memory tells growth: the sanitizers keep freed memory in
// quarantine, so under them the figures are printed but not compared.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryComparable = false;
#else
constexpr bool kMemoryComparable = true;
#endif

// QV_LOAD_FULL=1 asks for the full counts; otherwise the short form (CI).
bool fullForm();
uint64_t count(uint64_t shortForm, uint64_t full);

// Resident memory of this process in KiB (from /proc/self/statm).
long residentKiB();
// Raises the soft open-file limit to at least want (up to the hard limit);
// the limit in effect afterwards.
long raiseFileLimit(long want);

// Descriptors and resident memory at one moment, printed as a line.
struct Figures {
  int descriptors;
  long residentKiB;
  static Figures now();
  void print(const char* label) const;
};

// svc_run on a thread of its own; stop() (also at destruction) asks it to
// return and joins it.
class ServingThread {
 public:
  ServingThread();
  ~ServingThread();
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;
  bool stop();

 private:
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

}  // namespace qvtest::load

#endif
