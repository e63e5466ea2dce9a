// The one socket step the socket FIFO needs beyond the net/ seam: a message's
// prefix and payload, held in two places, leave in one gathered send.
#ifndef QV_SOCKETFIFO_SOCKET_H
#define QV_SOCKETFIFO_SOCKET_H

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <cstddef>

namespace qv::socketfifo {

// first, then second, in one send: bytes sent (counted from first on), or -1
// with the reason in errno. Never blocks a non-blocking socket; never raises
// SIGPIPE; resumed after EINTR.
long sendGathered(QvSocket s, const void* first, size_t firstLength, const void* second,
                  size_t secondLength);

}  // namespace qv::socketfifo

#endif
