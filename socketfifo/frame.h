// The socket FIFO framing: a 4-byte big-endian total length (prefix
// included), then the payload. Bytes in, bytes out; no sockets.
#ifndef QV_SOCKETFIFO_FRAME_H
#define QV_SOCKETFIFO_FRAME_H

#include <cstddef>
#include <cstdint>

namespace qv::socketfifo {

constexpr uint32_t kPrefixSize = 4;
constexpr uint32_t kMaxPayload = 0xA00000;  // 10,485,760
constexpr uint32_t kMinMessage = kPrefixSize + 1;
constexpr uint32_t kMaxMessage = kMaxPayload + kPrefixSize;  // 0xA00004
// Payloads below this may be combined into blocks and are always copied.
constexpr uint32_t kCombineThreshold = 16384;
constexpr uint32_t kBlockSize = 65536;
// From this many bytes on, a message goes between the socket and the
// caller's memory directly: the rest of one received into a caller's
// buffer that takes it whole, one sent from the caller's bytes.
constexpr uint32_t kDirectMinimum = kCombineThreshold;

// Writes the prefix of a message with payloadSize bytes.
inline void writePrefix(uint32_t payloadSize, uint8_t out[kPrefixSize]) {
  const uint32_t total = payloadSize + kPrefixSize;
  out[0] = static_cast<uint8_t>(total >> 24);
  out[1] = static_cast<uint8_t>(total >> 16);
  out[2] = static_cast<uint8_t>(total >> 8);
  out[3] = static_cast<uint8_t>(total);
}
// The total length L that a prefix announces.
inline uint32_t readPrefix(const uint8_t in[kPrefixSize]) {
  return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}
// A receiver accepts kMinMessage <= L <= kMaxMessage.
constexpr bool isValidLength(uint32_t total) {
  return total >= kMinMessage && total <= kMaxMessage;
}
// A sender accepts 1 .. kMaxPayload bytes: an empty message would carry the
// prefix 4, which every receiver rejects.
constexpr bool isValidPayloadSize(uint32_t size) { return size >= 1 && size <= kMaxPayload; }

// Whether a message of payloadSize bytes still fits a block of kBlockSize
// that holds used bytes.
constexpr bool fitsBlock(uint32_t used, uint32_t payloadSize) {
  return uint64_t{used} + payloadSize + kPrefixSize <= kBlockSize;
}
// Appends one framed message at block + used; returns the new used count.
// The caller has checked that it fits.
uint32_t appendMessage(uint8_t* block, uint32_t used, const uint8_t* payload, uint32_t payloadSize);

}  // namespace qv::socketfifo

#endif
