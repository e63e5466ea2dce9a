// QvCRpcServer: parameters, the interface list and its routing (driven
// through localDispatchFunction directly), and registration with the port
// mapper of a private host.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/rpc_server.h>
#include <QvONCRPC/svc.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rpc/objects/testing/fixtures.h"

namespace {

using namespace qvtest::objects;
using namespace QvERpcObjectError;

class Server : public QvCRpcServer {
 public:
  explicit Server(QvCErrorListPool& errors) : QvCRpcServer(errors) {}
  ~Server() override = default;
  using QvCRpcServer::SetSvcState;
};

void expectOnly(const QvCErrorListPool& list, uint32_t code, const char* function,
                const std::vector<int64_t>& numbers) {
  const std::vector<QvSErrorEntry> got = entries(list);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, code) << describe(got[0]);
  EXPECT_EQ(got[0].function, function);
  std::vector<int64_t> have;
  for (const QvSErrorArgument& a : got[0].arguments) {
    if (a.conversion != 's') have.push_back(a.number);
  }
  EXPECT_EQ(have, numbers) << describe(got[0]);
}

TEST(QvCRpcServer, ParametersByTypeWithTheirDefaultsAndChecks) {
  auto list = newList();
  Server server(*list);
  uint8_t flag = 9;
  uint32_t size = 9;
  EXPECT_EQ(server.getParameter(*list, QV_RPC_PARAM_TCP, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(server.getParameter(*list, QV_RPC_PARAM_UDP, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(server.getParameter(*list, QV_RPC_PARAM_SEND_SIZE, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(server.getParameter(*list, QV_RPC_PARAM_RECV_SIZE, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(server.setParameter(*list, 8, uint8_t{0}), 0);
  EXPECT_EQ(server.setParameter(*list, 8, uint8_t{1}), 0);
  EXPECT_EQ(server.setParameter(*list, QV_RPC_PARAM_SEND_SIZE, 5000u), 0);
  EXPECT_EQ(server.getParameter(*list, QV_RPC_PARAM_SEND_SIZE, &size), 0);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(list->getErrorCount(), 0u);

  // Refusals: (id) for unknown ids and every text parameter, (value, id)
  // for a byte value other than 0 or 1.
  const struct {
    const char* what;
    long (*op)(Server&, QvCErrorListPool&);
    uint32_t code;
    std::vector<int64_t> arguments;
  } refusals[] = {
      {"byte 3 = 2", [](Server& s, QvCErrorListPool& l) { return s.setParameter(l, 3, uint8_t{2}); },
       kServerBadValue, {2, 3}},
      {"byte 8 = 5", [](Server& s, QvCErrorListPool& l) { return s.setParameter(l, 8, uint8_t{5}); },
       kServerBadValue, {5, 8}},
      {"byte 11", [](Server& s, QvCErrorListPool& l) { return s.setParameter(l, 11, uint8_t{1}); },
       kServerUnknownParameter, {11}},
      {"32-bit 3", [](Server& s, QvCErrorListPool& l) { return s.setParameter(l, 3, 1u); },
       kServerUnknownParameter, {3}},
      {"text 3", [](Server& s, QvCErrorListPool& l) { return s.setParameter(l, 3, "1"); },
       kServerUnknownParameter, {3}},
      {"get byte 8", [](Server& s, QvCErrorListPool& l) { uint8_t v; return s.getParameter(l, 8, &v); },
       kServerUnknownParameter, {8}},
      {"get 32-bit 4", [](Server& s, QvCErrorListPool& l) { uint32_t v; return s.getParameter(l, 4, &v); },
       kServerUnknownParameter, {4}},
      {"get text 11", [](Server& s, QvCErrorListPool& l) { char* v; return s.getParameter(l, 11, &v); },
       kServerUnknownParameter, {11}},
      {"get byte null", [](Server& s, QvCErrorListPool& l) {
         return s.getParameter(l, 3, static_cast<uint8_t*>(nullptr)); }, 1024, {}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    list->clear();
    EXPECT_EQ(r.op(server, *list), -1);
    const bool get = std::string(r.what).rfind("get", 0) == 0;
    expectOnly(*list, r.code, get ? "QvCRpcServer::getParameter" : "QvCRpcServer::setParameter",
               r.arguments);
  }
}

TEST(QvCRpcServer, SelectingOneTransportDeselectsTheOther) {
  auto list = newList();
  Server server(*list);
  auto flags = [&] {
    uint8_t tcp = 9, udp = 9;
    server.getParameter(*list, QV_RPC_PARAM_TCP, &tcp);
    server.getParameter(*list, QV_RPC_PARAM_UDP, &udp);
    return std::to_string(tcp) + std::to_string(udp);
  };
  EXPECT_EQ(server.setParameter(*list, QV_RPC_PARAM_UDP, uint8_t{1}), 0);
  EXPECT_EQ(flags(), "01");
  EXPECT_EQ(server.setParameter(*list, QV_RPC_PARAM_TCP, uint8_t{1}), 0);
  EXPECT_EQ(flags(), "10");
  EXPECT_EQ(server.setParameter(*list, QV_RPC_PARAM_UDP, uint8_t{0}), 0);
  EXPECT_EQ(flags(), "10");
  EXPECT_EQ(server.setParameter(*list, QV_RPC_PARAM_TCP, uint8_t{0}), 0);
  EXPECT_EQ(flags(), "00");
  EXPECT_EQ(list->getErrorCount(), 0u);
}

// ---- routing -----------------------------------------------------------------

struct Routed {
  int f = 0;
  int g = 0;
};
Routed& routed() {
  static Routed r;
  return r;
}
void f(svc_req*, SVCXPRT*) { ++routed().f; }
void g(svc_req*, SVCXPRT*) { ++routed().g; }
void* asDispatch(void (*function)(svc_req*, SVCXPRT*)) { return reinterpret_cast<void*>(function); }

// Hands one request for (interface, version) from caller to the object layer.
void request(uint32_t interfaceNumber, uint32_t version, const char* caller) {
  SVCXPRT transport{};
  transport.socket = -1;
  transport.addressLength = sizeof transport.remoteAddress;
  transport.remoteAddress.sin_family = AF_INET;
  transport.remoteAddress.sin_addr.s_addr = inet_addr(caller);
  svc_req call{};
  call.program = QvRpcInterfaceProgram(interfaceNumber);
  call.version = version;
  call.transport = &transport;
  QvCRpcServer::localDispatchFunction(&call, &transport);
}

// With neither transport selected no socket and no port mapper is needed:
// registration fails, but the interface list is updated all the same.
std::unique_ptr<Server> unconnectedServer(QvCErrorListPool& list) {
  auto server = std::make_unique<Server>(list);
  server->setParameter(list, QV_RPC_PARAM_TCP, uint8_t{0});
  return server;
}

TEST(QvCRpcServer, RegistrationWithoutTransportFailsYetRoutesTheInterface) {
  auto list = newList();
  auto server = unconnectedServer(*list);
  routed() = {};
  EXPECT_EQ(server->registerInterface(*list, 20, 1, asDispatch(f)), -1);
  expectOnly(*list, kServerNoTransport, "QvCRpcServer::connect", {});
  EXPECT_EQ(server->getLastIpAddress(), 0u);
  request(20, 1, "10.0.0.7");
  EXPECT_EQ(routed().f, 1);
  const uint32_t last = server->getLastIpAddress();
  const auto* bytes = reinterpret_cast<const unsigned char*>(&last);
  EXPECT_EQ(std::vector<int>(bytes, bytes + 4), std::vector<int>({10, 0, 0, 7}));
  // Another version, another interface: not routed, no caller recorded.
  request(20, 2, "10.0.0.8");
  request(21, 1, "10.0.0.8");
  EXPECT_EQ(routed().f, 1);
  EXPECT_EQ(server->getLastIpAddress(), inet_addr("10.0.0.7"));
}

TEST(QvCRpcServer, RegisteringAgainChangesOnlyThatInterfacesFunction) {
  auto list = newList();
  auto server = unconnectedServer(*list);
  routed() = {};
  server->registerInterface(*list, 22, 1, asDispatch(f));
  server->registerInterface(*list, 23, 1, asDispatch(f));
  server->registerInterface(*list, 22, 1, asDispatch(g));
  request(22, 1, "127.0.0.1");
  request(23, 1, "127.0.0.1");
  EXPECT_EQ(routed().g, 1);
  EXPECT_EQ(routed().f, 1);
}

TEST(QvCRpcServer, ADestroyedObjectIsDetachedFromItsInterfaces) {
  auto list = newList();
  routed() = {};
  auto first = unconnectedServer(*list);
  first->registerInterface(*list, 24, 1, asDispatch(f));
  // Registered by the first object; the second only changes the function.
  auto second = unconnectedServer(*list);
  second->registerInterface(*list, 24, 1, asDispatch(g));
  request(24, 1, "10.0.0.1");
  EXPECT_EQ(routed().g, 1);
  EXPECT_EQ(first->getLastIpAddress(), inet_addr("10.0.0.1"));
  EXPECT_EQ(second->getLastIpAddress(), 0u);

  // A request after destruction neither reaches the destroyed object (ASan
  // would see it) nor its function.
  first.reset();
  request(24, 1, "10.0.0.2");
  EXPECT_EQ(routed().f + routed().g, 1);
  // An object registering the interface again takes it over.
  second->registerInterface(*list, 24, 1, asDispatch(f));
  request(24, 1, "10.0.0.3");
  EXPECT_EQ(routed().f, 1);
  EXPECT_EQ(second->getLastIpAddress(), inet_addr("10.0.0.3"));
}

TEST(QvCRpcServer, UnregisteringAnUnknownInterfaceSucceeds) {
  auto list = newList();
  Server server(*list);
  EXPECT_EQ(server.unregisterInterface(*list, 0x1234, 3), 0);
  EXPECT_EQ(list->getErrorCount(), 0u);
}

TEST(QvCRpcServer, ErrorListIsTheRunsWhileItServes) {
  auto list = newList();
  auto runList = newList();
  TestServer server(*runList);
  // Outside a run: the thread's master list, never a null reference.
  EXPECT_EQ(&server.getErrorList(), &QvCErrorManager::getInstance().getMasterErrorList());
  EXPECT_EQ(QvCRpcServer::s_pErrorList, nullptr);
  // A stop before any run changes nothing: the run that follows serves
  // until the next stop.
  server.stop(*list);
  server.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(server.returned());
  EXPECT_TRUE(server.stopServing());
  EXPECT_EQ(QvCRpcServer::s_pErrorList, nullptr);
  EXPECT_EQ(QvCRpcServer::_IDLE, 0);
  EXPECT_EQ(QvCRpcServer::_SERVED, 1);
  EXPECT_EQ(QvCRpcServer::_SERVING, 2);
}

// ---- with a port mapper --------------------------------------------------------

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!host_.start(&why)) GTEST_SKIP() << why;
  }
  static uint16_t mappedPort(uint32_t interfaceNumber, uint32_t protocol) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    return pmap_getport(&address, QvRpcInterfaceProgram(interfaceNumber), 1, protocol);
  }

  PrivateHost host_;
  std::unique_ptr<QvCErrorListPool> list_ = newList();
};

TEST_F(Registration, EachInterfaceGetsItsOwnTransportAndPortMapperEntry) {
  Server server(*list_);
  ASSERT_EQ(server.registerInterface(*list_, 5, 1, asDispatch(f)), 0);
  ASSERT_EQ(server.registerInterface(*list_, 6, 1, asDispatch(f)), 0);
  ASSERT_EQ(server.setParameter(*list_, QV_RPC_PARAM_UDP, uint8_t{1}), 0);
  ASSERT_EQ(server.registerInterface(*list_, 7, 1, asDispatch(f)), 0);
  const uint16_t five = mappedPort(5, PMAP_PROTOCOL_TCP);
  const uint16_t six = mappedPort(6, PMAP_PROTOCOL_TCP);
  EXPECT_NE(five, 0);
  EXPECT_NE(six, 0);
  EXPECT_NE(five, six);
  EXPECT_NE(mappedPort(7, PMAP_PROTOCOL_UDP), 0);
  EXPECT_EQ(list_->getErrorCount(), 0u);
  // Unregistering withdraws the port mapper entries.
  EXPECT_EQ(server.unregisterInterface(*list_, 5, 1), 0);
  EXPECT_EQ(mappedPort(5, PMAP_PROTOCOL_TCP), 0);
  EXPECT_NE(mappedPort(6, PMAP_PROTOCOL_TCP), 0);
}

TEST_F(Registration, AProgramHeldByAnotherServiceIsRefusedPerTransport) {
  // A classic service holds the program with a dispatch function of its own.
  SVCXPRT* other = svcudp_create(-1);
  ASSERT_NE(other, nullptr);
  const uint32_t program = QvRpcInterfaceProgram(0x30);
  ASSERT_EQ(svc_register(other, program, 1, testService, 0), 1);
  for (uint8_t udp : {0, 1}) {
    SCOPED_TRACE(int(udp));
    list_->clear();
    Server server(*list_);
    ASSERT_EQ(server.setParameter(*list_, QV_RPC_PARAM_UDP, udp), 0);
    EXPECT_EQ(server.registerInterface(*list_, 0x30, 1, asDispatch(f)), -1);
    expectOnly(*list_, kServerNotRegistered, "QvCRpcServer::registerSvc", {program, 1});
    EXPECT_EQ(entries(*list_)[0].arguments.at(0).text, udp ? "UDP" : "TCP");
  }
  other->ops->destroy(other);
}

}  // namespace
