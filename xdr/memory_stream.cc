// The memory stream: encodes into and decodes from a caller's buffer.
//
// remaining is the number of bytes after the position and never goes below
// zero: an operation that does not fit fails and changes nothing. So the end
// of the buffer (position + remaining) never moves, and a transport that
// reuses one stream for every call gets its whole buffer back with
// setPosition even after a call that did not fit. It is read as unsigned, so
// buffers of 2 GiB and more work.
#include "xdr/decode_budget.h"
#include "xdr/memory_stream.h"
#include "xdr/record_stream.h"

#include "xdr/units.h"

#include <cstring>

namespace {

unsigned char* position(const XdrStream* stream) {
  return static_cast<unsigned char*>(stream->streamData);
}

uint32_t left(const XdrStream* stream) { return static_cast<uint32_t>(stream->remaining); }

void advance(XdrStream* stream, uint32_t count) {
  stream->streamData = position(stream) + count;
  stream->remaining = static_cast<int32_t>(left(stream) - count);
}

int32_t getLong(XdrStream* stream, int32_t* value) {
  if (left(stream) < qv::xdr::kUnitSize) return 0;
  *value = static_cast<int32_t>(qv::xdr::loadUnit(position(stream)));
  advance(stream, qv::xdr::kUnitSize);
  return 1;
}

int32_t putLong(XdrStream* stream, const int32_t* value) {
  if (left(stream) < qv::xdr::kUnitSize) return 0;
  qv::xdr::storeUnit(position(stream), static_cast<uint32_t>(*value));
  advance(stream, qv::xdr::kUnitSize);
  return 1;
}

int32_t getBytes(XdrStream* stream, void* destination, uint32_t count) {
  if (left(stream) < count) return 0;
  if (count == 0) return 1;
  std::memcpy(destination, position(stream), count);
  advance(stream, count);
  return 1;
}

int32_t putBytes(XdrStream* stream, const void* source, uint32_t count) {
  if (left(stream) < count) return 0;
  if (count == 0) return 1;
  std::memcpy(position(stream), source, count);
  advance(stream, count);
  return 1;
}

uint32_t getPosition(XdrStream* stream) {
  return static_cast<uint32_t>(position(stream) - static_cast<unsigned char*>(stream->baseData));
}

int32_t setPosition(XdrStream* stream, uint32_t target) {
  const uint64_t size = uint64_t{getPosition(stream)} + left(stream);
  if (target > size) return 0;
  stream->streamData = static_cast<unsigned char*>(stream->baseData) + target;
  stream->remaining = static_cast<int32_t>(static_cast<uint32_t>(size - target));
  return 1;
}

int32_t* inlineBuffer(XdrStream* stream, int32_t count) {
  if (count < 0 || left(stream) < static_cast<uint32_t>(count)) return nullptr;
  unsigned char* area = position(stream);
  advance(stream, static_cast<uint32_t>(count));
  return reinterpret_cast<int32_t*>(area);
}

void destroy(XdrStream*) {}

// What decodes from one memory buffer allocated on this thread. The stream
// record itself has no room for it (its fields are the caller's to read),
// and a thread decodes from one stream at a time; another stream, a new
// xdrmem_create or a move backwards (the next message in the same buffer)
// starts the count again.
struct MemoryDecode {
  const XdrStream* stream;
  const void* base;
  const unsigned char* end;
  const unsigned char* reached;
  uint64_t charged;
};
thread_local MemoryDecode t_decode{};

constexpr XdrStreamOps kMemoryOps = {getLong,     putLong,     getBytes,     putBytes,
                                     getPosition, setPosition, inlineBuffer, destroy};

}  // namespace

namespace qv::xdr {

bool fitsInStream(const XdrStream* stream, uint32_t count) {
  if (stream->ops == &kMemoryOps) return count <= left(stream);
  return recordHolds(stream, count);
}

bool chargeDecode(XdrStream* stream, uint64_t bytes) {
  const uint64_t cost = heapCost(bytes);
  if (stream->ops != &kMemoryOps) return chargeRecordDecode(stream, cost);
  MemoryDecode& d = t_decode;
  const unsigned char* at = position(stream);
  const unsigned char* end = at + left(stream);
  if (d.stream != stream || d.base != stream->baseData || d.end != end || at < d.reached) {
    d = MemoryDecode{stream, stream->baseData, end, at, 0};
  }
  d.reached = at;
  const auto size = static_cast<uint64_t>(end - static_cast<const unsigned char*>(d.base));
  if (d.charged + cost > size * kDecodeMultiple + kDecodeFloor) return false;
  d.charged += cost;
  return true;
}

}  // namespace qv::xdr

extern "C" QV_EXPORT void xdrmem_create(XdrStream* stream, void* buffer, uint32_t size,
                                        XdrOp op) {
  if (t_decode.stream == stream) t_decode.stream = nullptr;
  stream->op = op;
  stream->ops = &kMemoryOps;
  stream->streamData = buffer;
  stream->baseData = buffer;
  stream->remaining = static_cast<int32_t>(size);
}
