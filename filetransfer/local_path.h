// Local file names: callers pass wide characters, the C library opens
// multibyte names.
#ifndef QV_FILETRANSFER_LOCAL_PATH_H
#define QV_FILETRANSFER_LOCAL_PATH_H

#include <string>

namespace qv::ft {

// The path in the current locale's multibyte form (UTF-8 under a UTF-8
// locale). False when a character has no form in that locale.
bool toLocalPath(const wchar_t* path, std::string* out);

}  // namespace qv::ft

#endif
