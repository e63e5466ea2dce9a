/*
 * Counts this process's descriptors by listing /proc/self/fd, or gives -1 if that can't be opened.
 */
#include "tests/support/fds.h"

#include <dirent.h>

namespace qvtest {

int countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace qvtest
