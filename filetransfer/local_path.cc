#include "filetransfer/local_path.h"

#include <cwchar>

namespace qv::ft {

bool toLocalPath(const wchar_t* path, std::string* out) {
  std::mbstate_t state{};
  const wchar_t* source = path;
  size_t length = std::wcsrtombs(nullptr, &source, 0, &state);
  if (length == static_cast<size_t>(-1)) return false;
  out->assign(length, '\0');
  state = std::mbstate_t{};
  source = path;
  return std::wcsrtombs(out->data(), &source, length + 1, &state) == length;
}

}  // namespace qv::ft
