// The TI-RPC side of the server: the poll array and select bit set views
// of the registered transports, serving from the caller's own poll loop
// with svc_getreq_poll, and the creators by transport database entry.
#include "rpc/server/registry.h"
#include "rpc/server/testing/fixtures.h"

#include <QvONCRPC/netconfig.h>
#include <QvONCRPC/svc.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/select.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using namespace qvtest::svc;

static_assert(sizeof(SvcPollFd) == sizeof(pollfd));
static_assert(sizeof(SvcFdBits) == sizeof(fd_set));

// The entries in use, in array order.
std::vector<int> watchedDescriptors() {
  std::vector<int> fds;
  for (int32_t i = 0; i < svc_max_pollfd; ++i) {
    if (svc_pollfd[i].fd >= 0) fds.push_back(svc_pollfd[i].fd);
  }
  return fds;
}

bool inFdSet(int fd) {
  fd_set set;
  std::memcpy(&set, &svc_classic_fdset, sizeof set);
  return FD_ISSET(fd, &set);
}

// Each registered transport has one entry (a free one is taken again, the
// others keep theirs) and its bit; destroying it frees both.
TEST(SvcPollViews, FollowRegistrationsWithStableEntries) {
  SVCXPRT* first = svcudp_create(-1);
  SVCXPRT* second = svctcp_create(-1, 0, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const int firstFd = static_cast<int>(first->socket);
  const int secondFd = static_cast<int>(second->socket);
  EXPECT_EQ(watchedDescriptors(), (std::vector<int>{firstFd, secondFd}));
  for (int32_t i = 0; i < svc_max_pollfd; ++i) EXPECT_EQ(svc_pollfd[i].events, POLLIN);
  EXPECT_TRUE(inFdSet(firstFd) && inFdSet(secondFd));
  EXPECT_EQ(svc_maxfd, std::max(firstFd, secondFd));

  first->ops->destroy(first);
  EXPECT_EQ(watchedDescriptors(), (std::vector<int>{secondFd}));
  EXPECT_EQ(svc_pollfd[1].fd, secondFd) << "the remaining transport kept its entry";
  EXPECT_FALSE(inFdSet(firstFd));
  EXPECT_EQ(svc_maxfd, secondFd);

  SVCXPRT* third = svcudp_create(-1);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(svc_pollfd[0].fd, static_cast<int>(third->socket)) << "the free entry is taken";
  third->ops->destroy(third);
  second->ops->destroy(second);
  EXPECT_EQ(svc_max_pollfd, 0);
  EXPECT_EQ(svc_maxfd, -1);
  EXPECT_FALSE(inFdSet(secondFd));
}

// A loop of the caller's own: poll over a copy of the array, then
// svc_getreq_poll with poll's count answers the call.
TEST(SvcGetreqPoll, ServesWhatPollFoundReady) {
  SVCXPRT* transport = svcudp_create(-1);
  ASSERT_NE(transport, nullptr);
  ASSERT_TRUE(svc_register(transport, kTestProgram, 1, testService, 0));
  UdpPeer peer;
  Call call;
  call.program = kTestProgram;
  call.version = 1;
  call.procedure = kIncrement;
  call.arguments = units({41});
  ASSERT_TRUE(peer.send(transport->port, encodeCall(call)));

  std::vector<pollfd> ready(svc_max_pollfd);
  std::memcpy(ready.data(), svc_pollfd, ready.size() * sizeof ready[0]);
  const int count = poll(ready.data(), ready.size(), 5000);
  ASSERT_EQ(count, 1);
  svc_getreq_poll(reinterpret_cast<SvcPollFd*>(ready.data()), count);
  const auto reply = peer.receive(5000);
  ASSERT_TRUE(reply.has_value());
  const Reply decoded = decodeReply(*reply);
  ASSERT_TRUE(decoded.decoded);
  EXPECT_EQ(decoded.results, (std::vector<uint32_t>{42}));

  svc_unregister(kTestProgram, 1);
  transport->ops->destroy(transport);
}

// A descriptor closed behind the registry's back polls as invalid: its
// transport is unregistered, not served.
TEST(SvcGetreqPoll, UnregistersAnInvalidDescriptor) {
  SVCXPRT* transport = svcudp_create(-1);
  ASSERT_NE(transport, nullptr);
  std::vector<SvcPollFd> ready(svc_pollfd, svc_pollfd + svc_max_pollfd);
  ASSERT_EQ(ready.size(), 1u);
  ready[0].revents = POLLNVAL;
  svc_getreq_poll(ready.data(), 1);
  EXPECT_EQ(qv::rpc::server::transportFor(transport->socket), nullptr);
  EXPECT_TRUE(watchedDescriptors().empty());
  transport->ops->destroy(transport);
}

// svc_tli_create binds a socket it makes to the address given; entries and
// classes the library does not serve are refused.
TEST(TirpcServiceCreators, BindToTheAddressGivenAndRefuseOtherTransports) {
  netconfig* udp = getnetconfigent("udp");
  ASSERT_NE(udp, nullptr);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  t_bind where{{sizeof local, sizeof local, &local}, 0};
  SVCXPRT* transport = svc_tli_create(-1, udp, &where, 0, 0);
  ASSERT_NE(transport, nullptr);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(static_cast<int>(transport->socket), reinterpret_cast<sockaddr*>(&bound),
                        &length),
            0);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(bound.sin_port), transport->port);
  transport->ops->destroy(transport);

  char inet6[] = "inet6";
  char tcp[] = "tcp";
  netconfig tcp6{tcp, NC_TPI_COTS_ORD, NC_VISIBLE, inet6, tcp, nullptr, 0, nullptr, {}};
  EXPECT_EQ(svc_tli_create(-1, &tcp6, nullptr, 0, 0), nullptr);
  EXPECT_EQ(svc_tli_create(-1, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(svc_tp_create(testService, kTestProgram, 1, &tcp6), nullptr);
  for (const char* nettype : {"udp6", "tcp6", "local", "bogus"}) {
    EXPECT_EQ(svc_create(testService, kTestProgram, 1, nettype), 0) << nettype;
  }
  EXPECT_EQ(svc_max_pollfd, 0) << "nothing was left registered";
  freenetconfigent(udp);
}

}  // namespace
