#include "rpc/multicall/testing/hosts.h"

#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qvtest::multicall {
namespace {

constexpr const char* kNetnsDir = "/run/netns";
constexpr const char* kPrefix = "qvmc";

// The service side of a target process.
TargetRecord* g_record = nullptr;
uint32_t g_index = 0;

int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void echoService(svc_req* request, SVCXPRT* transport) {
  if (request->procedure == 0) {
    svc_sendreply(transport, xdr_void, nullptr);
    return;
  }
  EchoResult result{};
  if (request->procedure != kEcho || !transport->ops->getArgs(transport, xdrEchoArgs, &result.echo)) {
    svcerr_decode(transport);
    return;
  }
  const uint32_t n = g_record->requests.fetch_add(1);
  if (n < kMaxArrivals) g_record->arrivalNs[n] = monotonicNs();
  if (const uint32_t delay = g_record->delayMs.load()) usleep(delay * 1000);
  result.index = g_index;
  svc_sendreply(transport, xdrEchoResult, &result);
}

int boundUdpSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Namespaces of test processes that died without cleaning up.
void removeStale() {
  DIR* dir = opendir(kNetnsDir);
  if (dir == nullptr) return;
  std::string script;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kPrefix)));
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
      script += "ip netns del " + name + " 2>/dev/null\n";
    }
  }
  closedir(dir);
  if (!script.empty() && std::system(script.c_str()) != 0) {
    // Another test may have removed them first.
  }
}

}  // namespace

int32_t xdrEchoArgs(XdrStream* stream, void* object, uint32_t) {
  auto* args = static_cast<EchoArgs*>(object);
  return xdr_u_int(stream, &args->a) && xdr_u_int(stream, &args->b) && xdr_u_int(stream, &args->c);
}

int32_t xdrEchoResult(XdrStream* stream, void* object, uint32_t) {
  auto* result = static_cast<EchoResult*>(object);
  return xdr_u_int(stream, &result->index) && xdrEchoArgs(stream, &result->echo, XDR_NO_BOUND);
}

int32_t xdrBroadcastArgs(XdrStream* stream, void* object, uint32_t) {
  auto* args = static_cast<BroadcastArgs*>(object);
  return xdr_u_int(stream, &args->xid) && xdr_u_short(stream, &args->port) &&
         xdr_u_int(stream, &args->token);
}

uint32_t TestNetwork::targetAddress(int index) const {
  const uint32_t subnet = index >= firstOnSecond_ ? 0x0A4E0000u : 0x0A4D0000u;
  return htonl(subnet | (11u + index));
}
uint32_t TestNetwork::callerAddress() { return htonl(0x0A4D0001u); }
uint32_t TestNetwork::subnetBroadcast() { return htonl(0x0A4D00FFu); }

std::string TestNetwork::name(const std::string& host) const { return prefix_ + host; }

bool TestNetwork::run(const std::string& script, std::string* why) {
  const int status = std::system(("set -e\n" + script).c_str());
  if (status != 0) {
    if (why) *why = "network set-up failed: " + script.substr(0, 200);
    return false;
  }
  return true;
}

bool TestNetwork::enter(const std::string& host) {
  const std::string path = std::string(kNetnsDir) + "/" + name(host);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

bool TestNetwork::build(int targets, std::string* why, int onSecondLink) {
  if (geteuid() != 0) {
    if (why) *why = "needs root for network namespaces";
    return false;
  }
  removeStale();
  targets_ = targets;
  firstOnSecond_ = onSecondLink > 0 ? targets - onSecondLink : kMaxTargets;
  prefix_ = kPrefix + std::to_string(getpid()) + "-";
  void* shared = mmap(nullptr, sizeof(TargetRecord) * kMaxTargets, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    if (why) *why = "mmap failed";
    return false;
  }
  shared_ = static_cast<TargetRecord*>(shared);

  const std::string sw = name("s");
  const std::string caller = name("c");
  namespaces_.push_back(sw);
  std::string script = "ip netns add " + sw + "\n";
  for (const char* bridge : {"br0", "br1"}) {
    script += "ip -n " + sw + " link add " + bridge + " type bridge\n";
    script += "ip -n " + sw + " link set " + bridge + " up\n";
  }
  // One veth pair from a host to a bridge port.
  auto link = [&](const std::string& host, const std::string& device, const std::string& port,
                  bool second, uint32_t hostPart) {
    const char* subnet = second ? "10.78.0." : "10.77.0.";
    script += "ip -n " + host + " link add " + device + " type veth peer name " + port +
              " netns " + sw + "\n";
    script += "ip -n " + host + " addr add " + subnet + std::to_string(hostPart) + "/24 broadcast " +
              subnet + "255 dev " + device + "\n";
    script += "ip -n " + host + " link set " + device + " up\n";
    script += "ip -n " + sw + " link set " + port + " master " + (second ? "br1" : "br0") +
              " up\n";
  };
  for (int i = -1; i < targets; ++i) {
    const std::string host = i < 0 ? caller : name("t" + std::to_string(i));
    namespaces_.push_back(host);
    script += "ip netns add " + host + "\n";
    script += "ip -n " + host + " link set lo up\n";
    if (i < 0) {
      link(host, "eth0", "p0", false, 1);
    } else {
      link(host, "eth0", "p" + std::to_string(i + 1), i >= firstOnSecond_,
           ntohl(targetAddress(i)) & 0xFF);
    }
  }
  if (onSecondLink > 0) link(caller, "eth1", "q0", true, 1);
  // Limited broadcasts from an unbound socket leave through the first bridge.
  script += "ip -n " + caller + " route add default dev eth0\n";
  if (!run(script, why)) return false;

  for (int i = 0; i < targets; ++i) {
    processes_.push_back(startPortMapper(i));
    if (!processes_.back()) {
      if (why) *why = "port mapper of target " + std::to_string(i) + " did not start";
      return false;
    }
  }
  for (int i = 0; i < targets; ++i) {
    processes_.push_back(startService(i));
    if (!processes_.back()) {
      if (why) *why = "service of target " + std::to_string(i) + " did not start";
      return false;
    }
  }
  if (!enter("c")) {
    if (why) *why = "cannot enter the calling host";
    return false;
  }
  return true;
}

std::unique_ptr<ForkedChild> TestNetwork::startPortMapper(int index) {
  return ForkedChild::startServing(
      [&] {
        const bool up = enter("t" + std::to_string(index));
        SVCXPRT* wellKnown = up ? svcudp_create(boundUdpSocket(PMAP_PORT)) : nullptr;
        SVCXPRT* other = up ? svcudp_create(boundUdpSocket(kOtherPort)) : nullptr;
        return wellKnown != nullptr && other != nullptr &&
               svc_register(wellKnown, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0) &&
               svc_register(other, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0);
      },
      [] { svc_run(); });
}

std::unique_ptr<ForkedChild> TestNetwork::startService(int index) {
  return ForkedChild::startServing(
      [&] {
        g_record = &shared_[index];
        g_index = static_cast<uint32_t>(index);
        const bool up = enter("t" + std::to_string(index));
        SVCXPRT* udp = up ? svcudp_create(-1) : nullptr;
        return udp != nullptr &&
               svc_register(udp, kProgram, kVersion, echoService, IPPROTO_UDP) == 1;
      },
      [] { svc_run(); });
}

bool TestNetwork::setLink(int index, bool up) {
  std::string script = "ip -n " + name("t" + std::to_string(index)) + " link set eth0 " +
                       (up ? "up" : "down") + "\n";
  if (up) {
    // A host that comes back is found at once, as if it announced itself:
    // otherwise the caller's unanswered address resolution waits out its
    // retry timer (1 s) first.
    in_addr address{targetAddress(index)};
    script += "ip -n " + name("c") + " neigh flush to " + inet_ntoa(address) + "\n";
  }
  return run(script, nullptr);
}

bool TestNetwork::answerWithJunkFirst(int index) {
  // The port mappers were started first, in target order.
  processes_[index].reset();
  int fd = -1;
  processes_[index] = ForkedChild::startServing(
      [&] {
        fd = enter("t" + std::to_string(index)) ? boundUdpSocket(kOtherPort) : -1;
        return fd >= 0;
      },
      [&] {
        for (;;) {
          unsigned char request[1500];
          sockaddr_in from{};
          socklen_t length = sizeof from;
          if (recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from),
                       &length) < 4) {
            continue;
          }
          uint32_t xid;
          std::memcpy(&xid, request, 4);
          auto send = [&](uint32_t replyXid) {
            const uint32_t units[] = {replyXid, htonl(1), 0, 0, 0, 0, htonl(4242), htonl(16),
                                      htonl(static_cast<uint32_t>(index)), 0, 0, 0};
            sendto(fd, units, sizeof units, 0, reinterpret_cast<sockaddr*>(&from), length);
          };
          sendto(fd, request, 0, 0, reinterpret_cast<sockaddr*>(&from), length);
          send(xid ^ htonl(1));
          send(xid);
        }
      });
  return processes_[index] != nullptr;
}

bool TestNetwork::addAddress(int index, uint32_t address) {
  in_addr text{address};
  return run("ip -n " + name("t" + std::to_string(index)) + " addr add " + inet_ntoa(text) +
                 "/24 dev eth0\n",
             nullptr);
}

bool TestNetwork::dropTwoOfThree(int index) {
  const std::string host = name("t" + std::to_string(index));
  return run("ip netns exec " + host + " nft -f - <<'EOF'\n"
             "table ip loss {\n"
             "  chain input {\n"
             "    type filter hook input priority 0; policy accept;\n"
             "    udp dport { 111, 9923 } numgen inc mod 3 != 2 drop\n"
             "  }\n"
             "}\n"
             "EOF\n",
             nullptr);
}

TestNetwork::~TestNetwork() {
  processes_.clear();
  std::string script;
  for (const std::string& ns : namespaces_) script += "ip netns del " + ns + " 2>/dev/null\n";
  if (!script.empty() && std::system(script.c_str()) != 0) {
    // Left for the next test's stale clean-up.
  }
  if (shared_ != nullptr) munmap(shared_, sizeof(TargetRecord) * kMaxTargets);
}

}  // namespace qvtest::multicall
