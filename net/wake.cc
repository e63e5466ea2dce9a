// The wake descriptor over the companion library's (an eventfd), which
// retries EINTR and counts a full counter as signalled.
#include "net/wake.h"

#include <cerrno>

namespace qv::net {
namespace os = QvNRtosAbstraction;

int signalWake(QvSocket wake) { return os::signalWake(wake) ? 0 : -1; }

void drainWake(QvSocket wake) {
  // The companion's drain leaves errno as its read did (EAGAIN when nothing
  // was pending); a drain reports nothing, so errno stays the caller's.
  const int saved = errno;
  os::drainWake(wake);
  errno = saved;
}

Wake Wake::make() { return Wake(os::createWake()); }

}  // namespace qv::net
