// The FTP listing conversion: a raw LIST reply of any bytes becomes the
// converted lines; every line that parses formats to one output line.
#include <string>
#include <string_view>

#include "filetransfer/listing.h"
#include "fuzz/fuzz_support.h"

namespace ft = qv::ft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  std::string out;
  std::string unreadable;
  QV_FUZZ_CHECK(ft::convertListing(raw, &out, &unreadable));
  QV_FUZZ_CHECK(unreadable.size() <= raw.size());
  std::string_view rest(raw);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (const auto entry = ft::parseListingLine(line)) {
      QV_FUZZ_CHECK(entry->month >= 0 && entry->month <= 12);
      const std::string formatted = ft::formatListingEntry(*entry);
      QV_FUZZ_CHECK(formatted.find('\0') == std::string::npos);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
