// QvCRpcMultiCallClient: its port parameter and result mapping without a
// network, then its calls against separate target hosts.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/multicall.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/rpc_multicall_client.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rpc/multicall/testing/hosts.h"
#include "rpc/objects/testing/fixtures.h"
#include "tests/support/netns.h"

namespace {

using namespace qvtest::objects;
using namespace QvERpcObjectError;
namespace hosts = qvtest::multicall;

// The application's own class.
class Finder : public QvCRpcMultiCallClient {
 public:
  using QvCRpcMultiCallClient::QvCRpcMultiCallClient;
};

void* untyped(XdrFilter f) { return reinterpret_cast<void*>(f); }

std::vector<int64_t> numbers(const QvSErrorEntry& entry) {
  std::vector<int64_t> result;
  for (const QvSErrorArgument& a : entry.arguments) result.push_back(a.number);
  return result;
}

void expectOnly(const QvCErrorListPool& list, uint32_t code, const char* function,
                std::vector<int64_t> arguments) {
  const std::vector<QvSErrorEntry> got = entries(list);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, code) << describe(got[0]);
  EXPECT_EQ(got[0].function, function);
  EXPECT_EQ(numbers(got[0]), arguments) << describe(got[0]);
}

uint32_t parameter(QvCRpcMultiCallClient& client, uint32_t id) {
  auto list = newList();
  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(client.getParameter(*list, id, &value), 0) << id;
  return value;
}

TEST(QvCRpcMultiCallClient, PortIs9923Or111AndFreezesWithTheOthersAtConnect) {
  auto list = newList();
  Finder finder(*list, "10.1.2.3");
  EXPECT_EQ(parameter(finder, QV_RPC_PARAM_PORT), 9923u);
  EXPECT_EQ(parameter(finder, QV_RPC_PARAM_PROGRAM), 0x20000000u);
  EXPECT_EQ(finder.setParameter(*list, QV_RPC_PARAM_PORT, 111), 0);
  EXPECT_EQ(parameter(finder, QV_RPC_PARAM_PORT), 111u);
  EXPECT_EQ(finder.setParameter(*list, QV_RPC_PARAM_PROGRAM, 5), 0);
  EXPECT_EQ(parameter(finder, QV_RPC_PARAM_PROGRAM), 0x2004005u);
  EXPECT_EQ(list->getErrorCount(), 0u);

  EXPECT_EQ(finder.setParameter(*list, QV_RPC_PARAM_PORT, 80), -1);
  expectOnly(*list, kBadValue, "QvCRpcMultiCallClient::setParameter", {80, 10});
  EXPECT_EQ(parameter(finder, QV_RPC_PARAM_PORT), 111u);

  list = newList();
  EXPECT_EQ(finder.getParameter(*list, QV_RPC_PARAM_PORT, nullptr), -1);
  expectOnly(*list, 1024, "QvCRpcMultiCallClient::getParameter", {});

  // connect makes no connection; it only freezes.
  list = newList();
  EXPECT_EQ(finder.connect(*list), 0);
  EXPECT_EQ(finder.getConnectionState(), -1);
  EXPECT_EQ(finder.setParameter(*list, QV_RPC_PARAM_PORT, 9923), -1);
  expectOnly(*list, kFrozenParameter, "QvCRpcMultiCallClient::setParameter", {10, 9923});
  list = newList();
  EXPECT_EQ(finder.setParameter(*list, QV_RPC_PARAM_VERSION, 3), -1);
  expectOnly(*list, kFrozenParameter, "QvCRpcClient::setParameter", {2, 3});
  list = newList();
  EXPECT_EQ(finder.setParameter(*list, QV_RPC_PARAM_TIMEOUT, 7), 0);
  EXPECT_EQ(list->getErrorCount(), 0u);
}

int32_t ignore(void*, sockaddr_in*) { return 0; }

TEST(QvCRpcMultiCallClient, NoReplyIsNoFailureAndFailedCallsAreRecorded) {
  auto list = newList();
  Finder finder(*list, nullptr);
  hosts::EchoArgs args{1, 2, 3};
  hosts::EchoResult result{};
  auto address = [&](uint32_t count, uint32_t* addresses, QvCRpcAddressData* data) {
    return finder.clntCall(*list, count, addresses, hosts::kEcho, untyped(hosts::xdrEchoArgs),
                           &args, untyped(hosts::xdrEchoResult), &result,
                           reinterpret_cast<void*>(ignore), 50000, 0, data);
  };
  // Nobody listens on the loopback port: no reply, which is no failure.
  uint32_t loopback = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(address(1, &loopback, nullptr), 0);
  QvCRpcAddressData one(1);
  one.addresses[0] = loopback;
  EXPECT_EQ(address(0, nullptr, &one), 0);
  EXPECT_EQ(list->getErrorCount(), 0u);
  EXPECT_EQ(one.targetState[0], -4);

  // Too many targets: the call fails with RpcCantSend.
  std::vector<uint32_t> many(21, loopback);
  QvCRpcAddressData tooMany(21);
  const struct {
    const char* what;
    uint32_t count;
    QvCRpcAddressData* data;
  } cases[] = {{"array", 21, nullptr}, {"huge count", 0xFFFFFFFFu, nullptr},
               {"address data", 1, &tooMany}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    list = newList();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(address(c.count, many.data(), c.data), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Too many addresses"),
              std::string::npos);
    expectOnly(*list, kMultiCallFailed, "QvCRpcMultiCallClient::clntCall", {RpcCantSend});
  }
}

// The broadcast form where no broadcast can leave (a host with only lo).
TEST(QvCRpcMultiCallClient, ABroadcastThatCannotBeSentIsRecorded) {
  std::string why;
  if (!qvtest::enterPrivateNetworkNamespace(&why)) GTEST_SKIP() << why;
  auto list = newList();
  Finder finder(*list, nullptr);
  hosts::BroadcastArgs args{0, 0, 1};
  hosts::EchoResult result{};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(finder.clntCall(*list, hosts::kEcho, untyped(hosts::xdrBroadcastArgs), &args,
                            untyped(hosts::xdrEchoResult), &result,
                            reinterpret_cast<void*>(ignore), 50000),
            -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "clnt_limited_broadcast: Cannot send broadcast packet"),
            std::string::npos);
  expectOnly(*list, kBroadcastFailed, "QvCRpcMultiCallClient::clntCall", {RpcCantSend});
}

std::vector<uint32_t> g_indexes;
int32_t collect(void* results, sockaddr_in*) {
  g_indexes.push_back(static_cast<hosts::EchoResult*>(results)->index);
  return 0;
}

TEST(QvCRpcMultiCallClient, CallsReachTheTargetsOfTheListOrTheBroadcast) {
  hosts::TestNetwork network;
  std::string why;
  if (!network.build(3, &why)) {
    if (geteuid() != 0) GTEST_SKIP() << why;
    FAIL() << why;
  }
  auto list = newList();
  Finder finder(*list, nullptr);
  ASSERT_EQ(finder.setParameter(*list, QV_RPC_PARAM_PROGRAM, hosts::kProgram), 0);
  hosts::EchoArgs args{1, 2, 3};
  hosts::EchoResult result{};
  void* callback = reinterpret_cast<void*>(collect);
  auto sorted = [] {
    std::vector<uint32_t> v = g_indexes;
    std::sort(v.begin(), v.end());
    g_indexes.clear();
    return v;
  };
  const std::vector<uint32_t> all{0, 1, 2};

  // The list object's 3 targets, not the count of 7 beside it.
  QvCRpcAddressData data(3);
  for (int i = 0; i < 3; ++i) data.addresses[i] = network.targetAddress(i);
  EXPECT_EQ(finder.clntCall(*list, 7, nullptr, hosts::kEcho, untyped(hosts::xdrEchoArgs), &args,
                            untyped(hosts::xdrEchoResult), &result, callback, 2000000, 100000,
                            &data),
            0);
  EXPECT_EQ(sorted(), all);
  EXPECT_EQ(std::vector<int32_t>(data.targetState, data.targetState + 3),
            std::vector<int32_t>(3, 1));

  // A plain array, through the port mapper's own port.
  ASSERT_EQ(finder.setParameter(*list, QV_RPC_PARAM_PORT, PMAP_PORT), 0);
  EXPECT_EQ(finder.clntCall(*list, 3, data.addresses, hosts::kEcho, untyped(hosts::xdrEchoArgs),
                            &args, untyped(hosts::xdrEchoResult), &result, callback, 2000000, 0,
                            nullptr),
            0);
  EXPECT_EQ(sorted(), all);

  hosts::BroadcastArgs broadcast{0, 0, 9};
  EXPECT_EQ(finder.clntCall(*list, hosts::kEcho, untyped(hosts::xdrBroadcastArgs), &broadcast,
                            untyped(hosts::xdrEchoResult), &result, callback, 300000),
            0);
  EXPECT_EQ(sorted(), all);
  EXPECT_NE(broadcast.port, 0);
  EXPECT_EQ(list->getErrorCount(), 0u);
}

}  // namespace
