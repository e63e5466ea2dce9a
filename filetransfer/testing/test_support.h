// Helpers of the file transfer tests: the wide paths the exports take;
// error lists come from tests/support/errors.h, files and bytes from
// tests/support/bytes.h.
#ifndef QV_FILETRANSFER_TESTING_TEST_SUPPORT_H
#define QV_FILETRANSFER_TESTING_TEST_SUPPORT_H

#include "tests/support/bytes.h"
#include "tests/support/errors.h"

#include <string>

namespace qvtest {

// Wide paths as the exports take them, from ASCII text.
std::wstring widen(const std::string& ascii);

}  // namespace qvtest

#endif
