// The fixture of the tests that run programs through Debian's rpcbind: a
// private network namespace (port 111 is the test's own) with a private
// /run for rpcbind's socket, rpcbind started in it, and the programs'
// diagnostics on standard error.
#ifndef QV_COMPAT_TESTS_RPCBIND_PEER_H
#define QV_COMPAT_TESTS_RPCBIND_PEER_H

#include "tests/support/spawned_process.h"
#include "tests/support/netns.h"

#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qvtest::compat {

class RpcbindPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!qvtest::enterPrivateNetworkNamespace(&why) || !qvtest::privateTmpfs("/run", &why)) {
      GTEST_SKIP() << why;
    }
    setenv("QV_RPC_DIAGNOSTICS", "stderr", 1);
    ASSERT_TRUE(rpcbind_.start({QV_RPCBIND, "-f"}));
    ASSERT_TRUE(qvtest::waitForTcpPort(PMAP_PORT, 10000)) << "rpcbind did not start";
  }

  qvtest::SpawnedProcess rpcbind_;
  qvtest::SpawnedProcess server_;
};

}  // namespace qvtest::compat

#endif
