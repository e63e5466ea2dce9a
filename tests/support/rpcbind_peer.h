// The fixture of the tests that run against Debian's rpcbind (the test
// defines QV_RPCBIND, its path): a private network namespace (port 111 is
// the test's own) with a private /run for rpcbind's socket, rpcbind started
// in it, room for a peer server, and our diagnostics on standard error.
#ifndef QV_TESTS_SUPPORT_RPCBIND_PEER_H
#define QV_TESTS_SUPPORT_RPCBIND_PEER_H

#include "tests/support/netns.h"
#include "tests/support/spawned_process.h"

#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qvtest {

class RpcbindPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!enterPrivateNetworkNamespace(&why) || !privateTmpfs("/run", &why)) {
      GTEST_SKIP() << why;
    }
    setenv("QV_RPC_DIAGNOSTICS", "stderr", 1);
    ASSERT_TRUE(rpcbind_.start({QV_RPCBIND, "-f"}));
    ASSERT_TRUE(waitForTcpPort(PMAP_PORT, 10000)) << "rpcbind did not start";
  }

  SpawnedProcess rpcbind_;
  SpawnedProcess server_;
};

}  // namespace qvtest

#endif
