#include "socketfifo/frame.h"

#include <cstring>

namespace qv::socketfifo {

uint32_t appendMessage(uint8_t* block, uint32_t used, const uint8_t* payload,
                       uint32_t payloadSize) {
  writePrefix(payloadSize, block + used);
  std::memcpy(block + used + kPrefixSize, payload, payloadSize);
  return used + kPrefixSize + payloadSize;
}

}  // namespace qv::socketfifo
