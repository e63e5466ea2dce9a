#ifndef QV_TESTS_SUPPORT_FDS_H
#define QV_TESTS_SUPPORT_FDS_H

namespace qvtest {

// Open descriptors of this process (entries of /proc/self/fd), for leak
// checks: take the count before and compare after.
int countOpenFds();

}  // namespace qvtest

#endif
