// The record-marking stream (RFC 5531 section 11) over a byte stream whose
// owner supplies read and write callbacks.
//
// Output: a buffer whose first 4 bytes are reserved for the header of the
// fragment being built; a full fragment (send size bytes) goes out as a
// non-final fragment, and xdrrec_endofrecord either leaves a complete record
// in the buffer (so short records share one write) or writes it out as the
// final fragment. With gathered output the buffer grows instead: full
// fragments stay, each behind its header, and go out with the record's end
// in one write; a large opaque may instead leave from the caller's memory
// at once (writeFromCaller), with the same fragments.
// Input, streaming: fragments are reassembled through one buffer, which
// doubles (up to 256 KiB) while reads fill it, so a long record takes few
// reads; reads never cross the end of a record, and xdrrec_skiprecord moves
// on to the next one. Whole-record input (record_stream.h) first collects a complete
// record in a growing buffer and then decodes it without reading.
// A record longer than the limit fails the read, as does a header word 0;
// both leave the stream failed for good (its framing is lost).
//
// Positioning exists in the encode direction only, where it is a byte
// offset into the buffered output. Decoded bytes are gone once read, so a
// decode stream has no position: getPosition gives 0xFFFFFFFF and
// setPosition fails.
#include <QvONCRPC/xdr.h>

#include "frame/owners.h"
#include "xdr/decode_budget.h"
#include "xdr/record_stream.h"
#include "xdr/units.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMinimumSize = 100;
constexpr uint32_t kFragmentLengthMask = ~XDRREC_LAST_FRAGMENT;
// Callbacks take int32_t lengths, and a fragment length has 31 bits.
constexpr uint64_t kMaximumSize = 0x7FFFFFFC;
constexpr uint32_t kDefaultRecordLimit = 64u << 20;
// A whole-record buffer larger than this is given back after its record.
constexpr size_t kKeptInput = 256u << 10;
// One fillRecord reads about this much at most: a pass of the serving loop
// over many connections sending large records gives each a share, and the
// calls of others wait for no more than that.
constexpr size_t kReadPerFill = 256u << 10;
// Gathered output larger than this is given back after its record.
constexpr size_t kKeptOutput = 256u << 10;

// Whole-record input buffers beyond their receive size, all streams.
constexpr uint32_t kDefaultBufferedBudget = 256u << 20;

std::atomic<uint32_t> g_recordLimit{kDefaultRecordLimit};
std::atomic<uint32_t> g_bufferedBudget{kDefaultBufferedBudget};
std::atomic<uint64_t> g_held{0};

struct RecordStream {
  void* handle;
  RecordWriteFn write;
  RecordReadFn read;
  // ---- output: [outStart, outEnd) allocated, bytes before outPos buffered
  unsigned char* outStart;
  unsigned char* outPos;
  unsigned char* outLimit;        // the fragment being built is full here
  unsigned char* outEnd;
  unsigned char* fragmentHeader;  // 4 bytes reserved here
  bool fragmentSent;              // part of the current record is out
  uint32_t gatherLimit;           // 0: write each full fragment at once
  qv::xdr::PiecesWriteFn writePieces;  // null: every byte is copied into the buffer
  // ---- input: [inStart, inCapacity) allocated, unread bytes [inPos, inEnd)
  unsigned char* inStart;
  unsigned char* inPos;
  unsigned char* inEnd;
  unsigned char* inCapacity;
  int32_t fragmentLeft;  // unread data bytes of the current input fragment
  bool lastFragment;     // the current input fragment ends its record
  bool broken;           // framing lost: every read fails
  // A fragment header whose read failed part-way: the bytes taken so far.
  unsigned char header[qv::xdr::kUnitSize];
  uint32_t headerHave;
  uint64_t recordBytes;  // of the current input record so far, headers included
  uint32_t recordLimit;  // 0: the process-wide limit
  bool growInput;        // streaming: the next refill doubles the buffer
  // ---- whole-record input
  bool whole;
  unsigned char* recordEnd;  // end of the record being decoded; null while none
  size_t scanned;            // bytes from inPos that form whole fragments
  uint32_t sendSize;
  uint32_t receiveSize;
  uint64_t inputCharge;  // of g_held: whole-record input capacity beyond receiveSize
  // ---- the decode's allocation budget
  uint64_t decodeBase;     // whole records: bytes of the record being decoded
  uint64_t decodeCharged;  // allocated by the decode of the current record
};

RecordStream* state(const XdrStream* stream) {
  return static_cast<RecordStream*>(stream->streamData);
}

uint64_t effectiveSize(uint32_t requested) {
  return qv::xdr::roundUpToUnits(requested < kMinimumSize ? XDRREC_DEFAULT_SIZE : requested);
}

uint32_t limitOf(const RecordStream* r) {
  return r->recordLimit != 0 ? r->recordLimit : g_recordLimit.load(std::memory_order_relaxed);
}

// Charges the input buffer at capacity bytes; false (nothing charged) when
// that would pass the process-wide budget. Giving back always succeeds.
bool chargeInput(RecordStream* r, size_t capacity) {
  const uint64_t charge = capacity > r->receiveSize ? capacity - r->receiveSize : 0;
  if (charge <= r->inputCharge) {
    g_held.fetch_sub(r->inputCharge - charge, std::memory_order_relaxed);
  } else {
    const uint64_t more = charge - r->inputCharge;
    const uint64_t before = g_held.fetch_add(more, std::memory_order_relaxed);
    if (before + more > g_bufferedBudget.load(std::memory_order_relaxed)) {
      g_held.fetch_sub(more, std::memory_order_relaxed);
      return false;
    }
  }
  r->inputCharge = charge;
  return true;
}

// ---- output -----------------------------------------------------------------

// Resizes the output buffer to size bytes (at least what is buffered).
bool resizeOutput(RecordStream* r, size_t size) {
  const size_t used = static_cast<size_t>(r->outPos - r->outStart);
  const size_t header = static_cast<size_t>(r->fragmentHeader - r->outStart);
  const size_t limit = static_cast<size_t>(r->outLimit - r->outStart);
  void* grown = std::realloc(r->outStart, size);
  if (grown == nullptr) return false;
  r->outStart = static_cast<unsigned char*>(grown);
  r->outPos = r->outStart + used;
  r->fragmentHeader = r->outStart + header;
  r->outLimit = r->outStart + std::min(limit, size);
  r->outEnd = r->outStart + size;
  return true;
}

// Starts a fragment at the output position: its header slot, its limit.
void startFragment(RecordStream* r) {
  r->fragmentHeader = r->outPos;
  r->outPos += qv::xdr::kUnitSize;
  r->outLimit = r->gatherLimit == 0 ? r->outEnd : r->fragmentHeader + r->sendSize;
}

// Writes every buffered byte, the fragment being built closed with the
// final bit or without; the buffer then starts over.
bool flushOut(RecordStream* r, bool final) {
  const auto length = static_cast<uint32_t>(r->outPos - r->fragmentHeader - qv::xdr::kUnitSize);
  qv::xdr::storeUnit(r->fragmentHeader, length | (final ? XDRREC_LAST_FRAGMENT : 0));
  const auto total = static_cast<int32_t>(r->outPos - r->outStart);
  if (r->write(r->handle, r->outStart, total) != total) return false;
  r->outPos = r->outStart;
  startFragment(r);
  return true;
}

// The fragment being built is full and the record goes on. Gathering, the
// fragment is closed in place and the next one starts behind it, unless the
// buffer reached its limit.
bool fragmentFull(RecordStream* r) {
  if (r->gatherLimit != 0 &&
      static_cast<size_t>(r->outPos - r->outStart) + r->sendSize <= r->gatherLimit) {
    const auto length =
        static_cast<uint32_t>(r->outPos - r->fragmentHeader - qv::xdr::kUnitSize);
    qv::xdr::storeUnit(r->fragmentHeader, length);
    const size_t needed = static_cast<size_t>(r->outPos - r->outStart) + r->sendSize;
    const size_t size = static_cast<size_t>(r->outEnd - r->outStart);
    if (needed > size && !resizeOutput(r, std::max(needed, size * 2))) return false;
    startFragment(r);
    return true;
  }
  r->fragmentSent = true;
  return flushOut(r, false);
}

int32_t putLong(XdrStream* stream, const int32_t* value) {
  RecordStream* r = state(stream);
  if (r->outLimit - r->outPos < static_cast<std::ptrdiff_t>(qv::xdr::kUnitSize) &&
      !fragmentFull(r)) {
    return 0;
  }
  qv::xdr::storeUnit(r->outPos, static_cast<uint32_t>(*value));
  r->outPos += qv::xdr::kUnitSize;
  return 1;
}

// Pieces of one direct write: the buffer, then per fragment its header and
// the caller's bytes; longer runs go out in several writes.
constexpr size_t kDirectFragments = 64;

// Writes the buffered part of the record and the whole fragments the
// caller's bytes fill, from the caller's memory; *from and *count move past
// what was written. The fragment being built is then empty.
bool writeDirect(RecordStream* r, const unsigned char** from, uint32_t* count) {
  const uint32_t data = r->sendSize - qv::xdr::kUnitSize;  // of a full fragment
  const auto room = static_cast<uint32_t>(r->outLimit - r->outPos);
  constexpr size_t kPieces = 1 + 2 * kDirectFragments;
  static_assert(kPieces <= qv::xdr::kMaxOutputPieces);
  qv::xdr::OutputPiece pieces[kPieces];
  unsigned char headers[kDirectFragments][qv::xdr::kUnitSize];
  // The fragment being built closes, full, in the buffer (its limit may be
  // short of a send size when gathering began with bytes buffered).
  qv::xdr::storeUnit(r->fragmentHeader,
                     static_cast<uint32_t>(r->outLimit - r->fragmentHeader) - qv::xdr::kUnitSize);
  pieces[0] = {r->outStart, static_cast<size_t>(r->outPos - r->outStart)};
  pieces[1] = {*from, room};
  size_t used = 2;
  size_t headerCount = 0;
  *from += room;
  *count -= room;
  for (;;) {
    const bool more = *count >= data;
    if (!more || used + 2 > kPieces) {
      size_t total = 0;
      for (size_t i = 0; i < used; ++i) total += pieces[i].length;
      if (r->writePieces(r->handle, pieces, used, true) != static_cast<long>(total)) return false;
      if (!more) break;
      used = 0;
      headerCount = 0;
    }
    qv::xdr::storeUnit(headers[headerCount], data);
    pieces[used++] = {headers[headerCount++], qv::xdr::kUnitSize};
    pieces[used++] = {*from, data};
    *from += data;
    *count -= data;
  }
  r->fragmentSent = true;
  r->outPos = r->outStart;
  startFragment(r);
  return true;
}

int32_t putBytes(XdrStream* stream, const void* source, uint32_t count) {
  RecordStream* r = state(stream);
  const auto* from = static_cast<const unsigned char*>(source);
  if (r->writePieces != nullptr && r->gatherLimit != 0 &&
      count >= static_cast<uint64_t>(r->outLimit - r->outPos) + qv::xdr::kDirectOutputBytes &&
      !writeDirect(r, &from, &count)) {
    return 0;
  }
  while (count > 0) {
    const auto piece =
        static_cast<uint32_t>(std::min<std::ptrdiff_t>(r->outLimit - r->outPos, count));
    std::memcpy(r->outPos, from, piece);
    r->outPos += piece;
    from += piece;
    count -= piece;
    if (r->outPos == r->outLimit && !fragmentFull(r)) return 0;
  }
  return 1;
}

// ---- input ------------------------------------------------------------------

// Streaming: refills the empty input buffer, keeping 32-bit units at the
// same alignment as before. Whole records never read here: the record is
// buffered already, and reading past it is a failure.
bool refill(RecordStream* r) {
  if (r->whole) return false;
  auto size = static_cast<uint32_t>(r->inCapacity - r->inStart);
  const auto k = static_cast<uint32_t>(r->inEnd - r->inStart) % qv::xdr::kUnitSize;
  // The last read filled the buffer: more is likely waiting, so the next
  // read takes twice as much (the buffer is empty, nothing to keep).
  if (r->growInput) {
    r->growInput = false;
    const auto grown = static_cast<uint32_t>(std::min<size_t>(size_t{size} * 2, kKeptInput));
    auto* bigger = static_cast<unsigned char*>(std::malloc(grown));
    if (bigger != nullptr) {
      std::free(r->inStart);
      r->inStart = bigger;
      r->inCapacity = bigger + grown;
      size = grown;
    }
  }
  const auto wanted = static_cast<int32_t>(size - k);
  const int32_t got = r->read(r->handle, r->inStart + k, wanted);
  if (got < 0 || got > wanted) return false;
  r->inPos = r->inStart + k;
  r->inEnd = r->inPos + got;
  r->growInput = got == wanted && size < kKeptInput;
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

// A header word 0 (a non-final fragment without data would let a peer spin
// the reader) and a record over the limit lose the framing.
bool acceptHeader(RecordStream* r, uint32_t header, uint64_t recordBytes) {
  if (header == 0 || recordBytes + qv::xdr::kUnitSize + (header & kFragmentLengthMask) > limitOf(r)) {
    r->broken = true;
    return false;
  }
  return true;
}

// A header cut by a failed read is completed by the next attempt.
bool readFragmentHeader(RecordStream* r) {
  if (r->broken) return false;
  uint32_t taken = 0;
  const bool complete = takeBuffered(r, r->header + r->headerHave,
                                     qv::xdr::kUnitSize - r->headerHave, &taken);
  r->headerHave += taken;
  if (!complete) return false;
  r->headerHave = 0;
  const uint32_t header = qv::xdr::loadUnit(r->header);
  // Whole records were checked while they were collected.
  if (!r->whole && !acceptHeader(r, header, r->recordBytes)) return false;
  r->lastFragment = (header & XDRREC_LAST_FRAGMENT) != 0;
  r->fragmentLeft = static_cast<int32_t>(header & kFragmentLengthMask);
  r->recordBytes += qv::xdr::kUnitSize + (header & kFragmentLengthMask);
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

// Whole-record input: moves past the record being decoded, if any.
void dropRecord(RecordStream* r) {
  if (r->recordEnd != nullptr) r->inPos = r->recordEnd;
  r->recordEnd = nullptr;
  r->fragmentLeft = 0;
  r->lastFragment = true;
  if (r->inPos == r->inEnd) r->inPos = r->inEnd = r->inStart;
}

// Drops the rest of the current record; false when reading fails.
bool skipToRecordEnd(RecordStream* r) {
  // A whole record is buffered: nothing to read.
  if (r->whole) dropRecord(r);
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
  const auto end = static_cast<uint64_t>(r->outLimit - r->outStart);
  if (target < first || target >= end) return 0;
  r->outPos = r->outStart + target;
  return 1;
}

int32_t* inlineBuffer(XdrStream* stream, int32_t count) {
  RecordStream* r = state(stream);
  if (count < 0) return nullptr;
  unsigned char* area = nullptr;
  if (stream->op == XdrEncode && r->outLimit - r->outPos >= count) {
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
  chargeInput(r, 0);
  std::free(r->outStart);
  std::free(r->inStart);
  std::free(r);
  stream->streamData = nullptr;
}

constexpr XdrStreamOps kRecordOps = {getLong,     putLong,     getBytes,     putBytes,
                                     getPosition, setPosition, inlineBuffer, destroy};

RecordStream* recordOf(const XdrStream* stream) {
  return stream != nullptr && stream->ops == &kRecordOps ? state(stream) : nullptr;
}

enum class Room { kMade, kFailed, kOverBudget };

// Whole-record input: room to read towards needed bytes from inPos (more
// than are buffered). Unread bytes move to the start when the room after
// them is short. Only a full buffer grows, by doubling, so it is never much
// more than twice what the peer sent, whatever a header claims; the growth
// is charged to the budget first. It stops at needed when the record ends
// there (its last fragment is being read), and doubles on (up to the record
// limit) when the record goes on: a record of many fragments then takes a
// few reads and moves a few times, not once per fragment.
Room makeInputRoom(RecordStream* r, size_t needed, bool goesOn) {
  const size_t unread = static_cast<size_t>(r->inEnd - r->inPos);
  if (r->inPos != r->inStart &&
      (static_cast<size_t>(r->inCapacity - r->inPos) < needed ||
       static_cast<size_t>(r->inCapacity - r->inEnd) < r->receiveSize / 2)) {
    std::memmove(r->inStart, r->inPos, unread);
    r->inPos = r->inStart;
    r->inEnd = r->inStart + unread;
  }
  if (static_cast<size_t>(r->inCapacity - r->inPos) >= needed || r->inCapacity > r->inEnd) {
    return Room::kMade;
  }
  const size_t size = static_cast<size_t>(r->inCapacity - r->inStart);
  // A record longer than the limit fails before it needs more.
  const size_t grown =
      goesOn ? std::min(size * 2, std::max<size_t>(needed, limitOf(r))) : std::min(needed, size * 2);
  if (!chargeInput(r, grown)) return Room::kOverBudget;
  void* bigger = std::realloc(r->inStart, grown);
  if (bigger == nullptr) {
    chargeInput(r, size);
    return Room::kFailed;
  }
  r->inStart = static_cast<unsigned char*>(bigger);
  r->inPos = r->inStart;
  r->inEnd = r->inStart + unread;
  r->inCapacity = r->inStart + grown;
  return Room::kMade;
}

}  // namespace

namespace qv::xdr {

bool wholeRecordInput(XdrStream* stream) {
  RecordStream* r = recordOf(stream);
  if (r == nullptr) return false;
  r->whole = true;
  r->inPos = r->inEnd = r->inStart;
  r->fragmentLeft = 0;
  r->lastFragment = true;
  return true;
}

bool gatherOutput(XdrStream* stream, uint32_t limit) {
  RecordStream* r = recordOf(stream);
  if (r == nullptr) return false;
  r->gatherLimit = std::max(limit, r->sendSize);
  r->outLimit = std::min(r->outEnd, r->fragmentHeader + r->sendSize);
  return true;
}

bool writeFromCaller(XdrStream* stream, PiecesWriteFn write) {
  RecordStream* r = recordOf(stream);
  if (r == nullptr || r->gatherLimit == 0) return false;
  r->writePieces = write;
  return true;
}

void setRecordLimit(XdrStream* stream, uint32_t bytes) {
  RecordStream* r = recordOf(stream);
  if (r != nullptr) r->recordLimit = bytes;
}

RecordFill fillRecord(XdrStream* stream, bool mayRead) {
  RecordStream* r = recordOf(stream);
  if (r == nullptr || !r->whole) return RecordFill::kFailed;
  dropRecord(r);
  size_t read = 0;
  for (;;) {
    if (r->broken) return RecordFill::kFailed;
    // Walk the whole fragments buffered; r->recordBytes counts the record's.
    size_t needed = r->scanned + kUnitSize;
    bool goesOn = true;  // past needed: unknown until a final header is read
    while (static_cast<size_t>(r->inEnd - r->inPos) >= r->scanned + kUnitSize) {
      const uint32_t header = loadUnit(r->inPos + r->scanned);
      if (!acceptHeader(r, header, r->recordBytes)) return RecordFill::kFailed;
      const size_t end = r->scanned + kUnitSize + (header & kFragmentLengthMask);
      if (static_cast<size_t>(r->inEnd - r->inPos) < end) {
        needed = end;
        goesOn = (header & XDRREC_LAST_FRAGMENT) == 0;
        break;
      }
      r->scanned = end;
      r->recordBytes += kUnitSize + (header & kFragmentLengthMask);
      needed = r->scanned + kUnitSize;
      if ((header & XDRREC_LAST_FRAGMENT) == 0) continue;
      r->recordEnd = r->inPos + r->scanned;
      r->decodeBase = r->scanned;
      r->decodeCharged = 0;
      r->scanned = 0;
      r->recordBytes = 0;
      r->lastFragment = false;  // decoding starts with the first header
      r->headerHave = 0;
      return RecordFill::kComplete;
    }
    if (!mayRead) return RecordFill::kPending;
    if (read >= kReadPerFill) return RecordFill::kPending;
    switch (makeInputRoom(r, needed, goesOn)) {
      case Room::kMade:
        break;
      case Room::kFailed:
        return RecordFill::kFailed;
      case Room::kOverBudget:
        return RecordFill::kOverBudget;
    }
    const size_t space = std::min(static_cast<size_t>(r->inCapacity - r->inEnd), kReadPerFill - read);
    const auto wanted = static_cast<int32_t>(std::min<size_t>(space, INT32_MAX));
    const int32_t got = r->read(r->handle, r->inEnd, wanted);
    if (got < 0 || got > wanted) return RecordFill::kFailed;
    if (got == 0) return RecordFill::kPending;
    r->inEnd += got;
    read += static_cast<size_t>(got);
    // A read that did not fill the space took all there was: only a full
    // one makes another read worth its system call.
    mayRead = got == wanted;
  }
}

bool endRecord(XdrStream* stream) {
  RecordStream* r = recordOf(stream);
  if (r == nullptr) return false;
  dropRecord(r);
  const size_t size = static_cast<size_t>(r->inCapacity - r->inStart);
  const size_t unread = static_cast<size_t>(r->inEnd - r->inPos);
  const size_t usual = std::max<size_t>(r->receiveSize, kKeptInput);
  if (size <= usual || unread > r->receiveSize || r->scanned > r->receiveSize) {
    return false;
  }
  // A fresh allocation, not a shrinking realloc, so the large one (mapped
  // memory) goes back to the system at once.
  auto* fresh = static_cast<unsigned char*>(std::malloc(r->receiveSize));
  if (fresh == nullptr) return false;
  std::memcpy(fresh, r->inPos, unread);
  std::free(r->inStart);
  chargeInput(r, r->receiveSize);
  r->inStart = r->inPos = fresh;
  r->inEnd = fresh + unread;
  r->inCapacity = fresh + r->receiveSize;
  return true;
}

uint32_t bufferedAfterRecord(const XdrStream* stream) {
  const RecordStream* r = recordOf(stream);
  if (r == nullptr) return 0;
  const unsigned char* from = r->recordEnd != nullptr ? r->recordEnd : r->inPos;
  return static_cast<uint32_t>(r->inEnd - from);
}

bool betweenRecords(const XdrStream* stream) {
  const RecordStream* r = recordOf(stream);
  return r != nullptr && !r->whole && !r->broken && !r->lastFragment && r->fragmentLeft == 0 &&
         r->headerHave == 0 && r->recordBytes == 0;
}

uint64_t heldInputBytes(const XdrStream* stream) {
  const RecordStream* r = recordOf(stream);
  return r != nullptr ? r->inputCharge : 0;
}

uint64_t heldInputTotal() { return g_held.load(std::memory_order_relaxed); }

bool chargeRecordDecode(XdrStream* stream, uint64_t bytes) {
  RecordStream* r = recordOf(stream);
  if (r == nullptr) return true;
  const uint64_t base = r->whole ? r->decodeBase : r->recordBytes;
  if (r->decodeCharged + bytes > base * kDecodeMultiple + kDecodeFloor) return false;
  r->decodeCharged += bytes;
  return true;
}

bool recordHolds(const XdrStream* stream, uint32_t count) {
  const RecordStream* r = recordOf(stream);
  if (r == nullptr || !r->whole || r->recordEnd == nullptr) return true;
  return count <= static_cast<size_t>(r->recordEnd - r->inPos);
}

}  // namespace qv::xdr

extern "C" {

QV_EXPORT void xdrrec_create(XdrStream* stream, uint32_t sendSize, uint32_t receiveSize,
                             void* handle, RecordReadFn readFn, RecordWriteFn writeFn) {
  stream->ops = nullptr;
  stream->streamData = nullptr;
  const uint64_t send = effectiveSize(sendSize);
  const uint64_t receive = effectiveSize(receiveSize);
  qv::UniqueMalloc<RecordStream> r;
  qv::UniqueMalloc<unsigned char> out;
  qv::UniqueMalloc<unsigned char> in;
  if (send <= kMaximumSize && receive <= kMaximumSize) {
    r.reset(static_cast<RecordStream*>(std::calloc(1, sizeof(RecordStream))));
    out.reset(static_cast<unsigned char*>(std::malloc(send)));
    in.reset(static_cast<unsigned char*>(std::malloc(receive)));
  }
  if (r == nullptr || out == nullptr || in == nullptr) {
    rpc_diagnostic("xdrrec_create: out of memory\n");
    return;
  }
  r->handle = handle;
  r->write = writeFn;
  r->read = readFn;
  r->sendSize = static_cast<uint32_t>(send);
  r->receiveSize = static_cast<uint32_t>(receive);
  r->outStart = out.release();
  r->outEnd = r->outStart + send;
  r->outPos = r->outStart;
  startFragment(r.get());
  r->fragmentSent = false;
  r->inStart = in.release();
  r->inCapacity = r->inStart + receive;
  r->inEnd = r->inCapacity;
  r->inPos = r->inEnd;
  r->fragmentLeft = 0;
  r->headerHave = 0;
  r->lastFragment = true;  // nothing is read before xdrrec_skiprecord
  stream->ops = &kRecordOps;
  stream->streamData = r.release();
}

QV_EXPORT int32_t xdrrec_endofrecord(XdrStream* stream, int32_t sendNow) {
  RecordStream* r = state(stream);
  if (r == nullptr) return 0;  // creation failed
  const bool room = r->gatherLimit != 0
                        ? static_cast<size_t>(r->outPos - r->outStart) + r->sendSize <= r->gatherLimit
                        : r->outEnd - r->outPos > static_cast<std::ptrdiff_t>(qv::xdr::kUnitSize);
  if (!sendNow && !r->fragmentSent && room) {
    const auto length =
        static_cast<uint32_t>(r->outPos - r->fragmentHeader - qv::xdr::kUnitSize);
    qv::xdr::storeUnit(r->fragmentHeader, length | XDRREC_LAST_FRAGMENT);
    if (r->gatherLimit != 0) {
      const size_t needed = static_cast<size_t>(r->outPos - r->outStart) + r->sendSize;
      const size_t size = static_cast<size_t>(r->outEnd - r->outStart);
      if (needed > size && !resizeOutput(r, std::max(needed, size * 2))) return 0;
    }
    startFragment(r);
    return 1;
  }
  r->fragmentSent = false;
  const bool sent = flushOut(r, true);
  if (static_cast<size_t>(r->outEnd - r->outStart) > std::max<size_t>(kKeptOutput, r->sendSize)) {
    resizeOutput(r, r->sendSize);
    r->outPos = r->outStart;
    startFragment(r);
  }
  return sent ? 1 : 0;
}

QV_EXPORT int32_t xdrrec_skiprecord(XdrStream* stream) {
  RecordStream* r = state(stream);
  if (r == nullptr) return 0;  // creation failed
  if (!skipToRecordEnd(r)) return 0;
  r->lastFragment = false;
  r->recordBytes = 0;
  r->decodeCharged = 0;
  return 1;
}

QV_EXPORT int32_t xdrrec_eof(XdrStream* stream) {
  RecordStream* r = state(stream);
  if (r == nullptr) return 1;
  if (!skipToRecordEnd(r)) return 1;
  return r->inPos == r->inEnd ? 1 : 0;
}

QV_EXPORT uint32_t xdrrec_set_max_record(uint32_t bytes) {
  return g_recordLimit.exchange(bytes == 0 ? kDefaultRecordLimit : bytes);
}

QV_EXPORT uint32_t xdrrec_set_max_buffered(uint32_t bytes) {
  return g_bufferedBudget.exchange(bytes == 0 ? kDefaultBufferedBudget : bytes);
}

}  // extern "C"
