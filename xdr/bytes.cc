// The classic byte routines, exported for programs written against the
// original runtime. This file includes nothing that declares the C library's
// versions of the same names (their lengths are size_t).
#include <QvErrorHandling/QvExport.h>

#include <cstdint>

extern "C" {

// The export replaces the C library's bcopy for the whole process, so it
// keeps memmove's overlap rule rather than a plain forward copy.
QV_EXPORT void bcopy(const void* source, void* destination, int32_t length) {
  if (length <= 0) return;
  const auto* from = static_cast<const unsigned char*>(source);
  auto* to = static_cast<unsigned char*>(destination);
  if (to < from) {
    for (int32_t i = 0; i < length; ++i) to[i] = from[i];
  } else if (to > from) {
    for (int32_t i = length; i > 0; --i) to[i - 1] = from[i - 1];
  }
}

QV_EXPORT int bcmp(const void* first, const void* second, int32_t length) {
  const auto* a = static_cast<const unsigned char*>(first);
  const auto* b = static_cast<const unsigned char*>(second);
  for (int32_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return 1;
  }
  return 0;
}

QV_EXPORT void bzero(void* area, int32_t length) {
  auto* bytes = static_cast<unsigned char*>(area);
  for (int32_t i = 0; i < length; ++i) bytes[i] = 0;
}

}  // extern "C"
