#include "net/host.h"

#include "net/socket.h"
#include "tests/support/hosts.h"

#include <gtest/gtest.h>

namespace {

namespace net = qv::net;

TEST(NetHost, NamesAndLocalAddresses) {
  struct Case {
    const char* host;
    net::Resolve expected;
  };
  const Case cases[] = {
      {"127.0.0.1", net::Resolve::kFound},
      {"localhost", net::Resolve::kFound},
      {"::1", net::Resolve::kNotIpv4},
      {qvtest::kUnresolvableHost, net::Resolve::kNotFound},
      {nullptr, net::Resolve::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "null");
    uint32_t address = 0;
    EXPECT_EQ(net::resolveHost(c.host, &address), c.expected);
    if (c.expected == net::Resolve::kFound) {
      EXPECT_TRUE(net::isLoopback(address));
    }
  }
  EXPECT_EQ(net::protocolByName("tcp"), 6);
  EXPECT_EQ(net::protocolByName("no-such-protocol"), -1);
  char name[256];
  EXPECT_TRUE(net::localHostName(name, sizeof name));
  EXPECT_NE(name[0], '\0');
  EXPECT_FALSE(net::localHostName(name, 0));
  EXPECT_TRUE(net::isLocalAddress(net::loopbackAddress()));
  EXPECT_TRUE(net::isLocalAddress(net::localHostAddress()));
  EXPECT_FALSE(net::isLocalAddress(0x01020304));  // 4.3.2.1 is no address of a test host
  EXPECT_NE(net::processId(), 0u);
}

}  // namespace
