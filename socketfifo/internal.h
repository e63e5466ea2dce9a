// Shared inside socketfifo/ only: field access shared with the connect
// thread, the handle lock, connection reset, error recording, pacing.
#ifndef QV_SOCKETFIFO_INTERNAL_H
#define QV_SOCKETFIFO_INTERNAL_H

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/socketfifo.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "frame/owners.h"
#include "frame/record.h"
#include "net/socket.h"

namespace qv::socketfifo {

namespace Status = QvSocketFifoStatus;
namespace Error = QvSocketFifoError;
namespace Option = QvSocketFifoOption;
namespace ConnectState = QvSocketFifoConnectState;
namespace Role = QvSocketFifoRole;
namespace net = qv::net;

// A wait loop that goes round again at once (a retried select, the next
// entry of a multi-wait) pauses 1 ms before its fifth and every later
// round, so a socket that keeps failing or reporting ready cannot spin the
// CPU, while the first rounds cost nothing.
inline void pauseFromFifthRound(uint64_t round) {
  if (round >= 5) QvNRtosAbstraction::usleep(1000);
}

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

// What a handle keeps beyond its public fields. Every handle is allocated
// as one of these (public part first), so the address callers hold converts
// back with stateOf.
struct HandleState {
  QvSocketFifoSHandle handle;
  // Read-ahead: recvBuffer[recvStart, recvEnd) holds bytes taken from the
  // socket and not handed out yet; the current message starts at recvStart.
  uint32_t recvStart;
  uint32_t recvEnd;
  // 1 while those bytes hold what a receive answers without the socket (a
  // whole message or a refused prefix), for the waits.
  uint8_t recvAnswerBuffered;
  // Socket buffer sizes the caller set (kRecvSizeSet, kSendSizeSet); only
  // those are applied, so Linux keeps sizing the others by itself.
  uint8_t socketSizesSet;
  // Why the last connect of a client failed (code and value as recorded),
  // for the sends that then find no connection; code 0 when it did not fail.
  uint32_t connectFailureCode;
  int32_t connectFailureValue;
  // Counts the connections dropped or replaced (read and changed
  // atomically). A client's two directions may run on two threads, each
  // owning its own state: the direction that drops a connection forgets its
  // own state at once, the other on its next call, when the count it saw
  // last (sendSeen, receiveSeen; each touched by its direction only) differs.
  uint32_t generation;
  uint32_t sendSeen;
  uint32_t receiveSeen;
  // The socket of a client connection that one direction found lost: shut
  // down (which ends the other direction's calls on it) but left open, so
  // that its number cannot be reused under a call of the other direction.
  // Closed when the next connection is installed, the next loss is found or
  // the handle closes. Exchanged atomically.
  QvSocket retired;
};
static_assert(std::is_standard_layout_v<HandleState>);
constexpr uint8_t kRecvSizeSet = 1;
constexpr uint8_t kSendSizeSet = 2;

// A zeroed handle with the defaults every role shares; null when no memory.
QvSocketFifoSHandle* allocateHandle();
inline HandleState& stateOf(QvSocketFifoSHandle* h) { return *reinterpret_cast<HandleState*>(h); }
inline const HandleState& stateOf(const QvSocketFifoSHandle* h) {
  return *reinterpret_cast<const HandleState*>(h);
}
// True when a receive would answer from the buffer without waiting.
inline bool hasBufferedAnswer(const QvSocketFifoSHandle* h) {
  return loadShared(stateOf(h).recvAnswerBuffered) != 0;
}
// Bytes taken from the socket that no receive has handed out yet.
inline uint32_t bufferedBytes(const QvSocketFifoSHandle* h) {
  const HandleState& st = stateOf(h);
  return loadShared(st.recvEnd) - loadShared(st.recvStart);
}

// The handle's lock: servers share their handle with the connect thread;
// clients and accepted handles have no mutex and stay unlocked (empty).
using HandleLock = std::optional<qv::MutexGuard>;
// Takes h's lock into lock; false (1027 recorded when errors is given) when
// the mutex could not be taken.
bool lockHandle(QvCErrorListPool* errors, QvSocketFifoSHandle* h, const char* function,
                HandleLock& lock);

// Which call drops a connection: a send or a receive (the other direction's
// state is forgotten by that direction itself, see HandleState::generation),
// or anything else (both states go at once). Servers serialise every call on
// their lock, so both go at once for them.
enum class Side { kBoth, kSend, kReceive };
// Closes dataSocket, if any, and resets the receive and send state. Call
// with the handle's lock held.
void dropConnectionLocked(QvSocketFifoSHandle* h, Side side = Side::kBoth);
// Takes the lock around dropConnectionLocked.
long dropConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* h, const char* function,
                    Side side = Side::kBoth);
void discardSendState(QvSocketFifoSHandle* h);
// At the start of a send or a receive: forgets that direction's state if a
// connection was dropped or replaced since its last call. Every send asks,
// so the send side's answer is a load and a compare here.
inline void catchUpSend(QvSocketFifoSHandle* h) {
  HandleState& st = stateOf(h);
  const uint32_t generation = loadShared(st.generation);
  if (st.sendSeen == generation) return;
  discardSendState(h);
  st.sendSeen = generation;
}
// Closes a retired socket (see HandleState::retired), if there is one.
void closeRetired(QvSocketFifoSHandle* h);
void catchUpReceive(QvSocketFifoSHandle* h);
// Installs a new data socket (closing the old one) with a fresh receive
// state. Call with the handle's lock held.
void installConnectionLocked(QvSocketFifoSHandle* h, QvSocket s);

// Stops a connect thread and closes the listening socket; called with the
// lock held, which it releases while joining the thread.
void stopConnectThread(QvSocketFifoSHandle* h, HandleLock& lock);

// Replaces a buffer that holds fewer than size bytes by one of size bytes,
// keeping `keep` bytes from buffer + from at its front; false when no
// memory, with the old buffer kept.
bool growKeeping(uint8_t** buffer, uint32_t* capacity, uint64_t size, uint32_t from,
                 uint32_t keep);
// The same without keeping anything; a buffer large enough (every send of
// a connection after its first) answers without a call.
inline bool ensureCapacity(uint8_t** buffer, uint32_t* capacity, uint64_t size) {
  if (*buffer && *capacity >= size) return true;
  return growKeeping(buffer, capacity, size, 0, 0);
}

// Recording: the line is where the code is named (qv::frame::Code).
using qv::frame::Code;
inline void record(QvCErrorListPool& errors, Code code, const char* function) {
  qv::frame::record(errors, function, code);
}
// One entry with a number ("%i": an error number, a count).
inline void recordNumber(QvCErrorListPool& errors, Code code, const char* function, long number) {
  qv::frame::record(errors, function, code, "%i", static_cast<int>(number));
}
inline long nullArgument(QvCErrorListPool& errors, const char* function,
                         uint32_t line = QV_CALLER_LINE) {
  record(errors, Code(QvEGenericError::kNullArgument, line), function);
  return Status::kNullArgument;
}
inline long noMemory(QvCErrorListPool& errors, const char* function,
                     uint32_t line = QV_CALLER_LINE) {
  record(errors, Code(QvEGenericError::kOutOfMemory, line), function);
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

// The socket FIFO's waits take microseconds with 0xFFFFFFFF for no limit.
inline int64_t waitMicros(uint32_t timeoutUs) {
  return timeoutUs == 0xFFFFFFFFu ? qv::net::kNoLimit : int64_t{timeoutUs};
}
// Waits until s is readable (writable); kOk, kTimedOut, or kSelectFailed
// (recorded under function).
long waitSocket(QvCErrorListPool& errors, QvSocket s, bool writable, int64_t timeoutUs,
                const char* function);

uint64_t nowTicks();
// ticks per second * numerator / denominator, for time-outs and back-offs.
uint64_t ticksFor(uint64_t numerator, uint64_t denominator);

}  // namespace qv::socketfifo

#endif
