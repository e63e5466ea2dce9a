/*
 * Reads error lists for tests by copying entries out and turning them into codes or text. The free
 * functions do the reading, and Errors builds on them for the list it owns.
 */
#include "tests/support/errors.h"

#include <sstream>

namespace qvtest {

std::vector<QvSErrorEntry> entries(const QvCErrorListPool& list) {
  std::vector<QvSErrorEntry> out;
  const QvCErrorList& errors = list.getErrorList();
  for (size_t i = 0; i < errors.getEntryCount(); ++i) out.push_back(errors.getEntry(i));
  return out;
}

std::string argument(const QvSErrorEntry& entry, size_t index) {
  if (index >= entry.arguments.size()) return "<none>";
  const QvSErrorArgument& a = entry.arguments[index];
  // Only the conversion 's' selects the text; any other argument is rendered from its number.
  return a.conversion == 's' ? a.text : std::to_string(a.number);
}

std::string describe(const QvSErrorEntry& entry) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << entry.code << std::dec << ' ' << entry.function;
  // A space comes before the first argument and commas before the rest: code 0x1F from f with a
  // and b gives "0x1F f a,b".
  const char* separator = " ";
  for (size_t i = 0; i < entry.arguments.size(); ++i) {
    out << separator << argument(entry, i);
    separator = ",";
  }
  return out.str();
}

std::vector<uint32_t> codes(const QvCErrorListPool& list) {
  std::vector<uint32_t> out;
  for (const QvSErrorEntry& e : entries(list)) out.push_back(e.code);
  return out;
}

QvSErrorEntry lastEntry(const QvCErrorListPool& list) {
  const QvCErrorList& errors = list.getErrorList();
  const size_t n = errors.getEntryCount();
  // The check also keeps n - 1 from wrapping round on an empty list.
  return n ? errors.getEntry(n - 1) : QvSErrorEntry{};
}

std::vector<uint32_t> Errors::take() {
  // Copied before the list is cleared.
  std::vector<uint32_t> out = codes();
  pool.clear();
  return out;
}

std::string Errors::everything() const {
  std::string all;
  const QvCErrorList& list = pool.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    const QvSErrorEntry e = list.getEntry(i);
    // A bar ends each field and a newline each entry, so neighbouring fields don't run together in
    // a search.
    all += e.function + "|" + list.getText(i) + "|";
    for (size_t a = 0; a < e.arguments.size(); ++a) all += argument(e, a) + "|";
    all += "\n";
  }
  return all;
}

}  // namespace qvtest
