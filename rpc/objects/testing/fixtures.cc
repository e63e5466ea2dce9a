#include "rpc/objects/testing/fixtures.h"
#include "rpc/server/testing/fixtures.h"

#include "tests/support/netns.h"

#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>
#include <QvONCRPC/xdr.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qvtest::objects {
namespace {

int32_t xdrGreeting(XdrStream* stream, void* object, uint32_t) {
  return xdr_wrapstring(stream, static_cast<char**>(object));
}

}  // namespace

std::unique_ptr<QvCErrorListPool> newList() {
  return std::make_unique<QvCErrorListPool>(0, 1, QvSErrorListLimits{20, 5, 300});
}

PrivateHost::~PrivateHost() = default;

bool PrivateHost::start(std::string* why, const char* extraAddress) {
  if (!qvtest::enterPrivateNetworkNamespace(why)) return false;
  if (extraAddress != nullptr) {
    const std::string command =
        std::string("ip addr add ") + extraAddress + "/32 dev lo >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      *why = "cannot add " + std::string(extraAddress) + " to lo";
      return false;
    }
  }
  portMapper_ = qvtest::svc::startPortMapper();
  if (!portMapper_) {
    *why = "port mapper did not start";
    return false;
  }
  return true;
}

ServiceCounts& serviceCounts() {
  static ServiceCounts counts;
  return counts;
}

void testService(svc_req* request, SVCXPRT* transport) {
  ServiceCounts& counts = serviceCounts();
  ++counts.calls;
  switch (request->procedure) {
    case kNull:
      svc_sendreply(transport, xdr_void, nullptr);
      return;
    case kIncrement: {
      int32_t value = 0;
      if (!transport->ops->getArgs(transport, asXdrFilter(xdr_int), &value)) {
        svcerr_decode(transport);
        return;
      }
      value = static_cast<int32_t>(static_cast<uint32_t>(value) + 1);
      svc_sendreply(transport, asXdrFilter(xdr_int), &value);
      return;
    }
    case kFail: {
      const int n = counts.failures++;
      if (n < 4) counts.failPorts[n] = ntohs(transport->remoteAddress.sin_port);
      svcerr_systemerr(transport);
      return;
    }
    case kGreeting: {
      char text[] = "hello, objects";
      char* greeting = text;
      svc_sendreply(transport, xdrGreeting, &greeting);
      return;
    }
    default:
      svcerr_noproc(transport);
  }
}

TestServer::~TestServer() { stopServing(); }

void TestServer::start() {
  returned_ = false;
  thread_ = std::thread([this] {
    run(errors_);
    returned_ = true;
  });
}

bool TestServer::stopServing() {
  if (!thread_.joinable()) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned_ && std::chrono::steady_clock::now() < deadline) {
    stop(errors_);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool stopped = returned_;
  if (stopped) thread_.join();
  else thread_.detach();
  return stopped;
}

}  // namespace qvtest::objects
