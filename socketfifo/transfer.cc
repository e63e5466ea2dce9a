// Socket FIFO message transfer: framed sends (copied, zero-copy, combined
// into blocks), receives (copied or lent out), the waiting variants.
#include <algorithm>
#include <cstring>

#include "socketfifo/frame.h"
#include "socketfifo/internal.h"

namespace qv::socketfifo {
namespace {

namespace os = QvNRtosAbstraction;

constexpr const char* kSendName = "QvSocketFifoSendInternal";
constexpr const char* kRecvName = "QvSocketFifoRecvInternal";

enum class SendMode : uint32_t { kCopied = 0, kZeroCopy = 1, kBlock = 2 };

bool inMode(const QvSocketFifoSHandle* h, SendMode mode) {
  return h->sendMode == static_cast<uint32_t>(mode);
}

// 0 from recv is the peer closing, whatever the classification says.
bool isLoss(long result) {
  return net::isConnectionLost(result);
}

// How a transfer waits for the socket: as the socket's mode has it, or
// (the waiting variants) until a deadline, whatever the mode, so that a
// peer that stops in the middle of a message, or stops reading, cannot hold
// the caller.
class Wait {
 public:
  Wait() = default;
  Wait(uint32_t timeoutUs, const char* function)
      : timed_(true), deadline_(net::Deadline::after(waitMicros(timeoutUs))), function_(function) {}
  bool timed() const { return timed_; }
  const char* function() const { return function_; }
  // What is left of the time, for a wait (net::kNoLimit: no limit).
  int64_t remainingUs() const { return deadline_.leftMicros(); }
  // A timed transfer never blocks in the call itself; it waits in poll.
  unsigned flags() const { return timed_ ? net::kDontWait : net::kNone; }

 private:
  bool timed_ = false;
  net::Deadline deadline_ = net::Deadline::never();
  const char* function_ = nullptr;
};

enum class SendResult { kComplete, kWouldBlock, kLost, kTimedOut, kWaitFailed };

// Sends what is pending. A timed wait waits for room within its time
// instead of returning kWouldBlock; what was sent stays counted either way.
SendResult sendPending(QvCErrorListPool& errors, QvSocketFifoSHandle* h, QvSocket s,
                       const Wait& wait) {
  Pacer pacer;
  for (;;) {
    pacer.pass();
    long n;
    if (h->sendPendingHeader) {
      // The rest of a zero-copy message's prefix and its payload leave in
      // one gathered send.
      const uint32_t headerSent = h->sendTotal - h->sendRemaining;
      const uint32_t headerLeft = kPrefixSize - headerSent;
      n = net::sendGathered(s, h->sendPendingHeader + headerSent, headerLeft,
                            h->sendData + h->sendOffset, h->sendRemaining - headerLeft,
                            wait.flags());
      if (n >= static_cast<long>(headerLeft)) {
        h->sendPendingHeader = nullptr;
        h->sendOffset += static_cast<uint32_t>(n) - headerLeft;
      }
    } else {
      n = net::send(s, h->sendData + h->sendOffset, h->sendRemaining, wait.flags());
      if (n > 0) h->sendOffset += static_cast<uint32_t>(n);
    }
    if (n > 0) {
      h->sendRemaining -= std::min(static_cast<uint32_t>(n), h->sendRemaining);
      if (h->sendRemaining == 0) return SendResult::kComplete;
      continue;
    }
    if (net::isConnectionLost(n)) return SendResult::kLost;
    if (!wait.timed()) return SendResult::kWouldBlock;
    const long status = waitSocket(errors, s, true, wait.remainingUs(), wait.function());
    if (status == Status::kTimedOut) return SendResult::kTimedOut;
    if (status != Status::kOk) return SendResult::kWaitFailed;
  }
}

// The status of a send that did not complete; the message or block stays
// queued for the next send or flush.
long incomplete(SendResult result) {
  if (result == SendResult::kTimedOut) return Status::kTimedOut;
  if (result == SendResult::kWaitFailed) return Status::kSelectFailed;
  return Status::kTryAgain;
}

long loseConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* h, const char* function) {
  dropConnection(errors, h, function, Side::kSend);
  return Status::kNotConnected;
}

// Writes what is left of a combined block; 0 when it is out. Retries are
// spaced by a short back-off so that a full socket is not hammered (a
// timed flush waits in poll instead).
long flushBlock(QvCErrorListPool& errors, QvSocketFifoSHandle* h, QvSocket s,
                const char* function, const Wait& wait = {}) {
  const uint64_t now = nowTicks();
  if (!wait.timed() && now < h->flushRetryTick) return Status::kTryAgain;
  const SendResult result = sendPending(errors, h, s, wait);
  if (result == SendResult::kLost) return loseConnection(errors, h, function);
  if (result == SendResult::kComplete) {
    h->sendOffset = 0;
    h->sendTotal = 0;
    h->flushRetryTick = 0;
    return Status::kOk;
  }
  h->flushRetryTick = nowTicks() + ticksFor(32768, 100000000);  // 0.32768 ms
  return incomplete(result);
}

// The block queued before a message that is not combined goes out first:
// kOk once it is out, else the status to return.
long flushBefore(QvCErrorListPool& errors, QvSocketFifoSHandle* h, QvSocket s,
                 const Wait& wait) {
  const long flushed = flushBlock(errors, h, s, kSendName, wait);
  if (flushed == Status::kNotConnected) return flushed;
  if (h->sendRemaining == 0) return Status::kOk;
  return flushed == Status::kOk ? Status::kTryAgain : flushed;
}

// A message whose prefix and payload (the caller's bytes) leave in
// gathered sends.
void startGathered(QvSocketFifoSHandle* h, const uint8_t* bytes, uint32_t size) {
  writePrefix(size, reinterpret_cast<uint8_t*>(&h->sendHeaderWord));
  h->sendPendingHeader = reinterpret_cast<const uint8_t*>(&h->sendHeaderWord);
  h->sendData = bytes;
}

// A copied message sent from the caller's bytes and left incomplete: its
// unsent rest moves into sendBuffer (as large as the message), since the
// caller may reuse its memory once the send returns. Where it already
// lies there, nothing moves.
void keepUnsent(QvSocketFifoSHandle* h) {
  if (h->sendData == h->sendBuffer) return;
  const uint32_t sent = h->sendTotal - h->sendRemaining;
  const uint32_t from = std::max(sent, kPrefixSize);
  // sendData is the payload's start (sendOffset counts from there).
  std::memcpy(h->sendBuffer, &h->sendHeaderWord, kPrefixSize);
  std::memcpy(h->sendBuffer + from, h->sendData + (from - kPrefixSize), h->sendTotal - from);
  h->sendPendingHeader = nullptr;
  h->sendData = h->sendBuffer;
  h->sendOffset = sent;
}

long sendInternal(QvCErrorListPool& errors, QvSocketFifoSHandle* h, const uint8_t* bytes,
                  uint32_t size, uint32_t* sent, bool noCopy, const Wait& wait = {}) {
  if (!h) return nullArgument(errors, kSendName);
  catchUpSend(h);
  if (sent) *sent = 0;
  const QvSocket s = dataSocketOf(h);
  if (s == kQvInvalidSocket) {
    const uint32_t state = loadShared(h->connectState);
    // A server whose connect thread still waits may get its connection yet.
    if (state != ConnectState::kStopRequested && state != ConnectState::kNotRunning) {
      return Status::kTryAgain;
    }
    // A client whose connect failed says why.
    const HandleState& st = stateOf(h);
    if (h->role == Role::kClient && st.connectFailureCode != 0) {
      recordNumber(errors, st.connectFailureCode, kSendName, st.connectFailureValue);
    }
    return Status::kNotConnected;
  }
  if (!isValidPayloadSize(size)) return Status::kBadLength;
  if (!bytes) return nullArgument(errors, kSendName);
  const bool small = size < kCombineThreshold;
  if (small) noCopy = false;

  if (small && h->combineSmallMessages && (inMode(h, SendMode::kBlock) || h->sendRemaining == 0)) {
    h->sendMode = static_cast<uint32_t>(SendMode::kBlock);
    if (!ensureCapacity(&h->sendBuffer, &h->sendBufferCapacity, kBlockSize)) {
      return noMemory(errors, kSendName);
    }
    if (!fitsBlock(h->sendTotal, size)) {
      if (const long flushed = flushBefore(errors, h, s, wait); flushed != Status::kOk) {
        return flushed;
      }
    }
    h->sendTotal = appendMessage(h->sendBuffer, h->sendTotal, bytes, size);
    h->sendRemaining += size + kPrefixSize;
    h->sendPendingHeader = nullptr;
    h->sendData = h->sendBuffer;
    if (sent) *sent = size;
    return size;
  }

  // A message that is not combined goes after the queued block.
  if (inMode(h, SendMode::kBlock) && h->sendRemaining > 0) {
    if (const long flushed = flushBefore(errors, h, s, wait); flushed != Status::kOk) {
      return flushed;
    }
  }

  if (h->sendRemaining == 0) {
    if (noCopy) {
      h->sendMode = static_cast<uint32_t>(SendMode::kZeroCopy);
      startGathered(h, bytes, size);
    } else {
      h->sendMode = static_cast<uint32_t>(SendMode::kCopied);
      // Doubling: messages of growing sizes reallocate a few times per
      // connection, not once per send.
      uint64_t wanted = uint64_t{size} + kPrefixSize;
      if (h->sendBufferCapacity < wanted) {
        wanted = std::max(wanted, std::min<uint64_t>(uint64_t{h->sendBufferCapacity} * 2, kMaxMessage));
      }
      if (!ensureCapacity(&h->sendBuffer, &h->sendBufferCapacity, wanted)) {
        return noMemory(errors, kSendName);
      }
      if (size >= kDirectMinimum) {
        // Sent from the caller's bytes like a zero-copy message; the buffer
        // takes what a send leaves unsent (keepUnsent).
        startGathered(h, bytes, size);
      } else {
        appendMessage(h->sendBuffer, 0, bytes, size);
        h->sendPendingHeader = nullptr;
        h->sendData = h->sendBuffer;
      }
    }
    h->sendOffset = 0;
    h->sendTotal = size + kPrefixSize;
    h->sendRemaining = h->sendTotal;
  } else if (inMode(h, SendMode::kZeroCopy)) {
    // The caller passes the partly sent message again; anything else would
    // have the rest read from the wrong memory, so it goes on waiting.
    if (size != h->sendTotal - kPrefixSize) return Status::kTryAgain;
    h->sendData = bytes;
  }

  const SendResult result = sendPending(errors, h, s, wait);
  if (result == SendResult::kLost) return loseConnection(errors, h, kSendName);
  if (result != SendResult::kComplete) {
    if (inMode(h, SendMode::kCopied)) keepUnsent(h);
    return incomplete(result);
  }
  const uint32_t total = h->sendTotal;
  h->sendOffset = 0;
  h->sendTotal = 0;
  const uint32_t payload = total > kPrefixSize ? total - kPrefixSize : 0;
  if (sent) *sent = payload;
  return payload;
}

// Receives one message. The handle reads ahead: a read takes what the
// socket holds into recvBuffer, and messages already there are handed out
// without a system call; the rest of a large message goes straight into the
// caller's buffer instead. data non-null: lend the buffer out instead of
// copying.
long recvInternal(QvCErrorListPool& errors, QvSocketFifoSHandle* h, uint8_t* buffer,
                  uint32_t capacity, uint32_t* received, uint8_t** data, const Wait& wait = {}) {
  if (!h) return nullArgument(errors, kRecvName);
  catchUpReceive(h);
  const auto report = [received](uint32_t count) {
    if (received) *received = count;
  };
  if (!loadShared(h->recvBufferFree)) {
    report(0);
    return Status::kBufferLentOut;
  }
  QvSocket s = dataSocketOf(h);
  if (s == kQvInvalidSocket) {
    HandleLock lock;
    if (!lockHandle(&errors, h, kRecvName, lock)) return Status::kNullArgument;
    s = dataSocketOf(h);
    if (s == kQvInvalidSocket) {
      return loadShared(h->connectState) == ConnectState::kRunning ? Status::kNoPrefix
                                                                   : Status::kNotConnected;
    }
  }
  const uint32_t pos = (h->optionFlags & Option::kDeliverPayloadOnly) ? kPrefixSize : 0;
  HandleState& st = stateOf(h);
  uint32_t start = loadShared(st.recvStart);
  uint32_t end = loadShared(st.recvEnd);
  // Leaves what was read for the next receive (and the waits); progress is
  // what recvProgress shows of a message not handed out.
  const auto keep = [&](long status, uint32_t progress) {
    storeShared(st.recvStart, start);
    storeShared(st.recvEnd, end);
    const uint32_t held = end - start;
    bool answer = false;
    if (held >= kPrefixSize) {
      const uint32_t total = readPrefix(h->recvBuffer + start);
      answer = !isValidLength(total) || held >= total;
    }
    storeShared(st.recvAnswerBuffered, uint8_t{answer});
    storeShared(h->recvProgress, progress);
    return status;
  };

  bool tookBytes = false;
  // After a read that took nothing: kOk to read again (a timed wait found
  // the socket readable), else what the call stops with; kTryAgain stands
  // for "what was read stays for the next receive".
  const auto afterEmptyRead = [&]() -> long {
    if (!wait.timed()) return Status::kTryAgain;
    const long status = waitSocket(errors, s, false, wait.remainingUs(), wait.function());
    if (status == Status::kOk || status == Status::kSelectFailed || !tookBytes) return status;
    return Status::kTryAgain;  // the time ran out in the middle of a message
  };
  // Stops with what afterEmptyRead said, the first held bytes of the
  // message (or prefix) in the buffer.
  const auto stop = [&](long status, uint32_t held) {
    if (status != Status::kTryAgain) return keep(status, held);
    if (held < kPrefixSize) {
      report(0);
      return keep(Status::kNoPrefix, held);
    }
    report(held - pos);
    return keep(Status::kTryAgain, held);
  };
  // The peer may close between the length and the end of the payload;
  // that is a lost connection, never a shorter message.
  const auto lost = [&] {
    report(0);
    dropConnection(errors, h, kRecvName, Side::kReceive);
    return Status::kNotConnected;
  };
  // A copying receive reads ahead less, so that a large message that
  // follows goes mostly straight into the caller's buffer (below).
  const uint32_t readAhead = data ? 0xFFFFFFFFu : kBlockSize;

  Pacer pacer;
  uint32_t total = 0;
  bool direct = false;
  for (;;) {
    const uint32_t held = end - start;
    if (held >= kPrefixSize) {
      total = readPrefix(h->recvBuffer + start);
      // Kept in the buffer: every later receive sees the same bad prefix.
      if (!isValidLength(total)) return keep(Status::kBadLength, 0);
      if (!data && total - pos > capacity) {
        report(total);
        record(errors, Error::kMessageTooLarge, kRecvName);
        return keep(Status::kBufferTooSmall, std::min(held, total));
      }
      if (held >= total) break;
    }
    // Room for the whole message (or its prefix) from the buffer's front.
    // The direct path below needs it too: a receive it leaves incomplete
    // puts what it read back here.
    const uint32_t needed = held >= kPrefixSize ? total : kPrefixSize;
    if (h->recvBufferCapacity < needed) {
      if (!growKeeping(&h->recvBuffer, &h->recvBufferCapacity, needed, start, held)) {
        return keep(noMemory(errors, kRecvName), held);
      }
      start = 0;
      end = held;
    }
    if (held >= kPrefixSize && buffer && !data && total - held >= kDirectMinimum) {
      direct = true;
      break;
    }
    if (start > 0) {
      if (held) std::memmove(h->recvBuffer, h->recvBuffer + start, held);
      start = 0;
      end = held;
    }
    pacer.pass();
    const long n = net::receive(s, h->recvBuffer + end,
                                std::min(h->recvBufferCapacity - end, readAhead), wait.flags());
    if (n > 0) {
      end += static_cast<uint32_t>(n);
      tookBytes = true;
      continue;
    }
    if (isLoss(n)) return lost();
    const long status = afterEmptyRead();
    if (status != Status::kOk) return stop(status, held);
  }

  if (direct) {
    // The rest of a large message goes straight into the caller's buffer,
    // which takes it whole; no read goes past the message's end.
    const uint32_t held = end - start;
    std::memcpy(buffer, h->recvBuffer + start + pos, held - pos);
    uint32_t got = held;
    while (got < total) {
      pacer.pass();
      const long n = net::receive(s, buffer + (got - pos), total - got, wait.flags());
      if (n > 0) {
        got += static_cast<uint32_t>(n);
        tookBytes = true;
        continue;
      }
      if (isLoss(n)) return lost();
      const long status = afterEmptyRead();
      if (status == Status::kOk) continue;
      // An incomplete message stays whole in the handle's buffer: the next
      // receive may pass other memory, or take the message zero-copy.
      if (uint64_t{start} + total > h->recvBufferCapacity) {
        std::memmove(h->recvBuffer, h->recvBuffer + start, held);
        start = 0;
      }
      std::memcpy(h->recvBuffer + start + held, buffer + (held - pos), got - held);
      end = start + got;
      return stop(status, got);
    }
    start = end = 0;
    report(total - pos);
    return keep(static_cast<long>(total - pos), 0);
  }

  if (data) {
    *data = h->recvBuffer + start + pos;
    storeShared(h->recvBufferFree, uint8_t{0});
  } else {
    if (!buffer) return keep(nullArgument(errors, kRecvName), 0);
    std::memcpy(buffer, h->recvBuffer + start + pos, total - pos);
  }
  // A lent message stays where it is: nothing writes to the buffer until
  // the acknowledgement, since every receive before it is refused.
  start += total;
  if (start == end) start = end = 0;
  report(total - pos);
  return keep(static_cast<long>(total - pos), 0);
}

// 0 once a receive can answer (from the buffer or the readable socket).
long waitReadable(QvCErrorListPool& errors, QvSocketFifoSHandle* h, uint32_t timeoutUs,
                  const char* function) {
  const QvSocket s = dataSocketOf(h);
  if (s == kQvInvalidSocket) return Status::kNotConnected;
  if (hasBufferedAnswer(h)) return Status::kOk;
  return waitSocket(errors, s, false, waitMicros(timeoutUs), function);
}

}  // namespace

long waitSocket(QvCErrorListPool& errors, QvSocket s, bool writable, int64_t timeoutUs,
                const char* function) {
  for (int attempt = 1;; ++attempt) {
    pauseFromFifthRound(attempt);
    const int ready = writable ? net::waitWritable(s, timeoutUs) : net::waitReadable(s, timeoutUs);
    if (ready < 0) {
      if (net::classify(net::Call::kWait, net::lastError()) == net::Outcome::kRetry) continue;
      recordNumber(errors, Error::kSelect, function, net::lastError());
      return Status::kSelectFailed;
    }
    return ready == 0 ? Status::kTimedOut : Status::kOk;
  }
}

}  // namespace qv::socketfifo

using namespace qv::socketfifo;

QV_EXPORT long QvSocketFifoSend(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                const uint8_t* bytes, uint32_t size, uint32_t* sent) {
  return sendInternal(errors, h, bytes, size, sent, false);
}

QV_EXPORT long QvSocketFifoSendNC(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                  const uint8_t* bytes, uint32_t size, uint32_t* sent) {
  return sendInternal(errors, h, bytes, size, sent, true);
}

QV_EXPORT long QvSocketFifoSendNCTimeout(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                         const uint8_t* bytes, uint32_t size, uint32_t* sent,
                                         uint32_t timeoutUs) {
  static constexpr const char* kName = "QvSocketFifoSendNCTimeout";
  if (!h) return nullArgument(errors, kName);
  const QvSocket s = dataSocketOf(h);
  if (s == kQvInvalidSocket) return Status::kNotConnected;
  // One deadline for the wait until writable and the whole send after it,
  // in blocking mode too: a peer that stops reading gets kTimedOut with
  // the message left queued, which the next send of it continues.
  const Wait wait(timeoutUs, kName);
  if (const long status = waitSocket(errors, s, true, wait.remainingUs(), kName);
      status != Status::kOk) {
    return status;
  }
  return sendInternal(errors, h, bytes, size, sent, true, wait);
}

QV_EXPORT long QvSocketFifoRecv(QvCErrorListPool& errors, QvSocketFifoSHandle* h, uint8_t* buffer,
                                uint32_t capacity, uint32_t* received) {
  if (!buffer) return nullArgument(errors, "QvSocketFifoRecv");
  return recvInternal(errors, h, buffer, capacity, received, nullptr);
}

QV_EXPORT long QvSocketFifoRecvNC(QvCErrorListPool& errors, QvSocketFifoSHandle* h, uint8_t** data,
                                  uint32_t* received) {
  if (!data) return nullArgument(errors, "QvSocketFifoRecvNC");
  return recvInternal(errors, h, nullptr, 0, received, data);
}

// The whole receive, payload included, is bounded by the time-out.
QV_EXPORT long QvSocketFifoRecvTimeOut(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                       uint8_t* buffer, uint32_t capacity, uint32_t* received,
                                       uint32_t timeoutUs) {
  static constexpr const char* kName = "QvSocketFifoRecvTimeOut";
  if (!h) return nullArgument(errors, kName);
  if (dataSocketOf(h) == kQvInvalidSocket) return Status::kNotConnected;
  if (!buffer) {
    if (const long status = waitReadable(errors, h, timeoutUs, kName); status != Status::kOk) {
      return status;
    }
    return nullArgument(errors, "QvSocketFifoRecv");
  }
  return recvInternal(errors, h, buffer, capacity, received, nullptr, Wait(timeoutUs, kName));
}

QV_EXPORT long QvSocketFifoRecvTimeOutNC(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                         uint8_t** data, uint32_t* received, uint32_t timeoutUs) {
  static constexpr const char* kName = "QvSocketFifoRecvTimeOutNC";
  if (!h || !data) return nullArgument(errors, kName);
  if (dataSocketOf(h) == kQvInvalidSocket) return Status::kNotConnected;
  return recvInternal(errors, h, nullptr, 0, received, data, Wait(timeoutUs, kName));
}

QV_EXPORT long QvSocketFifoAckRecvBuffer(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  if (!h) return nullArgument(errors, "QvSocketFifoAckRecvBuffer");
  storeShared(h->recvBufferFree, uint8_t{1});
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoFlush(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "QvSocketFifoFlush";
  if (!h) return nullArgument(errors, kName);
  if (!h->combineSmallMessages) return Status::kCombiningOff;
  catchUpSend(h);
  if (h->sendRemaining == 0) return Status::kOk;
  // A single message is pending: the next send continues it.
  if (h->sendMode != 2) return Status::kTryAgain;
  const QvSocket s = dataSocketOf(h);
  if (s == kQvInvalidSocket) return Status::kNotConnected;
  return flushBlock(errors, h, s, kName);
}
