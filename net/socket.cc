// The socket seam. The socket constants of the whole library live here and
// in host.cc; errno values are read only through the table below.
#include "net/socket.h"

#include "net/ipv4.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace qv::net {
namespace os = QvNRtosAbstraction;

namespace {

using O = Outcome;

// One row per errno value: what it means for a transfer (send, recv), a
// connect, an accept and a wait (poll, select). Values absent here are
// kFailed for every call. EWOULDBLOCK is EAGAIN on Linux: one row.
struct ErrnoRow {
  // classify takes the first row that matches, so a value belongs in the table once.
  int error;
  Outcome transfer, connect, accept, wait;
};
// The four outcomes are matched to ErrnoRow's fields by position and share one type, so a
// reordered field would still compile and change every row's meaning. Read across, ECONNREFUSED is
// kGone for a send, kRetry for a connect and kFailed for an accept or a wait.
constexpr ErrnoRow kErrnoTable[] = {
    //                 transfer       connect        accept         wait
    {EINTR,            O::kRetry,     O::kRetry,     O::kRetry,     O::kRetry},
    // connect: no free local port or a full local listener; accept: nothing pending.
    {EAGAIN,           O::kInProgress, O::kRetry,    O::kInProgress, O::kRetry},
    {ENOMEM,           O::kFailed,    O::kFailed,    O::kRetry,     O::kRetry},
    {ENOBUFS,          O::kRetry,     O::kFailed,    O::kRetry,     O::kFailed},
    {EINPROGRESS,      O::kFailed,    O::kInProgress, O::kFailed,   O::kFailed},
    {EALREADY,         O::kFailed,    O::kInProgress, O::kFailed,   O::kFailed},
    // Connection errors: a transfer has lost its peer; a connect may be
    // tried again; accept hands pending errors of the new connection on,
    // while the listener itself is fine.
    {ECONNREFUSED,     O::kGone,      O::kRetry,     O::kFailed,    O::kFailed},
    {ECONNRESET,       O::kGone,      O::kFailed,    O::kFailed,    O::kFailed},
    {ECONNABORTED,     O::kGone,      O::kFailed,    O::kRetry,     O::kFailed},
    {EPIPE,            O::kGone,      O::kFailed,    O::kFailed,    O::kFailed},
    {ENOTCONN,         O::kGone,      O::kFailed,    O::kFailed,    O::kFailed},
    {ENETRESET,        O::kGone,      O::kFailed,    O::kFailed,    O::kFailed},
    {ESHUTDOWN,        O::kGone,      O::kFailed,    O::kFailed,    O::kFailed},
    {ETIMEDOUT,        O::kGone,      O::kRetry,     O::kFailed,    O::kFailed},
    {EBADF,            O::kGone,      O::kFailed,    O::kFailed,    O::kFailed},
    {ENOTSOCK,         O::kGone,      O::kFailed,    O::kFailed,    O::kFailed},
    {ENETUNREACH,      O::kFailed,    O::kRetry,     O::kRetry,     O::kFailed},
    {EHOSTUNREACH,     O::kFailed,    O::kRetry,     O::kRetry,     O::kFailed},
    {EPROTO,           O::kFailed,    O::kFailed,    O::kRetry,     O::kFailed},
    {EMFILE,           O::kFailed,    O::kFailed,    O::kRetry,     O::kFailed},
    {ENFILE,           O::kFailed,    O::kFailed,    O::kRetry,     O::kFailed},
    {ENETDOWN,         O::kFailed,    O::kFailed,    O::kRetry,     O::kFailed},
    {ENOPROTOOPT,      O::kFailed,    O::kFailed,    O::kRetry,     O::kFailed},
    {EHOSTDOWN,        O::kFailed,    O::kFailed,    O::kRetry,     O::kFailed},
    {ENONET,           O::kFailed,    O::kFailed,    O::kRetry,     O::kFailed},
    {EPERM,            O::kFailed,    O::kFailed,    O::kRetry,     O::kFailed},
};

// A value outside int's range becomes -1, which system calls answer with EBADF. Merely cut to 32
// bits, 4294967299 would be 3 and could hit another open descriptor.
int toFd(QvSocket s) { return s < 0 || s > INT32_MAX ? -1 : static_cast<int>(s); }

// The record is zeroed as a whole because callers pass its full size as the address length, so the
// bytes after the text count too. The path must be shorter than sun_path to leave room for its
// NUL: with the 108 bytes of Linux, 107 characters fit. A null or longer path fails with EINVAL
// before the copy.
bool unixAddress(const char* path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path == nullptr || std::strlen(path) >= sizeof a->sun_path) {
    errno = EINVAL;
    return false;
  }
  std::strcpy(a->sun_path, path);
  return true;
}

// Despite its name it also carries sizes such as kReceiveBuffer: value goes to the system as a
// full int and is not reduced to 0 or 1.
int boolOption(QvSocket s, int level, int name, int value) {
  return os::setsockopt(s, level, name, &value, sizeof value) == 0 ? 0 : -1;
}

int sendFlags(unsigned flags) {
  return ((flags & kDontWait) ? MSG_DONTWAIT : 0) | ((flags & kMore) ? MSG_MORE : 0);
}

// With MSG_TRUNC a datagram receive returns the datagram's real length, even beyond the buffer:
// 1500 bytes read into a buffer of 100 give 1500. A caller that sets kTruncated must compare the
// result with its buffer size before it uses the bytes.
int receiveFlags(unsigned flags) {
  return ((flags & kDontWait) ? MSG_DONTWAIT : 0) | ((flags & kPeek) ? MSG_PEEK : 0) |
         ((flags & kTruncated) ? MSG_TRUNC : 0);
}

// rc is the result of a connect call, and errno must still be that call's own, so nothing that may
// change errno can stand between the two.
ConnectStep connectStep(int rc) {
  if (rc == 0) return ConnectStep::kConnected;
  // Connecting again on a socket whose earlier attempt completed meanwhile
  // is part of a retry loop.
  if (errno == EISCONN) return ConnectStep::kConnected;
  switch (classify(Call::kConnect, errno)) {
    case Outcome::kInProgress: return ConnectStep::kInProgress;
    case Outcome::kRetry: return ConnectStep::kRetry;
    default: return ConnectStep::kFailed;
  }
}

// Gives 1 when ready, 0 when the time ran out and -1 on failure. A hang-up or an error also gives
// 1, so ready does not promise data.
int waitOne(QvSocket s, short events, int64_t timeoutUs) {
  WaitEntry entry{s, (events & POLLIN) != 0, (events & POLLOUT) != 0, false, false};
  return waitAny(&entry, 1, timeoutUs);
}

// The option takes seconds and microseconds apart: 2500000 becomes 2 s and 500000 us. timeoutUs
// must not be negative here; fitReceiveTimeout turns an unlimited wait into 0 first.
int setReceiveTimeout(QvSocket s, int64_t timeoutUs) {
  timeval limit{static_cast<time_t>(timeoutUs / 1000000),
                static_cast<suseconds_t>(timeoutUs % 1000000)};
  return os::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 ? 0 : -1;
}

// Sets the socket's receive time-out for leftUs (kNoLimit: none) where what
// is set does not fit: unknown, none for a limited wait, a limit for an
// unlimited one, or more than the slack beyond the time left. One set
// below the time left stays: its early end costs less than setting it for
// every call whose time shrank by a little.
int fitReceiveTimeout(QvSocket s, ReceiveTimeout* timeout, int64_t leftUs) {
  // An unknown setting is 0 and fits neither case, so it leads to a new set. With 300 ms left, a
  // limit of 200 ms stays, while one that exceeds 300 ms by more than the slack is replaced.
  const int64_t set = timeout->setUs;
  const bool fits = leftUs < 0 ? set == kNoLimit
                               : set > 0 && set <= leftUs + kReceiveSlackMicros;
  if (fits) return 0;
  // SO_RCVTIMEO 0 is no limit.
  if (setReceiveTimeout(s, leftUs < 0 ? 0 : leftUs) != 0) {
    // After a failed set nothing is assumed about the socket's limit; 0 makes the next call set it
    // again.
    timeout->setUs = 0;
    return -1;
  }
  timeout->setUs = leftUs < 0 ? kNoLimit : leftUs;
  return 0;
}

// The loop of receiveWithin and receiveFromWithin around one receive call
// (receive(flags) gives its result, errno as the system left it).
template <typename Receive>
long receiveUntil(QvSocket s, const Deadline& deadline, ReceiveTimeout* timeout, unsigned flags,
                  Receive receive) {
  // There are two ways to wait. Without a ReceiveTimeout the socket is polled first and then read
  // without blocking; with one, the receive itself blocks under SO_RCVTIMEO, which saves the poll.
  // Each pass works out the time left again, so interruptions do not stretch the wait.
  for (;;) {
    const int64_t leftUs = deadline.leftMicros();
    // With no time left, one receive that does not block still picks up data that has already
    // arrived.
    const bool look = leftUs == 0;
    if (!look && timeout == nullptr) {
      const int ready = waitReadable(s, leftUs);
      if (ready < 0) return -1;
      if (ready == 0) {
        // Running out of time looks to the caller like a non-blocking receive that found nothing:
        // -1 with EAGAIN.
        errno = EAGAIN;
        return -1;
      }
    }
    if (!look && timeout != nullptr && fitReceiveTimeout(s, timeout, leftUs) != 0) return -1;
    const bool mayBlock = !look && timeout != nullptr;
    // Readiness from the poll is no promise: another reader may have taken the data, or the kernel
    // may have dropped a datagram with a bad checksum. kDontWait keeps such a receive from
    // blocking past the deadline.
    const long n = receive(mayBlock ? flags : flags | kDontWait);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (!isWouldBlock(errno) || look) return -1;
    // The readiness was gone by the time of the receive, so poll again for what is left.
    if (timeout == nullptr) continue;
    if (deadline.passed()) {
      errno = EAGAIN;
      return -1;
    }
    // The time set ran out before the deadline (set for a shorter wait
    // earlier), or the socket does not block: wait out the rest, and set
    // the time again for the next receive.
    timeout->setUs = 0;
    const int ready = waitReadable(s, deadline.leftMicros());
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = EAGAIN;
      return -1;
    }
  }
}

}  // namespace

// ---- time -------------------------------------------------------------------

int64_t nowMicros() {
  const uint64_t perSecond = QvRtosAbstractionTime_getTicksPerSec();
  const uint64_t ticks = QvRtosAbstractionTime_getTicks64();
  if (perSecond == 1000000000u) return static_cast<int64_t>(ticks / 1000);
  // Whole seconds and the rest are converted apart, so that ticks * 1000000 cannot overflow after
  // a long uptime. At 24000000 ticks per second, 60000000 ticks are 2 s plus 12000000 ticks:
  // 2000000 + 500000 = 2500000 us.
  return static_cast<int64_t>(ticks / perSecond * 1000000 + ticks % perSecond * 1000000 / perSecond);
}

// The end is fixed as a point in time, so several calls can share one Deadline and its time. A
// time-out of 0 leaves nothing from the start, which receiveUntil serves with a single look.
Deadline Deadline::after(int64_t timeoutUs) {
  return timeoutUs < 0 ? never() : Deadline(nowMicros() + timeoutUs);
}

int64_t Deadline::leftMicros() const {
  if (unlimited()) return kNoLimit;
  const int64_t left = at_ - nowMicros();
  // A missed deadline must give 0: a negative number means no limit to the wait functions, so -5
  // would turn a late call into an endless one.
  return left > 0 ? left : 0;
}

// ---- errors -----------------------------------------------------------------

Outcome classify(Call call, int error) {
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.error != error) continue;
    switch (call) {
      case Call::kTransfer: return row.transfer;
      case Call::kConnect: return row.connect;
      case Call::kAccept: return row.accept;
      case Call::kWait: return row.wait;
    }
  }
  return Outcome::kFailed;
}

// Read it right after the failing call; other library calls may replace errno even when they
// succeed.
int lastError() { return errno; }
int timedOutError() { return ETIMEDOUT; }
int closedByPeerError() { return ECONNRESET; }
std::string describeError(int error) {
  // strerrordesc_np returns null for a number it does not know, and its text is not translated.
  // ECONNRESET gives "Connection reset by peer (104)" where that is its number.
  const char* words = strerrordesc_np(error);
  return std::string(words ? words : "Unknown error") + " (" + std::to_string(error) + ")";
}

bool isFilterRefusal(int error) { return error == EACCES || error == EPERM; }
bool isWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool isOutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// result must come from a transfer whose errno is still in place. 0 counts as closed by the peer,
// which holds for streams; an empty datagram also gives 0. A time-out, -1 with EAGAIN, is no loss,
// because its transfer outcome is kInProgress.
bool isConnectionLost(long result) {
  if (result > 0) return false;
  return result == 0 || classify(Call::kTransfer, errno) == Outcome::kGone;
}

// ---- creating and configuring -----------------------------------------------

bool startSockets(QvCErrorListPool& errors) { return os::initSocket(errors); }

QvSocket open(Kind kind) {
  switch (kind) {
    case Kind::kUdp: return os::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    case Kind::kTcp: return os::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    case Kind::kUnixStream: return os::socket(AF_UNIX, SOCK_STREAM, 0);
  }
  // Reached only with a value outside the enumeration.
  errno = EINVAL;
  return kQvInvalidSocket;
}

int setBlocking(QvSocket s, bool blocking) {
  return os::setSocketMode(s, blocking) == 0 ? 0 : -1;
}

const int16_t kPollReadable = POLLIN;
const int16_t kPollWritable = POLLOUT;
const int16_t kPollInvalid = POLLNVAL;

// The kind is read from the socket itself: the family from its local address, which an unbound
// socket has too, and the type from SO_TYPE. Other pairs, such as an IPv6 or a Unix datagram
// socket, fail with EPFNOSUPPORT and leave *kind as it was.
int socketKind(QvSocket s, Kind* kind) {
  const int fd = toFd(s);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0) {
    return -1;
  }
  if (local.ss_family == AF_INET && type == SOCK_DGRAM) {
    *kind = Kind::kUdp;
  } else if (local.ss_family == AF_INET && type == SOCK_STREAM) {
    *kind = Kind::kTcp;
  } else if (local.ss_family == AF_UNIX && type == SOCK_STREAM) {
    *kind = Kind::kUnixStream;
  } else {
    errno = EPFNOSUPPORT;
    return -1;
  }
  return 0;
}

// Gives 1 for blocking, 0 for non-blocking and -1 on failure. Do not test it as a bool, since -1
// would read as blocking; connectWithin compares with 1.
int isBlocking(QvSocket s) {
  const int fd = toFd(s);
  const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
  if (fd < 0) errno = EBADF;
  if (flags < 0) return -1;
  return (flags & O_NONBLOCK) ? 0 : 1;
}

int setOption(QvSocket s, Option option, int value) {
  switch (option) {
    case Option::kReuseAddress: return boolOption(s, SOL_SOCKET, SO_REUSEADDR, value);
    case Option::kNoDelay: return boolOption(s, IPPROTO_TCP, TCP_NODELAY, value);
    case Option::kKeepAlive: return boolOption(s, SOL_SOCKET, SO_KEEPALIVE, value);
    case Option::kReceiveBuffer: return boolOption(s, SOL_SOCKET, SO_RCVBUF, value);
    case Option::kSendBuffer: return boolOption(s, SOL_SOCKET, SO_SNDBUF, value);
    case Option::kBroadcast: return boolOption(s, SOL_SOCKET, SO_BROADCAST, value);
    case Option::kReceiveStamps: return boolOption(s, SOL_SOCKET, SO_TIMESTAMPNS, value);
    case Option::kTransmitStamps:
      // Transmit stamps come back on the socket's error queue. OPT_TSONLY leaves out the copy of
      // the sent packet that would otherwise come with each, and a value of 0 clears all the
      // stamping flags at once.
      return boolOption(s, SOL_SOCKET, SO_TIMESTAMPING,
                        value ? SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                                    SOF_TIMESTAMPING_OPT_TSONLY
                              : 0);
  }
  errno = EINVAL;
  return -1;
}

// Lingering switched on with a time of 0 makes closing a TCP socket drop unsent data and reset the
// connection, so the peer sees an error instead of an orderly end.
int setZeroLinger(QvSocket s) {
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  return os::setsockopt(s, SOL_SOCKET, SO_LINGER, &option, sizeof option) == 0 ? 0 : -1;
}

// 0 and negative values both mean no limit here, unlike in the wait functions, where 0 means not
// to wait. If the second set fails, the send limit has already changed. A ReceiveTimeout kept for
// the same socket does not learn of the new receive limit.
int setIoTimeouts(QvSocket s, int64_t timeoutUs) {
  if (timeoutUs < 0) timeoutUs = 0;
  timeval limit{static_cast<time_t>(timeoutUs / 1000000),
                static_cast<suseconds_t>(timeoutUs % 1000000)};
  if (os::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return -1;
  return os::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 ? 0 : -1;
}

int pendingError(QvSocket s, int* error) {
  *error = 0;
  // Reading SO_ERROR also clears it, so an error is handed out once and a second call finds 0.
  return os::getsockopt(s, SOL_SOCKET, SO_ERROR, error, sizeof *error) == 0 ? 0 : -1;
}

// Folds two failures into one number: the socket's pending error or, when that cannot be asked
// for, the errno of asking. 0 means neither.
int pendingError(QvSocket s) {
  int error = 0;
  return pendingError(s, &error) == 0 ? error : errno;
}

int bytesWaiting(QvSocket s, size_t* count) {
  unsigned long waiting = 0;
  *count = 0;
  if (os::ioctl(s, FIONREAD, &waiting) != 0) return -1;
  *count = waiting;
  return 0;
}

// ---- addresses --------------------------------------------------------------

uint32_t anyAddress() { return htonl(INADDR_ANY); }
uint32_t loopbackAddress() { return htonl(INADDR_LOOPBACK); }
bool isLoopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }

int parseAddress(const char* text, uint32_t* address) {
  // The companion's parser records bad text into a list; the caller here
  // records its own error, so the list is a scratch one.
  QvCErrorListPool scratch(0, 1, {20, 5, 300});
  const unsigned long parsed = os::stringToIpV4(scratch, text);
  // The error count alone tells bad text from good; on failure *address keeps its old value.
  if (scratch.getErrorCount() != 0) {
    errno = EINVAL;
    return -1;
  }
  *address = static_cast<uint32_t>(parsed);
  return 0;
}

int bind(QvSocket s, const Endpoint& local) {
  const sockaddr_in a = toSockaddr(local);
  return os::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

// Binding creates a file at path that outlives the socket. While it exists, another bind to the
// same path fails with EADDRINUSE.
int bindUnix(QvSocket s, const char* path) {
  sockaddr_un a;
  if (!unixAddress(path, &a)) return -1;
  return os::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

const int kMaxBacklog = SOMAXCONN;

int listen(QvSocket s, int backlog) { return os::listen(s, backlog) == 0 ? 0 : -1; }

// For IPv4 sockets only, since the result is read as a sockaddr_in. After a bind to port 0 this
// gives the port the system chose.
int localEndpoint(QvSocket s, Endpoint* local) {
  sockaddr_in a;
  uint32_t length = sizeof a;
  if (os::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
  *local = toEndpoint(a);
  return 0;
}

int peerEndpoint(QvSocket s, Endpoint* peer) {
  sockaddr_in a;
  uint32_t length = sizeof a;
  if (os::getpeername(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
  *peer = toEndpoint(a);
  return 0;
}

QvSocket accept(QvSocket listener, Endpoint* peer) {
  sockaddr_in a;
  // An address the system fills only in part, like that of an unnamed Unix peer, then reads as
  // zeros and not as leftovers of the stack.
  std::memset(&a, 0, sizeof a);
  uint32_t length = sizeof a;
  const QvSocket s = os::accept(listener, reinterpret_cast<sockaddr*>(&a), &length);
  if (s >= 0 && peer) *peer = toEndpoint(a);
  return s;
}

QvSocket accept(QvSocket listener, sockaddr* peer, uint32_t* peerLength) {
  return os::accept(listener, peer, peerLength);
}

int shutdown(QvSocket s, Shut how) {
  const int mode = how == Shut::kRead ? SHUT_RD : how == Shut::kWrite ? SHUT_WR : SHUT_RDWR;
  return os::shutdown(s, mode) == 0 ? 0 : -1;
}

// ---- connecting -------------------------------------------------------------

ConnectStep startConnect(QvSocket s, const Endpoint& to) {
  const sockaddr_in a = toSockaddr(to);
  return startConnect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// On a non-blocking socket kInProgress is the normal start: wait with waitWritable, then ask
// pendingError for the outcome. Calling this again works too, because connectStep takes EISCONN as
// connected.
ConnectStep startConnect(QvSocket s, const sockaddr* to, uint32_t length) {
  return connectStep(os::connect(s, to, length));
}

ConnectStep startConnectUnix(QvSocket s, const char* path) {
  sockaddr_un a;
  if (!unixAddress(path, &a)) return ConnectStep::kFailed;
  return startConnect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

int connectWithin(QvSocket s, const Endpoint& to, int64_t timeoutUs) {
  const sockaddr_in a = toSockaddr(to);
  return connectWithin(s, reinterpret_cast<const sockaddr*>(&a), sizeof a, timeoutUs);
}

// Returns 0 or an errno value, not -1, and leaves the same value in errno. The socket is made
// non-blocking for the attempt so that the wait can be limited, then put back as it was. After
// ETIMEDOUT the attempt may still be under way in the kernel, so the socket should be closed and
// not used for another connect.
int connectWithin(QvSocket s, const sockaddr* to, uint32_t length, int64_t timeoutUs) {
  const int wasBlocking = isBlocking(s);
  if (wasBlocking < 0 || setBlocking(s, false) != 0) return errno;
  int error = 0;
  if (os::connect(s, to, length) != 0) {
    error = errno;
    // EINTR: the attempt goes on in the background, as EINPROGRESS.
    if (error == EINPROGRESS || error == EINTR || error == EALREADY) {
      const int ready = waitWritable(s, timeoutUs);
      // Writable also means failed: the outcome is in SO_ERROR.
      error = ready > 0 ? pendingError(s) : ready == 0 ? ETIMEDOUT : errno;
    }
  }
  // The mode is put back after a failed connect too. An error in doing so counts only if the
  // connect went well, so it does not hide the first cause.
  if (wasBlocking == 1 && setBlocking(s, true) != 0 && error == 0) error = errno;
  // Restoring the mode may have changed errno.
  errno = error;
  return error;
}

// ---- waiting ----------------------------------------------------------------

int waitReadable(QvSocket s, int64_t timeoutUs) { return waitOne(s, POLLIN, timeoutUs); }

int waitWritable(QvSocket s, int64_t timeoutUs) { return waitOne(s, POLLOUT, timeoutUs); }

int waitAny(WaitEntry* entries, size_t count, int64_t timeoutUs) {
  // A few sockets (the common case) need no allocation.
  pollfd local[8];
  std::vector<pollfd> heap;
  pollfd* fds = local;
  if (count > sizeof local / sizeof *local) {
    heap.resize(count);
    fds = heap.data();
  }
  for (size_t i = 0; i < count; ++i) {
    entries[i].readable = entries[i].writable = false;
    const int fd = toFd(entries[i].socket);
    // ppoll silently ignores negative descriptors, so without this test a bad socket would just
    // never become ready.
    if (fd < 0) {
      errno = EBADF;
      return -1;
    }
    fds[i] = pollfd{fd, static_cast<short>((entries[i].read ? POLLIN : 0) |
                                           (entries[i].write ? POLLOUT : 0)), 0};
  }
  const Deadline deadline = Deadline::after(timeoutUs);
  int ready;
  // The first pass uses the time as given; the time left is worked out only after an interrupted
  // wait.
  for (int64_t left = timeoutUs < 0 ? kNoLimit : timeoutUs;; left = deadline.leftMicros()) {
    // ppoll wants nanoseconds: 1500000 us become 1 s and 500000000 ns. For an unlimited wait span
    // is not used.
    timespec span{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
    ready = ppoll(fds, count, left < 0 ? nullptr : &span, nullptr);
    if (ready >= 0) break;
    // The wait column has kRetry for EINTR, EAGAIN and ENOMEM; other errors end the wait.
    if (classify(Call::kWait, errno) != Outcome::kRetry) return -1;
    if (deadline.passed()) return 0;
  }
  int marked = 0;
  for (size_t i = 0; i < count; ++i) {
    const short got = fds[i].revents;
    // ppoll itself succeeds with a closed descriptor and tells of it only here. The whole wait
    // fails then, and entries before this one may already be marked.
    if (got & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    // A hang-up or an error is readable and writable: the next call reports it.
    entries[i].readable = entries[i].read && (got & (POLLIN | POLLHUP | POLLERR));
    entries[i].writable = entries[i].write && (got & (POLLOUT | POLLHUP | POLLERR));
    // An entry ready both ways counts once: the result is a number of entries, not of events.
    if (entries[i].readable || entries[i].writable) ++marked;
  }
  return marked;
}

int select(QvFdSet* readSet, QvFdSet* writeSet, QvFdSet* exceptSet, int64_t timeoutUs) {
  // The companion's select leaves the sets untouched when it fails, so a
  // retry watches the same sockets. A run loop calls this before every
  // request: one clock reading; the rest is worked out after a retry only.
  const Deadline deadline = Deadline::after(timeoutUs);
  for (int64_t leftUs = timeoutUs < 0 ? kNoLimit : timeoutUs;; leftUs = deadline.leftMicros()) {
    const int ready = os::select(readSet, writeSet, exceptSet, leftUs);
    if (ready >= 0) return ready;
    if (classify(Call::kWait, errno) != Outcome::kRetry) return -1;
    if (deadline.passed()) {
      // After a failed select the sets still hold the sockets asked for, which a caller would take
      // for ready ones. Emptying them makes this look like an ordinary time-out.
      os::fdZero(readSet);
      os::fdZero(writeSet);
      os::fdZero(exceptSet);
      return 0;
    }
  }
}

// ---- receiving within a time ------------------------------------------------

long receiveWithin(QvSocket s, void* buffer, size_t length, const Deadline& deadline,
                   ReceiveTimeout* timeout, unsigned flags) {
  return receiveUntil(s, deadline, timeout, flags, [&](unsigned f) {
    return ::recv(toFd(s), buffer, length, receiveFlags(f));
  });
}

long receiveFromWithin(QvSocket s, void* buffer, size_t length, sockaddr* from,
                       uint32_t* fromLength, const Deadline& deadline, ReceiveTimeout* timeout,
                       unsigned flags) {
  return receiveUntil(s, deadline, timeout, flags, [&](unsigned f) {
    // recvfrom overwrites the length, so each try starts from the caller's full room. *fromLength
    // changes on success only, which keeps that room known for a retry.
    socklen_t size = fromLength ? *fromLength : 0;
    const ssize_t n = ::recvfrom(toFd(s), buffer, length, receiveFlags(f), from,
                                 from ? &size : nullptr);
    if (n >= 0 && fromLength) *fromLength = size;
    return static_cast<long>(n);
  });
}

// ---- moving bytes -----------------------------------------------------------

long send(QvSocket s, const void* data, size_t length, unsigned flags) {
  return os::send(s, data, length, sendFlags(flags));
}

long sendPieces(QvSocket s, const Piece* pieces, size_t count, unsigned flags) {
  // The pieces' layout is iovec's, so they pass as they are.
  static_assert(sizeof(Piece) == sizeof(iovec) && offsetof(Piece, data) == offsetof(iovec, iov_base) &&
                offsetof(Piece, length) == offsetof(iovec, iov_len));
  msghdr message{};
  // msghdr has no const form of this field; sendmsg only reads the pieces.
  message.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(pieces));
  message.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed stream into EPIPE; otherwise SIGPIPE would by default
    // end the process.
    const ssize_t n = ::sendmsg(toFd(s), &message, MSG_NOSIGNAL | sendFlags(flags));
    // EINTR means that nothing was sent, so repeating the whole message doubles no bytes. A
    // partial send returns its count, and the caller has to go on from there.
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

// Sends two separate buffers in one system call without copying them together. The result counts
// across both: with 4 and 100 bytes, 50 means all of the first and 46 of the second. An empty
// second buffer is left out.
long sendGathered(QvSocket s, const void* first, size_t firstLength, const void* second,
                  size_t secondLength, unsigned flags) {
  const Piece pieces[2] = {{first, firstLength}, {second, secondLength}};
  return sendPieces(s, pieces, secondLength ? 2 : 1, flags);
}

long receive(QvSocket s, void* buffer, size_t length, unsigned flags) {
  return os::recv(s, buffer, length, receiveFlags(flags));
}

long sendTo(QvSocket s, const void* data, size_t length, const Endpoint& to, unsigned flags) {
  const sockaddr_in a = toSockaddr(to);
  return sendTo(s, data, length, reinterpret_cast<const sockaddr*>(&a), sizeof a, flags);
}

// A UDP datagram goes out whole or not at all. One that is too long fails with EMSGSIZE, which has
// no row in the errno table and so classifies as kFailed, not as something to retry.
long sendTo(QvSocket s, const void* data, size_t length, const sockaddr* to, uint32_t toLength,
            unsigned flags) {
  return os::sendto(s, data, length, sendFlags(flags), to, toLength);
}

long receiveFrom(QvSocket s, void* buffer, size_t length, Endpoint* from, unsigned flags) {
  sockaddr_in a;
  // A connected stream socket gives no sender with its data; *from then becomes address 0 and port
  // 0.
  std::memset(&a, 0, sizeof a);
  uint32_t fromLength = sizeof a;
  const long n = receiveFrom(s, buffer, length, reinterpret_cast<sockaddr*>(&a), &fromLength,
                             flags);
  if (n >= 0 && from) *from = toEndpoint(a);
  return n;
}

long receiveFrom(QvSocket s, void* buffer, size_t length, sockaddr* from, uint32_t* fromLength,
                 unsigned flags) {
  return os::recvfrom(s, buffer, length, receiveFlags(flags), from, fromLength);
}

}  // namespace qv::net
