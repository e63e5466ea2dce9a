// Helpers of the file transfer tests: error lists, files, and the wide
// paths the exports take.
#ifndef QV_FILETRANSFER_TEST_SUPPORT_H
#define QV_FILETRANSFER_TEST_SUPPORT_H

#include <QvErrorHandling/QvCErrorManager.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// A list as callers make them, with room for every entry a test provokes.
struct Pool {
  QvCErrorListPool pool{0, 1, QvSErrorListLimits{64, 8, 300}};
  operator QvCErrorListPool&() { return pool; }
  std::vector<uint32_t> codes() const;
  QvSErrorEntry entry(size_t index) const { return pool.getErrorList().getEntry(index); }
  // Every function name, argument and rendered text, for searching.
  std::string everything() const;
  uint32_t count() const { return pool.getErrorCount(); }
  void clear() { pool.clear(); }
};

std::string argument(const QvSErrorEntry& entry, size_t index);  // text or number

std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& bytes);
// Reproducible bytes that compress badly.
std::string randomBytes(size_t size, uint32_t seed);
std::wstring widen(const std::string& ascii);
// A directory of its own under /tmp, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qvtest

#endif
