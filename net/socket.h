// The library's one socket seam, over the companion library's socket layer.
// Every socket step of the RPC runtime, the socket FIFO, the file transfer
// and the PTP network code goes through here, so that socket constants,
// errno values and the retry rules are written once.
//
// Conventions of every call below:
// - Failure: calls returning int give 0 on success and -1 on failure with
//   the reason in errno (lastError()); calls returning a byte count give -1;
//   calls returning a QvSocket give kQvInvalidSocket. Exceptions say so.
// - Time: every wait takes microseconds (int64_t). kNoLimit (any negative
//   value) waits without limit, 0 only looks. Waits that the kernel ends
//   early with EINTR go on for the rest of their time, measured on the
//   companion library's ticks, so a test's time source sees them.
// - Blocking: the wait... and ...Within calls block up to their time; send,
//   receive, accept and startConnect block only on a socket left in
//   blocking mode. Nothing here sleeps.
// - Ownership: the caller owns every socket it gets (wrap it in
//   qv::UniqueSocket, frame/owners.h); nothing here closes a socket it was
//   handed. Every socket is close-on-exec and every send passes
//   MSG_NOSIGNAL (the companion library adds it). The wake descriptor that
//   ends a wait early has its own owner, net::Wake (wake.h).
// - Threads: no state of its own; any thread, one socket per call.
#ifndef QV_NET_SOCKET_H
#define QV_NET_SOCKET_H

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct sockaddr;

namespace qv::net {

// ---- time -------------------------------------------------------------------
constexpr int64_t kNoLimit = -1;

// The companion library's monotonic ticks in microseconds.
int64_t nowMicros();

// A point on nowMicros()'s clock, or none (waits without limit).
class Deadline {
 public:
  static Deadline never() { return Deadline(-1); }
  // timeoutUs < 0 is never().
  static Deadline after(int64_t timeoutUs);
  bool unlimited() const { return at_ < 0; }
  bool passed() const { return !unlimited() && nowMicros() >= at_; }
  // Microseconds still left (0 once passed), kNoLimit for never().
  int64_t leftMicros() const;

 private:
  explicit Deadline(int64_t at) : at_(at) {}
  int64_t at_;
};

// ---- the classification of errno values -----------------------------------
// What a failed call's errno means depends on the call: EAGAIN is "try
// later" for a transfer but "nothing pending" for accept and "no free local
// port" for connect. One table (socket.cc) holds every value for every call.
enum class Call { kTransfer, kConnect, kAccept, kWait };
enum class Outcome {
  kFailed,      // give up; the socket or the request is unusable
  kRetry,       // transient: the same call may succeed later
  kInProgress,  // connect: wait until writable; accept: nothing pending;
                // transfer: would block (wait readable/writable)
  kGone,        // transfer: the connection is lost (reset, closed, ...)
};
Outcome classify(Call call, int error);
// errno of the calling thread, as the last failed call left it.
int lastError();
// The errno values the families record for a wait that timed out and for a
// peer that closed an open connection.
int timedOutError();
int closedByPeerError();
// "Connection refused (111)": the system's words for an errno value (not
// translated) and the number.
std::string describeError(int error);
// A connect refused by the local packet filter (EACCES, EPERM).
bool isFilterRefusal(int error);
// Nothing could be done without waiting (EAGAIN, EWOULDBLOCK): a
// non-blocking call, or a blocking one whose I/O time-out ran out.
bool isWouldBlock(int error);
// The process or the system ran out of descriptors (EMFILE, ENFILE).
bool isOutOfDescriptors(int error);
// True when a send/recv result means the connection is gone: 0 from a
// receive on a stream, or -1 with an error classify(kTransfer) calls kGone.
bool isConnectionLost(long result);

// ---- creating and configuring -----------------------------------------------
// Starts the companion library's socket layer before a family's first
// socket (a no-op on Linux); false, with the reason recorded, on failure.
bool startSockets(QvCErrorListPool& errors);

enum class Kind {
  kUdp,         // IPv4 datagram
  kTcp,         // IPv4 stream
  kUnixStream,  // local stream (AF_UNIX)
};
QvSocket open(Kind kind);

// What kind of socket s is: 0 with *kind set; -1 for a descriptor that is
// no socket, or a socket of another family or type (errno EPFNOSUPPORT).
int socketKind(QvSocket s, Kind* kind);

int setBlocking(QvSocket s, bool blocking);
// 1 blocking, 0 non-blocking, -1 failed.
int isBlocking(QvSocket s);

enum class Option {
  kReuseAddress,   // SO_REUSEADDR, value 0/1
  kNoDelay,        // TCP_NODELAY, value 0/1: segments go out at once
  kKeepAlive,      // SO_KEEPALIVE, value 0/1
  kReceiveBuffer,  // SO_RCVBUF, bytes (the kernel may cap or double them)
  kSendBuffer,     // SO_SNDBUF, bytes
  kBroadcast,      // SO_BROADCAST, value 0/1
  // Software time stamps (value 0/1), read by the caller from the control
  // messages of recvmsg: each datagram's arrival (SO_TIMESTAMPNS, a timespec
  // of the real-time clock), and each send's departure, queued on the error
  // queue without the datagram (SO_TIMESTAMPING, software stamps only).
  kReceiveStamps,
  kTransmitStamps,
};
int setOption(QvSocket s, Option option, int value);
// Closing the socket then resets the connection instead of lingering.
int setZeroLinger(QvSocket s);
// SO_RCVTIMEO and SO_SNDTIMEO: a blocking send or receive gives up after
// timeoutUs with EAGAIN; 0 (or kNoLimit) removes the limit.
int setIoTimeouts(QvSocket s, int64_t timeoutUs);

// The error pending on the socket (SO_ERROR, cleared by reading): 0 when
// read, with the value (0 = none) in *error; -1 when it cannot be read.
int pendingError(QvSocket s, int* error);
// The same as one number: the pending error, or errno when it cannot be read.
int pendingError(QvSocket s);
// Bytes queued for reading (FIONREAD).
int bytesWaiting(QvSocket s, size_t* count);

// ---- addresses --------------------------------------------------------------
// An IPv4 address in network byte order and a port in host byte order.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};
uint32_t anyAddress();       // 0.0.0.0
uint32_t loopbackAddress();  // 127.0.0.1
// 127.0.0.0/8
bool isLoopback(uint32_t address);
// Dotted IPv4 text ("192.168.1.10", no name lookup) to *address: 0, or -1
// (errno EINVAL) for text that is not four decimal octets or is null.
int parseAddress(const char* text, uint32_t* address);

int bind(QvSocket s, const Endpoint& local);
// Binds a local stream socket to a path in the file system.
int bindUnix(QvSocket s, const char* path);
// The platform's largest backlog is kMaxBacklog.
extern const int kMaxBacklog;
int listen(QvSocket s, int backlog);
int localEndpoint(QvSocket s, Endpoint* local);
int peerEndpoint(QvSocket s, Endpoint* peer);
// Waits for a connection unless s is non-blocking; retries EINTR. The peer
// (may be null) is filled in for IPv4 listeners.
QvSocket accept(QvSocket listener, Endpoint* peer);
// The same for a listener of any family: the peer's address as the system
// gives it (peer may be null; *peerLength in/out).
QvSocket accept(QvSocket listener, sockaddr* peer, uint32_t* peerLength);

enum class Shut { kRead, kWrite, kBoth };
// Ends a thread blocked in accept or recv on s (kRead); close s only after
// that thread returned.
int shutdown(QvSocket s, Shut how);

// ---- connecting -------------------------------------------------------------
enum class ConnectStep {
  kConnected,   // connected (at once, or an earlier attempt completed)
  kInProgress,  // wait until writable, then read pendingError
  kRetry,       // try again later (refused, unreachable, no local port)
  kFailed,      // give up; errno holds the reason
};
// One connect call, meant for a non-blocking socket (on a blocking one it
// waits for the outcome). Calling it again while an attempt runs gives
// kInProgress, after it completed kConnected.
ConnectStep startConnect(QvSocket s, const Endpoint& to);
ConnectStep startConnect(QvSocket s, const sockaddr* to, uint32_t length);
ConnectStep startConnectUnix(QvSocket s, const char* path);

// Connects within timeoutUs and puts the socket back in the blocking mode it
// had. 0 when connected; otherwise the reason as an errno value (positive):
// timedOutError() when the time ran out, the pending error when the peer
// refused. Blocks up to timeoutUs.
int connectWithin(QvSocket s, const Endpoint& to, int64_t timeoutUs);
int connectWithin(QvSocket s, const sockaddr* to, uint32_t length, int64_t timeoutUs);

// ---- waiting ----------------------------------------------------------------
// 1 ready, 0 the time ran out, -1 failed. A hang-up or an error on the
// socket counts as ready, so the next receive or send reports it.
int waitReadable(QvSocket s, int64_t timeoutUs);
int waitWritable(QvSocket s, int64_t timeoutUs);

// The system's poll event bits, for arrays laid out as struct pollfd.
extern const int16_t kPollReadable;  // POLLIN
extern const int16_t kPollWritable;  // POLLOUT
extern const int16_t kPollInvalid;   // POLLNVAL: the descriptor is not open

// Several sockets at once; each entry says what it waits for and gets what
// is ready. Returns the number of ready entries, 0 when the time ran out,
// -1 failed (EBADF for a socket that is not open).
struct WaitEntry {
  QvSocket socket;
  bool read;
  bool write;
  bool readable;  // out: readable, hung up or failed
  bool writable;  // out
};
int waitAny(WaitEntry* entries, size_t count, int64_t timeoutUs);

// The companion library's select, resumed for the rest of the time after a
// failure classify(kWait) calls kRetry. Sets as QvNRtosAbstraction::select.
int select(QvFdSet* readSet, QvFdSet* writeSet, QvFdSet* exceptSet, int64_t timeoutUs);

// ---- moving bytes -----------------------------------------------------------
enum Flags : unsigned {
  kNone = 0,
  kDontWait = 1,   // this call does not block (EAGAIN instead)
  kPeek = 2,       // receive: leave the bytes queued
  kMore = 4,       // send: hold a small piece back for the next send
  kTruncated = 8,  // receiveFrom: return a datagram's full length even
                   // when it did not fit (it is cut to the buffer)
};
// Bytes moved (0 from receive: the peer closed the stream), or -1.
long send(QvSocket s, const void* data, size_t length, unsigned flags = kNone);
long receive(QvSocket s, void* buffer, size_t length, unsigned flags = kNone);
long sendTo(QvSocket s, const void* data, size_t length, const Endpoint& to,
            unsigned flags = kNone);
long sendTo(QvSocket s, const void* data, size_t length, const sockaddr* to, uint32_t toLength,
            unsigned flags = kNone);
// first, then second, in one send (a frame's prefix and payload held in two
// places): bytes sent, counted from first on, or -1. Blocks only a blocking
// socket, and not with kDontWait.
long sendGathered(QvSocket s, const void* first, size_t firstLength, const void* second,
                  size_t secondLength, unsigned flags = kNone);
// count pieces in order, in one send: bytes sent, counted from the first
// piece on, or -1. Blocks only a blocking socket, and not with kDontWait.
struct Piece {
  const void* data;
  size_t length;
};
long sendPieces(QvSocket s, const Piece* pieces, size_t count, unsigned flags = kNone);
// from may be null.
long receiveFrom(QvSocket s, void* buffer, size_t length, Endpoint* from,
                 unsigned flags = kNone);
long receiveFrom(QvSocket s, void* buffer, size_t length, sockaddr* from, uint32_t* fromLength,
                 unsigned flags = kNone);

// ---- receiving within a time ------------------------------------------------
// A receive that waits itself, without a poll before it: the socket's
// receive time-out (SO_RCVTIMEO) bounds the wait. Setting it is a system
// call of its own, so the caller keeps what is set in a ReceiveTimeout (one
// per socket, for the socket's life) and it is set again only when it must:
// when it is not known yet, when it would end the wait more than
// kReceiveSlackMicros after the deadline (plus the kernel's timer
// granularity), or after it ran out while time was left; a deadline that
// keeps the same distance from call to call sets it once. The setting stays
// on the socket, so only its owner may use this, on a blocking socket it
// reads alone. A zero-filled ReceiveTimeout (as calloc leaves it) is "not
// known yet".
struct ReceiveTimeout {
  int64_t setUs;  // what the socket has: kNoLimit none, 0 not known
};
constexpr int64_t kReceiveSlackMicros = 1000;

// Bytes received (0: the peer closed the stream), or -1: with EAGAIN
// (isWouldBlock) when the deadline passed before anything came, else the
// reason. A deadline already passed only looks (a receive that does not
// wait). EINTR resumes for the time left. A null timeout waits the other
// way, for a socket the caller may not change: a wait for readable, then a
// receive that does not block (a datagram another reader took, or one the
// kernel dropped on reading, means waiting again). from may be null.
long receiveWithin(QvSocket s, void* buffer, size_t length, const Deadline& deadline,
                   ReceiveTimeout* timeout, unsigned flags = kNone);
long receiveFromWithin(QvSocket s, void* buffer, size_t length, sockaddr* from,
                       uint32_t* fromLength, const Deadline& deadline, ReceiveTimeout* timeout,
                       unsigned flags = kNone);

}  // namespace qv::net

#endif
