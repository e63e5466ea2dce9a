// The default port, inside a network namespace of the test's own so that
// port 21 is free and private.
#include <QvONCRPC/filetransfer.h>

#include "filetransfer/testing/test_ftp_server.h"
#include "filetransfer/testing/test_support.h"
#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qvtest::FtpTestServer;
using qvtest::Errors;

namespace {

// A writable array, because the export takes the host as a void pointer, to which a string literal
// does not convert.
char kLoopback[] = "127.0.0.1";

TEST(CreateInNamespace, PortZeroConnectsToTwentyOne) {
  std::string why;
  // Entering a namespace needs rights that not every machine grants, so the test is skipped there,
  // not failed.
  if (!qvtest::enterPrivateNetworkNamespace(&why)) GTEST_SKIP() << why;
  FtpTestServer::Options options;
  options.port = 21;
  FtpTestServer server(options);
  ASSERT_TRUE(server.started()) << server.failure();
  ASSERT_EQ(server.port(), 21);
  ASSERT_TRUE(qvtest::writeFile(server.path("marker.txt"), "x"));

  Errors pool;
  void* handle = nullptr;
  // The final 0 is the port under test; it has to reach the server on 21.
  ASSERT_EQ(QvHIMNL_createFTClientHandle(pool, kLoopback, &handle, nullptr, nullptr, 0), 0)
      << pool.everything();
  std::vector<char> buffer(4096);
  unsigned long size = buffer.size();
  EXPECT_EQ(QvHIMNL_listDir(pool, nullptr, handle, "/", buffer.data(), &size), 0)
      << pool.everything();
  // The bar and the line end enclose the whole name field, so a longer name containing this one
  // would not match.
  EXPECT_NE(std::string(buffer.data()).find("|marker.txt\n"), std::string::npos);
  EXPECT_EQ(QvHIMNL_deleteFTClientHandle(pool, handle), 0);
}

}  // namespace
