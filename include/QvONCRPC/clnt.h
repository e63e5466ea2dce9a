// RPC client handles: the transport-neutral CLIENT with its operation table
// and control requests, the UDP and TCP transports, clnt_create, the
// creation error record, socket start-up and the error texts.
//
// Callers run calls, read errors, release results, set time-outs and
// destroy clients through the operation table (client->ops->call(client,
// ...)); there are no wrapper functions. A client serves one call at a time:
// callers that share one serialise their calls. rpc_createerr and the text
// buffer behind clnt_sperror / clnt_spcreateerror are process-wide and
// unlocked; callers that use them from several threads serialise.
#ifndef QVONCRPC_CLNT_H
#define QVONCRPC_CLNT_H

#include <QvErrorHandling/QvExport.h>
#include <QvONCRPC/auth.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/xdr.h>

#include <cstdint>

struct sockaddr;
struct sockaddr_in;

extern "C" {

// A time span as the RPC interfaces take it: two signed 32-bit fields,
// unlike the system's struct timeval. Passed by value.
struct rpc_timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

struct CLIENT;

// The transport's operation table, in this slot order.
struct ClientOps {
  // Sends the call and waits for its reply up to timeout (unless a total
  // time-out was set with CLNT_SET_TIMEOUT, which then wins). On
  // RpcSuccess the results are decoded into results by resultFilter; they
  // belong to the caller (release with freeResults or xdr_free). A null
  // filter stands for xdr_void.
  RpcStatus (*call)(CLIENT* client, uint32_t procedure, XdrFilter argumentFilter,
                    void* arguments, XdrFilter resultFilter, void* results,
                    rpc_timeval timeout);
  // Does nothing.
  void (*abort)(CLIENT* client);
  // Copies the error record of the last call.
  void (*getError)(CLIENT* client, RpcError* error);
  // Runs resultFilter on results in the free direction; its result (1/0).
  int32_t (*freeResults)(CLIENT* client, XdrFilter resultFilter, void* results);
  // Closes the socket if the client made it and frees the client. The
  // authentication handle is not destroyed.
  void (*destroy)(CLIENT* client);
  // 1 when the transport knows request (data points at its type), else 0
  // and nothing changes.
  int32_t (*control)(CLIENT* client, uint32_t request, void* data);
};

// Made by a transport's create function, freed by ops->destroy. The create
// functions install authnone_create(); a caller may put another handle in
// auth and then destroys it itself.
struct CLIENT {
  RpcAuth* auth;
  const ClientOps* ops;
  void* privateData;  // the transport's own record
};

// Control requests and the type their data pointer points at.
constexpr uint32_t CLNT_SET_TIMEOUT = 1;        // rpc_timeval in: total time-out
constexpr uint32_t CLNT_GET_TIMEOUT = 2;        // rpc_timeval out
constexpr uint32_t CLNT_GET_SERVER_ADDR = 3;    // sockaddr_in (16 bytes) out
constexpr uint32_t CLNT_SET_RETRY_TIMEOUT = 4;  // rpc_timeval in (UDP only)
constexpr uint32_t CLNT_GET_RETRY_TIMEOUT = 5;  // rpc_timeval out (UDP only)
// The TI-RPC requests, numbered 0x100 + their classic number (which the
// classic headers map them from), so codes outside this list stay unknown.
// UDP and TCP know all six, the pipe the version and program ones and
// CLNT_GET_FD, the in-process client none.
constexpr uint32_t CLNT_GET_FD = 0x106;        // int out: the socket
constexpr uint32_t CLNT_GET_SVC_ADDR = 0x107;  // netbuf out: buf points at the
                                               // handle's sockaddr_in (16 bytes)
constexpr uint32_t CLNT_GET_VERSION = 0x10C;   // uint32_t out
constexpr uint32_t CLNT_SET_VERSION = 0x10D;   // uint32_t in: later calls carry it
constexpr uint32_t CLNT_GET_PROGRAM = 0x10E;   // uint32_t out
constexpr uint32_t CLNT_SET_PROGRAM = 0x10F;   // uint32_t in: later calls carry it

// Why the last failed creation failed. Written by every create function
// that fails and by pmap_getport; nothing clears it on success. For
// RpcPortMapperFailure and RpcProgramNotRegistered, error is the port
// mapper call's error record; for RpcSystemError, error.errorNumber is the
// errno value.
struct RpcCreateError {
  RpcStatus status;
  RpcError error;
};
QV_EXPORT extern RpcCreateError rpc_createerr;

// Socket value asking a create function to make its own socket.
constexpr int RPC_NEW_SOCKET = -1;
// Buffer sizes of clntudp_create.
constexpr uint32_t UDP_DEFAULT_BUFSIZE = 8800;
// Size of the buffer behind clnt_sperror and clnt_spcreateerror; longer
// texts are cut.
constexpr uint32_t RPC_ERROR_TEXT_SIZE = 256;

// Binds socket to address, or to 0.0.0.0 port 0 (a port the system
// chooses) when address is null. -1 without binding for a family other
// than AF_INET; otherwise the result of bind (0, or -1 with errno).
QV_EXPORT int rpc_bind_any_port(int socket, struct sockaddr_in* address);

// Connects socket to address, waiting at most timeout; 0 connected, -1
// failed (errno tells why; ETIMEDOUT when the time ran out). The socket is
// blocking again afterwards.
QV_EXPORT int rpc_connect_timed(int socket, const struct sockaddr* address, uint32_t length,
                                rpc_timeval timeout);

// A UDP client of (program, version) at *address. Port 0 in address asks
// the host's port mapper first (one GETPORT for UDP) and stores the port
// found into *address. *socket is RPC_NEW_SOCKET (a socket is made, bound,
// stored into *socket and closed by destroy) or an existing UDP socket,
// which destroy leaves open. retry is the interval after which an
// unanswered datagram is sent again (zero or less: sent once, and the whole
// time-out is waited). Sizes are rounded up to multiples of 4. A call only
// accepts replies from address; datagrams from elsewhere, with another xid
// or too short are dropped without extending the wait. A socket made here
// is connected to address, so when the host reports the port closed a call
// ends at once with RpcCantReceive and ECONNREFUSED. Null on failure, with
// the reason in rpc_createerr.
QV_EXPORT CLIENT* clntudp_bufcreate(struct sockaddr_in* address, uint32_t program,
                                    uint32_t version, rpc_timeval retry, int* socket,
                                    uint32_t sendSize, uint32_t receiveSize);
// clntudp_bufcreate with UDP_DEFAULT_BUFSIZE for both sizes.
QV_EXPORT CLIENT* clntudp_create(struct sockaddr_in* address, uint32_t program,
                                 uint32_t version, rpc_timeval retry, int* socket);

// A TCP client of (program, version) at *address, calls as records of a
// record-marking stream (sizes below 100 become 4000). Port 0 asks the port
// mapper first (GETPORT for TCP) and stores the port into *address.
// *socket RPC_NEW_SOCKET: a socket is made, connected within 1 s and
// stored into *socket; destroy closes it (resetting the connection).
// Otherwise *socket is a connected TCP socket that destroy leaves open.
// A call with no result filter and a zero time-out is one-way: it returns
// RpcSuccess at once and its record may stay buffered until a later call
// sends. The time-out bounds the whole call (sending, replies with other
// xids, a reply that arrives in pieces), as over UDP. The
// connection is never remade: after it breaks, destroy the client. Null on
// failure, with the reason in rpc_createerr.
QV_EXPORT CLIENT* clnttcp_create(struct sockaddr_in* address, uint32_t program,
                                 uint32_t version, int* socket, uint32_t sendSize,
                                 uint32_t receiveSize);

// A client of (program, version) over the local named pipe name, served by
// svcpipe_create on this host for this user (the pipe is a socket in a
// private directory: QV_RPC_PIPE_DIR, else $XDG_RUNTIME_DIR/qvpipe, else
// /tmp/qvpipe-<uid>, or /tmp/qvpipe-<uid>-XXXXXX of this user when another
// user holds that name). A pipe whose one instance is in use is waited for up
// to 20 s. A client comes back also when the pipe cannot be opened ("Could
// not open pipe" on standard output; nothing for a name too long for a pipe
// path, at most 246 bytes): its calls then fail with RpcCantSend. A call
// writes one message and reads one reply of up to receiveSize bytes within
// its time-out (a longer reply fails with RpcCantSend and is discarded, so
// the next call works; time-out {0, 0} only writes and gives RpcTimedOut).
// Sizes are rounded up to multiples of 4. destroy closes the pipe.
// CLNT_SET_TIMEOUT and CLNT_GET_TIMEOUT are the only control requests. Null
// only when memory runs out (rpc_createerr: RpcSystemError, ENOMEM).
QV_EXPORT CLIENT* clntpipe_bufcreate(const char* name, uint32_t program, uint32_t version,
                                     uint32_t sendSize, uint32_t receiveSize);
// clntpipe_bufcreate with 8,800 bytes for both sizes.
QV_EXPORT CLIENT* clntpipe_create(const char* name, uint32_t program, uint32_t version);

// The in-process client of the process, for testing services without a
// network: every call is encoded into one 8,800-byte buffer of the process,
// served there by the in-process service (svcraw_create) through
// svc_getreq(1), and its reply decoded from the same buffer. Every call of
// clntraw_create returns the same handle, set up for program and version;
// destroy does nothing, getError leaves the caller's record alone and the
// time-out is not used. One call at a time in the process. Null when its
// record cannot be allocated.
QV_EXPORT CLIENT* clntraw_create(uint32_t program, uint32_t version);

// Resolves host (name or dotted IPv4) and protocol ("tcp", "udp" through
// the system's protocol database) and creates the matching client with the
// port from the host's port mapper and a total time-out of 25 s (UDP:
// retry every 5 s). A protocol name that is no protocol but a TI-RPC
// nettype class ("netpath", "visible", "circuit_v", ...; null is
// "netpath") is clnt_create_timed of that class. Null with rpc_createerr
// set: RpcUnknownHost, RpcUnknownProtocol (EPFNOSUPPORT), RpcSystemError
// (EAFNOSUPPORT for a non-IPv4 host, EPFNOSUPPORT for another known
// protocol), or what the transport or the port mapper lookup stored.
QV_EXPORT CLIENT* clnt_create(const char* host, uint32_t program, uint32_t version,
                              const char* protocol);

// ---- TI-RPC creation ---------------------------------------------------------
// Entries of the transport database and nettype classes: <QvONCRPC/netconfig.h>.
// Each returns null with rpc_createerr set; an entry or class this library
// cannot serve gives RpcUnknownProtocol (EPFNOSUPPORT).
struct netconfig;
struct netbuf;
// clnt_create over the transport of entry: the host's port mapper gives the
// port, the total time-out is 25 s.
QV_EXPORT CLIENT* clnt_tp_create(const char* host, uint32_t program, uint32_t version,
                                 const struct netconfig* entry);
// The same; timeout (null: the default) is accepted for the interface's
// sake: the creation is bounded by the port mapper lookup (about 1 s per
// attempt) and the connect (1 s) either way.
QV_EXPORT CLIENT* clnt_tp_create_timed(const char* host, uint32_t program, uint32_t version,
                                       const struct netconfig* entry,
                                       const rpc_timeval* timeout);
// clnt_tp_create over each entry of the nettype class in turn (see
// rpc_nettype_entries); the first client made. rpc_createerr holds the last
// entry's failure.
QV_EXPORT CLIENT* clnt_create_timed(const char* host, uint32_t program, uint32_t version,
                                    const char* nettype, const rpc_timeval* timeout);
// A client of the highest version in [low, high] that the server serves:
// starts at high and calls procedure 0 (within timeout, null: 25 s); a
// version mismatch moves to the highest version the server names within
// the range. *version gets the version found. Null when no version in the
// range is served (rpc_createerr: RpcProgramVersionMismatch with the
// server's range) or a call fails otherwise (its status and error).
QV_EXPORT CLIENT* clnt_create_vers_timed(const char* host, uint32_t program, uint32_t* version,
                                         uint32_t low, uint32_t high, const char* nettype,
                                         const rpc_timeval* timeout);
QV_EXPORT CLIENT* clnt_create_vers(const char* host, uint32_t program, uint32_t* version,
                                   uint32_t low, uint32_t high, const char* nettype);
// A client over socket (RPC_NEW_SOCKET: one is made from entry, and closed
// by destroy; a given socket stays open) to the server at address (a
// sockaddr_in; null for a connected TCP socket, whose peer is then taken).
// The kind comes from entry, or from the socket when entry is null. The
// port mapper is not asked: the address carries the port. Sizes 0 choose
// the defaults. Null for a socket and entry that disagree, a UDP client
// without address (RpcUnknownHost), an address of another family
// (RpcSystemError, EAFNOSUPPORT).
QV_EXPORT CLIENT* clnt_tli_create(int socket, const struct netconfig* entry,
                                  const struct netbuf* address, uint32_t program,
                                  uint32_t version, uint32_t sendSize, uint32_t receiveSize);

// Counted socket start-up: the first rpc_nt_init starts the socket layer,
// the rpc_nt_exit that brings the count back to 0 stops it. 0 on success,
// -1 when starting failed. rpc_nt_exit with a count of 0 returns 0 and
// changes nothing. Thread-safe.
QV_EXPORT int32_t rpc_nt_init(void);
QV_EXPORT int32_t rpc_nt_exit(void);

// The constant text of status ("RPC: (unknown error code)" for a value
// outside the table).
QV_EXPORT const char* clnt_sperrno(RpcStatus status);
// "prefix: " + status text + details of client's last error + "\n", in the
// shared text buffer (overwritten by the next such call).
QV_EXPORT char* clnt_sperror(CLIENT* client, const char* prefix);
// "prefix: " + the text of rpc_createerr + "\n", in the shared text buffer.
QV_EXPORT char* clnt_spcreateerror(const char* prefix);
// Compose the same texts and hand them to rpc_diagnostic, which passes them
// to the diagnostic sink (<QvONCRPC/diagnostics.h>; none set: discarded).
QV_EXPORT void clnt_perrno(RpcStatus status);
QV_EXPORT void clnt_perror(CLIENT* client, const char* prefix);
QV_EXPORT void clnt_pcreateerror(const char* prefix);

}  // extern "C"

#endif
