#include "socketfifo/frame.h"

#include <cstring>

namespace qv::socketfifo {

void writePrefix(uint32_t payloadSize, uint8_t out[kPrefixSize]) {
  const uint32_t total = payloadSize + kPrefixSize;
  out[0] = static_cast<uint8_t>(total >> 24);
  out[1] = static_cast<uint8_t>(total >> 16);
  out[2] = static_cast<uint8_t>(total >> 8);
  out[3] = static_cast<uint8_t>(total);
}

uint32_t readPrefix(const uint8_t in[kPrefixSize]) {
  return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}

uint32_t appendMessage(uint8_t* block, uint32_t used, const uint8_t* payload,
                       uint32_t payloadSize) {
  writePrefix(payloadSize, block + used);
  std::memcpy(block + used + kPrefixSize, payload, payloadSize);
  return used + kPrefixSize + payloadSize;
}

}  // namespace qv::socketfifo
