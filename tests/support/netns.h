// Private network namespaces for tests that bind fixed ports (111, 21) or
// need peers of their own. Each test case runs in its own process, so a
// namespace entered here lasts exactly one test.
#ifndef QV_TESTS_SUPPORT_NETNS_H
#define QV_TESTS_SUPPORT_NETNS_H

#include <string>

namespace qvtest {

// Moves the calling process into a new network namespace with lo up.
// Returns false with the reason in *why when that is not permitted (not
// root); callers then GTEST_SKIP. Call it before starting any thread.
bool enterPrivateNetworkNamespace(std::string* why);

// Also gives the process a private mount namespace with a fresh tmpfs over
// path (e.g. "/run" for rpcbind's socket and lock files).
bool privateTmpfs(const char* path, std::string* why);

}  // namespace qvtest

#endif
