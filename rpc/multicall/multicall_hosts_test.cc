// Multi-target calls between separate hosts: network namespaces on one
// bridge, each target with its own port mapper and service.
#include "rpc/multicall/multicall.h"
#include "rpc/multicall/testing/hosts.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace qvtest::multicall;
using Clock = std::chrono::steady_clock;

struct Delivery {
  EchoResult result;
  uint32_t address;
  uint16_t port;
  Clock::time_point at;
};
std::vector<Delivery> g_deliveries;
int32_t g_verdict = 0;

int32_t collect(void* results, sockaddr_in* sender) {
  g_deliveries.push_back(
      {*static_cast<EchoResult*>(results), sender->sin_addr.s_addr, ntohs(sender->sin_port),
       Clock::now()});
  return g_verdict;
}

long msSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

class MulticallHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    g_deliveries.clear();
    g_verdict = 0;
  }
  // Builds the network; false when the test skipped or failed.
  bool hosts(int targets, int onSecondLink = 0) {
    std::string why;
    if (network_.build(targets, &why, onSecondLink)) return true;
    if (geteuid() != 0) {
      skip(why);
    } else {
      ADD_FAILURE() << why;
    }
    return false;
  }
  void skip(const std::string& why) { GTEST_SKIP() << why; }
  QvCRpcAddressData targets(int count) const {
    QvCRpcAddressData data(count);
    for (int i = 0; i < count; ++i) data.addresses[i] = network_.targetAddress(i);
    return data;
  }
  // One call over data; its duration in *ms.
  RpcStatus call(QvCRpcAddressData& data, uint32_t timeoutMs, uint32_t resendMs, long* ms,
                 uint16_t port = kOtherPort, MulticallResultFn callback = collect) {
    g_deliveries.clear();
    EchoArgs args{11, 22, 33};
    EchoResult result{};
    start_ = Clock::now();
    const RpcStatus status = qv_clnt_multicall(port, &data, kProgram, kVersion, kEcho, xdrEchoArgs,
                                               &args, xdrEchoResult, &result, callback, timeoutMs,
                                               resendMs);
    if (ms != nullptr) *ms = msSince(start_);
    return status;
  }
  std::vector<int> repliesPerTarget(int count) const {
    std::vector<int> per(count, 0);
    for (const Delivery& d : g_deliveries) {
      if (d.result.index < static_cast<uint32_t>(count)) ++per[d.result.index];
    }
    return per;
  }
  std::vector<int32_t> states(const QvCRpcAddressData& data) const {
    return std::vector<int32_t>(data.targetState, data.targetState + data.count);
  }
  // Waits up to 2 s for the targets' request counts to reach want.
  bool requestsReach(int index, uint32_t want) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (network_.record(index).requests.load() < want && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return network_.record(index).requests.load() >= want;
  }

  CLIENT* client(int index) const {
    char host[16];
    in_addr address{network_.targetAddress(index)};
    inet_ntop(AF_INET, &address, host, sizeof host);
    return clnt_create(host, kProgram, kVersion, "udp");
  }
  static RpcStatus echo(CLIENT* client) {
    EchoArgs args{1, 2, 3};
    EchoResult result{};
    return client->ops->call(client, kEcho, xdrEchoArgs, &args, xdrEchoResult, &result,
                             rpc_timeval{5, 0});
  }
  static double millis(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  }

  TestNetwork network_;
  Clock::time_point start_;
};

TEST_F(MulticallHosts, UnicastToTwentyTargetsDeliversOneReplyEachAndEndsEarly) {
  if (!hosts(20)) return;
  QvCRpcAddressData data = targets(20);
  for (uint16_t port : {kOtherPort, PMAP_PORT}) {
    SCOPED_TRACE(port);
    for (int round = 0; round < 2; ++round) {
      long ms = 0;
      ASSERT_EQ(call(data, 5000, 0, &ms, port), RpcSuccess);
      EXPECT_LT(ms, 2500) << "did not end once every target had answered";
      EXPECT_EQ(repliesPerTarget(20), std::vector<int>(20, 1));
      for (const Delivery& d : g_deliveries) {
        EXPECT_EQ(d.address, network_.targetAddress(static_cast<int>(d.result.index)));
        EXPECT_EQ(d.result.echo.a, 11u);
        EXPECT_EQ(d.result.echo.c, 33u);
        // The port the target's port mapper forwarded to, not its own.
        EXPECT_NE(d.port, 0);
        EXPECT_NE(d.port, port);
      }
    }
    // First answers, then answers after answers.
    EXPECT_EQ(states(data), std::vector<int32_t>(20, 3));
    for (int i = 0; i < 20; ++i) data.targetState[i] = 0;
  }

  // clnt_multicall: the same without states, on either port.
  g_deliveries.clear();
  EchoArgs args{1, 2, 3};
  EchoResult result{};
  EXPECT_EQ(clnt_multicall(PMAP_PORT, data.count, data.addresses, kProgram, kVersion, kEcho,
                           xdrEchoArgs, &args, xdrEchoResult, &result, collect, 5000),
            RpcSuccess);
  EXPECT_EQ(repliesPerTarget(20), std::vector<int>(20, 1));
}

TEST_F(MulticallHosts, UnicastDropsRepliesFromSendersNotListed) {
  if (!hosts(2)) return;
  // Target 0 is listed under its second address but answers from its first.
  const uint32_t second = htonl(0x0A4D00C8u);  // 10.77.0.200
  ASSERT_TRUE(network_.addAddress(0, second));
  QvCRpcAddressData data(2);
  data.addresses[0] = second;
  data.addresses[1] = network_.targetAddress(1);
  long ms = 0;
  EXPECT_EQ(call(data, 400, 0, &ms), RpcSuccess);
  EXPECT_EQ(network_.record(0).requests.load(), 1u);  // it did answer
  EXPECT_EQ(repliesPerTarget(2), (std::vector<int>{0, 1}));
  EXPECT_EQ(states(data), (std::vector<int32_t>{-4, 1}));
}

TEST_F(MulticallHosts, EmptyAndForeignDatagramsNeitherEndTheCallNorAccountATarget) {
  if (!hosts(3)) return;
  // Target 0 sends an empty datagram and a reply to another xid first.
  ASSERT_TRUE(network_.answerWithJunkFirst(0));
  network_.record(2).delayMs = 100;  // answers after the junk has arrived
  QvCRpcAddressData data = targets(3);
  for (QvCRpcAddressData* list : {&data, static_cast<QvCRpcAddressData*>(nullptr)}) {
    SCOPED_TRACE(list != nullptr ? "unicast" : "directed broadcast");
    QvCRpcAddressData subnet(1);
    subnet.addresses[0] = TestNetwork::subnetBroadcast();
    long ms = 0;
    EXPECT_EQ(call(list != nullptr ? *list : subnet, 600, 0, &ms), RpcSuccess);
    EXPECT_EQ(repliesPerTarget(3), std::vector<int>(3, 1));
    for (const Delivery& d : g_deliveries) {
      if (d.result.index == 0) {
        EXPECT_EQ(d.port, 4242);
      }
    }
  }
  EXPECT_EQ(states(data), std::vector<int32_t>(3, 1));
}

TEST_F(MulticallHosts, SilentTargetsFollowTheStateTransitionsAndRecover) {
  if (!hosts(4)) return;
  // Target 0 always answers; 1 is down for two calls, 2 for five; 3 answers.
  struct Step {
    std::vector<int> down;
    std::vector<int32_t> states;
  };
  const Step steps[] = {
      {{1, 2}, {1, -4, -4, 1}},  {{1, 2}, {3, -3, -3, 3}}, {{2}, {3, 3, -2, 3}},
      {{2}, {3, 3, -1, 3}},      {{2}, {3, 3, -1, 3}},     {{}, {3, 3, 1, 3}},
      {{}, {3, 3, 3, 3}},
  };
  QvCRpcAddressData data = targets(4);
  for (size_t s = 0; s < std::size(steps); ++s) {
    SCOPED_TRACE("call " + std::to_string(s + 1));
    for (int i = 0; i < 4; ++i) {
      const bool down = std::count(steps[s].down.begin(), steps[s].down.end(), i) > 0;
      ASSERT_TRUE(network_.setLink(i, !down));
    }
    long ms = 0;
    EXPECT_EQ(call(data, 400, 0, &ms), RpcSuccess);
    EXPECT_EQ(states(data), steps[s].states);
    std::vector<int> want(4, 1);
    for (int i : steps[s].down) want[i] = 0;
    EXPECT_EQ(repliesPerTarget(4), want);
    if (steps[s].down.empty()) {
      EXPECT_LT(ms, 400);
    } else {
      EXPECT_GE(ms, 400) << "ended before a silent target's time was up";
    }
  }
}

TEST_F(MulticallHosts, ResendsGoOutAtTheIntervalWhileAWholeIntervalFits) {
  if (!hosts(3)) return;
  ASSERT_TRUE(network_.setLink(2, false));
  QvCRpcAddressData data = targets(3);
  long ms = 0;
  EXPECT_EQ(call(data, 1000, 200, &ms), RpcSuccess);
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 2000);
  // Sent at 0, 200, 400 and 600 ms: one at 800 would not fit a whole
  // interval before the end. Answered targets get the re-sends too.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    TargetRecord& record = network_.record(i);
    const uint32_t requests = record.requests.load();
    EXPECT_GE(requests, 3u);
    EXPECT_LE(requests, 4u);
    // Taken when the target's service ran, which a busy host delays now and
    // then: the mean gap, not each one, shows the interval.
    ASSERT_LE(requests, kMaxArrivals);
    const int64_t spreadMs = (record.arrivalNs[requests - 1] - record.arrivalNs[0]) / 1000000;
    EXPECT_GE(spreadMs / static_cast<int64_t>(requests - 1), 180);
    EXPECT_LE(spreadMs / static_cast<int64_t>(requests - 1), 400);
    EXPECT_LT(spreadMs, 800);
  }
  EXPECT_EQ(repliesPerTarget(3), (std::vector<int>{1, 1, 0}));
}

TEST_F(MulticallHosts, ResendsMakeTargetsBehindLossyLinksAnswer) {
  if (!hosts(6)) return;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(network_.dropTwoOfThree(i));
  QvCRpcAddressData data = targets(6);
  long ms = 0;
  EXPECT_EQ(call(data, 3000, 100, &ms), RpcSuccess);
  EXPECT_EQ(repliesPerTarget(6), std::vector<int>(6, 1));
  EXPECT_LT(ms, 2000) << "did not end once every target had answered";
  for (const Delivery& d : g_deliveries) {
    // Behind a lossy link only the third request got through.
    if (d.result.index < 3) {
      EXPECT_GE(msSince(start_, d.at), 190);
    }
  }
  EXPECT_EQ(states(data), std::vector<int32_t>(6, 1));

  // Without re-sends the next request is lost again.
  EXPECT_EQ(call(data, 400, 0, &ms), RpcSuccess);
  EXPECT_EQ(repliesPerTarget(6), (std::vector<int>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(states(data), (std::vector<int32_t>{-4, -4, -4, 3, 3, 3}));
}

TEST_F(MulticallHosts, BroadcastsReachEveryTargetAndKeepStatesZero) {
  // Targets 15 to 19 sit on a second subnet, behind the caller's second
  // adapter.
  if (!hosts(20, 5)) return;
  struct Case {
    const char* what;
    std::vector<uint32_t> addresses;
    std::vector<int> replies;
  };
  std::vector<int> firstSubnet(20, 1);
  firstSubnet[4] = 2;
  for (int i = 15; i < 20; ++i) firstSubnet[i] = 0;
  const Case cases[] = {
      // The first subnet's broadcast address, and one target listed beside
      // it: every valid reply is delivered, duplicates included.
      {"directed", {TestNetwork::subnetBroadcast(), network_.targetAddress(4)}, firstSubnet},
      // Through every adapter: loopback and both subnets.
      {"limited", {0xFFFFFFFFu}, std::vector<int>(20, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 20; ++i) network_.record(i).requests = 0;
    QvCRpcAddressData data(static_cast<int32_t>(c.addresses.size()));
    for (size_t i = 0; i < c.addresses.size(); ++i) {
      data.addresses[i] = c.addresses[i];
      data.targetState[i] = 3;
    }
    long ms = 0;
    EXPECT_EQ(call(data, 600, 200, &ms), RpcSuccess);
    EXPECT_GE(ms, 600) << "a broadcast has no early end";
    EXPECT_EQ(repliesPerTarget(20), c.replies);
    EXPECT_EQ(states(data), std::vector<int32_t>(c.addresses.size(), 0));
    // Never re-sent.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(network_.record(i).requests.load(), static_cast<uint32_t>(c.replies[i])) << i;
    }
  }
}

TEST_F(MulticallHosts, LimitedBroadcastDeliversWhatArrivesWithinItsWait) {
  if (!hosts(6)) return;
  for (int i = 3; i < 6; ++i) network_.record(i).delayMs = 900;
  BroadcastArgs args{0, 0, 77};
  EchoResult result{};
  const auto start = Clock::now();
  EXPECT_EQ(clnt_limited_broadcast(kProgram, kVersion, kEcho, xdrBroadcastArgs, &args,
                                   xdrEchoResult, &result, collect, 300),
            RpcSuccess);
  EXPECT_GE(msSince(start), 300);
  EXPECT_EQ(repliesPerTarget(6), (std::vector<int>{1, 1, 1, 0, 0, 0}));
  EXPECT_NE(args.port, 0);
  for (const Delivery& d : g_deliveries) {
    // The targets saw the xid and local port that the call wrote in.
    EXPECT_EQ(d.result.echo.a, args.xid);
    EXPECT_EQ(d.result.echo.b, args.port);
    EXPECT_EQ(d.result.echo.c, 77u);
  }
  // The slow targets got the request too.
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(requestsReach(i, 1)) << i;
}

TEST_F(MulticallHosts, TooManyTargetsStoppingCallbacksAndNoCallback) {
  if (!hosts(3)) return;
  long ms = 0;
  {
    QvCRpcAddressData data(21);
    for (int i = 0; i < 21; ++i) data.addresses[i] = network_.targetAddress(i);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(data, 1000, 0, &ms), RpcCantSend);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "qv_clnt_multicall: Too many addresses (got 21, max 20)\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qv_clnt_multicall(kOtherPort, nullptr, kProgram, kVersion, kEcho, xdrEchoArgs,
                                nullptr, xdrEchoResult, nullptr, collect, 100, 0),
              RpcCantSend);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "qv_clnt_multicall: pAddressData parameter NULL\n");
  }
  // A callback that says stop ends the call at its first reply.
  QvCRpcAddressData data = targets(3);
  g_verdict = 1;
  EXPECT_EQ(call(data, 5000, 0, &ms), RpcSuccess);
  EXPECT_EQ(g_deliveries.size(), 1u);
  EXPECT_LT(ms, 2000);
  g_verdict = 0;

  // Without a callback the request goes out and the call returns at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint32_t before[3];
  for (int i = 0; i < 3; ++i) {
    before[i] = network_.record(i).requests.load();
    data.targetState[i] = 3;
  }
  // Nothing went out for the refused calls: one request each, from the stopped call.
  EXPECT_EQ(std::vector<uint32_t>(before, before + 3), std::vector<uint32_t>(3, 1));
  EXPECT_EQ(call(data, 5000, 0, &ms, kOtherPort, nullptr), RpcSuccess);
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(states(data), std::vector<int32_t>(3, 0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(requestsReach(i, before[i] + 1)) << i;
}

// Prints (does not assert) how long the replies of 20 targets take against
// 20 calls one after another with our own UDP client: with targets that
// answer at once (the namespaces' links have next to no latency) and with
// targets that take 2 ms, as a round trip to a real target may.
TEST_F(MulticallHosts, MeasuresTwentyTargetsAgainstSequentialCalls) {
  if (!hosts(20)) return;
  QvCRpcAddressData data = targets(20);
  long ms = 0;
  ASSERT_EQ(call(data, 5000, 0, &ms), RpcSuccess);  // resolves the addresses first
  std::vector<CLIENT*> kept;
  for (int i = 0; i < 20; ++i) {
    kept.push_back(client(i));
    ASSERT_NE(kept.back(), nullptr);
  }
  for (uint32_t answerMs : {0u, 2u}) {
    for (int i = 0; i < 20; ++i) network_.record(i).delayMs = answerMs;
    constexpr int kRounds = 5;
    std::vector<double> multi;
    std::vector<double> created;
    std::vector<double> calls;
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_EQ(call(data, 5000, 0, &ms), RpcSuccess);
      ASSERT_EQ(g_deliveries.size(), 20u);
      multi.push_back(millis(start_, g_deliveries.back().at));

      // A client made per target, as a tool that asks each target in turn.
      auto start = Clock::now();
      for (int i = 0; i < 20; ++i) {
        CLIENT* made = client(i);
        ASSERT_NE(made, nullptr);
        ASSERT_EQ(echo(made), RpcSuccess);
        made->ops->destroy(made);
      }
      created.push_back(millis(start, Clock::now()));
      // The calls alone, on clients made beforehand.
      start = Clock::now();
      for (CLIENT* c : kept) ASSERT_EQ(echo(c), RpcSuccess);
      calls.push_back(millis(start, Clock::now()));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("[ measure  ] 20 targets answering after %u ms: all replies in %.2f ms; "
                "sequential: %.2f ms with clnt_create per target (ratio %.2f), %.2f ms on "
                "kept clients (ratio %.2f); medians of %d\n",
                answerMs, median(multi), median(created), median(multi) / median(created),
                median(calls), median(multi) / median(calls), kRounds);
  }
  for (CLIENT* c : kept) c->ops->destroy(c);
}

}  // namespace
