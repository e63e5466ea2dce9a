// RPC server side: service transports, the transport and service
// registries, dispatch, the reply functions, the run loop, the UDP and TCP
// service transports and the embedded port mapper service.
//
// Threads: the registries, svc_fdset and every transport belong to the
// serving thread (the one inside svc_run or svc_getreqset). Register,
// unregister and create transports there, or while nothing serves; nothing
// here takes a lock. The one call meant for another thread is svc_run_stop.
#ifndef QVONCRPC_SVC_H
#define QVONCRPC_SVC_H

#include <QvErrorHandling/QvExport.h>
#include <QvONCRPC/auth.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/xdr.h>

#include <cstdint>

extern "C" {

// An IPv4 socket address, laid out as the system's struct sockaddr_in
// (16 bytes; port and address in network byte order).
struct svc_in_addr {
  uint32_t s_addr;
};
struct svc_sockaddr_in {
  uint16_t sin_family;
  uint16_t sin_port;
  svc_in_addr sin_addr;
  unsigned char sin_zero[8];
};

struct ServiceTransportOps;

// A service transport. Applications read its fields and reach its
// operations directly; the transport that made it owns it until destroy.
struct SVCXPRT {
  int64_t socket;                   // descriptor and key in the transport table
  uint16_t port;                    // local port, host byte order; 0 where none
  const ServiceTransportOps* ops;
  int32_t addressLength;            // bytes of remoteAddress in use (16)
  svc_sockaddr_in remoteAddress;    // peer of the request being served
  opaque_auth verifier;             // sent back in every accepted reply
  void* private1;                   // the transport kind's own
  void* private2;                   // the transport kind's own
};

enum TransportStatus : int32_t {
  TransportDied = 0,          // connection gone: the transport must be destroyed
  TransportMoreRequests = 1,  // another complete request is already buffered
  TransportIdle = 2,          // wait until the socket is ready again
};

struct ServiceTransportOps {
  // Reads one call into message; 1 when a call was decoded.
  int32_t (*receive)(SVCXPRT* transport, rpc_msg* message);
  TransportStatus (*status)(SVCXPRT* transport);
  // Decodes the current call's arguments into object; 1 on success.
  int32_t (*getArgs)(SVCXPRT* transport, XdrFilter filter, void* object);
  // Sends the reply, its xid set to the call's; 1 when sent.
  int32_t (*reply)(SVCXPRT* transport, rpc_msg* message);
  // Releases what getArgs allocated in object; the filter's result.
  int32_t (*freeArgs)(SVCXPRT* transport, XdrFilter filter, void* object);
  // Unregisters the transport, closes its socket and frees it.
  void (*destroy)(SVCXPRT* transport);
};

// The request handed to a dispatch function; valid during the call only.
struct svc_req {
  uint32_t program;
  uint32_t version;
  uint32_t procedure;
  opaque_auth credential;   // raw credential of the call
  void* clientCredential;   // AUTH_UNIX: an authunix_parms; otherwise meaningless
  SVCXPRT* transport;
};

// Decodes the arguments with getArgs, answers with svc_sendreply or an
// svcerr_* function and releases the arguments with freeArgs. Runs on the
// serving thread, one request at a time.
typedef void (*SvcDispatch)(svc_req* request, SVCXPRT* transport);

// A set of sockets in the layout of the system-independent select set: a
// count, then that many sockets in insertion order.
constexpr uint32_t SVC_FDSET_SIZE = 4096;
struct SvcFdSet {
  uint32_t count;
  int64_t sockets[SVC_FDSET_SIZE];
};

// The sockets svc_run watches, in registration order. Registering appends
// without a duplicate check; unregistering removes the first occurrence.
QV_EXPORT extern SvcFdSet svc_fdset;

// The registered transports' descriptors as the system's poll array (each
// entry laid out as struct pollfd): svc_pollfd points at a fixed array of
// SVC_FDSET_SIZE entries, of which the first svc_max_pollfd are in use; a
// transport keeps its entry while registered, a free entry has fd -1.
// Events are readable, plus writable for a TCP connection whose replies
// wait to be taken. Kept by xprt_register and xprt_unregister; for a serving
// loop of the caller's own (poll, then svc_getreq_poll).
struct SvcPollFd {
  int32_t fd;
  int16_t events;
  int16_t revents;
};
QV_EXPORT extern SvcPollFd* svc_pollfd;
QV_EXPORT extern int32_t svc_max_pollfd;

// The same descriptors as the system's select bit set (fd_set on Linux:
// descriptor d is bit d % 64 of word d / 64); descriptors from
// SVC_FDBITS_SIZE on are left out. svc_maxfd is the highest descriptor in
// it, -1 when none. The classic headers call this set svc_fdset.
constexpr uint32_t SVC_FDBITS_SIZE = 1024;
struct SvcFdBits {
  uint64_t bits[SVC_FDBITS_SIZE / 64];
};
QV_EXPORT extern SvcFdBits svc_classic_fdset;
QV_EXPORT extern int32_t svc_maxfd;

// ---- registries -------------------------------------------------------------
// Enters the transport under its socket value (replacing what was there)
// and appends the socket to svc_fdset. 0 when the set is full, the socket
// value is negative or the table cannot grow; nothing is entered then.
QV_EXPORT int32_t xprt_register(SVCXPRT* transport);
// Removes the transport and its socket, if the table holds this transport.
QV_EXPORT void xprt_unregister(SVCXPRT* transport);

// Maps (program, version) to dispatch and, unless protocol is 0, announces
// the pair with the transport's port to the local port mapper (pmap_set;
// 17 UDP, 6 TCP), returning its answer. 0 when the pair is registered with
// another dispatch function or no memory is left. A refused announcement
// leaves the service registered. Blocks while the port mapper answers.
QV_EXPORT int32_t svc_register(SVCXPRT* transport, uint32_t program, uint32_t version,
                               SvcDispatch dispatch, int32_t protocol);
// Removes the service and its port mapper entries (pmap_unset); nothing
// happens for a pair that is not registered.
QV_EXPORT void svc_unregister(uint32_t program, uint32_t version);

// ---- serving ----------------------------------------------------------------
// Serves the sockets 0 to 31 whose bits are set in mask.
QV_EXPORT void svc_getreq(uint32_t mask);
// Serves every registered transport whose socket is in set: reads its
// calls, authenticates them, hands them to the matching dispatch function
// or answers with the error reply, and destroys transports that died.
// Sockets without a transport are skipped. Never waits for a peer.
QV_EXPORT void svc_getreqset(const SvcFdSet* set);

// Serves the entries among entries[0, svc_max_pollfd) whose revents are
// set, as svc_getreqset does (ready counts them, as poll returns it; the
// scan ends once that many were seen): readable ones are read, writable
// ones send their waiting replies, and an entry the system calls invalid
// (POLLNVAL: the descriptor was closed behind the registry's back) loses
// its transport's registration. Then closes idle and stalled TCP
// connections and ends overdue port mapper forwards, as svc_run does
// between waits. entries is svc_pollfd or a copy of it.
QV_EXPORT void svc_getreq_poll(SvcPollFd* entries, int32_t ready);
// Serves the transport registered under descriptor, if any.
QV_EXPORT void svc_getreq_common(int32_t descriptor);

// Replies; each returns 1 when the transport sent the reply.
QV_EXPORT int32_t svc_sendreply(SVCXPRT* transport, XdrFilter resultFilter, void* result);
QV_EXPORT int32_t svcerr_decode(SVCXPRT* transport);    // GARBAGE_ARGS
QV_EXPORT int32_t svcerr_noproc(SVCXPRT* transport);    // PROC_UNAVAIL
QV_EXPORT int32_t svcerr_noprog(SVCXPRT* transport);    // PROG_UNAVAIL
QV_EXPORT int32_t svcerr_progvers(SVCXPRT* transport, uint32_t low, uint32_t high);
QV_EXPORT int32_t svcerr_systemerr(SVCXPRT* transport); // SYSTEM_ERR
QV_EXPORT int32_t svcerr_auth(SVCXPRT* transport, auth_stat why);  // denied, AUTH_ERROR
QV_EXPORT int32_t svcerr_weakauth(SVCXPRT* transport);  // AUTH_TOOWEAK

// Waits for requests on svc_fdset and serves them until svc_run_stop or a
// failed wait (reported on stderr). Also sends replies queued for TCP
// peers as they read, closes idle and stalled TCP connections, and ends
// port mapper forwards whose service does not answer. After a stop a later svc_run serves
// again. One svc_run at a time per process.
QV_EXPORT void svc_run(void);
// Makes a running svc_run return; safe from any thread (the server object
// and host tools that run svc_run on a thread of their own use it). Without
// a running loop it has no effect, except that a loop that returned for a
// failed wait returns at once from its next start.
QV_EXPORT void svc_run_stop(void);

// ---- UDP service transport ----------------------------------------------------
// One call per datagram, one reply datagram to its sender. socket -1 makes
// a new UDP socket bound to a free port; a given socket is bound to one if
// it is not bound yet, and is closed by destroy. The I/O buffer holds the
// larger size rounded up to a multiple of 4; arguments must be decoded
// before replying (the reply overwrites them). Null on failure (socket or
// getsockname failure on stderr). The transport is registered.
QV_EXPORT SVCXPRT* svcudp_bufcreate(int64_t socket, uint32_t sendSize, uint32_t receiveSize);
// svcudp_bufcreate with both sizes 8,800.
QV_EXPORT SVCXPRT* svcudp_create(int32_t socket);

// ---- TCP service transport ----------------------------------------------------
// A listening transport (backlog: the platform's largest) whose port is its
// bound port. socket -1 makes a new TCP socket bound to a free port; a
// given socket is bound to one if it is not bound yet; either is made
// non-blocking (accepting never blocks) and closed by destroy. Each accepted
// connection becomes a connection transport (port 0) with record streams of
// sendSize and receiveSize bytes (below 100: 4,000; fragments sent are at
// most sendSize bytes, a record's fragments go out in one send).
// No peer holds the serving thread: a call is served once its whole record
// has arrived, however slowly it comes; a reply the peer does not take at
// once is queued (the connection is read again once the queue is sent,
// which svc_run does as the peer reads). A connection is closed when the
// peer closes, on a read or write error, on a framing error (a header word
// 0, a record over the maximum) or a record that is no call, after 35 s
// without progress on a record it began or on queued replies, and after
// its idle time without a whole call (300 s unless set), and when a record
// in progress of more than 64 KiB brings less than the minimum rate
// (svctcp_set_min_rate) over a 10 s window. When the process runs out of descriptors or the watched set
// is full, an idle connection is closed to admit a new one: first one that
// has not sent a whole call yet, then the one idle the longest; never one
// with a record in progress or replies queued. Incomplete records of all
// connections share the budget of xdrrec_set_max_buffered; a record that
// needs more closes the connection whose incomplete record is the largest
// and stalled the longest (itself, when that is the one). Register services on the listening transport; its
// getArgs, reply and freeArgs fail. getArgs of a connection that fails
// releases what it decoded (the object is as after freeArgs). Null on
// failure.
QV_EXPORT SVCXPRT* svctcp_create(int64_t socket, uint32_t sendSize, uint32_t receiveSize);
// Sets the largest call record (as xdrrec_set_max_record counts it; 0 the
// process-wide value) and the idle time in seconds (0: never closed for
// idling) of a TCP transport: a listening one for the connections it
// accepts from then on, a connection for itself. 1 when set; 0 for a null
// or another kind of transport.
QV_EXPORT int32_t svctcp_set_limits(SVCXPRT* transport, uint32_t maxRecordBytes,
                                    uint32_t idleSeconds);
// The minimum rate, in bytes per second over each 10 s window, of a record
// in progress of more than 64 KiB on any TCP service connection of the
// process; bytesPerSecond
// 0 restores the default, 1,024. Returns the previous value. Safe from any
// thread.
QV_EXPORT uint32_t svctcp_set_min_rate(uint32_t bytesPerSecond);

// ---- TI-RPC creation ---------------------------------------------------------
// Transports for the entries of <QvONCRPC/netconfig.h>: UDP and TCP over
// IPv4. Failures are reported on stderr, as the creators above do.
struct netconfig;
struct t_bind;
// A transport over socket (-1: one is made for entry), bound to
// bindAddress's sockaddr_in when given (a caller's socket that is bound
// already keeps its address), else to a free port if unbound; TCP listens
// with the platform's largest backlog whatever qlen says. The kind comes from
// entry, or from the socket when entry is null. Sizes 0 choose the
// defaults. Registered (xprt_register), not announced to the port mapper.
// Null for an entry this library cannot serve, a socket and entry that
// disagree, or a failed creation.
QV_EXPORT SVCXPRT* svc_tli_create(int32_t socket, const struct netconfig* entry,
                                  const struct t_bind* bindAddress, uint32_t sendSize,
                                  uint32_t receiveSize);
// svc_register with entry's protocol (a null entry: the port mapper is not
// told); 0 for an entry this library cannot serve.
QV_EXPORT int32_t svc_reg(SVCXPRT* transport, uint32_t program, uint32_t version,
                          SvcDispatch dispatch, const struct netconfig* entry);
// svc_unregister.
QV_EXPORT void svc_unreg(uint32_t program, uint32_t version);
// A transport for entry serving (program, version) through dispatch,
// announced to the local port mapper for entry's protocol (replacing an
// earlier mapping of the three). Null when any step fails; the transport is
// destroyed then (the dispatch function stays in the service registry).
QV_EXPORT SVCXPRT* svc_tp_create(SvcDispatch dispatch, uint32_t program, uint32_t version,
                                 const struct netconfig* entry);
// svc_tp_create for every entry of the nettype class (see
// rpc_nettype_entries), except that an entry for which an earlier
// svc_create made a transport that is still registered serves the program
// on that transport; the number of transports that serve it now, 0 for a
// class this library cannot serve.
QV_EXPORT int32_t svc_create(SvcDispatch dispatch, uint32_t program, uint32_t version,
                             const char* nettype);

// ---- named-pipe and in-process service transports -------------------------------
// Both are entered under the socket value 0, which is no descriptor:
// svc_run cannot wait for them. Serve them with svc_getreq(1) (or a set
// holding 0); only one transport lives under 0 at a time, a later one
// replaces the earlier there.
//
// A pipe transport for one client of the local named pipe name (see
// clntpipe_bufcreate for where pipes live; another user cannot reach it).
// Blocks until a client has connected; while it serves that client, other
// clients find the pipe busy. Each receive blocks until a message arrives;
// a message shorter than 16 bytes, longer than the I/O buffer (the larger
// size rounded up to a multiple of 4) or undecodable gets no reply; after
// the client has gone every receive fails at once. Null for a name too long
// for a pipe path (no message), when the pipe cannot be made (another live
// server holds the name; "svcpipe_create: CreatePipe failed" to
// rpc_diagnostic) or memory runs out. destroy removes the pipe.
QV_EXPORT SVCXPRT* svcpipe_bufcreate(const char* name, uint32_t sendSize, uint32_t receiveSize);
// svcpipe_bufcreate with both sizes 8,800.
QV_EXPORT SVCXPRT* svcpipe_create(const char* name);
// The in-process transport of the process (always the same one): serves the
// calls of clntraw_create and replies into the same buffer. destroy does
// nothing. Null when its record cannot be allocated.
QV_EXPORT SVCXPRT* svcraw_create(void);

// ---- embedded port mapper -------------------------------------------------------
// The port mapper service (program 100000, version 2) as a dispatch
// function: create transports on port 111, register it with protocol 0 and
// serve. Mappings live in one process-wide list, empty at start. SET and
// UNSET are honoured only from callers on this host, DUMP over UDP is
// answered only to them (TCP's is open to all). CALLIT forwards to the UDP
// service on this host and answers when it replies, while the loop serves
// others (at most 64 pending, each dropped after 5 s; failures are silent);
// CALLIT to the port mapper itself is never forwarded. Clients
// such as rpcinfo -p look the port mapper itself up first: once serving,
// enter its own mappings (100000, 2, 17 and 6, 111) with pmap_set.
QV_EXPORT void reg_service(svc_req* request, SVCXPRT* transport);

}  // extern "C"

#endif
