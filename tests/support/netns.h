// Private network namespaces for tests that bind fixed ports (111, 21) or
// need peers of their own. Each test case runs in its own process, so a
// namespace entered here lasts exactly one test.
#ifndef QV_TESTS_SUPPORT_NETNS_H
#define QV_TESTS_SUPPORT_NETNS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qvtest {

// Moves the calling process into a new network namespace with lo up.
// Returns false with the reason in *why when that is not permitted (not
// root); callers then GTEST_SKIP. Call it before starting any thread.
bool enterPrivateNetworkNamespace(std::string* why);

// Also gives the process a private mount namespace with a fresh tmpfs over
// path (e.g. "/run" for rpcbind's socket and lock files).
bool privateTmpfs(const char* path, std::string* why);

// A second host for a test in a private network namespace: a child process
// in a network namespace of its own, joined to the test's by a veth pair
// ("qa" on the test's side with hostAddress/24, "qb" on the child's with
// each of childAddresses/24). The child waits until release(), then runs
// body and exits with its result; what body writes to its descriptor comes
// back from finish(). Start it before any thread: the child is forked.
class SecondHost {
 public:
  SecondHost() = default;
  ~SecondHost();  // kills a child still running
  SecondHost(const SecondHost&) = delete;
  SecondHost& operator=(const SecondHost&) = delete;

  // False with the reason in *why when the child or the link cannot be made.
  bool start(const std::string& hostAddress, const std::vector<std::string>& childAddresses,
             const std::function<int(int out)>& body, std::string* why);
  bool release();
  // The first line body wrote (without its newline), waiting up to
  // timeoutMs for it; *exitCode the child's exit code, -1 when it did not
  // end by itself.
  std::string finish(int timeoutMs, int* exitCode);

 private:
  pid_t child_ = -1;
  int go_ = -1;      // to the child
  int output_ = -1;  // from the child
};

}  // namespace qvtest

#endif
