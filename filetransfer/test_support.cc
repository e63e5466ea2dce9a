/*
 * Gives the tests error lists as searchable text, whole files as strings, repeatable data and
 * temporary directories. Pool::everything() flattens an error list through argument(), which turns
 * either kind of argument into text. readFile and writeFile work in binary, so contents compare
 * byte for byte.
 */
#include "filetransfer/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace qvtest {

std::vector<uint32_t> Pool::codes() const {
  std::vector<uint32_t> all;
  const QvCErrorList& list = pool.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) all.push_back(list.getEntry(i).code);
  return all;
}

std::string Pool::everything() const {
  std::string all;
  const QvCErrorList& list = pool.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    QvSErrorEntry e = list.getEntry(i);
    all += e.function + "|" + list.getText(i) + "|";
    for (size_t a = 0; a < e.arguments.size(); ++a) all += argument(e, a) + "|";
    all += "\n";
  }
  return all;
}

std::string argument(const QvSErrorEntry& entry, size_t index) {
  // A marker instead of an out-of-range access, so a comparison fails with readable output.
  if (index >= entry.arguments.size()) return "<none>";
  const QvSErrorArgument& a = entry.arguments[index];
  return a.conversion == 's' ? a.text : std::to_string(a.number);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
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

std::string randomBytes(size_t size, uint32_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = generator();
    // Low byte first whatever the host, so a seed gives the same bytes everywhere. For size 10 the
    // second value supplies only two bytes.
    for (size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(v >> (8 * k));
  }
  return bytes;
}

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

TempDir::TempDir() {
  char pattern[] = "/tmp/qvft-local-XXXXXX";
  if (::mkdtemp(pattern)) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // path_ is empty when mkdtemp failed, and then nothing is removed.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace qvtest
