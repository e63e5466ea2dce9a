// What transports may ask of a record stream beyond xdrrec_*: whole-record
// input without blocking, gathered output, a record size limit, and what a
// decode may still take from the record.
//
// Whole-record input (the serving side): the owner's read callback returns
// what the connection holds now (0 when nothing, -1 at the end or on an
// error) and fillRecord collects bytes until one record is complete in the
// buffer, which grows as the record needs (never past the limit). Only then
// is the record decoded, so a decode never waits for a peer, and it knows
// how many bytes the record still holds. A record is dropped with
// endRecord; what follows it in the buffer starts the next one.
#ifndef QV_XDR_RECORD_STREAM_H
#define QV_XDR_RECORD_STREAM_H

#include <QvONCRPC/xdr.h>

#include "net/socket.h"

#include <cstddef>
#include <cstdint>

namespace qv::xdr {

// Whole-record input from now on; call once after xdrrec_create, before
// reading. False when stream is no record stream.
bool wholeRecordInput(XdrStream* stream);

// Full fragments are kept and sent together: a record goes out in one write
// of every fragment (each of at most send size bytes, as before) once it
// ends, or in writes of about `limit` bytes when it is longer. False when
// stream is no record stream.
bool gatherOutput(XdrStream* stream, uint32_t limit);

// Gathered output from the caller's memory: bytes handed to the stream in
// one piece (an opaque) that fill the fragment being built and at least
// kDirectOutputBytes more are not copied into the buffer but written at
// once through write, behind what the buffer holds of the record and with
// the headers of the whole fragments they fill; only their tail (part of a
// fragment) is copied. Below that size the copy costs less than the extra
// write. The caller's memory is read only within that call,
// the bytes on the wire stay the same, and such a record leaves in two
// writes or more, all but the last with more set (the transport may hold
// them back for the next). write returns the bytes written, all of them,
// or -1. False when stream has no gathered output.
// A piece is a send's: the transport hands the pieces to net::sendPieces.
using OutputPiece = qv::net::Piece;
using PiecesWriteFn = long (*)(void* handle, const OutputPiece* pieces, size_t count, bool more);
constexpr uint32_t kDirectOutputBytes = 64u << 10;
// The most pieces one write is handed.
constexpr size_t kMaxOutputPieces = 129;
bool writeFromCaller(XdrStream* stream, PiecesWriteFn write);

// The largest record this stream accepts on input, counted as it travels
// (fragment headers included); a larger one fails the read like a framing
// error. 0 restores the process-wide value.
void setRecordLimit(XdrStream* stream, uint32_t bytes);

enum class RecordFill {
  kComplete,    // a whole record is buffered; decoding starts at its first byte
  kPending,     // not yet: the connection had no more for now
  kFailed,      // framing error, record over the limit, end of data or read failure
  kOverBudget,  // the buffer must grow past the process-wide budget (below)
};

// Whole-record input: completes the next record from what is buffered and,
// when mayRead, from what the read callback hands over (about 256 KiB at
// most per call, so an owner serving many streams gives each a share; a
// record still short of that is kPending, with more to read). A record being decoded is dropped first. Once it has
// failed for framing, every later call fails too. kOverBudget leaves the
// stream as it was: the owner makes room (closes a stream holding more)
// and calls again, or gives this one up.
RecordFill fillRecord(XdrStream* stream, bool mayRead);

// Whole-record input buffers beyond their receive size, of every stream of
// the process, are charged against one budget (xdrrec_set_max_buffered):
// what this stream holds now (0 for a record that fits its receive size,
// and for any other stream), and the total.
uint64_t heldInputBytes(const XdrStream* stream);
uint64_t heldInputTotal();

// Drops the rest of the record being decoded. A buffer that grew for a large
// record is given back; true then (the owner may return freed memory to the
// system).
bool endRecord(XdrStream* stream);

// Bytes buffered beyond the record being decoded (the start of later
// records): 0 when none.
uint32_t bufferedAfterRecord(const XdrStream* stream);

// True when xdrrec_skiprecord has moved the stream on and nothing of the
// next record has been read since (not even a fragment header): a read that
// failed there, a call's reply that never came, leaves the stream between
// records, and a further skip would take the next record for this one's
// rest. False for a fresh stream, whose first skip reads nothing, for one
// whose framing is lost (every read fails), and for any other stream.
bool betweenRecords(const XdrStream* stream);

// False when stream assembles whole records and the record being decoded
// holds fewer than count bytes (its unread fragment headers counted: a bound
// by what the peer sent); true for any other stream.
bool recordHolds(const XdrStream* stream, uint32_t count);

// Charges an allocation of bytes that a decode from stream is about to make
// against the decode's budget: kDecodeMultiple times the record's bytes
// (the whole record; streaming, the fragments announced so far) plus
// kDecodeFloor. False when it would pass it. Whole records start afresh
// with each record, streaming ones with xdrrec_skiprecord. True for any
// stream that is no record stream.
bool chargeRecordDecode(XdrStream* stream, uint64_t bytes);

}  // namespace qv::xdr

#endif
