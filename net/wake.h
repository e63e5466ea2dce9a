// A wake descriptor: a wait watches it for reading beside its sockets
// (waitAny, waitReadable, select), and another thread signals it to end that
// wait early. Closing a socket does not wake a thread that polls it; this
// does. The conventions of socket.h hold (failure values, threads), with one
// addition: net::Wake owns the descriptor it makes and closes it.
//
// Signals add up until drained: a signal given before the wait begins is not
// lost (the wait returns at once), and one drain takes every signal so far,
// however many there were. A drained wake no longer reads ready.
#ifndef QV_NET_WAKE_H
#define QV_NET_WAKE_H

#include "frame/owners.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>

namespace qv::net {

// For code that holds copies of a wake's descriptor (its owner is elsewhere):
// signalWake: 0 signalled (a counter already full counts), -1 failed (EBADF
// for a descriptor that is not open). Any thread, while others wait on it.
int signalWake(QvSocket wake);
// Takes every pending signal; nothing to take is no failure. Never blocks.
void drainWake(QvSocket wake);

// Owns one wake descriptor; closes it on destruction or reset. Movable, not
// copyable. signal() may be called from any thread while another waits or
// drains; making, moving and closing belong to one thread.
class Wake {
 public:
  // A new wake (close-on-exec, non-blocking), or an empty owner with the
  // reason in errno (isOutOfDescriptors, for one).
  static Wake make();

  Wake() = default;
  // Adopts a descriptor that make() gave and release() handed over.
  explicit Wake(QvSocket wake) : wake_(wake) {}

  bool valid() const { return wake_.valid(); }
  explicit operator bool() const { return valid(); }
  // The descriptor to watch for reading.
  QvSocket socket() const { return wake_.get(); }

  int signal() const { return signalWake(wake_.get()); }
  void drain() const { drainWake(wake_.get()); }

  QvSocket release() { return wake_.release(); }
  // Closes what it held and takes wake.
  void reset(QvSocket wake = kQvInvalidSocket) { wake_.reset(wake); }

 private:
  // Moving and closing are a socket owner's; the descriptor is closed as one.
  UniqueSocket wake_;
};

}  // namespace qv::net

#endif
