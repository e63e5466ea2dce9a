// Local files of the file transfer: the locale form of wide names, and the
// opening rules of a download's destination (created and emptied only once
// the server sends) and of an upload's source. Blocking like any file call;
// no state of its own. Failures leave errno (describeError shows it).
#ifndef QV_NET_LOCAL_FILE_H
#define QV_NET_LOCAL_FILE_H

#include "frame/owners.h"

#include <cstdint>
#include <string>

namespace qv::net {

// The path in the current locale's multibyte form (UTF-8 under a UTF-8
// locale). False when a character has no form in that locale.
bool toLocalPath(const wchar_t* path, std::string* out);

// A download's destination before the server answered; nothing is created
// or emptied. 0 with *file open for writing when the file (or device)
// exists; 0 with *file null when it does not exist yet but its directory may
// be written; otherwise the errno value that stands in the way.
int prepareDestination(const char* path, bool binary, UniqueFile* file);
// Creates (or opens) the destination once data is coming. Null on failure.
UniqueFile createDestination(const char* path, bool binary);
// Empties a regular file that prepareDestination opened; other files (a
// device, a pipe) are left as they are. False on failure.
bool emptyDestination(std::FILE* file);

// An upload's source; null on failure.
UniqueFile openSource(const char* path, bool binary);
// The size of an open source in bytes; 0 when it cannot be told (a pipe).
uint64_t sourceSize(std::FILE* file);

}  // namespace qv::net

#endif
