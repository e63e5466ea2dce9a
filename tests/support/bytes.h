// Byte buffers and files for tests: the one byte vector type, reproducible
// random contents, whole-file reads and writes, and a temporary directory of
// a test's own.
#ifndef QV_TESTS_SUPPORT_BYTES_H
#define QV_TESTS_SUPPORT_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// Wire images, payloads and file contents in every test.
using Bytes = std::vector<uint8_t>;

// Reproducible bytes that compress badly.
std::string randomBytes(size_t size, uint32_t seed);

std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& bytes);

// A directory of its own under /tmp, removed with everything in it at
// destruction.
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
