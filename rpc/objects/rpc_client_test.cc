// QvCRpcClient: parameters and their checks without a network, then calls
// against a server object on a private host with its own port mapper.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/connection_status.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/rpc_client.h>
#include <QvONCRPC/xdr.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "rpc/objects/testing/fixtures.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace qvtest::objects;
using namespace QvERpcObjectError;

void* filter(XdrFilter f) { return reinterpret_cast<void*>(f); }

int32_t xdrString(XdrStream* stream, void* object, uint32_t) {
  return xdr_wrapstring(stream, static_cast<char**>(object));
}
int32_t refuse(XdrStream*, void*, uint32_t) { return 0; }

struct Expected {
  uint32_t code;
  const char* function;
  std::vector<int64_t> numbers;  // the numeric arguments, in order
};

void expectOnly(const QvCErrorListPool& list, const Expected& want) {
  const std::vector<QvSErrorEntry> got = entries(list);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, want.code) << describe(got[0]);
  EXPECT_EQ(got[0].function, want.function);
  std::vector<int64_t> numbers;
  for (const QvSErrorArgument& a : got[0].arguments) {
    if (a.conversion != 's') numbers.push_back(a.number);
  }
  EXPECT_EQ(numbers, want.numbers) << describe(got[0]);
}

uint32_t parameter(QvCRpcClient& client, uint32_t id) {
  auto list = newList();
  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(client.getParameter(*list, id, &value), 0) << id;
  return value;
}

TEST(QvCRpcClient, NewObjectHasTheDefaults) {
  auto list = newList();
  QvCRpcClient client(*list, "10.1.2.3");
  const struct { uint32_t id; uint32_t value; } defaults[] = {
      {QV_RPC_PARAM_PROGRAM, 0x20000000}, {QV_RPC_PARAM_VERSION, 1}, {QV_RPC_PARAM_TCP, 1},
      {QV_RPC_PARAM_UDP, 0}, {QV_RPC_PARAM_TIMEOUT, 25000000},
      {QV_RPC_PARAM_REPORT_PROC_UNAVAIL, 1}};
  for (const auto& d : defaults) EXPECT_EQ(parameter(client, d.id), d.value) << d.id;
  EXPECT_EQ(client.getConnectionState(), -1);
  EXPECT_STREQ(client.getIpAddress(), "10.1.2.3");
  EXPECT_EQ(client.getIpAddressV4(*list), inet_addr("10.1.2.3"));
  EXPECT_EQ(list->getErrorCount(), 0u);
}

TEST(QvCRpcClient, SetParameterStoresOrRefusesWithValueThenId) {
  struct Case {
    uint32_t id;
    uint32_t value;
    long result;
    uint32_t readId;     // read back after the set (0: nothing to read)
    uint32_t readValue;
    std::vector<int64_t> arguments;  // of kBadValue when result is -1
  };
  const Case cases[] = {
      {1, 5, 0, 1, 0x2004005, {}},
      {1, 0x1FFFFFF, 0, 1, 0x4003FFF, {}},
      {1, 0x2000000, 0, 1, 0x2000000, {}},
      {1, 0x30000000, 0, 1, 0x30000000, {}},
      {2, 7, 0, 2, 7, {}},
      {3, 0, 0, 3, 0, {}},
      {3, 0, 0, 4, 0, {}},  // deselecting TCP leaves UDP as it was
      {4, 1, 0, 3, 0, {}},  // UDP deselects TCP
      {4, 1, 0, 4, 1, {}},
      {4, 0, 0, 3, 1, {}},  // deselecting UDP leaves TCP
      {6, 7, 0, 6, 7, {}},
      {13, 2, 0, 0, 0, {}},
      {13, 1, 0, 0, 0, {}},
      {14, 0, 0, 14, 0, {}},
      {3, 2, -1, 3, 1, {2, 3}},
      {4, 5, -1, 4, 0, {5, 4}},
      {13, 0, -1, 0, 0, {0, 13}},
      {13, 3, -1, 0, 0, {3, 13}},
      {14, 2, -1, 14, 1, {2, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " value " << c.value);
    auto list = newList();
    QvCRpcClient client(*list, "127.0.0.1");
    EXPECT_EQ(client.setParameter(*list, c.id, c.value), c.result);
    if (c.result == 0) {
      EXPECT_EQ(list->getErrorCount(), 0u);
    } else {
      expectOnly(*list, {kBadValue, "QvCRpcClient::setParameter", c.arguments});
    }
    if (c.readId != 0) {
      EXPECT_EQ(parameter(client, c.readId), c.readValue);
    }
  }
}

TEST(QvCRpcClient, UnknownIdsAreRefusedBySetAndGet) {
  // 13 can be set but not read; 5, 7-12 belong to the other objects.
  for (uint32_t id : {0u, 5u, 7u, 8u, 9u, 10u, 11u, 12u, 15u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    auto list = newList();
    QvCRpcClient client(*list, "127.0.0.1");
    EXPECT_EQ(client.setParameter(*list, id, 1), -1);
    expectOnly(*list, {kUnknownParameter, "QvCRpcClient::setParameter", {int32_t(id)}});
  }
  for (uint32_t id : {0u, 5u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 15u}) {
    SCOPED_TRACE(id);
    auto list = newList();
    QvCRpcClient client(*list, "127.0.0.1");
    uint32_t value = 77;
    EXPECT_EQ(client.getParameter(*list, id, &value), -1);
    EXPECT_EQ(value, 77u);
    expectOnly(*list, {kUnknownParameter, "QvCRpcClient::getParameter", {id}});
  }
  auto list = newList();
  QvCRpcClient client(*list, "127.0.0.1");
  EXPECT_EQ(client.getParameter(*list, QV_RPC_PARAM_VERSION, nullptr), -1);
  expectOnly(*list, {1024, "QvCRpcClient::getParameter", {}});
}

TEST(QvCRpcClient, ConnectNeedsATransportAndAHost) {
  {
    auto list = newList();
    QvCRpcClient client(*list, "127.0.0.1");
    ASSERT_EQ(client.setParameter(*list, QV_RPC_PARAM_TCP, 0), 0);
    EXPECT_EQ(client.getIpAddress(), nullptr);
    EXPECT_EQ(client.connect(*list), -1);
    expectOnly(*list, {kNoTransport, "QvCRpcClient::connect", {}});
  }
  {
    auto list = newList();
    QvCRpcClient client(*list, nullptr);
    EXPECT_EQ(client.getIpAddress(), nullptr);
    EXPECT_EQ(client.connect(*list), -1);
    expectOnly(*list, {kNoHost, "QvCRpcClient::connect", {}});
    EXPECT_EQ(client.getConnectionState(), -1);
  }
}

TEST(QvCRpcClient, AHostThatIsNoAddressFailsTheCallWithTheConversionEntryOnly) {
  for (const char* host : {static_cast<const char*>(nullptr), "not-an-address", "1.2.3"}) {
    SCOPED_TRACE(host ? host : "null");
    auto list = newList();
    QvCRpcClient client(*list, host);
    int32_t value = 1;
    EXPECT_EQ(client.clntCall(*list, kIncrement, filter(asXdrFilter(xdr_int)), &value,
                              filter(asXdrFilter(xdr_int)), &value),
              -1);
    const std::vector<QvSErrorEntry> got = entries(*list);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].code & 0xFFF00000u, 0x12100000u) << describe(got[0]);
    list->clear();
    EXPECT_EQ(client.getIpAddressV4(*list), 0xFFFFFFFFu);
    EXPECT_EQ(list->getErrorCount(), 1u);
  }
}

TEST(QvCRpcClient, FreeResultsRunsTheFilterInTheFreeDirection) {
  char wire[] = {0, 0, 0, 2, 'h', 'i', 0, 0};
  XdrStream stream;
  xdrmem_create(&stream, wire, sizeof wire, XdrDecode);
  char* decoded = nullptr;
  ASSERT_TRUE(xdrString(&stream, &decoded, XDR_NO_BOUND));
  ASSERT_STREQ(decoded, "hi");
  auto list = newList();
  QvCRpcClient client(*list, "127.0.0.1");
  EXPECT_EQ(client.freeResults(filter(xdrString), &decoded), 0);
  EXPECT_EQ(decoded, nullptr);
  EXPECT_EQ(client.freeResults(filter(refuse), &decoded), -1);
  EXPECT_EQ(client.freeResults(nullptr, &decoded), -1);
  EXPECT_EQ(list->getErrorCount(), 0u);
}

// ---- against a server --------------------------------------------------------

class AgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!host_.start(&why)) GTEST_SKIP() << why;
    // One interface on a TCP and a UDP transport.
    ASSERT_EQ(server_.registerInterface(*serverList_, kTestInterface, 1,
                                        reinterpret_cast<void*>(testService)),
              0);
    ASSERT_EQ(server_.setParameter(*serverList_, QV_RPC_PARAM_UDP, uint8_t{1}), 0);
    ASSERT_EQ(server_.registerInterface(*serverList_, kTestInterface, 1,
                                        reinterpret_cast<void*>(testService)),
              0);
    server_.start();
  }
  void TearDown() override {
    EXPECT_TRUE(server_.stopServing());
    EXPECT_EQ(serverList_->getErrorCount(), 0u);
    QvConnectionStatus_resetAllStatuses(*list_);
  }

  // A client object of the test interface; udp selects UDP.
  std::unique_ptr<QvCRpcClient> client(bool udp = false, const char* host = "127.0.0.1") {
    auto c = std::make_unique<QvCRpcClient>(*list_, host);
    EXPECT_EQ(c->setParameter(*list_, QV_RPC_PARAM_PROGRAM, kTestInterface), 0);
    if (udp) {
      EXPECT_EQ(c->setParameter(*list_, QV_RPC_PARAM_UDP, 1), 0);
    }
    return c;
  }
  static long increment(QvCRpcClient& c, QvCErrorListPool& list, int32_t* value,
                        uint32_t procedure = kIncrement) {
    return c.clntCall(list, procedure, filter(asXdrFilter(xdr_int)), value,
                      filter(asXdrFilter(xdr_int)), value);
  }

  PrivateHost host_;
  std::unique_ptr<QvCErrorListPool> serverList_ = newList();
  std::unique_ptr<QvCErrorListPool> list_ = newList();
  TestServer server_{*serverList_};
};

TEST_F(AgainstServer, CallsOverTcpAndUdpAndFreesResults) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    auto c = client(udp);
    int32_t value = 41;
    EXPECT_EQ(increment(*c, *list_, &value), 0);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(c->getConnectionState(), 0);
    char* greeting = nullptr;
    EXPECT_EQ(c->clntCall(*list_, kGreeting, filter(asXdrFilter(xdr_void)), nullptr,
                          filter(xdrString), &greeting),
              0);
    EXPECT_STREQ(greeting, "hello, objects");
    EXPECT_EQ(c->freeResults(filter(xdrString), &greeting), 0);
    EXPECT_EQ(greeting, nullptr);
  }
  EXPECT_EQ(list_->getErrorCount(), 0u);
}

TEST_F(AgainstServer, ParametersShapingTheConnectionAreFrozenWhileConnected) {
  auto c = client();
  ASSERT_EQ(c->connect(*list_), 0);
  EXPECT_EQ(c->getConnectionState(), 0);
  const struct { uint32_t id; uint32_t value; } frozen[] = {
      {1, 6}, {2, 9}, {3, 1}, {4, 1}, {13, 2}, {13, 7}};
  for (const auto& f : frozen) {
    SCOPED_TRACE(f.id);
    list_->clear();
    EXPECT_EQ(c->setParameter(*list_, f.id, f.value), -1);
    expectOnly(*list_, {kFrozenParameter, "QvCRpcClient::setParameter", {f.id, f.value}});
  }
  list_->clear();
  EXPECT_EQ(c->setParameter(*list_, QV_RPC_PARAM_TIMEOUT, 3000000), 0);
  EXPECT_EQ(c->setParameter(*list_, QV_RPC_PARAM_REPORT_PROC_UNAVAIL, 0), 0);
  EXPECT_EQ(list_->getErrorCount(), 0u);
  EXPECT_EQ(parameter(*c, QV_RPC_PARAM_PROGRAM), QvRpcInterfaceProgram(kTestInterface));
  EXPECT_EQ(c->connect(*list_), -1);
  expectOnly(*list_, {kAlreadyConnected, "QvCRpcClient::connect", {}});
  int32_t value = 1;
  list_->clear();
  EXPECT_EQ(increment(*c, *list_, &value), 0);
  EXPECT_EQ(value, 2);
}

TEST_F(AgainstServer, OnlyStatusDownRefusesTheCallAndNothingIsSent) {
  const struct { uint32_t status; long result; } cases[] = {{0, 0}, {1, -4}, {2, 0}, {7, 0}};
  for (const auto& s : cases) {
    SCOPED_TRACE(s.status);
    list_->clear();
    ASSERT_EQ(QvConnectionStatus_setStatus(*list_, inet_addr("127.0.0.1"),
                                           static_cast<QvEConnectionStatus>(s.status)),
              0);
    auto c = client();
    const int callsBefore = serviceCounts().calls;
    int32_t value = 1;
    EXPECT_EQ(increment(*c, *list_, &value), s.result);
    if (s.result == 0) {
      EXPECT_EQ(value, 2);
      EXPECT_EQ(list_->getErrorCount(), 0u);
      continue;
    }
    EXPECT_EQ(serviceCounts().calls, callsBefore);
    EXPECT_EQ(c->getConnectionState(), -1);
    expectOnly(*list_, {kTargetDown, "QvCRpcClient::clntCall", {}});
    EXPECT_EQ(entries(*list_)[0].arguments.at(0).text, "127.0.0.1");
  }
}

TEST_F(AgainstServer, OnlyTheLastFailedAttemptIsRecordedAndEachDropsTheHandle) {
  for (uint32_t attempts : {1u, 2u}) {
    SCOPED_TRACE(attempts);
    list_->clear();
    serviceCounts().failures = 0;
    auto c = client();
    ASSERT_EQ(c->setParameter(*list_, QV_RPC_PARAM_ATTEMPTS, attempts), 0);
    ASSERT_EQ(c->setParameter(*list_, QV_RPC_PARAM_TIMEOUT, 7500000), 0);
    int32_t value = 1;
    EXPECT_EQ(increment(*c, *list_, &value, kFail), -2);
    EXPECT_EQ(serviceCounts().failures, static_cast<int>(attempts));
    EXPECT_EQ(c->getConnectionState(), -1);
    expectOnly(*list_, {kCallFailed, "QvCRpcClient::clntCall", {7, RpcSystemError}});
    EXPECT_EQ(entries(*list_)[0].arguments.at(0).text.rfind("status: ", 0), 0u)
        << describe(entries(*list_)[0]);
    // The second attempt came over a new connection.
    if (attempts == 2) {
      EXPECT_NE(serviceCounts().failPorts[0], serviceCounts().failPorts[1]);
    }
    // And the next call connects anew.
    list_->clear();
    EXPECT_EQ(increment(*c, *list_, &value), 0);
    EXPECT_EQ(c->getConnectionState(), 0);
  }
}

TEST_F(AgainstServer, ProcedureUnavailableKeepsTheConnectionAndIsReportedOnRequest) {
  for (uint32_t report : {1u, 0u}) {
    SCOPED_TRACE(report);
    list_->clear();
    auto c = client();
    ASSERT_EQ(c->setParameter(*list_, QV_RPC_PARAM_REPORT_PROC_UNAVAIL, report), 0);
    int32_t value = 1;
    EXPECT_EQ(increment(*c, *list_, &value, kUnavailable), -3);
    EXPECT_EQ(c->getConnectionState(), 0);
    if (report == 1) {
      expectOnly(*list_, {kProcedureUnavailable, "QvCRpcClient::clntCall", {kUnavailable}});
      EXPECT_EQ(entries(*list_)[0].arguments.at(0).text, "127.0.0.1");
    } else {
      EXPECT_EQ(list_->getErrorCount(), 0u);
    }
  }
}

// ---- making the handle ---------------------------------------------------------

// A host whose port mapper knows no program: every creation fails at once.
class RefusingTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!host_.start(&why)) GTEST_SKIP() << why;
  }
  static void expectNoHandleEntry(const QvCErrorListPool& list) {
    expectOnly(list, {kNoHandle, "QvCRpcClient::connectToServer", {0x2004063, 1}});
    const std::vector<QvSErrorEntry> got = entries(list);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arguments.at(0).text.rfind("status: ", 0), 0u) << describe(got[0]);
    EXPECT_EQ(got[0].arguments.at(1).text, "127.0.0.1");
  }

  PrivateHost host_;
};

TEST_F(RefusingTarget, FiveTriesFiveMillisecondsApartAndOneEntry) {
  auto list = newList();
  QvCRpcClient client(*list, "127.0.0.1");
  ASSERT_EQ(client.setParameter(*list, QV_RPC_PARAM_PROGRAM, 0x63), 0);
  {
    qvtest::FakeClock clock;
    EXPECT_EQ(client.connect(*list), -1);
    EXPECT_EQ(clock.sleeps(), 4u);
    EXPECT_EQ(clock.sleptMicros(), 20000u);
  }
  expectNoHandleEntry(*list);
  EXPECT_EQ(client.getConnectionState(), -1);

  // The same from a call, under the same function name; the real pauses.
  list->clear();
  const auto start = std::chrono::steady_clock::now();
  int32_t value = 1;
  EXPECT_EQ(client.clntCall(*list, kIncrement, filter(asXdrFilter(xdr_int)), &value,
                            filter(asXdrFilter(xdr_int)), &value),
            -2);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(20));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  expectNoHandleEntry(*list);
}

// Every reading of the clock is 46 s after the previous one.
struct JumpingClock {
  JumpingClock() { QvNRtosAbstraction::setTimeSource(&source); }
  ~JumpingClock() { QvNRtosAbstraction::setTimeSource(nullptr); }
  static uint64_t now(void* self) {
    return static_cast<JumpingClock*>(self)->ticks += 46ull * 1000000000ull;
  }
  static void sleep(void* self, uint64_t) { ++static_cast<JumpingClock*>(self)->sleeps; }
  uint64_t ticks = 0;
  int sleeps = 0;
  QvTimeSource source{now, sleep, this};
};

TEST_F(RefusingTarget, ATryThatUsesUpTheTimeIsTheLast) {
  auto list = newList();
  QvCRpcClient client(*list, "127.0.0.1");
  ASSERT_EQ(client.setParameter(*list, QV_RPC_PARAM_PROGRAM, 0x63), 0);
  {
    JumpingClock clock;
    EXPECT_EQ(client.connect(*list), -1);
    EXPECT_EQ(clock.sleeps, 0);
  }
  expectNoHandleEntry(*list);
}

}  // namespace
