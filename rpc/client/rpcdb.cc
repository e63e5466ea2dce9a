// The program-number database reader.
#include "rpc/client/rpcdb_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::rpc::rpcdb {
namespace {

constexpr size_t kPathSize = 1024;

// Made at the first lookup and kept for the life of the process.
struct RpcDatabaseState {
  FILE* file;
  char line[kLineSize + 1];
  RpcEntry entry;
  char* aliases[RPC_DATABASE_MAX_ALIASES + 1];
};

RpcDatabaseState* gState = nullptr;
char gPath[kPathSize];

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Opens the database or rewinds it; null when there is no usable path or
// the file cannot be opened.
RpcDatabaseState* startReading() {
  if (gPath[0] == '\0') {
    const char* chosen = std::getenv(RPC_DATABASE_ENVIRONMENT);
    if (chosen == nullptr) chosen = RPC_DATABASE_DEFAULT;
    // A path that does not fit is refused rather than cut.
    if (std::strlen(chosen) >= kPathSize) return nullptr;
    std::strcpy(gPath, chosen);
  }
  if (gState == nullptr) {
    gState = static_cast<RpcDatabaseState*>(std::calloc(1, sizeof(RpcDatabaseState)));
    if (gState == nullptr) return nullptr;
  }
  if (gState->file != nullptr) {
    std::rewind(gState->file);
  } else {
    gState->file = std::fopen(gPath, "re");
    if (gState->file == nullptr) return nullptr;
  }
  return gState;
}

void stopReading(RpcDatabaseState* state) {
  std::fclose(state->file);
  state->file = nullptr;
}

// The next entry of the file, or null at its end.
RpcEntry* nextEntry(RpcDatabaseState* state) {
  while (std::fgets(state->line, kLineSize, state->file) != nullptr) {
    if (parseLine(state->line, &state->entry, state->aliases)) return &state->entry;
  }
  return nullptr;
}

}  // namespace

bool parseLine(char* line, RpcEntry* entry, char** aliases) {
  const size_t length = std::strlen(line);
  if (length == 0 || line[length - 1] != '\n') {
    line[length] = '\n';
    line[length + 1] = '\0';
  }
  if (line[0] == '#') return false;
  *std::strpbrk(line, "#\n") = '\0';
  // The name ends at the first blank or tab, whichever comes first: files
  // that separate fields by tabs and aliases by blanks (as /etc/rpc does)
  // must not have their number taken from an alias.
  char* cut = std::strpbrk(line, " \t");
  if (cut == nullptr) return false;
  *cut++ = '\0';
  entry->name = line;

  while (isSpace(*cut)) ++cut;
  uint32_t number = 0;
  for (const char* digit = cut; *digit >= '0' && *digit <= '9'; ++digit) {
    number = number * 10 + static_cast<uint32_t>(*digit - '0');
  }
  entry->number = static_cast<int32_t>(number);

  uint32_t count = 0;
  char* next = std::strpbrk(cut, " \t");
  while (next != nullptr) {
    while (isSpace(*next)) ++next;
    if (*next == '\0') break;
    if (count < RPC_DATABASE_MAX_ALIASES) aliases[count++] = next;
    next = std::strpbrk(next, " \t");
    if (next != nullptr) *next++ = '\0';
  }
  aliases[count] = nullptr;
  entry->aliases = aliases;
  return true;
}

void resetPath() { gPath[0] = '\0'; }

}  // namespace qv::rpc::rpcdb

using namespace qv::rpc::rpcdb;

RpcEntry* getrpcbyname(const char* name) {
  RpcDatabaseState* state = startReading();
  if (state == nullptr || name == nullptr) return nullptr;
  while (RpcEntry* entry = nextEntry(state)) {
    if (std::strcmp(entry->name, name) == 0) return entry;
    for (char** alias = entry->aliases; *alias != nullptr; ++alias) {
      if (std::strcmp(*alias, name) == 0) return entry;
    }
  }
  stopReading(state);
  return nullptr;
}

RpcEntry* getrpcbynumber(int32_t number) {
  RpcDatabaseState* state = startReading();
  if (state == nullptr) return nullptr;
  RpcEntry* found = nullptr;
  while (RpcEntry* entry = nextEntry(state)) {
    if (entry->number == number) {
      found = entry;
      break;
    }
  }
  stopReading(state);
  return found;
}
