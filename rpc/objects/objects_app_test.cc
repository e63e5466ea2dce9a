// The objects as an application uses them: a server class with two TCP
// interfaces and one UDP interface serving on its own thread, called by
// client objects from several threads at once over both transports and
// from two local addresses; stopped, run again and serving again.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/rpc_client.h>
#include <QvONCRPC/rpc_server.h>
#include <QvONCRPC/svc.h>
#include <QvONCRPC/xdr.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc/objects/testing/fixtures.h"

namespace {

using namespace qvtest::objects;

constexpr const char* kSecondAddress = "10.0.0.7";
constexpr uint32_t kAddInterface = 5;     // TCP: x + 1
constexpr uint32_t kDoubleInterface = 6;  // TCP: 2x
constexpr uint32_t kNegateInterface = 7;  // UDP: -x
constexpr uint32_t kCompute = 1;

class AppServer : public QvCRpcServer {
 public:
  explicit AppServer(QvCErrorListPool& errors) : QvCRpcServer(errors), errors_(errors) {
    s_instance = this;
  }
  ~AppServer() override { s_instance = nullptr; }

  bool registerAll() {
    QvCErrorListPool& l = errors_;
    return registerInterface(l, kAddInterface, 1, dispatch(add)) == 0 &&
           registerInterface(l, kDoubleInterface, 1, dispatch(twice)) == 0 &&
           setParameter(l, QV_RPC_PARAM_UDP, uint8_t{1}) == 0 &&
           registerInterface(l, kNegateInterface, 1, dispatch(negate)) == 0;
  }
  void start() {
    returned_ = false;
    thread_ = std::thread([this] {
      SetSvcState(_SERVING);
      run(errors_);
      SetSvcState(_SERVED);
      returned_ = true;
    });
  }
  bool stopAndJoin() {
    for (int i = 0; i < 2000 && !returned_; ++i) {
      stop(errors_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!returned_) return false;
    thread_.join();
    return true;
  }

  // Read after the serving thread was joined.
  std::set<uint32_t> callers;
  int requests = 0;
  int wrongErrorList = 0;

 private:
  static void* dispatch(void (*f)(svc_req*, SVCXPRT*)) { return reinterpret_cast<void*>(f); }

  // Every interface computes on one int; the serving thread records who asked.
  template <int32_t (*compute)(int32_t)>
  static void serve(svc_req* request, SVCXPRT* transport) {
    AppServer* self = s_instance;
    ++self->requests;
    self->callers.insert(self->getLastIpAddress());
    if (&self->getErrorList() != &self->errors_) ++self->wrongErrorList;
    if (request->procedure != kCompute) {
      svc_sendreply(transport, asXdrFilter(xdr_void), nullptr);
      return;
    }
    int32_t value = 0;
    if (!transport->ops->getArgs(transport, asXdrFilter(xdr_int), &value)) {
      svcerr_decode(transport);
      return;
    }
    value = compute(value);
    svc_sendreply(transport, asXdrFilter(xdr_int), &value);
  }
  static int32_t plusOne(int32_t x) { return x + 1; }
  static int32_t timesTwo(int32_t x) { return 2 * x; }
  static int32_t minus(int32_t x) { return -x; }
  static void add(svc_req* r, SVCXPRT* t) { serve<plusOne>(r, t); }
  static void twice(svc_req* r, SVCXPRT* t) { serve<timesTwo>(r, t); }
  static void negate(svc_req* r, SVCXPRT* t) { serve<minus>(r, t); }

  static inline AppServer* s_instance = nullptr;
  QvCErrorListPool& errors_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

struct Caller {
  const char* host;
  uint32_t interfaceNumber;
  bool udp;
  int32_t (*expected)(int32_t);
  std::unique_ptr<QvCErrorListPool> list = newList();
  std::unique_ptr<QvCRpcClient> client{};
};

long compute(QvCRpcClient& client, QvCErrorListPool& list, int32_t* value) {
  void* intFilter = reinterpret_cast<void*>(asXdrFilter(xdr_int));
  return client.clntCall(list, kCompute, intFilter, value, intFilter, value);
}

TEST(ObjectsApplication, ServesConcurrentClientsStopsAndServesAgain) {
  PrivateHost host;
  std::string why;
  if (!host.start(&why, kSecondAddress)) GTEST_SKIP() << why;

  auto serverList = newList();
  AppServer server(*serverList);
  ASSERT_TRUE(server.registerAll()) << describe(entries(*serverList).at(0));

  auto plusOne = [](int32_t x) { return x + 1; };
  auto timesTwo = [](int32_t x) { return 2 * x; };
  auto minus = [](int32_t x) { return -x; };
  std::vector<Caller> callers;
  callers.push_back({"127.0.0.1", kAddInterface, false, plusOne});
  callers.push_back({kSecondAddress, kAddInterface, false, plusOne});
  callers.push_back({"127.0.0.1", kDoubleInterface, false, timesTwo});
  callers.push_back({kSecondAddress, kDoubleInterface, false, timesTwo});
  callers.push_back({"127.0.0.1", kNegateInterface, true, minus});
  callers.push_back({kSecondAddress, kNegateInterface, true, minus});
  for (Caller& c : callers) {
    c.client = std::make_unique<QvCRpcClient>(*c.list, c.host);
    ASSERT_EQ(c.client->setParameter(*c.list, QV_RPC_PARAM_PROGRAM, c.interfaceNumber), 0);
    if (c.udp) {
      ASSERT_EQ(c.client->setParameter(*c.list, QV_RPC_PARAM_UDP, 1), 0);
    }
  }
  // One object shared by two threads: its mutex serialises their calls.
  auto sharedList = newList();
  QvCRpcClient shared(*sharedList, "127.0.0.1");
  ASSERT_EQ(shared.setParameter(*sharedList, QV_RPC_PARAM_PROGRAM, kAddInterface), 0);

  server.start();
  constexpr int kCalls = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (Caller& c : callers) {
    threads.emplace_back([&c, &wrong] {
      // Half the callers connect explicitly first, the others from the call.
      if (c.interfaceNumber == kDoubleInterface && c.client->connect(*c.list) != 0) ++wrong;
      for (int i = 0; i < kCalls; ++i) {
        int32_t value = i;
        if (compute(*c.client, *c.list, &value) != 0 || value != c.expected(i)) ++wrong;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&shared, &wrong, t] {
      auto list = newList();
      for (int i = 0; i < kCalls; ++i) {
        int32_t value = 1000 * t + i;
        if (compute(shared, *list, &value) != 0 || value != 1000 * t + i + 1) ++wrong;
      }
      if (list->getErrorCount() != 0) ++wrong;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  for (Caller& c : callers) {
    EXPECT_EQ(c.list->getErrorCount(), 0u) << c.host << ' ' << c.interfaceNumber << ' '
                                           << describe(entries(*c.list).at(0));
  }
  ASSERT_TRUE(server.stopAndJoin());
  EXPECT_EQ(server.requests, static_cast<int>(callers.size() + 2) * kCalls);
  EXPECT_EQ(server.callers,
            (std::set<uint32_t>{inet_addr("127.0.0.1"), inet_addr(kSecondAddress)}));
  EXPECT_EQ(server.wrongErrorList, 0);
  EXPECT_EQ(QvCRpcServer::s_pErrorList, nullptr);

  // Run again: the connections kept over the stop and new ones are served.
  server.start();
  auto late = newList();
  QvCRpcClient newcomer(*late, kSecondAddress);
  ASSERT_EQ(newcomer.setParameter(*late, QV_RPC_PARAM_PROGRAM, kDoubleInterface), 0);
  int32_t value = 21;
  EXPECT_EQ(compute(newcomer, *late, &value), 0);
  EXPECT_EQ(value, 42);
  for (Caller& c : callers) {
    value = 5;
    EXPECT_EQ(compute(*c.client, *c.list, &value), 0);
    EXPECT_EQ(value, c.expected(5));
  }
  ASSERT_TRUE(server.stopAndJoin());
  EXPECT_EQ(server.requests, static_cast<int>(callers.size() + 2) * kCalls + 1 +
                                 static_cast<int>(callers.size()));
  EXPECT_EQ(serverList->getErrorCount(), 0u);
}

}  // namespace
