// The TCP service transport: a listener that accepts, and connection
// transports that collect calls and send replies without ever waiting for
// a peer, so no peer holds the serving loop.
//
// A call is served once its whole record is buffered (a decode then never
// waits and knows how much the record still holds); a framing error, a
// record over the limit or a record that is no call closes the connection.
// A reply goes out in one send where the peer takes it; what it does not
// take is queued, and until the queue drains the connection is not read
// (the run loop watches it for room instead). Connections idle or stalled
// for too long are closed, as is one whose record in progress falls below
// the minimum rate. When the process runs out of descriptors, or the
// watched set is full, the connection idle the longest makes room for a
// new one; one with a record in progress or replies queued never does.
// Records in progress share the process-wide budget of the record streams:
// a record that needs more closes the connection holding the largest and
// slowest incomplete record (itself, when that is the one).
#include "rpc/server/svc_tcp.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/svc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/owners.h"
#include "net/ipv4.h"
#include "net/socket.h"
#include "rpc/server/registry.h"
#include "rpc/server/transport_steps.h"
#include "xdr/record_stream.h"

#include <malloc.h>

namespace qv::rpc::server {
namespace {

TcpConnection* g_connections = nullptr;  // newest first
uint64_t g_nextSweep = 0;                // no connection is due before; 0 none
uint32_t g_queuing = 0;                  // connections with queued replies
std::atomic<uint32_t> g_minRate{kDefaultMinRate};  // bytes per second

TcpConnection* connectionOf(SVCXPRT* transport) {
  return static_cast<TcpConnection*>(transport->private1);
}

uint64_t now() { return QvRtosAbstractionTime_getTicks64(); }

uint64_t ticksFor(uint32_t seconds) {
  return uint64_t{seconds} * QvRtosAbstractionTime_getTicksPerSec();
}

void noteDeadline(uint64_t ticks) {
  if (g_nextSweep == 0 || ticks < g_nextSweep) g_nextSweep = ticks;
}

bool hasQueue(const TcpConnection* connection) {
  return connection->queuedTo != connection->queuedFrom;
}

void died(TcpConnection* connection) { connection->status = TransportDied; }

// Gives free heap pages back to the system (after a large record was freed,
// its buffer would stay resident in the heap).
void returnFreedMemory() { malloc_trim(0); }

// The last failed send or receive would have had to wait.
bool wouldBlock() {
  return net::classify(net::Call::kTransfer, net::lastError()) == net::Outcome::kInProgress;
}

// ---- record stream callbacks -------------------------------------------------

// What the socket holds now; 0 when nothing (the stream then waits for the
// run loop to find the socket readable again).
int32_t readConnection(void* handle, void* buffer, int32_t length) {
  auto* transport = static_cast<SVCXPRT*>(handle);
  TcpConnection* connection = connectionOf(transport);
  const long got =
      net::receive(transport->socket, buffer, static_cast<size_t>(length), net::kDontWait);
  if (got < 0 && wouldBlock()) return 0;
  if (got <= 0) {
    died(connection);
    return -1;
  }
  connection->lastProgress = now();
  connection->rateBytes += static_cast<uint64_t>(got);
  noteDeadline(connection->lastProgress + ticksFor(kStallSeconds));
  return static_cast<int32_t>(got);
}

bool enqueue(SVCXPRT* transport, const unsigned char* data, size_t length) {
  TcpConnection* c = connectionOf(transport);
  const bool wasEmpty = !hasQueue(c);
  if (wasEmpty) c->queuedFrom = c->queuedTo = 0;
  if (c->queuedTo - c->queuedFrom + length > kMaxQueuedBytes) return false;
  if (c->queuedCapacity - c->queuedTo < length) {
    const size_t kept = c->queuedTo - c->queuedFrom;
    if (kept > 0) std::memmove(c->queued, c->queued + c->queuedFrom, kept);
    c->queuedFrom = 0;
    c->queuedTo = kept;
    if (c->queuedCapacity - kept < length) {
      const size_t capacity = std::max(kept + length, c->queuedCapacity * 2);
      void* grown = std::realloc(c->queued, capacity);
      if (grown == nullptr) return false;
      c->queued = static_cast<unsigned char*>(grown);
      c->queuedCapacity = capacity;
    }
  }
  std::memcpy(c->queued + c->queuedTo, data, length);
  c->queuedTo += length;
  if (wasEmpty) {
    ++g_queuing;
    c->lastProgress = now();
    const uint64_t due = c->lastProgress + ticksFor(kStallSeconds);
    noteDeadline(due);
    // Not read until the queue drains; the run loop watches it for room.
    pauseWatching(transport, due);
  }
  return true;
}

// The pieces of a reply written from the caller's memory: what the peer
// takes now, the rest queued (copied) behind; more holds back a short last
// segment for the write that ends the record.
long writeConnectionPieces(void* handle, const qv::xdr::OutputPiece* pieces, size_t count,
                           bool more) {
  auto* transport = static_cast<SVCXPRT*>(handle);
  TcpConnection* connection = connectionOf(transport);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].length;
  size_t sent = 0;
  if (!hasQueue(connection)) {
    const long n = qv::net::sendPieces(transport->socket, pieces, count,
                                       qv::net::kDontWait | (more ? unsigned{qv::net::kMore} : 0u));
    if (n < 0 && !wouldBlock()) {
      died(connection);
      return -1;
    }
    if (n > 0) {
      sent = static_cast<size_t>(n);
      connection->lastProgress = now();
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t skip = std::min(sent, pieces[i].length);
    sent -= skip;
    if (skip < pieces[i].length &&
        !enqueue(transport, static_cast<const unsigned char*>(pieces[i].data) + skip,
                 pieces[i].length - skip)) {
      died(connection);
      return -1;
    }
  }
  return static_cast<long>(total);
}

// Sends what the peer takes now and queues the rest.
int32_t writeConnection(void* handle, const void* data, int32_t length) {
  if (length <= 0) return length;
  const qv::xdr::OutputPiece piece{data, static_cast<size_t>(length)};
  return writeConnectionPieces(handle, &piece, 1, false) < 0 ? -1 : length;
}

// Sends queued bytes while the peer takes them; false when the connection
// failed.
bool sendQueue(SVCXPRT* transport) {
  TcpConnection* c = connectionOf(transport);
  const bool had = hasQueue(c);
  while (hasQueue(c)) {
    const long n = net::send(transport->socket, c->queued + c->queuedFrom,
                             c->queuedTo - c->queuedFrom, net::kDontWait);
    if (n < 0) {
      if (wouldBlock()) return true;
      died(c);
      return false;
    }
    c->queuedFrom += static_cast<size_t>(n);
    c->lastProgress = now();
  }
  // Drained: read again, and give a large queue's memory back.
  if (had) --g_queuing;
  resumeWatching(transport);
  if (c->queuedCapacity > kGatherBytes) {
    std::free(c->queued);
    c->queued = nullptr;
    c->queuedCapacity = 0;
  }
  c->queuedFrom = c->queuedTo = 0;
  return true;
}

// ---- records in progress --------------------------------------------------------

// A record in progress that holds memory (more than kRateFreeBytes) is
// watched for the minimum rate from now on; a smaller one only for stalls.
bool holdsMemory(const TcpConnection* c) {
  return qv::xdr::bufferedAfterRecord(&c->stream) > kRateFreeBytes;
}

void watchRate(TcpConnection* c) {
  if (!holdsMemory(c)) {
    c->rateWatched = false;
    return;
  }
  if (c->rateWatched) return;
  c->rateWatched = true;
  c->rateFrom = now();
  c->rateBytes = 0;
  noteDeadline(c->rateFrom + ticksFor(kRateWindowSeconds));
}

// How much closing c would help the budget, and how little it costs: the
// bytes its record holds, weighed by how long it has not moved (a second
// added, so of records that move alike the larger goes first).
double reclaimScore(const TcpConnection* c, uint64_t ticks) {
  const uint64_t held = qv::xdr::heldInputBytes(&c->stream);
  if (held == 0) return 0;
  const uint64_t still = ticks > c->lastProgress ? ticks - c->lastProgress : 0;
  return static_cast<double>(held) *
         (static_cast<double>(still) + static_cast<double>(ticksFor(1)));
}

// Over the budget: the connection whose incomplete record scores highest
// gives way. Null when that is c itself (or no other holds anything).
TcpConnection* bufferVictim(const TcpConnection* c) {
  const uint64_t ticks = now();
  TcpConnection* victim = nullptr;
  double highest = reclaimScore(c, ticks);
  for (TcpConnection* other = g_connections; other != nullptr; other = other->next) {
    if (other == c || other->decoding) continue;
    const double score = reclaimScore(other, ticks);
    if (score > highest) {
      highest = score;
      victim = other;
    }
  }
  return victim;
}

// fillRecord within the budget, watching the rate of a record in progress.
// Never kOverBudget: the connection that gives way is closed here, or,
// when that is this one, the fill fails.
qv::xdr::RecordFill fill(TcpConnection* c, bool mayRead) {
  const uint64_t held = qv::xdr::heldInputBytes(&c->stream);
  for (;;) {
    const qv::xdr::RecordFill result = qv::xdr::fillRecord(&c->stream, mayRead);
    // A large buffer that grew left its smaller predecessor to the heap,
    // resident until given back.
    if (qv::xdr::heldInputBytes(&c->stream) > std::max<uint64_t>(held, kGatherBytes)) {
      returnFreedMemory();
    }
    switch (result) {
      case qv::xdr::RecordFill::kComplete:
        c->rateWatched = false;
        return result;
      case qv::xdr::RecordFill::kPending:
        watchRate(c);
        return result;
      case qv::xdr::RecordFill::kFailed:
        return result;
      case qv::xdr::RecordFill::kOverBudget:
        break;
    }
    TcpConnection* victim = bufferVictim(c);
    if (victim == nullptr) return qv::xdr::RecordFill::kFailed;
    victim->transport->ops->destroy(victim->transport);
  }
}

// At the end of a rate window: false when the record in progress brought
// less than the minimum rate (bytes that arrived but were not read yet
// count: the serving thread may have been busy elsewhere).
bool keptRate(TcpConnection* c) {
  if (!holdsMemory(c)) {
    c->rateWatched = false;
    return true;
  }
  // Not read while replies are queued: the stall rule covers it.
  if (hasQueue(c)) return true;
  size_t waiting = 0;
  if (net::bytesWaiting(c->transport->socket, &waiting) != 0) waiting = 0;
  const uint64_t wanted = uint64_t{g_minRate.load(std::memory_order_relaxed)} * kRateWindowSeconds;
  return c->rateBytes + waiting >= wanted;
}

// ---- connection transport -----------------------------------------------------

int32_t connectionReceive(SVCXPRT* transport, rpc_msg* message) {
  TcpConnection* connection = connectionOf(transport);
  if (connection->status == TransportDied) return 0;
  if (hasQueue(connection) && (!sendQueue(transport) || hasQueue(connection))) return 0;
  if (!connection->decoding) {
    switch (fill(connection, true)) {
      case qv::xdr::RecordFill::kComplete:
        break;
      case qv::xdr::RecordFill::kPending:
        return 0;
      default:
        died(connection);
        return 0;
    }
    connection->decoding = true;
  }
  connection->lastCall = now();
  connection->servedCall = true;
  connection->stream.op = XdrDecode;
  // Established servers close a connection that sends what is no call.
  if (!xdr_callmsg(&connection->stream, message)) {
    died(connection);
    return 0;
  }
  connection->xid = message->xid;
  return 1;
}

// Ends the call that was served; another whole one may be buffered already.
TransportStatus connectionStatus(SVCXPRT* transport) {
  TcpConnection* connection = connectionOf(transport);
  if (connection->status == TransportDied) return TransportDied;
  if (connection->decoding) {
    connection->decoding = false;
    if (qv::xdr::endRecord(&connection->stream)) returnFreedMemory();
  }
  if (hasQueue(connection)) return TransportIdle;
  switch (fill(connection, false)) {
    case qv::xdr::RecordFill::kComplete:
      connection->decoding = true;
      return TransportMoreRequests;
    case qv::xdr::RecordFill::kPending:
      return TransportIdle;
    default:
      died(connection);
      return TransportDied;
  }
}

int32_t connectionGetArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  return decodeArguments(&connectionOf(transport)->stream, filter, object);
}

int32_t connectionReply(SVCXPRT* transport, rpc_msg* message) {
  TcpConnection* connection = connectionOf(transport);
  if (connection->status == TransportDied) return 0;
  connection->stream.op = XdrEncode;
  message->xid = connection->xid;
  const int32_t encoded = xdr_replymsg(&connection->stream, message);
  const int32_t sent = xdrrec_endofrecord(&connection->stream, 1);
  return encoded && sent ? 1 : 0;
}

int32_t connectionFreeArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  return releaseArguments(&connectionOf(transport)->stream, filter, object);
}

void unlink(TcpConnection* connection) {
  if (connection->previous != nullptr) {
    connection->previous->next = connection->next;
  } else {
    g_connections = connection->next;
  }
  if (connection->next != nullptr) connection->next->previous = connection->previous;
}

void connectionDestroy(SVCXPRT* transport) {
  TcpConnection* connection = connectionOf(transport);
  xprt_unregister(transport);
  unlink(connection);
  if (hasQueue(connection)) --g_queuing;
  qv::UniqueSocket(transport->socket).reset();
  // A large record's buffer goes back to the system, not only to the heap,
  // where later records would find it resident.
  const bool large = qv::xdr::heldInputBytes(&connection->stream) > kRateFreeBytes;
  if (connection->stream.ops != nullptr && connection->stream.ops->destroy != nullptr) {
    connection->stream.ops->destroy(&connection->stream);
  }
  std::free(connection->queued);
  std::free(connection);
  std::free(transport);
  if (large) returnFreedMemory();
}

constexpr ServiceTransportOps kConnectionOps = {connectionReceive,  connectionStatus,
                                                connectionGetArgs,  connectionReply,
                                                connectionFreeArgs, connectionDestroy};

// The stream is destroyed by its owner's destroy.
struct StreamCloser {
  void operator()(XdrStream* stream) const {
    if (stream->ops != nullptr && stream->ops->destroy != nullptr) stream->ops->destroy(stream);
  }
};

SVCXPRT* makeConnection(QvSocket socket, const TcpRendezvous& settings) {
  qv::UniqueMalloc<SVCXPRT> transport(static_cast<SVCXPRT*>(std::calloc(1, sizeof(SVCXPRT))));
  qv::UniqueMalloc<TcpConnection> connection(
      static_cast<TcpConnection*>(std::calloc(1, sizeof(TcpConnection))));
  if (transport != nullptr && connection != nullptr) {
    xdrrec_create(&connection->stream, settings.sendSize, settings.receiveSize, transport.get(),
                  readConnection, writeConnection);
  }
  if (transport == nullptr || connection == nullptr || connection->stream.ops == nullptr) {
    rpc_diagnostic("svc_tcp: makefd_xprt: out of memory\n");
    return nullptr;
  }
  std::unique_ptr<XdrStream, StreamCloser> stream(&connection->stream);
  qv::xdr::wholeRecordInput(&connection->stream);
  qv::xdr::gatherOutput(&connection->stream, kGatherBytes);
  qv::xdr::writeFromCaller(&connection->stream, writeConnectionPieces);
  qv::xdr::setRecordLimit(&connection->stream, settings.maxRecord);
  connection->status = TransportIdle;
  connection->lastCall = connection->lastProgress = now();
  connection->idleSeconds = settings.idleSeconds;
  connection->transport = transport.get();
  transport->socket = socket;
  transport->port = 0;
  transport->ops = &kConnectionOps;
  transport->verifier.body = connection->verifierBody;
  transport->private1 = connection.get();
  if (!xprt_register(transport.get())) return nullptr;
  stream.release();
  connection->next = g_connections;
  if (g_connections != nullptr) g_connections->previous = connection.get();
  g_connections = connection.get();
  if (connection->idleSeconds != 0) {
    noteDeadline(connection->lastCall + ticksFor(connection->idleSeconds));
  }
  connection.release();
  return transport.release();
}

// The tick at which the connection is to be closed; 0 never.
uint64_t deadlineOf(const TcpConnection* c) {
  uint64_t due = c->idleSeconds != 0 ? c->lastCall + ticksFor(c->idleSeconds) : 0;
  const bool stalled =
      hasQueue(c) || (!c->decoding && qv::xdr::bufferedAfterRecord(&c->stream) > 0);
  if (stalled) {
    const uint64_t stall = c->lastProgress + ticksFor(kStallSeconds);
    if (due == 0 || stall < due) due = stall;
  }
  if (c->rateWatched) {
    const uint64_t window = c->rateFrom + ticksFor(kRateWindowSeconds);
    if (due == 0 || window < due) due = window;
  }
  return due;
}

// A connection that may give way to a new one: nothing of a record
// buffered, no reply queued.
bool idleNow(const TcpConnection* c) {
  return !hasQueue(c) && !c->decoding && qv::xdr::bufferedAfterRecord(&c->stream) == 0;
}

// Which of two idle connections goes first: one that never sent a whole
// call (under churn, the newcomers that sent nothing yet), then the one
// idle longer.
bool goesBefore(const TcpConnection* a, const TcpConnection* b) {
  if (a->servedCall != b->servedCall) return !a->servedCall;
  return a->lastProgress < b->lastProgress;
}

// Closes the connection idle the longest, to admit a new one. Candidates
// whose peer has sent bytes not read yet (a call on its way) are passed
// over; after a few of them, no one is closed.
bool closeLongestIdle() {
  constexpr int kMaxPassedOver = 16;
  const TcpConnection* passedOver[kMaxPassedOver];
  int passed = 0;
  for (;;) {
    TcpConnection* first = nullptr;
    for (TcpConnection* c = g_connections; c != nullptr; c = c->next) {
      if (!idleNow(c) || std::find(passedOver, passedOver + passed, c) != passedOver + passed) {
        continue;
      }
      if (first == nullptr || goesBefore(c, first)) first = c;
    }
    if (first == nullptr) return false;
    if (net::waitReadable(first->transport->socket, 0) == 0) {
      first->transport->ops->destroy(first->transport);
      return true;
    }
    if (passed == kMaxPassedOver) return false;
    passedOver[passed++] = first;
  }
}

// ---- listening transport ------------------------------------------------------

TcpRendezvous* rendezvousOf(SVCXPRT* transport) {
  return static_cast<TcpRendezvous*>(transport->private1);
}

QvSocket acceptOne(SVCXPRT* transport, sockaddr_in* peer, uint32_t* peerLength) {
  *peerLength = sizeof *peer;
  return net::accept(transport->socket, reinterpret_cast<sockaddr*>(peer), peerLength);
}

// Accepts one connection; there is never a request to serve here.
int32_t rendezvousReceive(SVCXPRT* transport, rpc_msg*) {
  TcpRendezvous* rendezvous = rendezvousOf(transport);
  sockaddr_in peer{};
  uint32_t peerLength = 0;
  QvSocket socket = acceptOne(transport, &peer, &peerLength);
  // Out of descriptors, the connection idle the longest gives way: idle
  // connections must not lock new clients out.
  if (socket == kQvInvalidSocket && net::isOutOfDescriptors(net::lastError()) &&
      closeLongestIdle()) {
    socket = acceptOne(transport, &peer, &peerLength);
  }
  if (socket == kQvInvalidSocket) {
    // Without a free descriptor the pending connection stays queued and
    // the listener readable: stop watching it for a while rather than
    // spin, and keep serving the connections there are.
    if (net::isOutOfDescriptors(net::lastError())) {
      uint32_t& backoff = rendezvous->backoffMs;
      backoff = backoff == 0 ? kFirstBackoffMs : backoff * 2;
      if (backoff > kLongestBackoffMs) backoff = kLongestBackoffMs;
      const uint64_t ticksPerMs = QvRtosAbstractionTime_getTicksPerSec() / 1000;
      pauseWatching(transport, QvRtosAbstractionTime_getTicks64() + backoff * ticksPerMs);
    }
    return 0;
  }
  qv::UniqueSocket owned(socket);
  rendezvous->backoffMs = 0;
  // A full watched set locks new clients out as surely as a lack of
  // descriptors.
  if (svc_fdset.count >= SVC_FDSET_SIZE) closeLongestIdle();
  // Segments go out at once: a reply is one send, nothing waits for an ACK.
  net::setOption(socket, net::Option::kNoDelay, 1);
  SVCXPRT* connection = makeConnection(socket, *rendezvous);
  if (connection == nullptr) return 0;
  owned.release();
  std::memcpy(&connection->remoteAddress, &peer, sizeof connection->remoteAddress);
  connection->addressLength = static_cast<int32_t>(peerLength);
  return 0;
}

TransportStatus rendezvousStatus(SVCXPRT*) { return TransportIdle; }

// No call ever arrives on the listener; fail instead of touching a stream
// it does not have.
int32_t rendezvousGetArgs(SVCXPRT*, XdrFilter, void*) { return 0; }
int32_t rendezvousReply(SVCXPRT*, rpc_msg*) { return 0; }
int32_t rendezvousFreeArgs(SVCXPRT*, XdrFilter, void*) { return 0; }

// The accepted connections stay.
void rendezvousDestroy(SVCXPRT* transport) {
  xprt_unregister(transport);
  qv::UniqueSocket(transport->socket).reset();
  transport->port = 0;
  std::free(transport->private1);
  std::free(transport);
}

constexpr ServiceTransportOps kRendezvousOps = {rendezvousReceive,  rendezvousStatus,
                                                rendezvousGetArgs,  rendezvousReply,
                                                rendezvousFreeArgs, rendezvousDestroy};

}  // namespace

uint64_t closeExpiredConnections(uint64_t ticks) {
  if (g_nextSweep == 0 || ticks < g_nextSweep) return g_nextSweep;
  g_nextSweep = 0;
  for (TcpConnection* c = g_connections; c != nullptr;) {
    TcpConnection* next = c->next;
    if (c->rateWatched && c->rateFrom + ticksFor(kRateWindowSeconds) <= ticks) {
      if (!keptRate(c)) {
        c->transport->ops->destroy(c->transport);
        c = next;
        continue;
      }
      c->rateFrom = ticks;
      c->rateBytes = 0;
    }
    const uint64_t due = deadlineOf(c);
    if (due != 0 && due <= ticks) {
      c->transport->ops->destroy(c->transport);
    } else if (due != 0) {
      noteDeadline(due);
    }
    c = next;
  }
  return g_nextSweep;
}

void connectionsWithQueuedReplies(QvFdSet* set) {
  set->count = 0;
  if (g_queuing == 0) return;
  for (const TcpConnection* c = g_connections; c != nullptr; c = c->next) {
    if (hasQueue(c) && set->count < kQvFdSetSize) {
      set->sockets[set->count++] = c->transport->socket;
    }
  }
}

bool sendQueuedReplies(int64_t socket) {
  SVCXPRT* transport = transportFor(socket);
  if (!isTcpConnection(transport)) return false;
  TcpConnection* connection = connectionOf(transport);
  if (!sendQueue(transport)) {
    transport->ops->destroy(transport);
    return false;
  }
  if (hasQueue(connection)) return false;
  if (connection->decoding) return true;
  return qv::xdr::bufferedAfterRecord(&connection->stream) > 0;
}

bool isTcpConnection(const SVCXPRT* transport) {
  return transport != nullptr && transport->ops == &kConnectionOps;
}

uint32_t tcpCallXid(const SVCXPRT* transport) {
  return static_cast<const TcpConnection*>(transport->private1)->xid;
}

void setTcpCallXid(SVCXPRT* transport, uint32_t xid) { connectionOf(transport)->xid = xid; }

}  // namespace qv::rpc::server

using namespace qv::rpc::server;

extern "C" {

QV_EXPORT SVCXPRT* svctcp_create(int64_t socket, uint32_t sendSize, uint32_t receiveSize) {
  qv::UniqueSocket made;
  if (socket == RPC_NEW_SOCKET) {
    made.reset(qv::net::open(qv::net::Kind::kTcp));
    if (!made) {
      // The words (a UDP socket, a file name) are those established servers
      // print for this failure; logs and scripts match them, so they stay.
      std::perror("svctcp_.c - udp socket creation problem");
      return nullptr;
    }
    socket = made.get();
  }
  // A socket that is bound already keeps its address (this bind fails).
  rpc_bind_any_port(static_cast<int>(socket), nullptr);
  qv::net::Endpoint local;
  // Bursts of connections wait in the backlog rather than being refused.
  if (qv::net::localEndpoint(socket, &local) != 0 ||
      qv::net::listen(socket, qv::net::kMaxBacklog) != 0) {
    std::perror("svctcp_.c - cannot getsockname or listen");
    return nullptr;
  }
  // A connection that poll reported may be gone by the time it is taken;
  // accepting must then fail, not block the serving thread.
  qv::net::setBlocking(socket, false);
  qv::UniqueMalloc<TcpRendezvous> rendezvous(
      static_cast<TcpRendezvous*>(std::calloc(1, sizeof(TcpRendezvous))));
  qv::UniqueMalloc<SVCXPRT> transport(static_cast<SVCXPRT*>(std::calloc(1, sizeof(SVCXPRT))));
  if (rendezvous == nullptr || transport == nullptr) {
    rpc_diagnostic("svctcp_create: out of memory\n");
    return nullptr;
  }
  rendezvous->sendSize = sendSize;
  rendezvous->receiveSize = receiveSize;
  rendezvous->idleSeconds = kDefaultIdleSeconds;
  transport->socket = socket;
  transport->port = local.port;
  transport->ops = &kRendezvousOps;
  transport->verifier = _null_auth;
  transport->private1 = rendezvous.get();
  if (!xprt_register(transport.get())) return nullptr;
  made.release();
  rendezvous.release();
  return transport.release();
}

QV_EXPORT uint32_t svctcp_set_min_rate(uint32_t bytesPerSecond) {
  return g_minRate.exchange(bytesPerSecond == 0 ? kDefaultMinRate : bytesPerSecond);
}

QV_EXPORT int32_t svctcp_set_limits(SVCXPRT* transport, uint32_t maxRecordBytes,
                                    uint32_t idleSeconds) {
  if (transport == nullptr) return 0;
  if (transport->ops == &kRendezvousOps) {
    TcpRendezvous* rendezvous = rendezvousOf(transport);
    rendezvous->maxRecord = maxRecordBytes;
    rendezvous->idleSeconds = idleSeconds;
    return 1;
  }
  if (!isTcpConnection(transport)) return 0;
  TcpConnection* connection = connectionOf(transport);
  qv::xdr::setRecordLimit(&connection->stream, maxRecordBytes);
  connection->idleSeconds = idleSeconds;
  if (idleSeconds != 0) noteDeadline(connection->lastCall + ticksFor(idleSeconds));
  return 1;
}

}  // extern "C"
