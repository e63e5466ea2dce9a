// The TCP client transport: calls and replies as records of a
// record-marking stream over one connection made at creation.
#include "frame/owners.h"
#include "net/ipv4.h"
#include "net/socket.h"
#include "rpc/client/client_internal.h"
#include "xdr/record_stream.h"

#include <QvONCRPC/pmap.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::rpc::client {
namespace {

struct TcpClientPrivate {
  QvSocket socket;
  int32_t ownsSocket;
  rpc_timeval wait;  // a call's total time
  int32_t waitSet;   // 1 after CLNT_SET_TIMEOUT: calls no longer change wait
  int64_t deadlineUs;  // the running call's end (net::nowMicros), -1 none
  // The receive time-out set on a socket of its own; a given socket is
  // never changed, its receives wait for readable first.
  qv::net::ReceiveTimeout receiveTimeout;
  int32_t moreWaiting;  // given socket: the last receive filled its whole buffer
  sockaddr_in server;
  RpcError error;  // the stream callbacks store their failures here
  char header[24];
  uint32_t headerLength;
  XdrStream stream;
};

// Records up to this size go out in one send (longer ones in sends of
// about this size).
constexpr uint32_t kGatherBytes = 1u << 20;

TcpClientPrivate* privateOf(CLIENT* client) {
  return static_cast<TcpClientPrivate*>(client->privateData);
}

int64_t waitMicros(rpc_timeval t) {
  const int64_t us = toMicros(t);
  return us > 0 ? us : 0;
}

// What is left of the running call's time; 0 once it has passed. A peer
// that keeps sending (records with other xids, a record trickled byte by
// byte) cannot stretch the call: every wait is measured against one end.
int64_t leftMicros(const TcpClientPrivate* p) {
  const int64_t left = p->deadlineUs - qv::net::nowMicros();
  return left > 0 ? left : 0;
}

int32_t readFromServer(void* handle, void* destination, int32_t maximum) {
  auto* p = static_cast<TcpClientPrivate*>(handle);
  if (maximum == 0) return 0;
  const int64_t left = p->deadlineUs >= 0 ? leftMicros(p) : waitMicros(p->wait);
  if (left == 0) {
    p->error.status = RpcTimedOut;
    return -1;
  }
  const size_t length = static_cast<size_t>(maximum);
  long received = -1;
  // A given socket is read after a wait for readable; but after a receive
  // that filled the whole buffer more is likely queued: take it without a
  // wait first. Its own socket's receive waits itself.
  if (p->moreWaiting) {
    received = qv::net::receive(p->socket, destination, length, qv::net::kDontWait);
    if (received < 0) {
      const qv::net::Outcome outcome = qv::net::classify(qv::net::Call::kTransfer, errno);
      if (outcome == qv::net::Outcome::kFailed || outcome == qv::net::Outcome::kGone) {
        p->error.status = RpcCantReceive;
        p->error.errorNumber = errno;
        return -1;
      }
    }
  }
  if (received < 0) {
    received = qv::net::receiveWithin(p->socket, destination, length,
                                      qv::net::Deadline::after(left),
                                      p->ownsSocket ? &p->receiveTimeout : nullptr);
  }
  p->moreWaiting = !p->ownsSocket && received == maximum;
  if (received < 0) {
    if (qv::net::isWouldBlock(errno)) {
      p->error.status = RpcTimedOut;
    } else {
      p->error.status = RpcCantReceive;
      p->error.errorNumber = errno;
    }
    return -1;
  }
  if (received == 0) {
    p->error.status = RpcCantReceive;
    p->error.errorNumber = ECONNRESET;
    return -1;
  }
  return static_cast<int32_t>(received);
}

// A server that stops taking bytes (it never reads, or it hangs) must not
// hold the call forever in a blocking send: the wait for room ends with the
// call's time, or, for a one-way call (no time of its own), after the
// default total time-out.
int64_t sendWaitMicros(const TcpClientPrivate* p) {
  if (p->deadlineUs >= 0) return leftMicros(p);
  const int64_t us = toMicros(p->wait);
  return us > 0 ? us : toMicros(kDefaultTotalTimeout);
}

// The pieces of a record written from the caller's memory, with the same
// waits as writeToServer; more holds back a short last segment for the
// write that ends the record.
long writePiecesToServer(void* handle, const qv::xdr::OutputPiece* pieces, size_t count, bool more) {
  auto* p = static_cast<TcpClientPrivate*>(handle);
  // A copy the loop below advances as the socket takes bytes.
  qv::net::Piece parts[qv::xdr::kMaxOutputPieces];
  if (count > qv::xdr::kMaxOutputPieces) return -1;
  long total = 0;
  for (size_t i = 0; i < count; ++i) {
    parts[i] = pieces[i];
    total += static_cast<long>(pieces[i].length);
  }
  size_t first = 0;
  long done = 0;
  while (done < total) {
    const long sent = qv::net::sendPieces(p->socket, parts + first, count - first,
                                          qv::net::kDontWait | (more ? unsigned{qv::net::kMore} : 0u));
    if (sent < 0 && qv::net::classify(qv::net::Call::kTransfer, errno) ==
                        qv::net::Outcome::kInProgress) {
      const int ready = qv::net::waitWritable(p->socket, sendWaitMicros(p));
      if (ready > 0) continue;
      if (ready == 0) errno = ETIMEDOUT;
    }
    if (sent <= 0) {
      p->error.status = RpcCantSend;
      p->error.errorNumber = sent < 0 ? errno : EPIPE;
      return -1;
    }
    done += sent;
    size_t left = static_cast<size_t>(sent);
    while (left > 0 && left >= parts[first].length) left -= parts[first++].length;
    if (left > 0) {
      parts[first].data = static_cast<const char*>(parts[first].data) + left;
      parts[first].length -= left;
    }
  }
  return total;
}

int32_t writeToServer(void* handle, const void* data, int32_t length) {
  if (length <= 0) return length;
  const qv::xdr::OutputPiece piece{data, static_cast<size_t>(length)};
  return writePiecesToServer(handle, &piece, 1, false) < 0 ? -1 : length;
}

// The xid is the stored header's first four bytes taken as a
// little-endian number and decremented: the most significant wire byte
// steps down, borrowing from the following bytes.
uint32_t nextXid(char* header) {
  auto* bytes = reinterpret_cast<unsigned char*>(header);
  for (int i = 0; i < 4; ++i) {
    if (bytes[i]-- != 0) break;
  }
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

RpcStatus tcpCall(CLIENT* client, uint32_t procedure, XdrFilter argumentFilter, void* arguments,
                  XdrFilter resultFilter, void* results, rpc_timeval timeout) {
  TcpClientPrivate* p = privateOf(client);
  XdrStream* stream = &p->stream;
  if (!p->waitSet) p->wait = timeout;
  const bool sendNow = resultFilter != nullptr || !isZero(timeout);
  // One end for the whole call, refreshed credentials' second tries included.
  p->deadlineUs = sendNow && !isZero(timeout) ? qv::net::nowMicros() + waitMicros(p->wait) : -1;
  p->moreWaiting = 0;
  int refreshes = 2;

  for (;;) {
    stream->op = XdrEncode;
    p->error.status = RpcSuccess;
    const uint32_t xid = nextXid(p->header);
    int32_t procedureUnit = static_cast<int32_t>(procedure);
    if (!stream->ops->putBytes(stream, p->header, p->headerLength) ||
        !stream->ops->putLong(stream, &procedureUnit) ||
        !client->auth->ops->marshal(client->auth, stream) ||
        !orVoid(argumentFilter)(stream, arguments, XDR_NO_BOUND)) {
      if (p->error.status == RpcSuccess) p->error.status = RpcCantEncodeArgs;
      xdrrec_endofrecord(stream, 1);
      return p->error.status;
    }
    if (!xdrrec_endofrecord(stream, sendNow ? 1 : 0)) {
      p->error.status = RpcCantSend;
      return RpcCantSend;
    }
    if (!sendNow) return RpcSuccess;
    if (isZero(timeout)) {
      p->error.status = RpcTimedOut;
      return RpcTimedOut;
    }

    stream->op = XdrDecode;
    rpc_msg reply{};
    // After a call whose reply never began, the stream already stands where
    // the next record starts. Every later record is skipped to, so each
    // round reads on or fails.
    bool skip = !qv::xdr::betweenRecords(stream);
    for (;; skip = true) {
      reply = rpc_msg{};
      reply.reply.accepted.verf = _null_auth;
      reply.reply.accepted.results.where = nullptr;
      reply.reply.accepted.results.filter = asXdrFilter(xdr_void);
      if (skip && !xdrrec_skiprecord(stream)) {
        if (p->error.status == RpcSuccess) p->error.status = RpcCantReceive;
        return p->error.status;
      }
      if (xdr_replymsg(stream, &reply)) {
        if (reply.xid == xid) break;
        releaseVerifier(&reply.reply.accepted.verf);
        continue;
      }
      releaseVerifier(&reply.reply.accepted.verf);
      if (p->error.status != RpcSuccess) return p->error.status;
    }

    // The results follow in the same record, read only once the verifier
    // has passed.
    if (!settleReply(client->auth, &reply, &p->error, &refreshes, stream, resultFilter,
                     results)) {
      return p->error.status;
    }
  }
}

void tcpAbort(CLIENT*) {}

void tcpGetError(CLIENT* client, RpcError* error) { *error = privateOf(client)->error; }

int32_t tcpFreeResults(CLIENT* client, XdrFilter resultFilter, void* results) {
  return freeResultsThrough(&privateOf(client)->stream, resultFilter, results);
}

void tcpDestroy(CLIENT* client) {
  TcpClientPrivate* p = privateOf(client);
  destroyTransport(client, p->socket, p->ownsSocket != 0, &p->stream);
}

int32_t tcpControl(CLIENT* client, uint32_t request, void* data) {
  TcpClientPrivate* p = privateOf(client);
  if (data == nullptr) return 0;
  switch (request) {
    case CLNT_SET_TIMEOUT:
      p->wait = *static_cast<const rpc_timeval*>(data);
      p->waitSet = 1;
      return 1;
    case CLNT_GET_TIMEOUT:
      *static_cast<rpc_timeval*>(data) = p->wait;
      return 1;
    case CLNT_GET_SERVER_ADDR:
      std::memcpy(data, &p->server, sizeof p->server);
      return 1;
    default:
      return controlCommon(request, data, p->header, p->socket, &p->server);
  }
}

constexpr ClientOps kTcpOps = {tcpCall,        tcpAbort,   tcpGetError,
                               tcpFreeResults, tcpDestroy, tcpControl};

void outOfMemory() {
  rpc_diagnostic("clnttcp_create: out of memory\n");
  setCreateError(RpcSystemError, ENOMEM);
}

}  // namespace
}  // namespace qv::rpc::client

using namespace qv::rpc::client;

int rpc_connect_timed(int socket, const sockaddr* address, uint32_t length,
                      rpc_timeval timeout) {
  const int64_t us = toMicros(timeout);
  const int error = qv::net::connectWithin(socket, address, length, us > 0 ? us : 0);
  // The socket is left blocking, whatever mode it came in.
  qv::net::setBlocking(socket, true);
  errno = error;
  return error == 0 ? 0 : -1;
}

CLIENT* clnttcp_create(sockaddr_in* address, uint32_t program, uint32_t version, int* socket,
                       uint32_t sendSize, uint32_t receiveSize) {
  qv::UniqueMalloc<CLIENT> client(static_cast<CLIENT*>(std::malloc(sizeof(CLIENT))));
  qv::UniqueMalloc<TcpClientPrivate> p(
      static_cast<TcpClientPrivate*>(std::calloc(1, sizeof(TcpClientPrivate))));
  if (!client || !p) {
    outOfMemory();
    return nullptr;
  }
  if (!lookUpPortIfUnset(address, program, version, PMAP_PROTOCOL_TCP)) return nullptr;

  // A socket made here is handed to the caller only once the handle exists,
  // so a failed creation never leaves it a closed descriptor.
  qv::UniqueSocket made;
  if (*socket == RPC_NEW_SOCKET) {
    made.reset(qv::net::open(qv::net::Kind::kTcp));
    if (!made) {
      setCreateError(RpcSystemError, errno);
      return nullptr;
    }
    rpc_bind_any_port(static_cast<int>(made.get()), nullptr);
    qv::net::setZeroLinger(made.get());
    qv::net::setOption(made.get(), qv::net::Option::kNoDelay, 1);
    if (rpc_connect_timed(static_cast<int>(made.get()), reinterpret_cast<const sockaddr*>(address),
                          sizeof *address, kTcpConnectTimeout) != 0) {
      setCreateError(RpcSystemError, errno);
      return nullptr;
    }
    p->socket = made.get();
    p->ownsSocket = 1;
  } else {
    p->socket = *socket;
    p->ownsSocket = 0;
  }
  p->server = *address;
  p->wait = {0, 0};
  p->waitSet = 0;
  p->deadlineUs = -1;

  p->headerLength = encodeCallHeader(p->header, sizeof p->header, program, version);
  if (p->headerLength == 0) return nullptr;

  xdrrec_create(&p->stream, sendSize, receiveSize, p.get(), readFromServer, writeToServer);
  if (p->stream.ops == nullptr) {
    setCreateError(RpcSystemError, ENOMEM);
    return nullptr;
  }
  // A call's record leaves in one send of all its fragments.
  qv::xdr::gatherOutput(&p->stream, kGatherBytes);
  // A large opaque leaves from the caller's memory.
  qv::xdr::writeFromCaller(&p->stream, writePiecesToServer);
  if (made) *socket = static_cast<int>(made.release());
  client->ops = &kTcpOps;
  client->privateData = p.release();
  client->auth = authnone_create();
  return client.release();
}
