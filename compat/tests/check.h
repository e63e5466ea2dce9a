/* The checks of the test programs: a failed one is reported on stderr and
   counted; the program's exit status tells whether any failed. */
#ifndef QV_COMPAT_TESTS_CHECK_H
#define QV_COMPAT_TESTS_CHECK_H

#include <stdio.h>

static int g_failures;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++g_failures;                                                                 \
    }                                                                               \
  } while (0)

#endif
