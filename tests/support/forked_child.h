// A forked copy of the test that runs a function of the test and talks to
// its parent over two pipes, for tests that need a second process of their
// own code (a reader, a writer to kill). Fork it before the test starts
// threads of its own. A separate program is a SpawnedProcess
// (spawned_process.h).
#ifndef QV_TESTS_SUPPORT_FORKED_CHILD_H
#define QV_TESTS_SUPPORT_FORKED_CHILD_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qvtest {

// The body runs in the child and returns its exit status; the child never
// runs the rest of the test binary. Every wait gives up after 10 s. The
// destructor kills and reaps a child still running.
class ForkedChild {
 public:
  explicit ForkedChild(std::function<int(ForkedChild&)> body);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // A child that serves until it is killed (a port mapper, a service of a
  // test host): setUp runs in it and says whether it is ready, then serve
  // runs there. The child ends with the thread that started it. Null when
  // it did not report ready within the deadline.
  static std::unique_ptr<ForkedChild> startServing(std::function<bool()> setUp,
                                                   std::function<void()> serve);

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool send(const void* data, size_t n);
  bool send(uint32_t v) { return send(&v, sizeof v); }
  // Exactly n bytes, or false at the deadline.
  bool receive(void* data, size_t n);
  // The next word, 0xDEADBEEF when none came.
  uint32_t receive();
  // The exit status (128 + signal when killed), -1 at the deadline (or
  // after timeoutMs, for a child that takes longer).
  int wait(int timeoutMs = 10000);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace qvtest

#endif
