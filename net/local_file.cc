/*
 * Wraps system file calls in stdio streams owned by UniqueFile, and turns wide paths into the
 * bytes those calls take. For a download, prepareDestination comes first; a stream from it goes on
 * to emptyDestination, a null one to createDestination.
 */
#include "net/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>

namespace qv::net {
namespace {

UniqueFile openFd(const char* path, int flags, const char* mode) {
  const int fd = ::open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return UniqueFile();
  UniqueFile file(::fdopen(fd, mode));
  // fdopen owns the descriptor only when it succeeds; otherwise it would leak here.
  if (!file) ::close(fd);
  return file;
}

}  // namespace

bool toLocalPath(const wchar_t* path, std::string* out) {
  std::mbstate_t state{};
  const wchar_t* source = path;
  // With a null target this pass only counts the bytes, without the NUL; the second pass converts.
  size_t length = std::wcsrtombs(nullptr, &source, 0, &state);
  if (length == static_cast<size_t>(-1)) return false;
  out->assign(length, '\0');
  state = std::mbstate_t{};
  source = path;
  return std::wcsrtombs(out->data(), &source, length + 1, &state) == length;
}

int prepareDestination(const char* path, bool binary, UniqueFile* file) {
  // "w" with fdopen neither creates nor truncates; it only has to match O_WRONLY.
  *file = openFd(path, O_WRONLY, binary ? "wb" : "w");
  if (*file) return 0;
  if (errno != ENOENT) return errno;
  const std::string text(path);
  const size_t slash = text.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  const std::string directory =
      slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  return ::access(directory.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

UniqueFile createDestination(const char* path, bool binary) {
  return openFd(path, O_WRONLY | O_CREAT, binary ? "wb" : "w");
}

bool emptyDestination(std::FILE* file) {
  struct stat st;
  const int fd = ::fileno(file);
  if (::fstat(fd, &st) != 0) return false;
  // ftruncate does not move the file offset, so this belongs before the first write; later, new
  // data would follow a gap of zeros.
  return !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) == 0;
}

UniqueFile openSource(const char* path, bool binary) {
  return UniqueFile(std::fopen(path, binary ? "rbe" : "re"));
}

uint64_t sourceSize(std::FILE* file) {
  uint64_t size = 0;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long end = std::ftell(file);
    if (end > 0) size = static_cast<uint64_t>(end);
  }
  // Reading must start at the first byte, whatever the measuring did.
  std::fseek(file, 0, SEEK_SET);
  return size;
}

}  // namespace qv::net
