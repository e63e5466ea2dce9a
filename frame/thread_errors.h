#ifndef QV_FRAME_THREAD_ERRORS_H
#define QV_FRAME_THREAD_ERRORS_H

class QvCErrorListPool;

namespace qv::frame {

// What initThreadsErrorHandling hands out (callers see only its address).
struct ThreadErrorHolder {
  QvCErrorListPool* list;  // null when the list could not be made
};

}  // namespace qv::frame

#endif
