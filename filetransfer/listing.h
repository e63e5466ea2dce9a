// Conversion of a raw "LIST" text into the lines handed to callers:
//   "%X|%10u|%s|%s-%02d-%02d|%s\n"
//   flags | size | group | time-or-year-month-day | name
// Pure functions; no sockets.
#ifndef QV_FILETRANSFER_LISTING_H
#define QV_FILETRANSFER_LISTING_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::ft {

// Field limits; a line with a longer field is skipped rather than cut, so
// a caller never sees a truncated name.
constexpr size_t kMaxMode = 15;
constexpr size_t kMaxGroup = 23;
constexpr size_t kMaxTimeOrYear = 15;
constexpr size_t kMaxMonth = 3;
constexpr size_t kMaxName = 255;

// Type flags, added up.
constexpr unsigned kFlagOthersCannotWrite = 0x1;
constexpr unsigned kFlagDirectory = 0x4;
constexpr unsigned kFlagFile = 0x8;
constexpr unsigned kFlagLink = 0xA;
constexpr unsigned kFlagUnknown = 0x10;

struct ListingEntry {
  unsigned flags;
  uint64_t size;
  std::string group;
  std::string timeOrYear;
  int month;  // 1..12, 0 for a word that is not one of the abbreviations
  unsigned day;
  std::string name;
};

unsigned listingTypeFlags(std::string_view mode);
int listingMonth(std::string_view word);

// One raw line (without its '\n') as nine blank-separated fields: mode,
// link count, owner, group, size, month, day, time or year, name (the rest
// of the line). The owner may be any word (servers print user names or
// numbers); it is not part of the output. Nothing for a line without all
// nine or with a field beyond its limit or kind (e.g. the "total 12"
// header), or with a zero byte.
std::optional<ListingEntry> parseListingLine(std::string_view line);

std::string formatListingEntry(const ListingEntry& entry);

// Appends the converted lines of raw to out; lines that do not parse are
// skipped. False only when memory runs out (out is then unspecified).
// unreadable (may be null) receives the first line that did not parse and
// is neither blank nor a "total" header: a listing whose every entry is such
// a line is in a format this conversion does not know, not an empty one.
bool convertListing(std::string_view raw, std::string* out, std::string* unreadable = nullptr);

}  // namespace qv::ft

#endif
