// Port mapper client (program 100000, version 2, RFC 1833): registering and
// removing mappings with the local port mapper, asking a host's port mapper
// for a port or for all its mappings, the filters of mappings and mapping
// lists, and the local address used to reach the local port mapper.
//
// The functions make their own clients and may run in parallel; they share
// only rpc_createerr. Each blocks for at most the time-outs given below.
#ifndef QVONCRPC_PMAP_H
#define QVONCRPC_PMAP_H

#include <QvErrorHandling/QvExport.h>
#include <QvONCRPC/xdr.h>

#include <cstdint>

struct sockaddr_in;

extern "C" {

constexpr uint32_t PMAP_PROGRAM = 100000;
constexpr uint32_t PMAP_VERSION = 2;
constexpr uint16_t PMAP_PORT = 111;
// Moves the port mapper off port 111, so that development and demos run
// without root: a decimal port 1..65535 in this variable.
constexpr const char* PMAP_PORT_ENVIRONMENT = "QV_PMAP_PORT";

constexpr uint32_t PMAPPROC_NULL = 0;
constexpr uint32_t PMAPPROC_SET = 1;      // pmap -> bool
constexpr uint32_t PMAPPROC_UNSET = 2;    // pmap -> bool
constexpr uint32_t PMAPPROC_GETPORT = 3;  // pmap -> port
constexpr uint32_t PMAPPROC_DUMP = 4;     // void -> pmaplist
constexpr uint32_t PMAPPROC_CALLIT = 5;   // indirect call

// Protocol numbers in mappings.
constexpr uint32_t PMAP_PROTOCOL_TCP = 6;
constexpr uint32_t PMAP_PROTOCOL_UDP = 17;

// One mapping; on the wire four units in this order.
struct pmap {
  uint32_t prog;
  uint32_t vers;
  uint32_t prot;
  uint32_t port;
};

// A list of mappings. On the wire each element is a TRUE unit and its
// mapping; a FALSE unit ends the list.
struct pmaplist {
  pmap map;
  pmaplist* next;
};

// The port mapper's port for this process: the value of QV_PMAP_PORT when
// it is a decimal number 1..65535, else PMAP_PORT. Read at every call, so a
// setting made before the first client or service counts. Every port mapper
// call below, get_myaddress and the embedded service's hosts use it.
QV_EXPORT uint16_t pmap_port(void);

// AF_INET, port pmap_port(), the first IPv4 address of the local host name
// (127.0.0.1 when the name cannot be obtained or resolved). Never fails.
QV_EXPORT void get_myaddress(struct sockaddr_in* address);

// Registers (program, version, protocol) -> port (its low 16 bits) with the
// local port mapper over UDP; waits up to 60 s, or fails at once when no
// port mapper listens on the host. 1 when the port mapper accepted the
// mapping, else 0.
QV_EXPORT int32_t pmap_set(uint32_t program, uint32_t version, uint32_t protocol,
                           uint32_t port);
// Removes every mapping of (program, version) from the local port mapper;
// waits up to 60 s, or fails at once when no port mapper listens. 1 when
// the port mapper removed mappings, else 0.
QV_EXPORT int32_t pmap_unset(uint32_t program, uint32_t version);

// Asks the port mapper at *address (its port is overwritten while asking
// and left 0) for the port of (program, version, protocol): first over the
// requested transport (TCP for 6, UDP otherwise), then over the other one,
// each attempt limited to about 1 s (TCP: 1 s to connect plus 1 s to
// read). The port in host order, or 0 with rpc_createerr set:
// RpcPortMapperFailure (error: the call's error record),
// RpcProgramNotRegistered, or a client creation error.
QV_EXPORT uint16_t pmap_getport(struct sockaddr_in* address, uint32_t program,
                                uint32_t version, uint32_t protocol);

// Every mapping the port mapper at *address holds, over TCP (60 s for the
// whole call), at most 16,384 of them. The list belongs to the caller:
// xdr_free(asXdrFilter(xdr_pmaplist), &head). Null when the call failed,
// the list was longer, or it is empty. *address is left with
// port 0.
QV_EXPORT pmaplist* pmap_getmaps(struct sockaddr_in* address);

// ---- TI-RPC port mapper calls -----------------------------------------------
// Over port mapper version 2 (IPv4, ports only) for the entries of
// <QvONCRPC/netconfig.h>; an entry the library cannot serve fails with
// rpc_createerr RpcUnknownProtocol.
struct netconfig;
struct netbuf;
// pmap_set of (program, version, entry's protocol) to the port of address
// (a sockaddr_in); its host part is not sent (version 2 maps ports only).
QV_EXPORT int32_t rpcb_set(uint32_t program, uint32_t version, const struct netconfig* entry,
                           const struct netbuf* address);
// Removes the mapping of (program, version) for entry's protocol, or every
// mapping of the pair for a null entry. Version 2 removes a pair for all
// protocols at once, so the mappings of the other protocols are read first
// (DUMP) and entered again afterwards. 1 when the port mapper removed
// mappings.
QV_EXPORT int32_t rpcb_unset(uint32_t program, uint32_t version, const struct netconfig* entry);
// The address (sockaddr_in, 16 bytes, into address->buf of address->maxlen
// bytes) of (program, version) over entry's protocol at host (null: this
// host), from its port mapper (pmap_getport). 0 when not found (rpc_createerr
// says why), for an unknown host, or when address has no room (RpcFailed).
QV_EXPORT int32_t rpcb_getaddr(uint32_t program, uint32_t version, const struct netconfig* entry,
                               struct netbuf* address, const char* host);

QV_EXPORT int32_t xdr_pmap(XdrStream* stream, pmap* map, uint32_t bound = XDR_NO_BOUND);
// The list behind *head; decoding allocates its elements, free releases
// them (iteratively, so long lists do not exhaust the stack) and sets *head
// to null. A bound other than XDR_NO_BOUND is the most elements a decode
// accepts (a longer list fails; free what it decoded).
QV_EXPORT int32_t xdr_pmaplist(XdrStream* stream, pmaplist** head,
                               uint32_t bound = XDR_NO_BOUND);

}  // extern "C"

#endif
