// Variable-length data: opaque bytes, counted bytes, strings.
#include <QvONCRPC/xdr.h>

#include "xdr/decode_budget.h"
#include "xdr/memory_stream.h"
#include "xdr/units.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char kZeroPad[qv::xdr::kUnitSize] = {};

// Settles the length first, then the bound, then the memory, and leaves the characters and padding
// to xdr_opaque. With bounded false, maximum is ignored.
int32_t transferString(XdrStream* stream, char** string, uint32_t maximum, bool bounded) {
  char* text = *string;
  uint32_t size = 0;
  switch (stream->op) {
    case XdrFree:
      if (text == nullptr) return 1;
      [[fallthrough]];
    case XdrEncode:
      // A null string encodes as length 0, so the reader cannot tell it from an empty one.
      if (text != nullptr) {
        const size_t length = std::strlen(text);
        if (length > UINT32_MAX - 1) return 0;
        size = static_cast<uint32_t>(length);
      }
      break;
    default:
      break;
  }
  if (stream->op != XdrFree && !xdr_u_int(stream, &size)) return 0;
  if (bounded && size > maximum) return 0;

  // Clearing *string lets a second free return early at the null check.
  if (stream->op == XdrFree) {
    std::free(text);
    *string = nullptr;
    return 1;
  }
  if (stream->op == XdrDecode) {
    // No string can be this long: its NUL would not fit in 32 bits.
    if (size == UINT32_MAX) return 0;
    // Checked before allocating, so a length the stream is known not to hold costs no memory.
    if (!qv::xdr::fitsInStream(stream, size)) return 0;
    if (text == nullptr) {
      // Cannot wrap, since UINT32_MAX was refused above; 5 characters take 6 bytes.
      const uint32_t nodeSize = size + 1;
      if (nodeSize >= XDR_STRING_ALLOC_LIMIT || !qv::xdr::chargeDecode(stream, nodeSize) ||
          (text = static_cast<char*>(std::malloc(nodeSize))) == nullptr) {
        rpc_diagnostic("xdr_string: out of memory\n");
        return 0;
      }
      text[0] = '\0';  // stays a valid string if the characters do not arrive
      *string = text;
    }
    // A caller's own buffer arrives here too, and for xdr_string it needs maximum + 1 bytes: size
    // may equal maximum.
    text[size] = '\0';
  }
  return xdr_opaque(stream, text, size);
}

}  // namespace

extern "C" {

QV_EXPORT int32_t xdr_opaque(XdrStream* stream, void* bytes, uint32_t count) {
  // Leaves before bytes is used, so an empty item may come with a null pointer.
  if (count == 0) return 1;
  const uint32_t pad = qv::xdr::padFor(count);
  // Data and padding in one step where the stream has them in its buffer.
  const bool moves = stream->op == XdrEncode || stream->op == XdrDecode;
  // The pad is at most 3, so this bound keeps count + pad within the int32_t that inlineBuffer
  // takes. Freeing is kept out because inlineBuffer could move the position.
  if (moves && count <= INT32_MAX - qv::xdr::kUnitSize) {
    // Null means the bytes are not available in one piece, for instance when they cross a record
    // fragment. Nothing was consumed then, so the slower path below starts at the same position.
    if (auto* area = reinterpret_cast<unsigned char*>(
            stream->ops->inlineBuffer(stream, static_cast<int32_t>(count + pad)))) {
      if (stream->op == XdrDecode) {
        std::memcpy(bytes, area, count);
      } else {
        std::memcpy(area, bytes, count);
        // Without this, old buffer contents would go out as padding.
        std::memset(area + count, 0, pad);
      }
      return 1;
    }
  }
  switch (stream->op) {
    case XdrDecode: {
      if (!stream->ops->getBytes(stream, bytes, count)) return 0;
      // Padding is read only to move past it; its value is not checked. A count of 5 skips 3
      // bytes.
      unsigned char scratch[qv::xdr::kUnitSize];
      return pad == 0 || stream->ops->getBytes(stream, scratch, pad);
    }
    case XdrEncode:
      if (!stream->ops->putBytes(stream, bytes, count)) return 0;
      return pad == 0 || stream->ops->putBytes(stream, kZeroPad, pad);
    case XdrFree:
      return 1;
  }
  return 0;
}

QV_EXPORT int32_t xdr_bytes(XdrStream* stream, char** bytes, uint32_t* count, uint32_t maximum) {
  if (stream->op != XdrFree && !xdr_u_int(stream, count)) return 0;
  const uint32_t size = *count;
  // Freeing ignores the bound, so an object can be released whatever its count says.
  if (size > maximum && stream->op != XdrFree) return 0;
  switch (stream->op) {
    case XdrFree:
      std::free(*bytes);
      *bytes = nullptr;
      return 1;
    case XdrDecode:
      // An empty item allocates nothing: *bytes stays as it was, possibly null.
      if (size == 0) return 1;
      if (!qv::xdr::fitsInStream(stream, size)) return 0;
      // A non-null *bytes is the caller's buffer and must have room for maximum bytes.
      if (*bytes == nullptr) {
        // Charged before malloc, so a refused budget allocates nothing; it is reported like a
        // failed allocation.
        if (!qv::xdr::chargeDecode(stream, size)) {
          rpc_diagnostic("xdr_bytes: out of memory\n");
          return 0;
        }
        *bytes = static_cast<char*>(std::malloc(size));
        if (*bytes == nullptr) {
          rpc_diagnostic("xdr_bytes: out of memory\n");
          return 0;
        }
      }
      break;
    default:
      break;
  }
  return xdr_opaque(stream, *bytes, size);
}

QV_EXPORT int32_t xdr_netobj(XdrStream* stream, XdrNetObj* object, uint32_t) {
  return xdr_bytes(stream, &object->bytes, &object->length, XDR_MAX_NETOBJ);
}

QV_EXPORT int32_t xdr_string(XdrStream* stream, char** string, uint32_t maximum) {
  return transferString(stream, string, maximum, true);
}

// The 0 is not a limit, because bounded is false.
QV_EXPORT int32_t xdr_wrapstring(XdrStream* stream, char** string, uint32_t) {
  return transferString(stream, string, 0, false);
}

}  // extern "C"
