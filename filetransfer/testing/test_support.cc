/*
 * Widens text one char at a time, decoding no multibyte sequences.
 */
#include "filetransfer/testing/test_support.h"

namespace qvtest {

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace qvtest
