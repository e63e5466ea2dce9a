// The line parser of the program-number database, apart from the file
// reading so that tests can feed it lines.
#ifndef QV_RPC_CLIENT_RPCDB_INTERNAL_H
#define QV_RPC_CLIENT_RPCDB_INTERNAL_H

#include <QvONCRPC/rpcdb.h>

#include <cstddef>

namespace qv::rpc::rpcdb {

// Bytes read per line (a longer line is taken in pieces of this size).
constexpr size_t kLineSize = 512;

// Parses line (a NUL-terminated text of fewer than kLineSize characters in
// a buffer of kLineSize + 1 bytes, modified in place) into
// entry; aliases has room for RPC_DATABASE_MAX_ALIASES + 1 pointers and
// becomes entry->aliases. False for comments and lines without a blank or
// tab (the entry is then not meaningful).
bool parseLine(char* line, RpcEntry* entry, char** aliases);

// Forgets the database path, so that the next lookup reads the
// environment again (for tests).
void resetPath();

}  // namespace qv::rpc::rpcdb

#endif
