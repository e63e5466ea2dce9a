// file_transfer: a session with an FTP server through the file transfer
// exports: upload a file, list the directory, download the file again,
// rename and delete it.
//
//   file_transfer HOST PORT
// logs in as QV_FTP_USER with the password in QV_FTP_PASSWORD (a password
// never belongs on a command line), or with the library's default
// credentials when QV_FTP_USER is not set.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/filetransfer.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void printErrors(QvCErrorListPool& errors) {
  QvCErrorList& list = errors.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    std::fprintf(stderr, "  0x%08X in %s: %s\n", list.getEntry(i).code,
                 list.getEntry(i).function.c_str(), list.getText(i).c_str());
  }
  errors.clear();
}

// Progress arrives on the calling thread after every chunk.
void progress(unsigned long long bytes, void* data) {
  *static_cast<unsigned long long*>(data) = bytes;
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool session(QvCErrorListPool& errors, void* ft, const std::filesystem::path& directory) {
  const std::filesystem::path local = directory / "upload.bin";
  const std::filesystem::path back = directory / "download.bin";
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::ofstream(local, std::ios::binary) << data;

  // Local paths are wide; remote ones are a directory and a name in it.
  unsigned long long moved = 0;
  const long long sent =
      QvHIMNL_putFileU(errors, nullptr, ft, local.wstring().c_str(), ".", "example.bin",
                       progress, &moved);
  std::printf("uploaded %lld bytes (progress saw %llu)\n", sent, moved);
  if (sent != static_cast<long long>(data.size())) return false;

  // Listing lines: flags|size|group|date|name.
  std::vector<char> listing(16384);
  unsigned long size = listing.size();
  if (QvHIMNL_listDir(errors, nullptr, ft, ".", listing.data(), &size) != 0) return false;
  std::printf("listing:\n%s", listing.data());

  const long long received = QvHIMNL_getFileU(errors, nullptr, ft, ".", "example.bin",
                                              back.wstring().c_str(), nullptr, nullptr);
  std::printf("downloaded %lld bytes, %s\n", received,
              contents(back) == data ? "the same as sent" : "DIFFERENT");
  if (contents(back) != data) return false;

  return QvHIMNL_renameFile(errors, nullptr, ft, ".", "example.bin", "renamed.bin") == 0 &&
         QvHIMNL_deleteFile(errors, nullptr, ft, ".", "renamed.bin") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: file_transfer HOST PORT\n");
    return 2;
  }
  const char* user = std::getenv("QV_FTP_USER");
  const char* password = std::getenv("QV_FTP_PASSWORD");
  if (user != nullptr && password == nullptr) {
    std::fprintf(stderr, "file_transfer: QV_FTP_USER needs QV_FTP_PASSWORD\n");
    return 2;
  }
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  QvCErrorListPool* errors = manager.createErrorList(0, 1, 20, 5, 300);
  if (errors == nullptr) return 1;

  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("file_transfer." + std::to_string(getpid()));
  std::filesystem::create_directories(directory);

  // The host is dotted IPv4 text; port 0 would mean 21.
  std::string host = argv[1];
  void* ft = nullptr;
  bool ok = QvHIMNL_createFTClientHandle(*errors, host.data(), &ft, user, password,
                                         static_cast<unsigned short>(std::atoi(argv[2]))) == 0;
  if (ok) {
    ok = session(*errors, ft, directory);
    ok = QvHIMNL_deleteFTClientHandle(*errors, ft) == 0 && ok;
  }
  if (!ok) printErrors(*errors);
  std::filesystem::remove_all(directory);
  manager.deleteErrorList(errors);
  return ok ? 0 : 1;
}
