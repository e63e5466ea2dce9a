/*
 * Gives tests private network and mount namespaces, and a forked child that acts as a second host
 * across a veth pair. SecondHost trades one byte each way with that child: the child reports that
 * its namespace exists, then blocks until release sends the go byte. finish then reads the child's
 * line and collects its exit code, while the destructor kills a child that was never finished and
 * closes the pipe ends.
 */
#include "tests/support/netns.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

bool enterPrivateNetworkNamespace(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (why) *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  // A socket belongs to the namespace it is created in, so this one has to come after the unshare
  // to reach the new lo.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    if (why) *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  struct ifreq req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    // The flags were read first so that this only adds to them.
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok && why) *why = std::string("bringing lo up: ") + std::strerror(errno);
  ::close(s);
  return ok;
}

bool privateTmpfs(const char* path, std::string* why) {
  // The mounts are made private before the tmpfs goes on; where they are shared, it would
  // otherwise propagate out of this namespace.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", path, "tmpfs", 0, "mode=0755") != 0) {
    if (why) *why = std::string("private tmpfs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool SecondHost::start(const std::string& hostAddress,
                       const std::vector<std::string>& childAddresses,
                       const std::function<int(int out)>& body, std::string* why) {
  int go[2], output[2], ready[2];
  if (::pipe(go) != 0 || ::pipe(output) != 0 || ::pipe(ready) != 0) {
    if (why) *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  child_ = ::fork();
  if (child_ < 0) {
    if (why) *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (child_ == 0) {
    char byte = 0;
    // The ready byte follows the unshare because the parent creates qb in whatever namespace this
    // pid is in by then.
    if (::unshare(CLONE_NEWNET) != 0 || ::write(ready[1], &byte, 1) != 1 ||
        ::read(go[0], &byte, 1) != 1) {
      ::_exit(120);
    }
    ::_exit(body(output[1]));
  }
  ::close(go[0]);
  ::close(output[1]);
  ::close(ready[1]);
  go_ = go[1];
  output_ = output[0];
  char byte = 0;
  // The parent's own write end is closed by now, so a child that exits early makes this read
  // return 0 instead of blocking.
  const bool childReady = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  const std::string pid = std::to_string(child_);
  std::string setup = "ip link set lo up";
  for (const std::string& address : childAddresses) {
    setup += " && ip addr add " + address + "/24 dev qb";
  }
  // Joining with && makes the first failed command the script's status. qb starts out in the
  // child's namespace, so its addresses have to be set through nsenter.
  const std::string script = "ip link add qa type veth peer name qb netns " + pid +
                             " && ip addr add " + hostAddress + "/24 dev qa && ip link set qa up" +
                             " && nsenter -t " + pid + " -n sh -c '" + setup +
                             " && ip link set qb up'";
  if (!childReady || std::system(script.c_str()) != 0) {
    if (why) *why = "the second host's link could not be made";
    return false;
  }
  return true;
}

bool SecondHost::release() {
  const char byte = 0;
  return go_ >= 0 && ::write(go_, &byte, 1) == 1;
}

std::string SecondHost::finish(int timeoutMs, int* exitCode) {
  std::string line;
  pollfd p{output_, POLLIN, 0};
  char c = 0;
  while (output_ >= 0 && ::poll(&p, 1, timeoutMs) == 1 && ::read(output_, &c, 1) == 1 &&
         c != '\n') {
    line += c;
  }
  *exitCode = -1;
  if (child_ > 0) {
    // Once it has written, it ends at once; a second is plenty.
    int status = 0;
    pid_t ended = 0;
    // 100 tries 10 ms apart make about one second; ended is still 0 afterwards only if the child
    // is running.
    for (int i = 0; i < 100 && (ended = ::waitpid(child_, &status, WNOHANG)) == 0; ++i) {
      ::usleep(10000);
    }
    if (ended == 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, &status, 0);
    } else if (ended == child_ && WIFEXITED(status)) {
      *exitCode = WEXITSTATUS(status);
    }
    child_ = -1;
  }
  return line;
}

SecondHost::~SecondHost() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  if (go_ >= 0) ::close(go_);
  if (output_ >= 0) ::close(output_);
}

}  // namespace qvtest
