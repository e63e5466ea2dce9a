// Filters built from other filters: arrays, vectors, unions, references and
// optional data, and xdr_free.
#include <QvONCRPC/xdr.h>

#include "xdr/decode_budget.h"
#include "xdr/memory_stream.h"
#include "xdr/stack_budget.h"
#include "xdr/units.h"

#include <cstdlib>
#include <cstring>

namespace {

// Element filters whose unit is the element's four bytes unchanged (no
// normalising, no extension): arrays of them move through the stream's
// inline area in one step instead of one filter and one stream call per
// element. Any other filter, or a stream without an inline area for the
// whole run, goes element by element with the same result.
bool isPlainUnit(XdrFilter element, uint32_t elementSize) {
  return elementSize == qv::xdr::kUnitSize &&
         (element == asXdrFilter(xdr_int) || element == asXdrFilter(xdr_u_int) ||
          element == asXdrFilter(xdr_long) || element == asXdrFilter(xdr_u_long) ||
          element == asXdrFilter(xdr_float));
}

bool transferUnitsInline(XdrStream* stream, char* base, uint32_t count) {
  if ((stream->op != XdrEncode && stream->op != XdrDecode) ||
      count > INT32_MAX / qv::xdr::kUnitSize) {
    return false;
  }
  auto* area = reinterpret_cast<unsigned char*>(
      stream->ops->inlineBuffer(stream, static_cast<int32_t>(count * qv::xdr::kUnitSize)));
  if (area == nullptr) return false;
  if (stream->op == XdrEncode) {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t value;
      std::memcpy(&value, base + size_t{i} * qv::xdr::kUnitSize, sizeof value);
      qv::xdr::storeUnit(area + size_t{i} * qv::xdr::kUnitSize, value);
    }
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t value = qv::xdr::loadUnit(area + size_t{i} * qv::xdr::kUnitSize);
      std::memcpy(base + size_t{i} * qv::xdr::kUnitSize, &value, sizeof value);
    }
  }
  return true;
}

}  // namespace

extern "C" {

QV_EXPORT int32_t xdr_array(XdrStream* stream, void** array, uint32_t* count, uint32_t maximum,
                            uint32_t elementSize, XdrFilter element) {
  if (!xdr_u_int(stream, count)) return 0;
  const uint32_t n = *count;
  if (n > maximum && stream->op != XdrFree) return 0;

  auto* base = static_cast<char*>(*array);
  bool allocated = false;
  if (base == nullptr) {
    switch (stream->op) {
      case XdrDecode: {
        if (n == 0) return 1;
        const uint64_t size = uint64_t{n} * elementSize;
        if (size > UINT32_MAX) return 0;
        if (!qv::xdr::fitsInStream(stream, n)) return 0;
        if (qv::xdr::chargeDecode(stream, size == 0 ? 1 : size)) {
          base = static_cast<char*>(std::calloc(1, size == 0 ? 1 : size));
        }
        if (base == nullptr) {
          rpc_diagnostic("xdr_array: out of memory\n");
          return 0;
        }
        *array = base;
        allocated = true;
        break;
      }
      case XdrFree:
        return 1;
      default:
        break;
    }
  }

  const bool plain = isPlainUnit(element, elementSize);
  if (plain && transferUnitsInline(stream, base, n)) return 1;
  int32_t result = 1;
  uint32_t reached = 0;
  // Plain units own nothing: freeing them is only the array's own free.
  if (plain && stream->op == XdrFree) reached = n;
  while (reached < n && result) {
    result = element(stream, base + size_t{reached} * elementSize, XDR_NO_BOUND);
    ++reached;
  }
  // The elements after the failing one are still zero, so freeing needs
  // to visit only those reached. Where the stream cannot bound the count
  // (a record stream), a peer's count of 2^30 would otherwise make xdr_free
  // walk 2^30 empty elements for a dozen bytes sent.
  if (!result && allocated) *count = reached;
  if (stream->op == XdrFree) {
    std::free(*array);
    *array = nullptr;
  }
  return result;
}

QV_EXPORT int32_t xdr_vector(XdrStream* stream, void* base, uint32_t count,
                             uint32_t elementSize, XdrFilter element) {
  auto* bytes = static_cast<char*>(base);
  if (isPlainUnit(element, elementSize) && transferUnitsInline(stream, bytes, count)) return 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (!element(stream, bytes + size_t{i} * elementSize, XDR_NO_BOUND)) return 0;
  }
  return 1;
}

QV_EXPORT int32_t xdr_union(XdrStream* stream, int32_t* discriminant, void* object,
                            const XdrDiscrim* arms, XdrFilter defaultArm) {
  if (stream->op != XdrFree && !xdr_enum(stream, discriminant)) return 0;
  for (const XdrDiscrim* arm = arms; arm != nullptr && arm->filter != nullptr; ++arm) {
    if (arm->value == *discriminant) return arm->filter(stream, object, XDR_NO_BOUND);
  }
  return defaultArm != nullptr ? defaultArm(stream, object, XDR_NO_BOUND) : 0;
}

QV_EXPORT int32_t xdr_reference(XdrStream* stream, void** object, uint32_t size,
                                XdrFilter filter) {
  // Every level of nested data is one recursion here; a level the stack
  // cannot hold fails like any bad input (a decode fails, nothing is left
  // half-allocated at this level).
  if (!qv::xdr::stackHasRoom(stream->op == XdrFree)) {
    rpc_diagnostic("xdr_reference: data nested too deeply\n");
    return 0;
  }
  void* target = *object;
  if (target == nullptr) {
    switch (stream->op) {
      case XdrDecode:
        if (qv::xdr::chargeDecode(stream, size == 0 ? 1 : size)) {
          target = std::calloc(1, size == 0 ? 1 : size);
        }
        if (target == nullptr) {
          rpc_diagnostic("xdr_reference: out of memory\n");
          return 0;
        }
        *object = target;
        break;
      case XdrFree:
        return 1;
      default:
        break;
    }
  }
  const int32_t result = filter(stream, target, XDR_NO_BOUND);
  if (stream->op == XdrFree) {
    std::free(target);
    *object = nullptr;
  }
  return result;
}

QV_EXPORT int32_t xdr_pointer(XdrStream* stream, void** object, uint32_t size,
                              XdrFilter filter) {
  int32_t present = *object != nullptr ? 1 : 0;
  if (!xdr_bool(stream, &present)) return 0;
  if (!present) {
    *object = nullptr;
    return 1;
  }
  return xdr_reference(stream, object, size, filter);
}

QV_EXPORT int32_t xdr_free(XdrFilter filter, void* object) {
  if (filter == nullptr) return 0;
  XdrStream stream{};  // only op matters: free never touches the stream
  stream.op = XdrFree;
  return filter(&stream, object, XDR_NO_BOUND);
}

}  // extern "C"
