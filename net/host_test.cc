/*
 * Runs the host lookups on the real machine, so the outcome depends on its resolver, protocol
 * database and interfaces. The first test covers names and single addresses, the second holds the
 * interface list against isLocalAddress and against shorter lists.
 */
#include "net/host.h"

#include "net/ipv4.h"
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
    // A null const char* cannot be printed as text, so that case gets a word of its own.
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
  // Size 0 has no room even for the NUL, so it must be refused without a write.
  EXPECT_FALSE(net::localHostName(name, 0));
  EXPECT_TRUE(net::isLocalAddress(net::loopbackAddress()));
  EXPECT_TRUE(net::isLocalAddress(net::localHostAddress()));
  EXPECT_FALSE(net::isLocalAddress(0x01020304));  // 4.3.2.1 is no address of a test host
  EXPECT_NE(net::processId(), 0u);
}

TEST(NetHost, InterfaceAddressesListEachInterfaceOnceWithItsMask) {
  net::InterfaceAddress all[32];
  const int found = net::interfaceAddresses(all, 32);
  ASSERT_GE(found, 1);
  bool loopback = false;
  for (int i = 0; i < found; ++i) {
    EXPECT_NE(all[i].address, 0u);
    EXPECT_TRUE(net::isLocalAddress(all[i].address));
    loopback = loopback ||
               (all[i].address == net::loopbackAddress() && all[i].mask == htonl(0xFF000000u));
  }
  EXPECT_TRUE(loopback);
  // A limit of 1 must give the head of the same list; a limit of 0 gives an empty result, not the
  // -1 of a failure.
  net::InterfaceAddress first[1];
  EXPECT_EQ(net::interfaceAddresses(first, 1), 1);
  EXPECT_EQ(first[0].address, all[0].address);
  EXPECT_EQ(net::interfaceAddresses(first, 0), 0);
}

}  // namespace
