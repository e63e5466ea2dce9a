// The error manager: pools it owns, each thread's master list, message
// tables and delivery to the installed handler.
#include <QvErrorHandling/QvCErrorManager.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr QvSErrorListLimits kDefaultLimits{20, 5, 300};
// A pool of more lists than this is a caller's mistake, not a need.
constexpr uint32_t kMaxLists = 1024;

constexpr const char* kOwnTexts[] = {
    /* kInvalidIpText */ "Invalid IPv4 address text '%1'.",
    /* kThreadNotCreated */ "Cannot start thread '%1' (system error %2).",
    /* kSharedMemoryFailed */ "Cannot map shared memory '%1' (system error %2).",
    /* kSharedMemoryTooLarge */
    "Cannot map shared memory '%1': %2 bytes is out of range or larger than the object.",
};
constexpr uint32_t kOwnStarts[] = {0, 4};
constexpr QvResText kOwnTable{kOwnTexts, kOwnStarts, 1, QvEHErrors::kModuleBase};

// One thread's master slot.
struct Slot {
  QvCErrorListPool* master = nullptr;  // guarded by Registry::mutex
  bool owned = false;                  // guarded by Registry::mutex
  std::unique_ptr<QvCErrorListPool> fallback;  // this thread only
};

struct Registry {
  std::mutex mutex;
  std::vector<const QvResText*> tables;  // guarded by mutex
  std::unordered_map<QvCErrorListPool*, std::unique_ptr<QvCErrorListPool>> pools;  // ditto
  std::unordered_set<Slot*> slots;  // guarded by mutex
  QvErrorHandler handler = nullptr; // guarded by mutex
  void* context = nullptr;          // guarded by mutex

  // Empties a slot, deleting what it owns. Called with mutex held.
  void release(Slot& slot) {
    if (slot.owned && slot.master && pools.erase(slot.master) == 0) delete slot.master;
    slot.master = nullptr;
    slot.owned = false;
  }
};

// Registered with the registry while its thread lives, so that
// deleteErrorList can clear it from another thread.
class ThreadSlot {
 public:
  explicit ThreadSlot(Registry& registry) : registry_(registry) {
    std::lock_guard<std::mutex> lock(registry_.mutex);
    registry_.slots.insert(&slot_);
  }
  ~ThreadSlot() {
    std::lock_guard<std::mutex> lock(registry_.mutex);
    registry_.release(slot_);
    registry_.slots.erase(&slot_);
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  Slot& slot() { return slot_; }

 private:
  Registry& registry_;
  Slot slot_;
};

Slot& threadSlot(Registry& registry) {
  thread_local ThreadSlot slot(registry);
  return slot.slot();
}

std::string render(const QvSErrorArgument& argument) {
  if (argument.conversion == 's') return argument.text;
  char buffer[24];
  const auto bits = static_cast<uint64_t>(argument.number);
  switch (argument.conversion) {
    case 'u':
      snprintf(buffer, sizeof buffer, "%" PRIu64, bits);
      break;
    case 'X':
      snprintf(buffer, sizeof buffer, "%08" PRIX64, bits);
      break;
    default:
      snprintf(buffer, sizeof buffer, "%" PRId64, argument.number);
      break;
  }
  return buffer;
}

// "Connection refused (111)": the system's words for an error number, which
// do not depend on the locale, and the number itself.
std::string renderErrno(const QvSErrorArgument& argument) {
  if (argument.conversion == 's') return argument.text;
  const int number = static_cast<int>(argument.number);
  const char* words = strerrordesc_np(number);
  return std::string(words ? words : "Unknown error") + " (" + render(argument) + ")";
}

}  // namespace

struct QvCErrorManager::State : Registry {};

QvCErrorManager& QvCErrorManager::getInstance() {
  // Never destroyed: a thread that ends while the process exits (a detached
  // worker, its slot released at its end) still finds the manager.
  static QvCErrorManager* const instance = new QvCErrorManager;
  return *instance;
}

QvCErrorManager::QvCErrorManager() : state_(new State) { _registerMessages(&kOwnTable); }

QvCErrorManager::~QvCErrorManager() = default;

QvCErrorListPool* QvCErrorManager::createErrorList(uint32_t id, uint32_t lists,
                                                   uint32_t maxEntries, uint32_t maxArguments,
                                                   uint32_t maxTextLength) {
  if (lists == 0 || lists > kMaxLists || maxEntries == 0 || maxTextLength == 0) return nullptr;
  try {
    auto pool = std::make_unique<QvCErrorListPool>(
        id, lists, QvSErrorListLimits{maxEntries, maxArguments, maxTextLength});
    QvCErrorListPool* raw = pool.get();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->pools.emplace(raw, std::move(pool));
    return raw;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool QvCErrorManager::deleteErrorList(QvCErrorListPool* list) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->pools.find(list);
  if (it == state_->pools.end()) return false;
  for (Slot* slot : state_->slots) {
    if (slot->master == list) {
      slot->master = nullptr;
      slot->owned = false;
    }
  }
  state_->pools.erase(it);
  return true;
}

bool QvCErrorManager::setMasterErrorList(QvCErrorListPool* list, long thread,
                                         bool takeOwnership) {
  if (!list || thread != -1) return false;
  Slot& slot = threadSlot(*state_);
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (slot.master != list) state_->release(slot);
  slot.master = list;
  slot.owned = takeOwnership;
  return true;
}

bool QvCErrorManager::clearMasterErrorList(long thread) {
  if (thread != -1) return false;
  Slot& slot = threadSlot(*state_);
  std::lock_guard<std::mutex> lock(state_->mutex);
  const bool had = slot.master != nullptr;
  state_->release(slot);
  return had;
}

QvCErrorListPool& QvCErrorManager::getMasterErrorList() {
  Slot& slot = threadSlot(*state_);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (slot.master) return *slot.master;
  }
  if (!slot.fallback) slot.fallback = std::make_unique<QvCErrorListPool>(0, 1, kDefaultLimits);
  return *slot.fallback;
}

bool QvCErrorManager::hasMasterErrorList() const {
  Slot& slot = threadSlot(*state_);
  std::lock_guard<std::mutex> lock(state_->mutex);
  return slot.master != nullptr;
}

void QvCErrorManager::setErrorHandler(QvErrorHandler handler, void* context) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->handler = handler;
  state_->context = context;
}

bool QvCErrorManager::sendErrorList(QvCErrorListPool& list, uint32_t flags) {
  QvErrorHandler handler;
  void* context;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    handler = state_->handler;
    context = state_->context;
  }
  // Called unlocked: the handler may well record or send errors itself.
  if (!handler) return false;
  handler(list, context);
  if ((flags & 1) == 0) list.clear();
  return true;
}

bool QvCErrorManager::_registerMessages(const QvResText* table) {
  if (!table || !table->texts || !table->groupStarts || (table->moduleBase & 0xFFFFF) != 0) {
    return false;
  }
  for (uint32_t g = 0; g < table->groupCount; ++g) {
    if (table->groupStarts[g] > table->groupStarts[g + 1]) return false;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const QvResText* known : state_->tables) {
    if (known == table) return false;
  }
  state_->tables.push_back(table);
  return true;
}

bool QvCErrorManager::_unregisterMessages(const QvResText* table) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto& tables = state_->tables;
  for (auto it = tables.begin(); it != tables.end(); ++it) {
    if (*it == table) {
      tables.erase(it);
      return true;
    }
  }
  return false;
}

const char* QvCErrorManager::findMessage(uint32_t code) const {
  const uint32_t module = code & 0xFFF00000u;
  const uint32_t group = (code & 0xFFFFFu) / 0x800;
  const uint32_t index = code % 0x800;
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const QvResText* table : state_->tables) {
    if (table->moduleBase != module || group >= table->groupCount) continue;
    const uint32_t start = table->groupStarts[group];
    if (index < table->groupStarts[group + 1] - start && table->texts[start + index]) {
      return table->texts[start + index];
    }
  }
  return nullptr;
}

std::string QvCErrorManager::formatEntry(const QvSErrorEntry& entry) const {
  const std::vector<QvSErrorArgument>& arguments = entry.arguments;
  std::string out;
  const char* text = findMessage(entry.code);
  if (!text) {
    char head[24];
    snprintf(head, sizeof head, "Error 0x%08X", entry.code);
    out = head;
    for (size_t i = 0; i < arguments.size(); ++i) {
      out += i == 0 ? " (" : ", ";
      out += render(arguments[i]);
    }
    if (!arguments.empty()) out += ')';
    return out;
  }
  // "%1".."%9" take an argument as recorded; "%E1".."%E9" take it as a
  // system error number and show its words with the number. Arguments the
  // text does not name are appended, so nothing recorded is lost.
  // Placeholders reach "%9" at most, so one bit per argument they can name.
  uint32_t shown = 0;
  for (const char* p = text; *p; ++p) {
    const bool asErrno = p[0] == '%' && p[1] == 'E';
    const char digit = asErrno ? p[2] : p[1];
    const size_t n = p[0] == '%' && digit >= '1' && digit <= '9' ? size_t(digit - '1') : SIZE_MAX;
    if (n < arguments.size()) {
      out += asErrno ? renderErrno(arguments[n]) : render(arguments[n]);
      shown |= 1u << n;
      p += asErrno ? 2 : 1;
    } else if (asErrno && n != SIZE_MAX) {
      out += "reason unknown";
      p += 2;
    } else {
      out += *p;
    }
  }
  const char* separator = " (";
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i < 9 && (shown >> i & 1u) != 0) continue;
    out += separator;
    out += render(arguments[i]);
    separator = ", ";
  }
  if (separator[0] == ',') out += ')';
  return out;
}
