// The socket FIFO receive path: each input is what the peer of one
// connection sends (length prefixes and payloads), written in the splits
// the input chooses, received after every write and once more after the
// peer closed. The first byte picks the delivery (with or without the
// prefix), the kind of receive (into a buffer or lent) and the buffer's
// size. Every message handed out is one the peer sent whole.
#include <QvONCRPC/socketfifo.h>

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "socketfifo/frame.h"
#include "socketfifo/internal.h"

namespace {

namespace fifo = qv::socketfifo;
namespace Status = QvSocketFifoStatus;
namespace Option = QvSocketFifoOption;

struct Receiver {
  QvCErrorListPool errors{0, 1, QvSErrorListLimits{64, 5, 300}};
  QvSocketFifoSHandle* handle = nullptr;
  bool withPrefix = false;
  bool lent = false;
  uint32_t capacity = 0;
  uint64_t delivered = 0;  // bytes of payload handed out
  bool closed = false;

  // Receives until the handle has nothing whole; checks what it hands out.
  void receiveAll() {
    uint8_t buffer[1024];
    for (int round = 0; round < 4096 && !closed; ++round) {
      uint32_t received = 0;
      long status;
      const uint8_t* message = nullptr;
      if (lent) {
        uint8_t* data = nullptr;
        status = QvSocketFifoRecvNC(errors, handle, &data, &received);
        message = data;
      } else {
        status = QvSocketFifoRecv(errors, handle, buffer, capacity, &received);
        message = buffer;
      }
      errors.clear();
      if (status == Status::kTryAgain || status == Status::kNoPrefix) return;
      if (status == Status::kBufferTooSmall) {
        QV_FUZZ_CHECK(!lent && received > capacity);
        return;  // stays pending: the next receive sees it again
      }
      if (status < 0) {
        closed = status == Status::kNotConnected;
        return;
      }
      QV_FUZZ_CHECK(static_cast<uint32_t>(status) == received);
      if (withPrefix) {
        QV_FUZZ_CHECK(received >= fifo::kMinMessage && received <= fifo::kMaxMessage);
        QV_FUZZ_CHECK(fifo::readPrefix(message) == received);
        delivered += received - fifo::kPrefixSize;
      } else {
        QV_FUZZ_CHECK(received >= 1 && received <= fifo::kMaxPayload);
        delivered += received;
      }
      if (lent) QV_FUZZ_CHECK(QvSocketFifoAckRecvBuffer(errors, handle) == Status::kOk);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Receiver r;
  r.withPrefix = (data[0] & 1) != 0;
  r.lent = (data[0] & 2) != 0;
  r.capacity = (data[0] & 4) != 0 ? 1024 : 16 + (data[0] >> 3);
  QV_FUZZ_CHECK(QvSocketFifoCreateClient(r.errors, fifo::loopbackAddress(), 9, &r.handle) ==
                Status::kOk);
  r.handle->optionFlags = (r.handle->optionFlags & ~(Option::kDeliveryMask | Option::kBlockingMask)) |
                          (r.withPrefix ? Option::kDeliverWithPrefix : Option::kDeliverPayloadOnly) |
                          Option::kNonBlocking;
  r.handle->messageBufferSize = 64;
  r.handle->configured = 1;
  int ends[2];
  QV_FUZZ_CHECK(qvfuzz::streamPair(ends));
  qvfuzz::setNonBlocking(ends[0]);
  fifo::installConnectionLocked(r.handle, ends[0]);
  for (const qvfuzz::Bytes& piece : qvfuzz::splitInput(data, size)) {
    if (!r.closed) qvfuzz::sendAll(ends[1], piece.data(), piece.size());
    r.receiveAll();
  }
  qvfuzz::closeFd(ends[1]);
  r.receiveAll();
  QV_FUZZ_CHECK(r.delivered <= size);
  QV_FUZZ_CHECK(QvSocketFifoCloseClient(r.errors, r.handle) == Status::kOk);
  return 0;
}
