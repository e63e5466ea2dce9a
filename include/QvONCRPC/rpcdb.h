// The program-number database (/etc/rpc: lines "name number aliases...",
// "#" starting a comment), as the C library serves it: getrpcbyname and
// getrpcbynumber are the C library's own, which this library does not
// replace (its struct rpcent has RpcEntry's layout). Each lookup may
// overwrite the entry the previous one returned. This header declares them
// with the library's entry type, so it cannot be included together with the
// C library's <netdb.h>.
#ifndef QVONCRPC_RPCDB_H
#define QVONCRPC_RPCDB_H

#include <cstdint>

extern "C" {

constexpr const char* RPC_DATABASE_DEFAULT = "/etc/rpc";

struct RpcEntry {
  char* name;
  char** aliases;  // ends with a null pointer
  int32_t number;
};

// The first entry whose name or one of whose aliases equals name (case
// matters), or null. Valid until the next lookup.
RpcEntry* getrpcbyname(const char* name);
// The first entry with that number, or null. Valid until the next lookup.
RpcEntry* getrpcbynumber(int32_t number);

}  // extern "C"

#endif
