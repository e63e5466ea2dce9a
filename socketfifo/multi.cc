// Waiting on several socket FIFOs: multi-handles with a lazily rebuilt set,
// a caller's array of FIFOs, and one FIFO with a callback.
#include <QvONCRPC/frame.h>

#include <algorithm>
#include <cstdlib>

#include "net/wake.h"
#include "socketfifo/internal.h"

namespace qv::socketfifo {
namespace {

namespace os = QvNRtosAbstraction;

constexpr const char* kFdSetName = "qvSocketFifoFdSet";
// While a member waits for a connection, a wait without an explicit
// time-out returns this often, so that the next one takes the connection in.
constexpr int64_t kListeningPollUs = 100000;

// Adds s once; false (recorded) for -1 or a full set.
bool qvSocketFifoFdSet(QvCErrorListPool& errors, QvSocket s, QvFdSet* set) {
  if (s == kQvInvalidSocket) {
    record(errors, Error::kInvalidSocket, kFdSetName);
    return false;
  }
  if (os::fdIsSet(s, set)) return true;
  if (set->count >= kQvFdSetSize || !os::fdSet(s, set)) {
    recordNumber(errors, Error::kSetFull, kFdSetName, static_cast<long>(set->count));
    return false;
  }
  return true;
}

void copySet(const QvFdSet& from, QvFdSet* to) {
  to->count = from.count;
  std::copy(from.sockets, from.sockets + from.count, to->sockets);
}

// Tells a select waiting on the multi-handle that its member list changed.
long signalChange(QvCErrorListPool& errors, QvSSocketFIFOMulti* m, const char* function) {
  m->setChanged = 1;
  if (net::signalWake(m->wakeSocket) != 0) {
    recordNumber(errors, Error::kSocketCreate, function, os::getErrorNo());
    return Status::kSocketFailed;
  }
  return Status::kOk;
}

// The multi-handle's mutex; false (1027 recorded) when it was not taken.
bool lockMulti(QvCErrorListPool& errors, const qv::MutexGuard& lock, const char* function) {
  if (!lock.locked()) record(errors, QvEGenericError::kMutexNotObtained, function);
  return lock.locked();
}

// Data sockets of connected members that have a receive's answer read
// ahead: they are ready whether or not their socket is readable.
void addBuffered(const QvSSocketFIFOMulti* m, QvFdSet* ready, bool* any) {
  for (uint32_t i = 0; i < m->memberCount; ++i) {
    const QvSSocketFIFOMultiMember& member = m->members[i];
    const QvSocket data = dataSocketOf(member.fifo);
    if (member.listening || data == kQvInvalidSocket || !hasBufferedAnswer(member.fifo)) continue;
    *any = true;
    if (ready && !QvNRtosAbstraction::fdIsSet(data, ready)) QvNRtosAbstraction::fdSet(data, ready);
  }
}

// Rebuilds the watched set from the members; false when a member could not
// be added (the set stays marked for rebuilding, so that the member is
// taken in once it can be).
bool rebuild(QvCErrorListPool& errors, QvSSocketFIFOMulti* m) {
  m->setChanged = 0;
  m->awaitingConnection = 0;
  os::fdZero(&m->watchSet);
  os::fdZero(&m->readySet);
  // Every change so far is in this rebuild; a later one signals again.
  net::drainWake(m->wakeSocket);
  if (!qvSocketFifoFdSet(errors, m->wakeSocket, &m->watchSet)) return false;
  m->maxSocket = m->wakeSocket;
  bool complete = true;
  for (uint32_t i = 0; i < m->memberCount; ++i) {
    QvSSocketFIFOMultiMember& member = m->members[i];
    const QvSocket data = dataSocketOf(member.fifo);
    if (data == kQvInvalidSocket) {
      const QvSocket listener = loadShared(member.fifo->listenSocket);
      if (qvSocketFifoFdSet(errors, listener, &m->watchSet)) {
        m->maxSocket = std::max<int64_t>(m->maxSocket, listener);
        member.listening = 1;
        m->awaitingConnection = 1;
      } else {
        complete = false;
      }
    } else if (qvSocketFifoFdSet(errors, data, &m->watchSet)) {
      m->maxSocket = std::max<int64_t>(m->maxSocket, data);
      member.listening = 0;
    } else {
      complete = false;
    }
  }
  if (!complete) m->setChanged = 1;
  return complete;
}

// A member's connection may have been dropped or replaced since the set was
// built (a lost peer, a reconnect): its old descriptor is closed and maybe
// reused, so waiting on the set would fail or watch the wrong socket.
bool membersMoved(const QvSSocketFIFOMulti* m) {
  for (uint32_t i = 0; i < m->memberCount; ++i) {
    const QvSSocketFIFOMultiMember& member = m->members[i];
    const QvSocket data = dataSocketOf(member.fifo);
    if (member.listening) {
      if (data != kQvInvalidSocket) return true;
    } else if (data == kQvInvalidSocket || !os::fdIsSet(data, &m->watchSet)) {
      return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace qv::socketfifo

using namespace qv::socketfifo;

QV_EXPORT long QvSocketFifoCreateMultiHandle(QvCErrorListPool& errors, QvSSocketFIFOMulti** multi) {
  static constexpr const char* kName = "QvSocketFifoCreateMultiHandle";
  if (!multi) return nullArgument(errors, kName);
  auto* m = static_cast<QvSSocketFIFOMulti*>(std::calloc(1, sizeof(QvSSocketFIFOMulti)));
  if (!m) return noMemory(errors, kName);
  // A descriptor that really wakes a waiting select when signalled.
  // The handle is plain data: it keeps the descriptor, and delete closes it.
  m->wakeSocket = net::Wake::make().release();
  if (m->wakeSocket == kQvInvalidSocket) {
    record(errors, Error::kSocketCreate, kName);
    std::free(m);
    *multi = nullptr;
    return Status::kSocketFailed;
  }
  m->maxSocket = m->wakeSocket;
  m->setChanged = 1;
  m->mutex = QvNRtosAbstraction::mutexInitializer();
  QvNRtosAbstraction::initMutex(&m->mutex);
  *multi = m;
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoDeleteMultiHandle(QvCErrorListPool& errors, QvSSocketFIFOMulti** multi) {
  if (!multi || !*multi) return nullArgument(errors, "QvSocketFifoDeleteMultiHandle");
  QvSSocketFIFOMulti* m = *multi;
  QvNRtosAbstraction::deleteMutex(&m->mutex);
  net::Wake(m->wakeSocket).reset();
  std::free(m);
  *multi = nullptr;
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoMultiAddHandle(QvCErrorListPool& errors, QvSSocketFIFOMulti* m,
                                          QvSocketFifoSHandle* fifo) {
  static constexpr const char* kName = "QvSocketFifoMultiAddHandle";
  if (!m || !fifo) return nullArgument(errors, kName);
  qv::MutexGuard lock(&m->mutex);
  if (!lockMulti(errors, lock, kName)) return Status::kNullArgument;
  if (m->memberCount >= kQvSocketFifoMultiMembers) {
    recordNumber(errors, Error::kMultiFull, kName, m->memberCount);
    return Status::kMultiFull;
  }
  m->members[m->memberCount++] = {0, fifo};
  return signalChange(errors, m, kName);
}

QV_EXPORT long QvSocketFifoMultiRemoveHandle(QvCErrorListPool& errors, QvSSocketFIFOMulti* m,
                                             QvSocketFifoSHandle* fifo) {
  static constexpr const char* kName = "QvSocketFifoMultiRemoveHandle";
  if (!m || !fifo) return nullArgument(errors, kName);
  qv::MutexGuard lock(&m->mutex);
  if (!lockMulti(errors, lock, kName)) return Status::kNullArgument;
  for (uint32_t i = 0; i < m->memberCount; ++i) {
    if (m->members[i].fifo != fifo) continue;
    const uint32_t last = --m->memberCount;
    m->members[i].fifo = m->members[last].fifo;
    m->members[last] = {0, nullptr};
    break;
  }
  return signalChange(errors, m, kName);
}

QV_EXPORT long QvSocketFifoCheckHandleState(QvCErrorListPool& errors, QvSSocketFIFOMulti* m,
                                            QvSocketFifoSHandle* fifo) {
  if (!m || !fifo) return nullArgument(errors, "QvSocketFifoCheckHandleState");
  const QvSocket data = dataSocketOf(fifo);
  return data != kQvInvalidSocket && QvNRtosAbstraction::fdIsSet(data, &m->readySet) ? 1 : 0;
}

QV_EXPORT QvFifoSocketMultiReturn QvSocketFifoSelect(QvCErrorListPool& errors,
                                                     QvSSocketFIFOMulti* m, uint32_t timeoutUs,
                                                     uint32_t write) {
  static constexpr const char* kName = "QvSocketFifoSelect";
  namespace os = QvNRtosAbstraction;
  QvFifoSocketMultiReturn result{0, 0, 0};
  if (!m) {
    result.status = static_cast<int32_t>(nullArgument(errors, kName));
    return result;
  }
  for (int attempt = 1;; ++attempt) {
    pauseFromFifthRound(attempt);
    int64_t timeout;
    QvSocket wake;
    bool buffered = false;
    {
      qv::MutexGuard lock(&m->mutex);
      if (!lockMulti(errors, lock, kName)) {
        result.status = static_cast<int32_t>(Status::kNullArgument);
        return result;
      }
      if ((m->setChanged || m->awaitingConnection || membersMoved(m)) && !rebuild(errors, m)) {
        result.status = static_cast<int32_t>(Status::kSetRefused);
        return result;
      }
      if (timeoutUs != 0) {
        timeout = waitMicros(timeoutUs);
      } else {
        timeout = m->awaitingConnection ? kListeningPollUs : net::kNoLimit;
      }
      // A member with a message read ahead is ready now: poll the others.
      if (!write) addBuffered(m, nullptr, &buffered);
      if (buffered) timeout = 0;
      copySet(m->watchSet, &m->readySet);
      wake = m->wakeSocket;
    }
    int ready;
    bool woken;
    if (write) {
      // The wake descriptor is always writable; it is watched for reading.
      QvFdSet wakeSet;
      os::fdZero(&wakeSet);
      os::fdSet(wake, &wakeSet);
      os::fdClear(wake, &m->readySet);
      ready = net::select(&wakeSet, &m->readySet, nullptr, timeout);
      woken = ready > 0 && os::fdIsSet(wake, &wakeSet);
    } else {
      ready = net::select(&m->readySet, nullptr, nullptr, timeout);
      woken = ready > 0 && os::fdIsSet(wake, &m->readySet);
    }
    if (ready < 0) {
      if (net::classify(net::Call::kWait, net::lastError()) == net::Outcome::kRetry) continue;
      result.status = static_cast<int32_t>(Status::kSelectFailed);
      return result;
    }
    if (buffered) {
      // The select cleared what was not readable; the members with a
      // message read ahead go back in (the member list under the mutex).
      if (ready == 0) os::fdZero(&m->readySet);
      qv::MutexGuard lock(&m->mutex);
      if (lock.locked()) addBuffered(m, &m->readySet, &buffered);
    } else if (ready == 0) {
      result.status = static_cast<int32_t>(Status::kTimedOut);
      return result;
    }
    result.woken = woken ? 1 : 0;
    return result;
  }
}

QV_EXPORT QvFifoSocketMultiReturn QvSocketFifoWaitForMultiMsg(QvCErrorListPool& errors,
                                                              QvFifoSocketMulti* entries,
                                                              uint32_t count, int64_t extraSocket,
                                                              uint32_t timeoutUs) {
  static constexpr const char* kName = "QvSocketFifoWaitForMultiMsg";
  namespace os = QvNRtosAbstraction;
  QvFifoSocketMultiReturn result{0, 0, 0};
  if (!entries) {
    result.status = static_cast<int32_t>(nullArgument(errors, kName));
    return result;
  }
  uint64_t examined = 0;
  QvFdSet set;
  for (;;) {
    // A client entry with a message read ahead is ready now.
    bool buffered = false;
    os::fdZero(&set);
    if (extraSocket != kQvInvalidSocket) os::fdSet(extraSocket, &set);
    for (uint32_t i = 0; i < count; ++i) {
      pauseFromFifthRound(++examined);
      QvFifoSocketMulti& entry = entries[i];
      QvSocket s = kQvInvalidSocket;
      if (entry.fifo && entry.fifo->role == Role::kServer) {
        s = loadShared(entry.fifo->listenSocket);
      } else if (entry.fifo && entry.fifo->role == Role::kClient) {
        s = dataSocketOf(entry.fifo);
      }
      if (s != kQvInvalidSocket && !qvSocketFifoFdSet(errors, s, &set)) {
        result.status = static_cast<int32_t>(Status::kSetRefused);
        return result;
      }
      entry.socket = s;
      if (entry.fifo && entry.fifo->role == Role::kClient && s != kQvInvalidSocket) {
        buffered = buffered || hasBufferedAnswer(entry.fifo);
      }
    }
    const int ready =
        net::select(&set, nullptr, nullptr, buffered ? 0 : waitMicros(timeoutUs));
    if (ready < 0) {
      if (net::classify(net::Call::kWait, net::lastError()) == net::Outcome::kRetry) continue;
      recordNumber(errors, Error::kSelect, kName, net::lastError());
      result.status = static_cast<int32_t>(Status::kSelectFailed);
      return result;
    }
    if (ready == 0 && !buffered) {
      result.status = static_cast<int32_t>(Status::kTimedOut);
      return result;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const QvFifoSocketMulti& entry = entries[i];
      const bool readAhead = entry.fifo && entry.fifo->role == Role::kClient &&
                             entry.socket != kQvInvalidSocket && hasBufferedAnswer(entry.fifo);
      if (entry.socket != kQvInvalidSocket && (readAhead || os::fdIsSet(entry.socket, &set))) {
        entries[i].ready = 1;
        ++result.readyCount;
      }
    }
    if (extraSocket != kQvInvalidSocket && os::fdIsSet(extraSocket, &set)) result.woken = 1;
    return result;
  }
}

QV_EXPORT long QvSocketFifoWaitForMsg(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo,
                                      uint32_t timeoutUs, QvSocketFifoMsgCallback callback,
                                      void* user) {
  static constexpr const char* kName = "QvSocketFifoWaitForMsg";
  if (!fifo) return nullArgument(errors, kName);
  const QvSocket s = dataSocketOf(fifo);
  if (s == kQvInvalidSocket) return Status::kNotConnected;
  // A message read ahead is there without the socket being readable.
  if (!hasBufferedAnswer(fifo)) {
    const long status = waitSocket(errors, s, false, waitMicros(timeoutUs), kName);
    if (status != Status::kOk) return status;
  }
  if (callback && callback(errors, fifo, user) < 0) {
    record(errors, Error::kCallback, kName);
    return Status::kCallbackFailed;
  }
  return Status::kOk;
}
