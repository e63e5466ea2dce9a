#include "filetransfer/local_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::FILE* openDestination(const char* path, bool binary) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // "w" with fdopen does not truncate; the mode only has to match O_WRONLY.
  std::FILE* file = ::fdopen(fd, binary ? "wb" : "w");
  if (file == nullptr) ::close(fd);
  return file;
}

bool emptyDestination(std::FILE* file) {
  struct stat st;
  const int fd = ::fileno(file);
  if (::fstat(fd, &st) != 0) return false;
  return !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) == 0;
}

}  // namespace qv::ft
