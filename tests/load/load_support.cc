/*
 * Picks the size of a load from the environment and measures what the process holds. The figures
 * combine the descriptor count with resident memory, and a figure that can't be read is -1.
 */
#include "tests/load/load_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/fds.h"

namespace qvtest::load {

bool fullForm() {
  const char* value = std::getenv("QV_LOAD_FULL");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

uint64_t count(uint64_t shortForm, uint64_t full) { return fullForm() ? full : shortForm; }

long residentKiB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0;
  long resident = 0;
  const int read = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  // The second field of statm counts pages: 300 pages of 4096 bytes give 300 * 4 = 1200 KiB.
  return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

long raiseFileLimit(long want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < static_cast<rlim_t>(want)) {
    limit.rlim_cur = static_cast<rlim_t>(want) < limit.rlim_max ? static_cast<rlim_t>(want)
                                                                 : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read back so that the result is the limit in effect, even if setting it failed.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

// The qualified name is needed because the field residentKiB hides the function here.
Figures Figures::now() { return Figures{countOpenFds(), qvtest::load::residentKiB()}; }

void Figures::print(const char* label) const {
  std::printf("%-28s descriptors %d, resident %ld KiB\n", label, descriptors, residentKiB);
  std::fflush(stdout);
}

}  // namespace qvtest::load
