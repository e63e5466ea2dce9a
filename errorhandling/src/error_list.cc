// Error lists and pools: recording, counting, copies for readers.
#include <QvErrorHandling/QvCErrorManager.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

// Keeps numbered errors in bounded lists that several threads may write to, and groups such lists
// into pools. Recording counts the error under the list's mutex, builds the entry with the lock
// released, then locks again to append it. Readers take the same mutex and get values or copies,
// never references into the entries. A pool's set of lists is fixed at construction, so the pool
// needs no lock of its own and relies on each list's.
struct QvCErrorList::State {
  QvSErrorListLimits limits;
  mutable std::mutex mutex;
  std::vector<QvSErrorEntry> entries;  // guarded by mutex
  uint32_t count = 0;                  // guarded by mutex
  bool overflowed = false;             // guarded by mutex
};

namespace {

// The length is bounded by strnlen, so at most maxLength bytes are read: with a limit of 300, a
// 400-byte text keeps its first 300.
std::string clip(const char* text, uint32_t maxLength) {
  if (!text) text = "(null)";
  return std::string(text, strnlen(text, maxLength));
}

// Reads the arguments that format names, in order, and stops at the first
// conversion it does not know: past that point the types of what the caller
// passed are unknown, so reading on could take a number for a pointer.
void readArguments(const char* format, va_list arguments, const QvSErrorListLimits& limits,
                   std::vector<QvSErrorArgument>* out) {
  for (const char* p = format; p && *p && out->size() < limits.maxArguments;) {
    if (*p++ != '%') continue;
    while (*p >= '0' && *p <= '9') ++p;  // width, as in "%08X"
    int longs = 0;
    while (*p == 'l' && longs < 2) ++p, ++longs;
    // If the format ends right after '%', this takes the terminating null as the conversion; the
    // default case then returns before p is read again.
    QvSErrorArgument argument{*p++, 0, {}};
    switch (argument.conversion) {
      case 'd':
      case 'i':
        argument.number = longs ? va_arg(arguments, long) : va_arg(arguments, int);
        break;
      case 'x':
      case 'X':
        argument.conversion = 'X';
        [[fallthrough]];
      case 'u':
        argument.number = longs ? static_cast<int64_t>(va_arg(arguments, unsigned long))
                                : va_arg(arguments, unsigned);
        break;
      case 's':
        if (longs) return;
        argument.text = clip(va_arg(arguments, const char*), limits.maxTextLength);
        break;
      default:
        return;
    }
    out->push_back(std::move(argument));
  }
}

}  // namespace

// Positional initialization: limits, mutex and entries must stay the first three members of State,
// in that order.
QvCErrorList::QvCErrorList(const QvSErrorListLimits& limits) : state_(new State{limits, {}, {}}) {}

QvCErrorList::~QvCErrorList() = default;

void QvCErrorList::setError(uint32_t code, uint32_t line, const char* function,
                            const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  setErrorV(code, line, function, format, arguments);
  va_end(arguments);
}

void QvCErrorList::setErrorV(uint32_t code, uint32_t line, const char* function,
                             const char* format, va_list arguments) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted before the capacity check: with maxEntries 20, the 25th error gives a count of 25
    // with 20 entries kept.
    ++s.count;
    if (s.entries.size() >= s.limits.maxEntries) {
      s.overflowed = true;
      return;
    }
  }
  try {
    QvSErrorEntry entry{code, line, clip(function ? function : "", s.limits.maxTextLength), {}};
    readArguments(format, arguments, s.limits, &entry.arguments);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Checked again because another thread may have taken the last place while this entry was
    // being built.
    if (s.entries.size() < s.limits.maxEntries) {
      s.entries.push_back(std::move(entry));
    } else {
      s.overflowed = true;
    }
  } catch (const std::bad_alloc&) {
    // Counted already; only the entry is lost.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.overflowed = true;
  }
}

uint32_t QvCErrorList::getErrorCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->count;
}

size_t QvCErrorList::getEntryCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->entries.size();
}

bool QvCErrorList::hasOverflowed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->overflowed;
}

QvSErrorEntry QvCErrorList::getEntry(size_t index) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Tested under the same lock as the copy, since a clear() may have emptied the list after the
  // caller asked for its size.
  if (index >= state_->entries.size()) return QvSErrorEntry{0, 0, {}, {}};
  return state_->entries[index];
}

std::string QvCErrorList::getText(size_t index) const {
  return QvCErrorManager::getInstance().formatEntry(getEntry(index));
}

void QvCErrorList::clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->entries.clear();
  state_->count = 0;
  state_->overflowed = false;
}

QvCErrorListPool::QvCErrorListPool(uint32_t id, uint32_t lists, const QvSErrorListLimits& limits)
    : id_(id) {
  // At least one list must exist, because getErrorList falls back to list 0.
  lists = std::max<uint32_t>(lists, 1);
  lists_.reserve(lists);
  for (uint32_t i = 0; i < lists; ++i) lists_.push_back(std::make_unique<QvCErrorList>(limits));
}

QvCErrorListPool::~QvCErrorListPool() = default;

QvCErrorList& QvCErrorListPool::getErrorList(size_t index) {
  return *lists_[index < lists_.size() ? index : 0];
}

const QvCErrorList& QvCErrorListPool::getErrorList(size_t index) const {
  return *lists_[index < lists_.size() ? index : 0];
}

size_t QvCErrorListPool::getListCount() const { return lists_.size(); }

uint32_t QvCErrorListPool::getErrorCount() const {
  uint32_t sum = 0;
  // Lists are locked one at a time, so the sum is no single snapshot while other threads record.
  for (const auto& list : lists_) sum += list->getErrorCount();
  return sum;
}

uint32_t QvCErrorListPool::getId() const { return id_; }

void QvCErrorListPool::clear() {
  for (const auto& list : lists_) list->clear();
}
