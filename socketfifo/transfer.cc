// Socket FIFO message transfer: framed sends (copied, zero-copy, combined
// into blocks), receives (copied or lent out), the waiting variants.
#include <algorithm>
#include <cstring>

#include "socketfifo/frame.h"
#include "socketfifo/internal.h"
#include "socketfifo/socket.h"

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
  return result == 0 || (result < 0 && os::isSocketConnectionError(result));
}

enum class SendResult { kComplete, kWouldBlock, kLost };

SendResult sendPending(QvSocketFifoSHandle* h, QvSocket s) {
  Pacer pacer;
  for (;;) {
    pacer.pass();
    long n;
    if (h->sendPendingHeader) {
      const uint32_t headerSent = h->sendTotal - h->sendRemaining;
      n = net::sendBytes(s, h->sendPendingHeader + headerSent, kPrefixSize - headerSent,
                         /*moreFollows=*/true);
      if (n > 0 && headerSent + static_cast<uint32_t>(n) >= kPrefixSize) {
        h->sendPendingHeader = nullptr;
      }
    } else {
      n = net::sendBytes(s, h->sendData + h->sendOffset, h->sendRemaining, false);
      if (n > 0) h->sendOffset += static_cast<uint32_t>(n);
    }
    if (n > 0) {
      h->sendRemaining -= std::min(static_cast<uint32_t>(n), h->sendRemaining);
      if (h->sendRemaining == 0) return SendResult::kComplete;
      continue;
    }
    return os::isSocketConnectionError(n) ? SendResult::kLost : SendResult::kWouldBlock;
  }
}

long loseConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* h, const char* function) {
  discardSendState(h);
  dropConnection(errors, h, function);
  return Status::kNotConnected;
}

// Writes what is left of a combined block; 0 when it is out. Retries are
// spaced by a short back-off so that a full socket is not hammered.
long flushBlock(QvCErrorListPool& errors, QvSocketFifoSHandle* h, QvSocket s,
                const char* function) {
  const uint64_t now = nowTicks();
  if (now < h->flushRetryTick) return Status::kTryAgain;
  const SendResult result = sendPending(h, s);
  if (result == SendResult::kLost) return loseConnection(errors, h, function);
  if (result == SendResult::kComplete) {
    h->sendOffset = 0;
    h->sendTotal = 0;
    h->flushRetryTick = 0;
    return Status::kOk;
  }
  h->flushRetryTick = nowTicks() + ticksFor(32768, 100000000);  // 0.32768 ms
  return Status::kTryAgain;
}

long sendInternal(QvCErrorListPool& errors, QvSocketFifoSHandle* h, const uint8_t* bytes,
                  uint32_t size, uint32_t* sent, bool noCopy) {
  if (!h) return nullArgument(errors, __LINE__, kSendName);
  if (sent) *sent = 0;
  const QvSocket s = dataSocketOf(h);
  if (s == kQvInvalidSocket) {
    const uint32_t state = loadShared(h->connectState);
    // A server whose connect thread still waits may get its connection yet.
    return state == ConnectState::kStopRequested || state == ConnectState::kNotRunning
               ? Status::kNotConnected
               : Status::kTryAgain;
  }
  if (!isValidPayloadSize(size)) return Status::kBadLength;
  if (!bytes) return nullArgument(errors, __LINE__, kSendName);
  const bool small = size < kCombineThreshold;
  if (small) noCopy = false;

  if (small && h->combineSmallMessages && (inMode(h, SendMode::kBlock) || h->sendRemaining == 0)) {
    h->sendMode = static_cast<uint32_t>(SendMode::kBlock);
    if (!ensureCapacity(&h->sendBuffer, &h->sendBufferCapacity, kBlockSize)) {
      return noMemory(errors, __LINE__, kSendName);
    }
    if (!fitsBlock(h->sendTotal, size)) {
      if (flushBlock(errors, h, s, kSendName) == Status::kNotConnected) {
        return Status::kNotConnected;
      }
      if (h->sendRemaining > 0) return Status::kTryAgain;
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
    if (flushBlock(errors, h, s, kSendName) == Status::kNotConnected) {
      return Status::kNotConnected;
    }
    if (h->sendRemaining > 0) return Status::kTryAgain;
  }

  if (h->sendRemaining == 0) {
    if (noCopy) {
      h->sendMode = static_cast<uint32_t>(SendMode::kZeroCopy);
      writePrefix(size, reinterpret_cast<uint8_t*>(&h->sendHeaderWord));
      h->sendPendingHeader = reinterpret_cast<const uint8_t*>(&h->sendHeaderWord);
      h->sendData = bytes;
    } else {
      h->sendMode = static_cast<uint32_t>(SendMode::kCopied);
      if (!ensureCapacity(&h->sendBuffer, &h->sendBufferCapacity, uint64_t{size} + kPrefixSize)) {
        return noMemory(errors, __LINE__, kSendName);
      }
      appendMessage(h->sendBuffer, 0, bytes, size);
      h->sendPendingHeader = nullptr;
      h->sendData = h->sendBuffer;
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

  const SendResult result = sendPending(h, s);
  if (result == SendResult::kLost) return loseConnection(errors, h, kSendName);
  if (result == SendResult::kWouldBlock) return Status::kTryAgain;
  const uint32_t total = h->sendTotal;
  h->sendOffset = 0;
  h->sendTotal = 0;
  const uint32_t payload = total > kPrefixSize ? total - kPrefixSize : 0;
  if (sent) *sent = payload;
  return payload;
}

// data non-null: lend the handle's buffer out instead of copying.
long recvInternal(QvCErrorListPool& errors, QvSocketFifoSHandle* h, uint8_t* buffer,
                  uint32_t capacity, uint32_t* received, uint8_t** data) {
  if (!h) return nullArgument(errors, __LINE__, kRecvName);
  const auto report = [received](uint32_t count) {
    if (received) *received = count;
  };
  if (!loadShared(h->recvBufferFree)) {
    report(0);
    return Status::kBufferLentOut;
  }
  QvSocket s = dataSocketOf(h);
  if (s == kQvInvalidSocket) {
    HandleLock lock(&errors, h, kRecvName);
    if (!lock) return Status::kNullArgument;
    s = dataSocketOf(h);
    if (s == kQvInvalidSocket) {
      return loadShared(h->connectState) == ConnectState::kRunning ? Status::kNoPrefix
                                                                   : Status::kNotConnected;
    }
  }
  const uint32_t pos = (h->optionFlags & Option::kDeliverPayloadOnly) ? kPrefixSize : 0;
  const auto lose = [&] {
    report(0);
    dropConnection(errors, h, kRecvName);
    return Status::kNotConnected;
  };

  uint32_t progress = loadShared(h->recvProgress);
  if (progress == 0) {
    uint8_t prefix[kPrefixSize];
    const long n = net::peekBytes(s, prefix, kPrefixSize);
    if (n == static_cast<long>(kPrefixSize)) {
      // Left in the socket: every later receive sees the same bad prefix.
      const uint32_t total = readPrefix(prefix);
      if (!isValidLength(total)) return Status::kBadLength;
      if (!ensureCapacity(&h->recvBuffer, &h->recvBufferCapacity, total)) {
        return noMemory(errors, __LINE__, kRecvName);
      }
      const long got = net::recvBytes(s, h->recvBuffer, kPrefixSize);
      if (got != static_cast<long>(kPrefixSize)) {
        if (isLoss(got)) return lose();
        report(0);
        return Status::kNoPrefix;
      }
      progress = kPrefixSize;
    } else if (isLoss(n)) {
      return lose();
    } else if (n < 0) {
      report(0);
      return Status::kNoPrefix;
    }
    // A prefix cut short is taken into the buffer below, so that a peer
    // that closes after it is seen as gone instead of "not yet" for ever.
  }
  if (progress < kPrefixSize) {
    if (!ensureCapacity(&h->recvBuffer, &h->recvBufferCapacity, kPrefixSize)) {
      return noMemory(errors, __LINE__, kRecvName);
    }
    const long n = net::recvBytes(s, h->recvBuffer + progress, kPrefixSize - progress);
    if (n > 0) {
      progress += static_cast<uint32_t>(n);
    } else if (isLoss(n)) {
      storeShared(h->recvProgress, 0u);
      return lose();
    }
    storeShared(h->recvProgress, progress);
    if (progress < kPrefixSize) {
      report(0);
      return Status::kNoPrefix;
    }
  }
  const uint32_t total = readPrefix(h->recvBuffer);
  // Only a prefix that arrived in pieces is consumed before this check;
  // it stays in the buffer and is reported on every receive.
  if (!isValidLength(total)) return Status::kBadLength;
  // A prefix taken in pieces is already consumed, so the buffer may still
  // be too short for its message (also on a later call when growing it
  // failed): grow it here, keeping the prefix, before any payload goes in.
  if (h->recvBufferCapacity < total) {
    uint8_t prefix[kPrefixSize];
    std::memcpy(prefix, h->recvBuffer, kPrefixSize);
    if (!ensureCapacity(&h->recvBuffer, &h->recvBufferCapacity, total)) {
      return noMemory(errors, __LINE__, kRecvName);
    }
    std::memcpy(h->recvBuffer, prefix, kPrefixSize);
  }

  if (!data && total - pos > capacity) {
    report(total);
    storeShared(h->recvProgress, progress);
    record(errors, Error::kMessageTooLarge, __LINE__, kRecvName);
    return Status::kBufferTooSmall;
  }

  Pacer pacer;
  while (progress < total) {
    pacer.pass();
    const long n = net::recvBytes(s, h->recvBuffer + progress, total - progress);
    if (n > 0) {
      progress += static_cast<uint32_t>(n);
      continue;
    }
    // The peer may close between the length and the end of the payload;
    // that is a lost connection, never a shorter message.
    if (isLoss(n)) {
      storeShared(h->recvProgress, 0u);
      return lose();
    }
    break;
  }
  report(progress - pos);
  if (progress < total) {
    storeShared(h->recvProgress, progress);
    return Status::kTryAgain;
  }
  storeShared(h->recvProgress, 0u);
  if (data) {
    *data = h->recvBuffer + pos;
    storeShared(h->recvBufferFree, uint8_t{0});
  } else {
    if (!buffer) return nullArgument(errors, __LINE__, kRecvName);
    std::memcpy(buffer, h->recvBuffer + pos, total - pos);
  }
  return total - pos;
}

// 0 once the data socket is ready, else a status.
long waitReady(QvCErrorListPool& errors, QvSocketFifoSHandle* h, bool writable, uint32_t timeoutUs,
               const char* function) {
  const QvSocket s = dataSocketOf(h);
  if (s == kQvInvalidSocket) return Status::kNotConnected;
  for (int attempt = 1;; ++attempt) {
    if (attempt >= 5) os::usleep(1000);
    QvFdSet set;
    os::fdZero(&set);
    os::fdSet(s, &set);
    const int ready = os::select(writable ? nullptr : &set, writable ? &set : nullptr, nullptr,
                                 net::selectTimeout(timeoutUs));
    if (ready < 0) {
      if (os::checkSelectError() > 0) continue;
      recordNumber(errors, Error::kSelect, __LINE__, function, os::getErrorNo());
      return Status::kSelectFailed;
    }
    return ready == 0 ? Status::kTimedOut : Status::kOk;
  }
}

}  // namespace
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
  if (!h) return nullArgument(errors, __LINE__, kName);
  if (const long status = waitReady(errors, h, true, timeoutUs, kName); status != Status::kOk) {
    return status;
  }
  return sendInternal(errors, h, bytes, size, sent, true);
}

QV_EXPORT long QvSocketFifoRecv(QvCErrorListPool& errors, QvSocketFifoSHandle* h, uint8_t* buffer,
                                uint32_t capacity, uint32_t* received) {
  if (!buffer) return nullArgument(errors, __LINE__, "QvSocketFifoRecv");
  return recvInternal(errors, h, buffer, capacity, received, nullptr);
}

QV_EXPORT long QvSocketFifoRecvNC(QvCErrorListPool& errors, QvSocketFifoSHandle* h, uint8_t** data,
                                  uint32_t* received) {
  if (!data) return nullArgument(errors, __LINE__, "QvSocketFifoRecvNC");
  return recvInternal(errors, h, nullptr, 0, received, data);
}

QV_EXPORT long QvSocketFifoRecvTimeOut(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                       uint8_t* buffer, uint32_t capacity, uint32_t* received,
                                       uint32_t timeoutUs) {
  static constexpr const char* kName = "QvSocketFifoRecvTimeOut";
  if (!h) return nullArgument(errors, __LINE__, kName);
  if (const long status = waitReady(errors, h, false, timeoutUs, kName); status != Status::kOk) {
    return status;
  }
  if (!buffer) return nullArgument(errors, __LINE__, "QvSocketFifoRecv");
  return recvInternal(errors, h, buffer, capacity, received, nullptr);
}

QV_EXPORT long QvSocketFifoRecvTimeOutNC(QvCErrorListPool& errors, QvSocketFifoSHandle* h,
                                         uint8_t** data, uint32_t* received, uint32_t timeoutUs) {
  static constexpr const char* kName = "QvSocketFifoRecvTimeOutNC";
  if (!h || !data) return nullArgument(errors, __LINE__, kName);
  if (const long status = waitReady(errors, h, false, timeoutUs, kName); status != Status::kOk) {
    return status;
  }
  return recvInternal(errors, h, nullptr, 0, received, data);
}

QV_EXPORT long QvSocketFifoAckRecvBuffer(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  if (!h) return nullArgument(errors, __LINE__, "QvSocketFifoAckRecvBuffer");
  storeShared(h->recvBufferFree, uint8_t{1});
  return Status::kOk;
}

QV_EXPORT long QvSocketFifoFlush(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  static constexpr const char* kName = "QvSocketFifoFlush";
  if (!h) return nullArgument(errors, __LINE__, kName);
  if (!h->combineSmallMessages) return Status::kCombiningOff;
  if (h->sendRemaining == 0) return Status::kOk;
  // A single message is pending: the next send continues it.
  if (h->sendMode != 2) return Status::kTryAgain;
  const QvSocket s = dataSocketOf(h);
  if (s == kQvInvalidSocket) return Status::kNotConnected;
  return flushBlock(errors, h, s, kName);
}
