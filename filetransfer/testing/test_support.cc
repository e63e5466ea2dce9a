#include "filetransfer/testing/test_support.h"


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
  if (index >= entry.arguments.size()) return "<none>";
  const QvSErrorArgument& a = entry.arguments[index];
  return a.conversion == 's' ? a.text : std::to_string(a.number);
}

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace qvtest
