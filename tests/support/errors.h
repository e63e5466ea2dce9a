// Error lists in tests: a list as callers make them, and what a test reads
// from one (codes, entries, their arguments, everything as searchable text).
#ifndef QV_TESTS_SUPPORT_ERRORS_H
#define QV_TESTS_SUPPORT_ERRORS_H

#include <QvErrorHandling/QvCErrorManager.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// The kept entries of a list, oldest first, and their codes.
std::vector<QvSErrorEntry> entries(const QvCErrorListPool& list);
std::vector<uint32_t> codes(const QvCErrorListPool& list);
// The newest entry (code 0 when there is none).
QvSErrorEntry lastEntry(const QvCErrorListPool& list);
// Argument index of an entry as text (a number in decimal), "<none>" past
// the last.
std::string argument(const QvSErrorEntry& entry, size_t index);
// "0xCODE function arg,arg,...", for failure messages and compact
// comparisons.
std::string describe(const QvSErrorEntry& entry);

// A list with room for every entry a test provokes.
struct Errors {
  QvCErrorListPool pool{0, 1, QvSErrorListLimits{64, 8, 300}};
  operator QvCErrorListPool&() { return pool; }
  uint32_t count() const { return pool.getErrorCount(); }
  std::vector<uint32_t> codes() const { return qvtest::codes(pool); }
  QvSErrorEntry entry(size_t index) const { return pool.getErrorList().getEntry(index); }
  QvSErrorEntry last() const { return lastEntry(pool); }
  // The codes recorded since the last take, and a clean list.
  std::vector<uint32_t> take();
  void clear() { pool.clear(); }
  // Every function name, rendered text and argument, for searching.
  std::string everything() const;
};

}  // namespace qvtest

#endif
