// The record-marking stream (RFC 5531 section 11) over a byte stream whose
// owner supplies read and write callbacks.
//
// Output: one buffer whose first 4 bytes are reserved for the header of the
// fragment being built; a full buffer goes out as a non-final fragment, and
// xdrrec_endofrecord either leaves a complete record in the buffer (so short
// records share one write) or writes it out as the final fragment.
// Input: fragments are reassembled through one buffer; reads never cross
// the end of a record, and xdrrec_skiprecord moves on to the next one.
//
// Positioning exists in the encode direction only, where it is a byte
// offset into the buffered output. Decoded bytes are gone once read, so a
// decode stream has no position: getPosition gives 0xFFFFFFFF and
// setPosition fails.
#include <QvONCRPC/xdr.h>

#include "xdr/units.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMinimumSize = 100;
constexpr uint32_t kFragmentLengthMask = ~XDRREC_LAST_FRAGMENT;
// Callbacks take int32_t lengths, and a fragment length has 31 bits.
constexpr uint64_t kMaximumSize = 0x7FFFFFFC;

struct RecordStream {
  void* handle;
  unsigned char* buffer;  // the one allocation holding both buffers
  RecordWriteFn write;
  unsigned char* outStart;
  unsigned char* outPos;
  unsigned char* outEnd;
  unsigned char* fragmentHeader;  // 4 bytes reserved here
  bool fragmentSent;              // part of the current record is out
  RecordReadFn read;
  uint32_t inSize;
  unsigned char* inStart;
  unsigned char* inPos;  // unread bytes are [inPos, inEnd)
  unsigned char* inEnd;
  int32_t fragmentLeft;  // unread data bytes of the current input fragment
  bool lastFragment;     // the current input fragment ends its record
  // A fragment header whose read failed part-way: the bytes taken so far.
  unsigned char header[qv::xdr::kUnitSize];
  uint32_t headerHave;
  uint32_t sendSize;
  uint32_t receiveSize;
};

RecordStream* state(const XdrStream* stream) {
  return static_cast<RecordStream*>(stream->streamData);
}

uint64_t effectiveSize(uint32_t requested) {
  return qv::xdr::roundUpToUnits(requested < kMinimumSize ? XDRREC_DEFAULT_SIZE : requested);
}

// ---- output -----------------------------------------------------------------

bool flushOut(RecordStream* r, bool final) {
  const auto length = static_cast<uint32_t>(r->outPos - r->fragmentHeader - qv::xdr::kUnitSize);
  qv::xdr::storeUnit(r->fragmentHeader, length | (final ? XDRREC_LAST_FRAGMENT : 0));
  const auto total = static_cast<int32_t>(r->outPos - r->outStart);
  if (r->write(r->handle, r->outStart, total) != total) return false;
  r->fragmentHeader = r->outStart;
  r->outPos = r->outStart + qv::xdr::kUnitSize;
  return true;
}

// A non-final fragment: the buffer is full and the record goes on.
bool flushFull(RecordStream* r) {
  r->fragmentSent = true;
  return flushOut(r, false);
}

int32_t putLong(XdrStream* stream, const int32_t* value) {
  RecordStream* r = state(stream);
  if (r->outEnd - r->outPos < static_cast<std::ptrdiff_t>(qv::xdr::kUnitSize) && !flushFull(r)) return 0;
  qv::xdr::storeUnit(r->outPos, static_cast<uint32_t>(*value));
  r->outPos += qv::xdr::kUnitSize;
  return 1;
}

int32_t putBytes(XdrStream* stream, const void* source, uint32_t count) {
  RecordStream* r = state(stream);
  const auto* from = static_cast<const unsigned char*>(source);
  while (count > 0) {
    const auto piece =
        static_cast<uint32_t>(std::min<std::ptrdiff_t>(r->outEnd - r->outPos, count));
    std::memcpy(r->outPos, from, piece);
    r->outPos += piece;
    from += piece;
    count -= piece;
    if (r->outPos == r->outEnd && !flushFull(r)) return 0;
  }
  return 1;
}

// ---- input ------------------------------------------------------------------

// Refills the empty input buffer, keeping 32-bit units at the same
// alignment as before.
bool refill(RecordStream* r) {
  const auto k = static_cast<uint32_t>(r->inEnd - r->inStart) % qv::xdr::kUnitSize;
  const auto wanted = static_cast<int32_t>(r->inSize - k);
  const int32_t got = r->read(r->handle, r->inStart + k, wanted);
  if (got < 0 || got > wanted) return false;
  r->inPos = r->inStart + k;
  r->inEnd = r->inPos + got;
  return true;
}

// count buffered bytes into destination (or dropped when it is null),
// refilling as needed; fragment boundaries are the caller's business.
// *taken is what was consumed, also when a refill then fails: an owner may
// go on after a failed read (a time-out) and skip the record, which only
// lands on the next record if every consumed byte was counted.
bool takeBuffered(RecordStream* r, unsigned char* destination, uint32_t count,
                  uint32_t* taken) {
  *taken = 0;
  while (count > 0) {
    if (r->inPos == r->inEnd) {
      if (!refill(r)) return false;
      continue;
    }
    const auto piece = static_cast<uint32_t>(std::min<std::ptrdiff_t>(r->inEnd - r->inPos, count));
    if (destination != nullptr) {
      std::memcpy(destination, r->inPos, piece);
      destination += piece;
    }
    r->inPos += piece;
    count -= piece;
    *taken += piece;
  }
  return true;
}

// A header cut by a failed read is completed by the next attempt.
bool readFragmentHeader(RecordStream* r) {
  uint32_t taken = 0;
  const bool complete = takeBuffered(r, r->header + r->headerHave,
                                     qv::xdr::kUnitSize - r->headerHave, &taken);
  r->headerHave += taken;
  if (!complete) return false;
  r->headerHave = 0;
  const uint32_t header = qv::xdr::loadUnit(r->header);
  // A non-final fragment without data would let a peer spin the reader.
  if (header == 0) return false;
  r->lastFragment = (header & XDRREC_LAST_FRAGMENT) != 0;
  r->fragmentLeft = static_cast<int32_t>(header & kFragmentLengthMask);
  return true;
}

// count bytes of the current record, crossing fragments, never its end.
bool takeRecordBytes(RecordStream* r, unsigned char* destination, uint32_t count) {
  while (count > 0) {
    if (r->fragmentLeft == 0) {
      if (r->lastFragment || !readFragmentHeader(r)) return false;
      continue;
    }
    const uint32_t piece = std::min(count, static_cast<uint32_t>(r->fragmentLeft));
    uint32_t taken = 0;
    const bool complete = takeBuffered(r, destination, piece, &taken);
    r->fragmentLeft -= static_cast<int32_t>(taken);
    if (!complete) return false;
    if (destination != nullptr) destination += piece;
    count -= piece;
  }
  return true;
}

int32_t getLong(XdrStream* stream, int32_t* value) {
  RecordStream* r = state(stream);
  unsigned char bytes[qv::xdr::kUnitSize];
  if (r->fragmentLeft >= 4 && r->inEnd - r->inPos >= 4) {
    std::memcpy(bytes, r->inPos, sizeof bytes);
    r->inPos += sizeof bytes;
    r->fragmentLeft -= 4;
  } else if (!takeRecordBytes(r, bytes, sizeof bytes)) {
    return 0;
  }
  *value = static_cast<int32_t>(qv::xdr::loadUnit(bytes));
  return 1;
}

int32_t getBytes(XdrStream* stream, void* destination, uint32_t count) {
  return takeRecordBytes(state(stream), static_cast<unsigned char*>(destination), count);
}

// Drops the rest of the current record; false when reading fails.
bool skipToRecordEnd(RecordStream* r) {
  while (r->fragmentLeft > 0 || !r->lastFragment) {
    uint32_t taken = 0;
    const bool complete =
        takeBuffered(r, nullptr, static_cast<uint32_t>(r->fragmentLeft), &taken);
    r->fragmentLeft -= static_cast<int32_t>(taken);
    if (!complete) return false;
    if (!r->lastFragment && !readFragmentHeader(r)) return false;
  }
  return true;
}

// ---- positioning, inline access, destroy ------------------------------------

uint32_t getPosition(XdrStream* stream) {
  const RecordStream* r = state(stream);
  if (stream->op != XdrEncode) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(r->outPos - r->outStart - qv::xdr::kUnitSize);
}

int32_t setPosition(XdrStream* stream, uint32_t position) {
  RecordStream* r = state(stream);
  if (stream->op != XdrEncode) return 0;
  // Only within the data of the fragment being built: earlier bytes are
  // sent or closed, and the header slot must stay the header's.
  const uint64_t target = uint64_t{position} + qv::xdr::kUnitSize;
  const auto first = static_cast<uint64_t>(r->fragmentHeader - r->outStart) + qv::xdr::kUnitSize;
  const auto end = static_cast<uint64_t>(r->outEnd - r->outStart);
  if (target < first || target >= end) return 0;
  r->outPos = r->outStart + target;
  return 1;
}

int32_t* inlineBuffer(XdrStream* stream, int32_t count) {
  RecordStream* r = state(stream);
  if (count < 0) return nullptr;
  unsigned char* area = nullptr;
  if (stream->op == XdrEncode && r->outEnd - r->outPos >= count) {
    area = r->outPos;
    r->outPos += count;
  } else if (stream->op == XdrDecode && count <= r->fragmentLeft && r->inEnd - r->inPos >= count) {
    area = r->inPos;
    r->inPos += count;
    r->fragmentLeft -= count;
  }
  return reinterpret_cast<int32_t*>(area);
}

void destroy(XdrStream* stream) {
  RecordStream* r = state(stream);
  if (r == nullptr) return;
  std::free(r->buffer);
  std::free(r);
  stream->streamData = nullptr;
}

constexpr XdrStreamOps kRecordOps = {getLong,     putLong,     getBytes,     putBytes,
                                     getPosition, setPosition, inlineBuffer, destroy};

}  // namespace

extern "C" {

QV_EXPORT void xdrrec_create(XdrStream* stream, uint32_t sendSize, uint32_t receiveSize,
                             void* handle, RecordReadFn readFn, RecordWriteFn writeFn) {
  stream->ops = nullptr;
  stream->streamData = nullptr;
  const uint64_t send = effectiveSize(sendSize);
  const uint64_t receive = effectiveSize(receiveSize);
  RecordStream* r = nullptr;
  unsigned char* buffer = nullptr;
  if (send <= kMaximumSize && receive <= kMaximumSize) {
    r = static_cast<RecordStream*>(std::calloc(1, sizeof(RecordStream)));
    buffer = static_cast<unsigned char*>(std::calloc(1, send + receive + qv::xdr::kUnitSize));
  }
  if (r == nullptr || buffer == nullptr) {
    std::free(r);
    std::free(buffer);
    rpc_diagnostic("xdrrec_create: out of memory\n");
    return;
  }
  r->handle = handle;
  r->buffer = buffer;
  r->write = writeFn;
  r->read = readFn;
  r->sendSize = static_cast<uint32_t>(send);
  r->receiveSize = static_cast<uint32_t>(receive);
  const auto misalignment = reinterpret_cast<uintptr_t>(buffer) % qv::xdr::kUnitSize;
  r->outStart = buffer + (misalignment == 0 ? 0 : qv::xdr::kUnitSize - misalignment);
  r->outEnd = r->outStart + send;
  r->outPos = r->outStart + qv::xdr::kUnitSize;
  r->fragmentHeader = r->outStart;
  r->fragmentSent = false;
  r->inSize = r->receiveSize;
  r->inStart = r->outEnd;
  r->inEnd = r->inStart + receive;
  r->inPos = r->inEnd;
  r->fragmentLeft = 0;
  r->headerHave = 0;
  r->lastFragment = true;  // nothing is read before xdrrec_skiprecord
  stream->ops = &kRecordOps;
  stream->streamData = r;
}

QV_EXPORT int32_t xdrrec_endofrecord(XdrStream* stream, int32_t sendNow) {
  RecordStream* r = state(stream);
  if (r == nullptr) return 0;  // creation failed
  if (!sendNow && !r->fragmentSent &&
      r->outEnd - r->outPos > static_cast<std::ptrdiff_t>(qv::xdr::kUnitSize)) {
    const auto length =
        static_cast<uint32_t>(r->outPos - r->fragmentHeader - qv::xdr::kUnitSize);
    qv::xdr::storeUnit(r->fragmentHeader, length | XDRREC_LAST_FRAGMENT);
    r->fragmentHeader = r->outPos;
    r->outPos += qv::xdr::kUnitSize;
    return 1;
  }
  r->fragmentSent = false;
  return flushOut(r, true) ? 1 : 0;
}

QV_EXPORT int32_t xdrrec_skiprecord(XdrStream* stream) {
  RecordStream* r = state(stream);
  if (r == nullptr) return 0;  // creation failed
  if (!skipToRecordEnd(r)) return 0;
  r->lastFragment = false;
  return 1;
}

QV_EXPORT int32_t xdrrec_eof(XdrStream* stream) {
  RecordStream* r = state(stream);
  if (r == nullptr) return 1;
  if (!skipToRecordEnd(r)) return 1;
  return r->inPos == r->inEnd ? 1 : 0;
}

}  // extern "C"
