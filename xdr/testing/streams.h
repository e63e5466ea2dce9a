// Helpers for the XDR tests: byte vectors in and out of memory streams.
#ifndef QV_XDR_TESTING_STREAMS_H
#define QV_XDR_TESTING_STREAMS_H

#include "tests/support/bytes.h"

#include <QvONCRPC/xdr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::xdr::test {

using qvtest::Bytes;

// Runs code(stream) on an encode memory stream of capacity bytes; the bytes
// written, or nothing when code fails.
template <typename Code>
std::optional<Bytes> encode(Code code, uint32_t capacity = 4096) {
  Bytes buffer(capacity);
  XdrStream stream;
  xdrmem_create(&stream, buffer.data(), capacity, XdrEncode);
  if (!code(&stream)) return std::nullopt;
  buffer.resize(stream.ops->getPosition(&stream));
  return buffer;
}

// A decode memory stream over its own copy of the bytes.
struct Decoder {
  explicit Decoder(Bytes wire) : bytes(std::move(wire)) {
    xdrmem_create(&stream, bytes.data(), static_cast<uint32_t>(bytes.size()), XdrDecode);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  uint32_t position() { return stream.ops->getPosition(&stream); }
  bool consumedAll() { return position() == bytes.size(); }
  Bytes bytes;
  XdrStream stream;
};

inline std::string toHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text.empty() ? "-" : text;
}

inline Bytes fromHex(const std::string& text) {
  Bytes bytes;
  if (text == "-") return bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Big-endian units, for writing wire images in tables.
inline Bytes units(std::initializer_list<uint32_t> values) {
  Bytes bytes;
  for (uint32_t v : values) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  }
  return bytes;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace qv::xdr::test

#endif
