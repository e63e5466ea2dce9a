#include "rpc/objects/objects_test_support.h"

#include "tests/support/netns.h"

#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>
#include <QvONCRPC/xdr.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace qvtest::objects {
namespace {

int boundSocket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PMAP_PORT);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

pid_t startPortMapper() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child != 0) {
    ::close(ready[1]);
    char up = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool ok = poll(&p, 1, 10000) == 1 && read(ready[0], &up, 1) == 1 && up == 1;
    ::close(ready[0]);
    if (!ok && child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return -1;
    }
    return child;
  }
  ::close(ready[0]);
  SVCXPRT* udp = svcudp_create(boundSocket(SOCK_DGRAM));
  SVCXPRT* tcp = svctcp_create(boundSocket(SOCK_STREAM), 0, 0);
  const char up = udp != nullptr && tcp != nullptr &&
                  svc_register(udp, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0) &&
                  svc_register(tcp, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0);
  if (write(ready[1], &up, 1) != 1 || !up) _exit(1);
  svc_run();
  _exit(0);
}

int32_t xdrGreeting(XdrStream* stream, void* object, uint32_t) {
  return xdr_wrapstring(stream, static_cast<char**>(object));
}

}  // namespace

std::unique_ptr<QvCErrorListPool> newList() {
  return std::make_unique<QvCErrorListPool>(0, 1, QvSErrorListLimits{20, 5, 300});
}

std::vector<QvSErrorEntry> entries(const QvCErrorListPool& list) {
  std::vector<QvSErrorEntry> out;
  const QvCErrorList& errors = list.getErrorList();
  for (size_t i = 0; i < errors.getEntryCount(); ++i) out.push_back(errors.getEntry(i));
  return out;
}

std::string describe(const QvSErrorEntry& entry) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << entry.code << std::dec << ' ' << entry.function;
  const char* separator = " ";
  for (const QvSErrorArgument& argument : entry.arguments) {
    out << separator;
    if (argument.conversion == 's') {
      out << argument.text;
    } else {
      out << argument.number;
    }
    separator = ",";
  }
  return out.str();
}

PrivateHost::~PrivateHost() {
  if (portMapper_ > 0) {
    kill(portMapper_, SIGKILL);
    waitpid(portMapper_, nullptr, 0);
  }
}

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
  portMapper_ = startPortMapper();
  if (portMapper_ <= 0) {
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
