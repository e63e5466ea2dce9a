/*
 * Forks the running test so that one function runs in a second process, joined to the parent by
 * two one-way pipes. The same object exists on both sides with in_ and out_ set to opposite pipe
 * ends, so send and receive work alike in each. startServing adds a one-word ready report to this,
 * and wait or the destructor reaps the child.
 */
#include "tests/support/forked_child.h"

#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qvtest {
namespace {
constexpr auto kDeadline = std::chrono::seconds(10);
}

ForkedChild::ForkedChild(std::function<int(ForkedChild&)> body) {
  int toChild[2], toParent[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(toParent, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Each side drops the ends it does not use; a child holding the write end of its own input
    // would never see end of file.
    close(toChild[1]);
    close(toParent[0]);
    in_ = toChild[0];
    out_ = toParent[1];
    _exit(body(*this));
  }
  close(toChild[0]);
  close(toParent[1]);
  in_ = toParent[0];
  out_ = toChild[1];
  pid_ = pid;
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

std::unique_ptr<ForkedChild> ForkedChild::startServing(std::function<bool()> setUp,
                                                       std::function<void()> serve) {
  auto child = std::make_unique<ForkedChild>([&](ForkedChild& parent) {
    // A test killed by its time-out takes what it serves with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const bool up = setUp();
    if (!parent.send(up ? 1u : 0u) || !up) return 1;
    serve();
    return 0;
  });
  // Returning null destroys child, which kills and reaps a process still busy in setUp.
  if (!child->started() || child->receive() != 1u) return nullptr;
  return child;
}

bool ForkedChild::send(const void* data, size_t n) {
  return write(out_, data, n) == static_cast<ssize_t>(n);
}

bool ForkedChild::receive(void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd fd{in_, POLLIN, 0};
    // The 10 s budget covers all n bytes together, so each poll gets only what is left of it.
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t got = read(in_, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

uint32_t ForkedChild::receive() {
  uint32_t v = 0xDEADBEEF;
  receive(&v, sizeof v);
  return v;
}

int ForkedChild::wait(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Forgetting a reaped pid keeps the destructor from signalling a process that has since been
      // given the same number.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

}  // namespace qvtest
