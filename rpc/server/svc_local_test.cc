// The named-pipe and in-process transports end to end: our pipe client
// against our pipe service (another thread, another process, another user),
// and the in-process client against the in-process service.
#include "rpc/local/local_pipe.h"
#include "tests/support/forked_child.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/svc.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kProgram = 0x20000077;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kEcho = 1;    // string -> the same string
constexpr uint32_t kFiller = 2;  // count -> a string of that many 'x'
constexpr uint32_t kQuit = 3;    // ends the test server's loop
constexpr uint32_t kNames = 4;   // string<>[] -> its count, answered like rpcgen's template
constexpr rpc_timeval kWait{5, 0};

struct XdrStringArray {
  uint32_t count;
  char** names;
};

int32_t xdrStringArray(XdrStream* stream, XdrStringArray* array, uint32_t) {
  return xdr_array(stream, reinterpret_cast<void**>(&array->names), &array->count, 100,
                   sizeof(char*), asXdrFilter(xdr_wrapstring));
}

// Two names, of which the second claims more bytes than the message buffer
// holds.
int32_t xdrBrokenNames(XdrStream* stream, void*, uint32_t) {
  uint32_t units[] = {2, 3, 0x61626300, 9000};
  for (uint32_t& unit : units) {
    if (!xdr_u_int(stream, &unit, XDR_NO_BOUND)) return 0;
  }
  return 1;
}

std::atomic<int> g_requests{0};
std::atomic<bool> g_quit{false};

void testService(svc_req* request, SVCXPRT* transport) {
  ++g_requests;
  switch (request->procedure) {
    case 0:
      svc_sendreply(transport, asXdrFilter(xdr_void), nullptr);
      return;
    case kEcho: {
      char* text = nullptr;
      if (!transport->ops->getArgs(transport, asXdrFilter(xdr_wrapstring), &text)) {
        svcerr_decode(transport);
        return;
      }
      svc_sendreply(transport, asXdrFilter(xdr_wrapstring), &text);
      transport->ops->freeArgs(transport, asXdrFilter(xdr_wrapstring), &text);
      return;
    }
    case kFiller: {
      uint32_t count = 0;
      if (!transport->ops->getArgs(transport, asXdrFilter(xdr_u_int), &count) || count > 8000) {
        svcerr_decode(transport);
        return;
      }
      std::string text(count, 'x');
      char* data = text.data();
      svc_sendreply(transport, asXdrFilter(xdr_wrapstring), &data);
      return;
    }
    case kNames: {
      // As rpcgen's template does: GARBAGE_ARGS without freeArgs.
      XdrStringArray names{};
      if (!transport->ops->getArgs(transport, asXdrFilter(xdrStringArray), &names)) {
        svcerr_decode(transport);
        return;
      }
      uint32_t count = names.count;
      svc_sendreply(transport, asXdrFilter(xdr_u_int), &count);
      transport->ops->freeArgs(transport, asXdrFilter(xdrStringArray), &names);
      return;
    }
    case kQuit:
      g_quit = true;
      svc_sendreply(transport, asXdrFilter(xdr_void), nullptr);
      return;
    default:
      svcerr_noproc(transport);
  }
}

// Serves one pipe client until it asks to quit or goes away.
void servePipe(const char* name) {
  SVCXPRT* transport = svcpipe_create(name);
  if (transport == nullptr) return;
  // Protocol 0: no port mapper is asked. A second registration of the same
  // dispatch (a later pipe instance) is accepted.
  svc_register(transport, kProgram, kVersion, testService, 0);
  for (int idle = 0; !g_quit && idle < 3;) {
    const int served = g_requests;
    svc_getreq(1);
    idle = g_requests == served ? idle + 1 : 0;
  }
  // The service stays registered (svc_unregister would ask a port mapper);
  // the next transport serves it again.
  transport->ops->destroy(transport);
}

class LocalTransports : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvpipe-svc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    setenv(qv::rpc::local::kDirectoryVariable, (base_ + "/p").c_str(), 1);
    g_requests = 0;
    g_quit = false;
  }
  void TearDown() override {
    unsetenv(qv::rpc::local::kDirectoryVariable);
    std::system(("rm -rf '" + base_ + "'").c_str());
  }
  std::string pipePath(const char* name) { return base_ + "/p/" + name; }
  // Waits until the service listens (a client connecting earlier would
  // find no pipe, as with any named pipe).
  bool awaitPipe(const char* name) {
    for (int i = 0; i < 500; ++i) {
      if (access(pipePath(name).c_str(), F_OK) == 0) return true;
      usleep(10'000);
    }
    return false;
  }
  std::string base_;
};

RpcStatus echo(CLIENT* client, const char* text, std::string* out, rpc_timeval wait = kWait) {
  char* argument = const_cast<char*>(text);
  char* result = nullptr;
  const RpcStatus status = client->ops->call(client, kEcho, asXdrFilter(xdr_wrapstring), &argument,
                                             asXdrFilter(xdr_wrapstring), &result, wait);
  if (status == RpcSuccess) {
    *out = result;
    client->ops->freeResults(client, asXdrFilter(xdr_wrapstring), &result);
  }
  return status;
}

RpcStatus quit(CLIENT* client) {
  return client->ops->call(client, kQuit, asXdrFilter(xdr_void), nullptr, asXdrFilter(xdr_void),
                           nullptr, kWait);
}

TEST_F(LocalTransports, PipeCallsFromAnotherThreadAndTheirEdges) {
  std::thread server(servePipe, "calc");
  ASSERT_TRUE(awaitPipe("calc"));
  CLIENT* client = clntpipe_bufcreate("calc", kProgram, kVersion, 8800, 256);
  ASSERT_NE(client, nullptr);
  std::string out;
  EXPECT_EQ(echo(client, "hello", &out), RpcSuccess);
  EXPECT_EQ(out, "hello");

  // A reply longer than the receive buffer fails the call and is dropped
  // whole: the next call reads its own reply.
  uint32_t count = 1000;
  char* big = nullptr;
  EXPECT_EQ(client->ops->call(client, kFiller, asXdrFilter(xdr_u_int), &count,
                              asXdrFilter(xdr_wrapstring), &big, kWait),
            RpcCantSend);
  EXPECT_EQ(echo(client, "after", &out), RpcSuccess);
  EXPECT_EQ(out, "after");

  // Time-out {0, 0} only writes.
  const int before = g_requests;
  EXPECT_EQ(echo(client, "oneway", &out, {0, 0}), RpcTimedOut);
  for (int i = 0; i < 200 && g_requests == before; ++i) usleep(5'000);
  EXPECT_EQ(g_requests, before + 1);
  // That request's reply is still in the pipe: the next call takes it as
  // its own (no xid check), so read it away with a call of the same kind.
  EXPECT_EQ(echo(client, "oneway", &out), RpcSuccess);

  sockaddr_in address{};
  EXPECT_EQ(client->ops->control(client, CLNT_GET_SERVER_ADDR, &address), 0);
  rpc_timeval set{3, 0};
  rpc_timeval got{};
  EXPECT_EQ(client->ops->control(client, CLNT_SET_TIMEOUT, &set), 1);
  EXPECT_EQ(client->ops->control(client, CLNT_GET_TIMEOUT, &got), 1);
  EXPECT_EQ(got.tv_sec, 3);

  EXPECT_EQ(quit(client), RpcSuccess);
  client->ops->destroy(client);
  server.join();
}

TEST_F(LocalTransports, UndecodableMessageGetsNoReply) {
  std::thread server(servePipe, "garbage");
  ASSERT_TRUE(awaitPipe("garbage"));
  QvSocket raw = kQvInvalidSocket;
  ASSERT_EQ(qv::rpc::local::connectTo(pipePath("garbage"), &raw),
            qv::rpc::local::Connect::kConnected);
  const unsigned char twelve[12] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
  ASSERT_EQ(qv::rpc::local::sendMessage(raw, twelve, sizeof twelve), 12);
  char reply[256];
  EXPECT_EQ(qv::rpc::local::receiveMessage(raw, reply, sizeof reply, 300'000), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  QvNRtosAbstraction::closesocket(raw);  // the server sees the client go
  server.join();
  EXPECT_EQ(g_requests, 0);
}

TEST_F(LocalTransports, PipeServedByAnotherProcess) {
  qvtest::ForkedChild child([](qvtest::ForkedChild&) {
    servePipe("other");
    return g_quit ? 0 : 1;
  });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(awaitPipe("other"));
  CLIENT* client = clntpipe_create("other", kProgram, kVersion);
  ASSERT_NE(client, nullptr);
  std::string out;
  for (const char* text : {"one", "two", ""}) {
    EXPECT_EQ(echo(client, text, &out), RpcSuccess);
    EXPECT_EQ(out, text);
  }
  EXPECT_EQ(quit(client), RpcSuccess);
  client->ops->destroy(client);
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(LocalTransports, MissingOrTooLongPipeGivesAClientWhoseCallsCannotSend) {
  struct Case {
    const char* what;
    std::string name;
    const char* printed;
  };
  const Case cases[] = {
      {"no such pipe", "absent", "Could not open pipe"},
      {"name too long for a pipe path", std::string(250, 'n'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    CLIENT* client = clntpipe_create(c.name.c_str(), kProgram, kVersion);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    ASSERT_NE(client, nullptr);
    std::string out;
    EXPECT_EQ(echo(client, "x", &out), RpcCantSend);
    client->ops->destroy(client);
  }
  EXPECT_EQ(svcpipe_create(std::string(250, 'n').c_str()), nullptr);
}

TEST_F(LocalTransports, BusyPipeIsWaitedForUntilTheNextInstance) {
  std::thread server([] {
    servePipe("busy");  // serves the first client, then makes the pipe anew
    g_quit = false;
    servePipe("busy");
  });
  ASSERT_TRUE(awaitPipe("busy"));
  CLIENT* first = clntpipe_create("busy", kProgram, kVersion);
  std::string out;
  ASSERT_EQ(echo(first, "first", &out), RpcSuccess);

  std::atomic<bool> secondOpen{false};
  CLIENT* second = nullptr;
  std::thread waiter([&] {
    second = clntpipe_create("busy", kProgram, kVersion);
    secondOpen = true;
  });
  usleep(300'000);
  EXPECT_FALSE(secondOpen);  // the one instance is in use
  EXPECT_EQ(quit(first), RpcSuccess);
  first->ops->destroy(first);
  waiter.join();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(echo(second, "second", &out), RpcSuccess);
  EXPECT_EQ(out, "second");
  EXPECT_EQ(quit(second), RpcSuccess);
  second->ops->destroy(second);
  server.join();
}

TEST_F(LocalTransports, AnotherUserCannotReachThePipe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch user";
  std::thread server(servePipe, "private");
  ASSERT_TRUE(awaitPipe("private"));
  const std::string path = pipePath("private");
  qvtest::ForkedChild child([&path](qvtest::ForkedChild&) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    // Straight at the socket: the directory keeps the other user out.
    QvSocket raw = kQvInvalidSocket;
    if (qv::rpc::local::connectTo(path, &raw) != qv::rpc::local::Connect::kAbsent) return 11;
    if (errno != EACCES) return 12;
    // Through the client: the directory is not that user's, so no pipe.
    CLIENT* client = clntpipe_create("private", kProgram, kVersion);
    std::string out;
    return client != nullptr && echo(client, "x", &out) == RpcCantSend ? 0 : 13;
  });
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 0);
  CLIENT* owner = clntpipe_create("private", kProgram, kVersion);
  EXPECT_EQ(quit(owner), RpcSuccess);
  owner->ops->destroy(owner);
  server.join();
}

TEST(InProcessTransports, CallReachesTheServiceAndItsReplyComesBack) {
  SVCXPRT* transport = svcraw_create();
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(svcraw_create(), transport);
  ASSERT_EQ(svc_register(transport, kProgram, kVersion, testService, 0), 1);
  CLIENT* client = clntraw_create(kProgram, kVersion);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(clntraw_create(kProgram, kVersion), client);

  std::string out;
  EXPECT_EQ(echo(client, "in process", &out), RpcSuccess);
  EXPECT_EQ(out, "in process");
  uint32_t count = 3000;
  char* filled = nullptr;
  ASSERT_EQ(client->ops->call(client, kFiller, asXdrFilter(xdr_u_int), &count,
                              asXdrFilter(xdr_wrapstring), &filled, kWait),
            RpcSuccess);
  EXPECT_EQ(std::strlen(filled), 3000u);
  EXPECT_EQ(client->ops->freeResults(client, asXdrFilter(xdr_wrapstring), &filled), 1);
  EXPECT_EQ(filled, nullptr);

  // A procedure the service does not know; getError leaves the record.
  RpcError record{};
  record.status = RpcTimedOut;
  EXPECT_EQ(client->ops->call(client, 99, asXdrFilter(xdr_void), nullptr, asXdrFilter(xdr_void),
                              nullptr, kWait),
            RpcProcedureUnavailable);
  client->ops->getError(client, &record);
  EXPECT_EQ(record.status, RpcTimedOut);
  EXPECT_EQ(client->ops->control(client, CLNT_GET_TIMEOUT, &record), 0);
  // Arguments that fail to decode half way are released by the transport
  // (the leak check of the sanitizer build watches it).
  EXPECT_EQ(client->ops->call(client, kNames, xdrBrokenNames, nullptr, asXdrFilter(xdr_void),
                              nullptr, kWait),
            RpcCantDecodeArgs);
  client->ops->destroy(client);  // shared: it lives on
  EXPECT_EQ(echo(client, "still", &out), RpcSuccess);
}

}  // namespace
