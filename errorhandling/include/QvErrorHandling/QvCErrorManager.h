// Error lists, message tables and their manager.
//
// A QvCErrorListPool is what the library's families take as their first
// argument. Operations record one numbered error per failure with
// QvCErrorList::setError; callers compare getErrorCount() before and after a
// call to learn whether the callee recorded anything.
//
// Threads: a pool may be written from several threads at once (each list
// guards itself); the manager's operations may be called from any thread.
#ifndef QVERRORHANDLING_QVCERRORMANAGER_H
#define QVERRORHANDLING_QVCERRORMANAGER_H

#include <QvErrorHandling/QvExport.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A module's message table. The text of code
// moduleBase + g * 0x800 + k is texts[groupStarts[g] + k] for
// k < groupStarts[g + 1] - groupStarts[g]; a null text is none. Texts name
// the recorded arguments "%1", "%2", ...; "%E1", "%E2", ... show a number
// argument as a system error ("Connection refused (111)"; "reason unknown"
// when it was not recorded). Arguments a text does not name are appended in
// parentheses. The table and its arrays must outlive its registration.
struct QvResText {
  const char* const* texts;
  const uint32_t* groupStarts;  // groupCount + 1 entries
  uint32_t groupCount;
  uint32_t moduleBase;  // low 20 bits clear
};

// One recorded argument, converted by its printf conversion.
struct QvSErrorArgument {
  char conversion;  // 'd', 'i', 'u', 'X' (rendered "%08X") or 's'
  int64_t number;   // for the numeric conversions
  std::string text; // for 's' (a null string is kept as "(null)")
};

struct QvSErrorEntry {
  uint32_t code;
  uint32_t line;
  std::string function;
  std::vector<QvSErrorArgument> arguments;
};

// Limits of a list; see QvCErrorManager::createErrorList.
struct QvSErrorListLimits {
  uint32_t maxEntries;
  uint32_t maxArguments;
  uint32_t maxTextLength;
};

class QV_EXPORT QvCErrorList {
 public:
  explicit QvCErrorList(const QvSErrorListLimits& limits);
  ~QvCErrorList();
  QvCErrorList(const QvCErrorList&) = delete;
  QvCErrorList& operator=(const QvCErrorList&) = delete;

  // Records one error. format holds one conversion per argument, in order
  // ("%d", "%i", "%u", "%08X", "%s"; "%x"/"%X" are read like "%08X"; an
  // "l" or "ll" length reads a long), or is null when there are none.
  // Reading stops at the first conversion it does not know ("%%" included),
  // so a bad format cannot make it read past the arguments given.
  // Always counts the error, even when the list is full (see
  // createErrorList) and the entry itself is dropped.
  void setError(uint32_t code, uint32_t line, const char* function,
                const char* format, ...);
  void setErrorV(uint32_t code, uint32_t line, const char* function,
                 const char* format, va_list arguments);

  // Errors recorded since creation or the last clear(), kept or dropped.
  uint32_t getErrorCount() const;
  // Entries kept (at most maxEntries); true once one had to be dropped.
  size_t getEntryCount() const;
  bool hasOverflowed() const;
  // A copy, so that a concurrent setError cannot move it under the caller.
  // index >= getEntryCount() gives an entry with code 0 and no arguments.
  QvSErrorEntry getEntry(size_t index) const;
  // The entry's text from the registered message tables with "%1", "%2", ...
  // replaced by the formatted arguments. A code without a registered text
  // renders as "Error 0x%08X" followed by the arguments, so nothing is lost.
  std::string getText(size_t index) const;
  void clear();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What the library's families receive. Holds one or more lists; list 0 is
// the one operations record into.
class QV_EXPORT QvCErrorListPool {
 public:
  QvCErrorListPool(uint32_t id, uint32_t lists, const QvSErrorListLimits& limits);
  ~QvCErrorListPool();
  QvCErrorListPool(const QvCErrorListPool&) = delete;
  QvCErrorListPool& operator=(const QvCErrorListPool&) = delete;

  // An index past the pool gives list 0.
  QvCErrorList& getErrorList(size_t index = 0);
  const QvCErrorList& getErrorList(size_t index = 0) const;
  size_t getListCount() const;
  // Sum over the pool's lists.
  uint32_t getErrorCount() const;
  uint32_t getId() const;
  void clear();

 private:
  uint32_t id_;
  std::vector<std::unique_ptr<QvCErrorList>> lists_;
};

// Receives a list from sendErrorList; runs on the sender's thread.
using QvErrorHandler = void (*)(const QvCErrorListPool& list, void* context);

class QV_EXPORT QvCErrorManager {
 public:
  static QvCErrorManager& getInstance();

  // createErrorList(id, lists, maxEntries, maxArguments, maxTextLength):
  //   id            caller's tag, handed on with the list (getId); 0 = none
  //   lists         number of lists in the pool, at least 1
  //   maxEntries    entries kept per list; once full, further errors are
  //                 still counted but their entries are dropped
  //   maxArguments  arguments kept per entry; the rest are not read
  //   maxTextLength bytes kept of a function name or string argument
  // The library itself uses (0, 1, 20, 5, 300). Returns null when a number
  // is out of range (lists 0 or above 1024, maxEntries or maxTextLength 0)
  // or memory is short.
  // The manager owns the pool until deleteErrorList.
  QvCErrorListPool* createErrorList(uint32_t id, uint32_t lists,
                                    uint32_t maxEntries, uint32_t maxArguments,
                                    uint32_t maxTextLength);
  // Null or a pool not made by createErrorList is ignored (false). Clears the
  // pool from any thread's master slot that still names it.
  bool deleteErrorList(QvCErrorListPool* list);

  // thread -1 means the calling thread (the only value accepted; a null list
  // is refused too). With takeOwnership the manager deletes the pool when
  // the slot is cleared or replaced or the thread ends; the library passes
  // false.
  bool setMasterErrorList(QvCErrorListPool* list, long thread, bool takeOwnership);
  // True when the calling thread had a master list set.
  bool clearMasterErrorList(long thread);
  // The calling thread's master list. A thread that has none set gets a
  // default list of its own (0, 1, 20, 5, 300), made on first use and freed
  // when the thread ends, so reports are never lost to a null list.
  QvCErrorListPool& getMasterErrorList();
  bool hasMasterErrorList() const;

  // Delivery. With a handler installed, sendErrorList(list, 0) hands the
  // list to it (no lock held: the handler may record or send) and then
  // clears the list; returns true. With no handler the
  // list is left as it is and false is returned, so the caller still holds
  // every error. flags: 0 = clear after delivery; 1 = keep.
  void setErrorHandler(QvErrorHandler handler, void* context);
  bool sendErrorList(QvCErrorListPool& list, uint32_t flags);

  // Registration by address; the same table twice is refused (false), as is
  // a table with null arrays, low bits in its base or descending starts.
  bool _registerMessages(const QvResText* table);
  bool _unregisterMessages(const QvResText* table);
  // The registered text for code, or null.
  const char* findMessage(uint32_t code) const;
  // Renders an entry as QvCErrorList::getText does.
  std::string formatEntry(const QvSErrorEntry& entry) const;

 private:
  QvCErrorManager();
  ~QvCErrorManager();
  struct State;
  std::unique_ptr<State> state_;
};

// Codes of the companion library itself (module base 0x11100000, group 0).
namespace QvEHErrors {
constexpr uint32_t kModuleBase = 0x11100000;
constexpr uint32_t kInvalidIpText = 0x11100000;      // "%s": the text
constexpr uint32_t kThreadNotCreated = 0x11100001;   // "%s%i": name, errno
constexpr uint32_t kSharedMemoryFailed = 0x11100002; // "%s%i": name, errno
constexpr uint32_t kSharedMemoryTooLarge = 0x11100003; // "%s%u": name, size
}  // namespace QvEHErrors

#endif
