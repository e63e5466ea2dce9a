/*
 * Makes repeatable contents, moves whole files to and from strings, and owns a temporary directory
 * for as long as its object lives.
 */
#include "tests/support/bytes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace qvtest {

std::string randomBytes(size_t size, uint32_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  // Each generated value fills eight bytes, lowest first; a size of 10 uses two bytes of the
  // second value.
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = generator();
    for (size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(v >> (8 * k));
  }
  return bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

TempDir::TempDir() {
  char pattern[] = "/tmp/qv-test-XXXXXX";
  // mkdtemp writes the final name into pattern; on failure path_ stays empty and the destructor
  // removes nothing.
  if (::mkdtemp(pattern)) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace qvtest
