#ifndef QV_FRAME_CONNECTION_STATUS_INTERNAL_H
#define QV_FRAME_CONNECTION_STATUS_INTERNAL_H

#include <cstddef>

namespace qv::frame {

// Frees every entry; run at unload after the registry mutex is gone.
void freeConnectionStatuses();
// Entries currently held (tests).
size_t connectionStatusCount();

}  // namespace qv::frame

#endif
