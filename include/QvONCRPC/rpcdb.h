// The program-number database: a text file of lines "name number aliases...",
// "#" starting a comment. It is /etc/rpc unless the environment variable
// QV_RPC_DATABASE names another file (read at the first lookup).
//
// One process-wide reader and result record, without a lock: callers
// serialise lookups, and each lookup overwrites the entry the previous one
// returned. This header declares getrpcbyname / getrpcbynumber with the
// library's own entry type, so it cannot be included together with the C
// library's <netdb.h>.
#ifndef QVONCRPC_RPCDB_H
#define QVONCRPC_RPCDB_H

#include <QvErrorHandling/QvExport.h>

#include <cstdint>

extern "C" {

constexpr const char* RPC_DATABASE_ENVIRONMENT = "QV_RPC_DATABASE";
constexpr const char* RPC_DATABASE_DEFAULT = "/etc/rpc";
// Aliases kept per entry; further ones are ignored.
constexpr uint32_t RPC_DATABASE_MAX_ALIASES = 34;

struct RpcEntry {
  char* name;
  char** aliases;  // ends with a null pointer
  int32_t number;
};

// The first entry whose name or one of whose aliases equals name (case
// matters), or null. Valid until the next lookup.
QV_EXPORT RpcEntry* getrpcbyname(const char* name);
// The first entry with that number, or null. Valid until the next lookup.
QV_EXPORT RpcEntry* getrpcbynumber(int32_t number);

}  // extern "C"

#endif
