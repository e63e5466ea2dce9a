#include "filetransfer/listing.h"

#include <cinttypes>
#include <climits>
#include <algorithm>
#include <cstdio>
#include <new>

namespace qv::ft {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits the next blank-separated word off text.
std::string_view nextWord(std::string_view* text) {
  size_t start = 0;
  while (start < text->size() && isBlank((*text)[start])) ++start;
  size_t end = start;
  while (end < text->size() && !isBlank((*text)[end])) ++end;
  std::string_view word = text->substr(start, end - start);
  text->remove_prefix(end);
  return word;
}

bool parseNumber(std::string_view word, uint64_t max, uint64_t* value) {
  if (word.empty()) return false;
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool boundedWord(std::string_view word, size_t limit) {
  return !word.empty() && word.size() <= limit;
}

}  // namespace

unsigned listingTypeFlags(std::string_view mode) {
  unsigned flags = kFlagFile;
  if (!mode.empty()) {
    switch (mode[0]) {
      case '?': flags = kFlagUnknown; break;
      case 'd': flags = kFlagDirectory; break;
      case 'l': flags = kFlagLink; break;
      default: break;
    }
  }
  if (mode.size() >= 10 && mode[8] == '-') flags += kFlagOthersCannotWrite;
  return flags;
}

int listingMonth(std::string_view word) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (word == kMonths[i]) return i + 1;
  }
  return 0;
}

std::optional<ListingEntry> parseListingLine(std::string_view line) {
  line = line.substr(0, line.find_first_of("\r\n"));
  // Callers read the result as one zero-terminated text.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;

  std::string_view mode = nextWord(&line);
  std::string_view links = nextWord(&line);
  std::string_view owner = nextWord(&line);
  std::string_view group = nextWord(&line);
  std::string_view size = nextWord(&line);
  std::string_view month = nextWord(&line);
  std::string_view day = nextWord(&line);
  std::string_view timeOrYear = nextWord(&line);
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  std::string_view name = line;

  uint64_t unused = 0;
  uint64_t sizeValue = 0;
  uint64_t dayValue = 0;
  if (!boundedWord(mode, kMaxMode) || !parseNumber(links, UINT64_MAX, &unused) ||
      owner.empty() || !boundedWord(group, kMaxGroup) ||
      !parseNumber(size, UINT64_MAX, &sizeValue) || !boundedWord(month, kMaxMonth) ||
      !parseNumber(day, INT_MAX, &dayValue) || !boundedWord(timeOrYear, kMaxTimeOrYear) ||
      !boundedWord(name, kMaxName)) {
    return std::nullopt;
  }
  return ListingEntry{listingTypeFlags(mode),     sizeValue,
                      std::string(group),         std::string(timeOrYear),
                      listingMonth(month),        static_cast<unsigned>(dayValue),
                      std::string(name)};
}

std::string formatListingEntry(const ListingEntry& e) {
  // Sizes above 32 bits are printed in full rather than cut to the column.
  char head[96];
  int n = std::snprintf(head, sizeof head, "%X|%10" PRIu64 "|", e.flags, e.size);
  std::string line(head, static_cast<size_t>(n));
  line.append(e.group).push_back('|');
  line.append(e.timeOrYear);
  n = std::snprintf(head, sizeof head, "-%02d-%02u|", e.month, e.day);
  line.append(head, static_cast<size_t>(n));
  line.append(e.name).push_back('\n');
  return line;
}

namespace {

// Lines a listing may hold besides its entries: blank ones and the
// "total <blocks>" header of ls-style servers.
bool isFrame(std::string_view line) {
  std::string_view rest = line.substr(0, line.find_first_of("\r\n"));
  const std::string_view first = nextWord(&rest);
  if (first.empty()) return true;
  uint64_t unused = 0;
  const std::string_view second = nextWord(&rest);
  return first == "total" && parseNumber(second, UINT64_MAX, &unused) && nextWord(&rest).empty();
}

}  // namespace

bool convertListing(std::string_view raw, std::string* out, std::string* unreadable) {
  try {
    out->reserve(out->size() + 65536);
    while (!raw.empty()) {
      size_t end = raw.find('\n');
      std::string_view line = raw.substr(0, end);
      if (std::optional<ListingEntry> entry = parseListingLine(line)) {
        out->append(formatListingEntry(*entry));
      } else if (unreadable && unreadable->empty() && !isFrame(line)) {
        const std::string_view text = line.substr(0, line.find_first_of("\r\n"));
        unreadable->assign(text.substr(0, std::min<size_t>(text.size(), kMaxName)));
      }
      if (end == std::string_view::npos) break;
      raw.remove_prefix(end + 1);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace qv::ft
