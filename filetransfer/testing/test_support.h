// Helpers of the file transfer tests: error lists and the wide paths the
// exports take; files and bytes come from tests/support/bytes.h.
#ifndef QV_FILETRANSFER_TESTING_TEST_SUPPORT_H
#define QV_FILETRANSFER_TESTING_TEST_SUPPORT_H

#include <QvErrorHandling/QvCErrorManager.h>

#include "tests/support/bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// A list as callers make them, with room for every entry a test provokes.
struct Pool {
  QvCErrorListPool pool{0, 1, QvSErrorListLimits{64, 8, 300}};
  operator QvCErrorListPool&() { return pool; }
  std::vector<uint32_t> codes() const;
  QvSErrorEntry entry(size_t index) const { return pool.getErrorList().getEntry(index); }
  // Every function name, argument and rendered text, for searching.
  std::string everything() const;
  uint32_t count() const { return pool.getErrorCount(); }
  void clear() { pool.clear(); }
};

std::string argument(const QvSErrorEntry& entry, size_t index);  // text or number

// Wide paths as the exports take them, from ASCII text.
std::wstring widen(const std::string& ascii);

}  // namespace qvtest

#endif
