/*
 * Wraps sendmsg over a two-entry vector and repeats it only when a signal interrupts it; any other
 * result, a short count included, goes straight back to the caller.
 */
#include "socketfifo/socket.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace qv::socketfifo {

long sendGathered(QvSocket s, const void* first, size_t firstLength, const void* second,
                  size_t secondLength) {
  iovec parts[2] = {{const_cast<void*>(first), firstLength},
                    {const_cast<void*>(second), secondLength}};
  msghdr message{};
  message.msg_iov = parts;
  // An empty second range is left out of the vector.
  message.msg_iovlen = secondLength ? 2 : 1;
  for (;;) {
    const ssize_t n = ::sendmsg(static_cast<int>(s), &message, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

}  // namespace qv::socketfifo
