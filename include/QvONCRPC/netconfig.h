// The transport database of the TI-RPC interface: network addresses as
// netbuf, transports as netconfig entries, the nettype classes that
// svc_create and clnt_create_timed take, and the database's readers.
//
// The database is built in and holds what the library serves: "udp"
// (IPv4 datagrams) and "tcp" (IPv4 streams), both visible, in that order.
// No file is read. Other names (udp6, tcp6, local, ...) are unknown here, so
// a program asking for them gets a null entry or RpcUnknownProtocol rather
// than another transport in their place.
#ifndef QVONCRPC_NETCONFIG_H
#define QVONCRPC_NETCONFIG_H

#include <QvErrorHandling/QvExport.h>

#include <cstdint>

extern "C" {

// An address of maxlen bytes at buf, len of them in use; for the IPv4
// transports a sockaddr_in (16 bytes).
struct netbuf {
  uint32_t maxlen;
  uint32_t len;
  void* buf;
};

// An address to bind to and a listen backlog (svc_tli_create).
struct t_bind {
  netbuf addr;
  uint32_t qlen;
};

// One transport. The library reads nc_semantics, nc_protofmly and nc_proto;
// the other fields are for the caller.
struct netconfig {
  char* nc_netid;
  unsigned long nc_semantics;
  unsigned long nc_flag;
  char* nc_protofmly;
  char* nc_proto;
  char* nc_device;
  unsigned long nc_nlookups;
  char** nc_lookups;
  unsigned long nc_unused[9];
};

constexpr unsigned long NC_TPI_CLTS = 1;      // datagrams
constexpr unsigned long NC_TPI_COTS = 2;      // connection
constexpr unsigned long NC_TPI_COTS_ORD = 3;  // connection with orderly release
constexpr unsigned long NC_TPI_RAW = 4;
constexpr unsigned long NC_NOFLAG = 0;
constexpr unsigned long NC_VISIBLE = 1;
constexpr unsigned long NC_BROADCAST = 2;

// A handle on the database's entries in order; null only when memory runs
// out. Each handle has its own position.
QV_EXPORT void* setnetconfig(void);
// The next entry of handle (owned by the database, valid until
// endnetconfig), or null at the end or for a null handle.
QV_EXPORT netconfig* getnetconfig(void* handle);
// Releases handle; 0, or -1 for a null handle.
QV_EXPORT int endnetconfig(void* handle);
// A copy of the entry named netid, the caller's to release with
// freenetconfigent; null for a name the database does not hold.
QV_EXPORT netconfig* getnetconfigent(const char* netid);
QV_EXPORT void freenetconfigent(netconfig* entry);
// The text of why the last lookup of this thread failed, and the same
// text after "prefix: " to rpc_diagnostic.
QV_EXPORT char* nc_sperror(void);
QV_EXPORT void nc_perror(const char* prefix);

// The largest number of entries a nettype class holds.
constexpr int RPC_NETTYPE_MAX_ENTRIES = 2;
// The entries of the nettype class, in the order they are tried, into
// entries (room for RPC_NETTYPE_MAX_ENTRIES); their count, or -1 for a
// name that is no class this library serves. "udp" and "tcp" name their
// entry; "visible" and "netpath" (also null) all visible entries, where
// "netpath" and "circuit_n"/"datagram_n" take the netids of the NETPATH
// environment variable instead when it is set (names the database does not
// hold are skipped); "circuit_v"/"circuit_n" keep the connection entries of
// those, "datagram_v"/"datagram_n" the datagram ones. The entries belong
// to the database.
QV_EXPORT int rpc_nettype_entries(const char* nettype, const netconfig** entries);
// The IP protocol (17 UDP, 6 TCP) of an entry the library can serve: an
// "inet" family entry with protocol "udp" and datagram semantics or "tcp"
// and connection semantics. 0 for anything else, null included.
QV_EXPORT uint32_t rpc_netconfig_protocol(const netconfig* entry);

}  // extern "C"

#endif
