// Inside the server side: the TCP service transport's private records and
// what the run loop asks of its connections.
#ifndef QV_RPC_SERVER_SVC_TCP_H
#define QV_RPC_SERVER_SVC_TCP_H

#include <QvONCRPC/svc.h>

#include <cstddef>
#include <cstdint>

struct QvFdSet;

namespace qv::rpc::server {

// private1 of a listening transport.
struct TcpRendezvous {
  uint32_t sendSize;     // record stream sizes of each accepted connection
  uint32_t receiveSize;
  // How long the listener is left unwatched after the process ran out of
  // descriptors; doubles while accepting keeps failing, 0 after a success.
  uint32_t backoffMs;
  uint32_t maxRecord;    // of each accepted connection; 0 the process-wide one
  uint32_t idleSeconds;  // of each accepted connection; 0 never closed for idling
};

// private1 of a connection transport. Calls are collected without waiting
// (whole records, see xdr/record_stream.h); replies the peer does not take
// at once are queued, and while any are, no further call is read.
struct TcpConnection {
  TransportStatus status;  // TransportDied once a read, write or framing failed
  uint32_t xid;            // of the call being served
  XdrStream stream;        // record stream over the connection
  char verifierBody[RPC_MAX_AUTH_BYTES];
  bool decoding;           // a call's record is being served
  unsigned char* queued;   // reply bytes not yet taken: [queuedFrom, queuedTo)
  size_t queuedFrom;
  size_t queuedTo;
  size_t queuedCapacity;
  uint64_t lastCall;       // ticks: accepted, or the last whole call
  uint64_t lastProgress;   // ticks: accepted, or bytes last moved
  bool servedCall;         // a whole call came on this connection
  // A record in progress keeps the minimum rate: from rateFrom on, while
  // rateWatched, rateBytes came.
  bool rateWatched;
  uint64_t rateFrom;
  uint64_t rateBytes;
  uint32_t idleSeconds;
  SVCXPRT* transport;
  TcpConnection* previous;  // every connection of the process, in one list
  TcpConnection* next;
};

// A connection without progress this long on a record it has begun, or on
// replies queued for it, is closed.
constexpr uint32_t kStallSeconds = 35;
// A record in progress that holds more than kRateFreeBytes must bring at
// least the minimum rate (bytes per second, svctcp_set_min_rate) over each
// window of this many seconds.
constexpr uint32_t kRateWindowSeconds = 10;
constexpr uint32_t kRateFreeBytes = 64u << 10;
constexpr uint32_t kDefaultMinRate = 1024;
constexpr uint32_t kDefaultIdleSeconds = 300;
// Replies queued for a peer that does not read: more than this closes the
// connection.
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
// Output is gathered up to this many bytes per write.
constexpr uint32_t kGatherBytes = 1u << 20;
// The listener's pause after running out of descriptors: first, longest.
constexpr uint32_t kFirstBackoffMs = 10;
constexpr uint32_t kLongestBackoffMs = 1000;

// For the run loop. Closes the connections idle or stalled for too long
// and returns the tick at which the next one may be due (0: none).
uint64_t closeExpiredConnections(uint64_t now);
// Adds the sockets of connections with queued replies to set.
void connectionsWithQueuedReplies(QvFdSet* set);
// Sends what is queued for the connection on socket; true when the queue
// emptied and a whole call is buffered already (serve it now: its socket
// may never become readable again).
bool sendQueuedReplies(int64_t socket);

// The connection transport's current call (a CALLIT answered later).
bool isTcpConnection(const SVCXPRT* transport);
uint32_t tcpCallXid(const SVCXPRT* transport);
void setTcpCallXid(SVCXPRT* transport, uint32_t xid);

}  // namespace qv::rpc::server

#endif
