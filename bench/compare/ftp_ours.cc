// The FTP comparison's client on this library: one whole transfer through
// the file-transfer exports, as a host tool would make it (connect and log
// in, transfer, say goodbye), so that its time compares with one curl run.
//   ftp_ours get|put <port> <user> <password> <remote name> <local path>
// Prints the bytes moved; exits 1 (with the recorded reasons) on failure.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/filetransfer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void printErrors(const QvCErrorListPool& pool) {
  const QvCErrorList& list = pool.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    std::fprintf(stderr, "ftp_ours: %s\n", list.getText(i).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || (std::strcmp(argv[1], "get") != 0 && std::strcmp(argv[1], "put") != 0)) {
    std::fprintf(stderr, "usage: ftp_ours get|put port user password remote-name local-path\n");
    return 2;
  }
  const bool get = std::strcmp(argv[1], "get") == 0;
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  // The local path as the wide text the exports take (the script's paths
  // are plain ASCII).
  const std::string narrow = argv[6];
  const std::wstring local(narrow.begin(), narrow.end());
  char host[] = "127.0.0.1";

  QvCErrorListPool pool(0, 1, QvSErrorListLimits{16, 8, 300});
  void* handle = nullptr;
  if (QvHIMNL_createFTClientHandle(pool, host, &handle, argv[3], argv[4], port) != 0) {
    printErrors(pool);
    return 1;
  }
  const long long moved =
      get ? QvHIMNL_getFileU(pool, nullptr, handle, "/", argv[5], local.c_str(), nullptr, nullptr)
          : QvHIMNL_putFileU(pool, nullptr, handle, local.c_str(), "/", argv[5], nullptr, nullptr);
  const bool deleted = QvHIMNL_deleteFTClientHandle(pool, handle) == 0;
  if (moved < 0 || !deleted) {
    printErrors(pool);
    return 1;
  }
  std::printf("%lld\n", moved);
  return 0;
}
