// Library frame: generic error codes, per-thread error lists.
#ifndef QVONCRPC_FRAME_H
#define QVONCRPC_FRAME_H

#include <QvErrorHandling/QvExport.h>

#include <cstdint>

// Codes shared by every reporter; the library registers their texts.
namespace QvEGenericError {
constexpr uint32_t kNullArgument = 1024;     // a required handle/pointer is null
constexpr uint32_t kOutOfMemory = 1025;      // an allocation failed
constexpr uint32_t kMutexNotObtained = 1027;
constexpr uint32_t kMutexNotReleased = 1028;
}  // namespace QvEGenericError

extern "C" {
// A new holder whose error list (0, 1, 20, 5, 300) becomes the calling
// thread's master error list. Null only when the holder itself cannot be
// allocated; when the list cannot be made the holder holds none and no
// master list is set.
QV_EXPORT void* initThreadsErrorHandling(void);
// Deletes the holder's list, clears the calling thread's master list and
// frees the holder. Null is ignored; a holder without a list is just freed.
QV_EXPORT void deinitThreadsErrorHandling(void* holder);
}

#endif
