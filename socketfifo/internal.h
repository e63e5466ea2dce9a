// Shared inside socketfifo/ only: field access shared with the connect
// thread, the handle lock, connection reset, error recording, pacing.
#ifndef QV_SOCKETFIFO_INTERNAL_H
#define QV_SOCKETFIFO_INTERNAL_H

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/socketfifo.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace qv::socketfifo {

namespace Status = QvSocketFifoStatus;
namespace Error = QvSocketFifoError;
namespace Option = QvSocketFifoOption;
namespace ConnectState = QvSocketFifoConnectState;
namespace Role = QvSocketFifoRole;

// The connect thread installs dataSocket, resets the receive state and
// moves connectState while caller threads read them without the lock, so
// those fields are accessed atomically; the lock orders everything else.
template <typename T>
T loadShared(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <typename T>
void storeShared(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
// 127.0.0.1 as the handle holds addresses: network byte order.
inline uint32_t loopbackAddress() {
  const uint8_t bytes[4] = {127, 0, 0, 1};
  uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

inline QvSocket dataSocketOf(const QvSocketFifoSHandle* h) { return loadShared(h->dataSocket); }

// Servers share their handle with the connect thread; clients and accepted
// handles have no mutex and skip locking.
class HandleLock {
 public:
  HandleLock(QvCErrorListPool* errors, QvSocketFifoSHandle* h, const char* function);
  ~HandleLock();
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;
  // False when the mutex could not be taken (1027 recorded).
  explicit operator bool() const { return ok_; }
  // Lets another thread take the lock for a while (joining the connect thread).
  void release();
  void reacquire();

 private:
  QvSocketFifoSHandle* handle_;
  bool held_ = false;
  bool ok_ = true;
};

// Closes dataSocket, if any, and resets the receive and send state. Call
// with the handle's lock held.
void dropConnectionLocked(QvSocketFifoSHandle* h);
// Takes the lock around dropConnectionLocked.
long dropConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* h, const char* function);
// Installs a new data socket (closing the old one) with a fresh receive
// state. Call with the handle's lock held.
void installConnectionLocked(QvSocketFifoSHandle* h, QvSocket s);
void discardSendState(QvSocketFifoSHandle* h);

// Stops a connect thread and closes the listening socket; called with the
// lock held, which it releases while joining the thread.
void stopConnectThread(QvSocketFifoSHandle* h, HandleLock& lock);

// Replaces a buffer by one of at least size bytes (contents not kept);
// false when no memory, with the old buffer kept.
bool ensureCapacity(uint8_t** buffer, uint32_t* capacity, uint64_t size);

void record(QvCErrorListPool& errors, uint32_t code, uint32_t line, const char* function);
void recordNumber(QvCErrorListPool& errors, uint32_t code, uint32_t line, const char* function,
                  long number);
inline long nullArgument(QvCErrorListPool& errors, uint32_t line, const char* function) {
  record(errors, 1024, line, function);
  return Status::kNullArgument;
}
inline long noMemory(QvCErrorListPool& errors, uint32_t line, const char* function) {
  record(errors, 1025, line, function);
  return Status::kNoMemory;
}

// Transfer loops pause 5 ms about every 0.2 s, so that a long transfer
// leaves the CPU to others now and then.
class Pacer {
 public:
  void pass();

 private:
  uint32_t passes_ = 0;
  uint64_t deadline_ = 0;
};

uint64_t nowTicks();
// ticks per second * numerator / denominator, for time-outs and back-offs.
uint64_t ticksFor(uint64_t numerator, uint64_t denominator);

}  // namespace qv::socketfifo

#endif
