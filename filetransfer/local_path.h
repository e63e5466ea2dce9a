// Local file names: callers pass wide characters, the C library opens
// multibyte names.
#ifndef QV_FILETRANSFER_LOCAL_PATH_H
#define QV_FILETRANSFER_LOCAL_PATH_H

#include <cstdio>
#include <string>

namespace qv::ft {

// The path in the current locale's multibyte form (UTF-8 under a UTF-8
// locale). False when a character has no form in that locale.
bool toLocalPath(const wchar_t* path, std::string* out);

// Opens (creating if needed) a download's destination for writing without
// emptying it: a download refused by the server must not wipe the file
// that was there. null when it cannot be opened (errno).
std::FILE* openDestination(const char* path, bool binary);
// Empties a regular file opened by openDestination once data is coming;
// other files (a device, a pipe) are left as they are. False on failure.
bool emptyDestination(std::FILE* file);

}  // namespace qv::ft

#endif
