// External Data Representation (RFC 4506): the stream handle, the memory,
// record-marking and stdio streams, and the filters.
//
// One filter serves three directions, chosen by the stream's op: encode
// writes the object, decode reads it (allocating with malloc wherever a
// pointer in the object is null and data must be stored), free releases what
// a decode allocated (free(), pointer set to null) without touching the
// stream. Every filter returns 1 on success and 0 on failure; it reports
// nothing else. After a failed decode, what was allocated so far stays
// attached to the object; release it with xdr_free and the same filter.
//
// A stream belongs to one thread at a time; no stream or filter locks.
//
// bcopy, bcmp and bzero are the C library's (<strings.h>); the library does
// not replace them.
#ifndef QVONCRPC_XDR_H
#define QVONCRPC_XDR_H

#include <QvErrorHandling/QvExport.h>

#include <cstdint>
#include <cstdio>

extern "C" {

// Direction of a stream. Any other value makes the filters fail, except
// xdr_void and a zero-length xdr_opaque, which succeed.
enum XdrOp : int32_t {
  XdrEncode = 0,
  XdrDecode = 1,
  XdrFree = 2,
};

struct XdrStreamOps;

// The stream handle. The caller owns it (on the stack or inside a
// transport's record); a creation function fills it in.
struct XdrStream {
  XdrOp op;
  const XdrStreamOps* ops;  // the stream kind's constant table
  void* userData;           // the user's; no stream operation touches it
  void* streamData;         // private; memory stream: current position
  void* baseData;           // private; memory stream: start of the buffer
  int32_t remaining;        // private; memory stream: bytes after the position
};

// Filters reach a stream only through these eight slots, in this order.
// Results are 1/0 unless noted.
struct XdrStreamOps {
  // One 32-bit unit, converted from network byte order.
  int32_t (*getLong)(XdrStream* stream, int32_t* value);
  // One 32-bit unit, converted to network byte order.
  int32_t (*putLong)(XdrStream* stream, const int32_t* value);
  int32_t (*getBytes)(XdrStream* stream, void* destination, uint32_t count);
  int32_t (*putBytes)(XdrStream* stream, const void* source, uint32_t count);
  // Current byte position; 0xFFFFFFFF where the stream has none.
  uint32_t (*getPosition)(XdrStream* stream);
  int32_t (*setPosition)(XdrStream* stream, uint32_t position);
  // The next count bytes of the stream's own buffer for direct access, the
  // stream moving past them; null (nothing changed) when the stream cannot.
  // The area need not be 4-byte aligned: access it byte-wise (memcpy).
  int32_t* (*inlineBuffer)(XdrStream* stream, int32_t count);
  // Releases what the stream kind allocated.
  void (*destroy)(XdrStream* stream);
};

// The shape of every filter: stream, object, bound. Filters of simple types
// ignore the bound; composite filters pass XDR_NO_BOUND to the element or
// arm filters they call (so xdr_string called that way is unbounded).
// The exported filters below take typed object pointers and the bound as a
// defaulted third parameter; pass them where an XdrFilter is wanted with
// asXdrFilter (or a cast).
typedef int32_t (*XdrFilter)(XdrStream* stream, void* object, uint32_t bound);

constexpr uint32_t XDR_NO_BOUND = 0xFFFFFFFFu;
constexpr uint32_t XDR_MAX_NETOBJ = 1024;
// A string that xdr_string / xdr_wrapstring allocate while decoding holds
// fewer than this many bytes, its NUL included.
constexpr uint32_t XDR_STRING_ALLOC_LIMIT = 0x100000;

// One arm of a union table; a table ends with an arm whose filter is null.
struct XdrDiscrim {
  int32_t value;
  XdrFilter filter;
};

// Counted opaque object.
struct XdrNetObj {
  uint32_t length;
  char* bytes;
};

// ---- memory stream ----------------------------------------------------------
// Encodes into or decodes from buffer[0, size). Nothing is allocated and
// destroy does nothing; userData is left as it was. The stream never reads
// or writes outside the buffer: an operation that does not fit fails and
// changes nothing, so setPosition(0) always restores the whole buffer. The
// encoded length is getPosition(). A decode that would allocate for a count
// of bytes or elements larger than what remains fails before allocating.
QV_EXPORT void xdrmem_create(XdrStream* stream, void* buffer, uint32_t size, XdrOp op);

// ---- record-marking stream --------------------------------------------------
// Moves bytes for the record stream; handle is the owner's (a transport's
// record). A read returns the number of bytes stored (at most maximum) or -1
// on failure or end of data; it must not return 0 for the end of data (0 is
// "nothing yet" and makes the stream ask again). A write that returns
// anything other than length is a failure.
typedef int32_t (*RecordReadFn)(void* handle, void* destination, int32_t maximum);
typedef int32_t (*RecordWriteFn)(void* handle, const void* data, int32_t length);

constexpr uint32_t XDRREC_DEFAULT_SIZE = 4000;
constexpr uint32_t XDRREC_LAST_FRAGMENT = 0x80000000u;

// Record marking over a byte stream (RFC 5531 section 11). Sizes below 100
// become 4000, then every size is raised to a multiple of 4. Output is
// buffered and written with one write per full buffer (as a non-final
// fragment) or per final flush. Sets ops and streamData, not op: the owner
// sets the direction before each use. On allocation failure the stream is
// left with null ops and streamData (unusable) and the text goes to
// rpc_diagnostic. Positioning works in the encode direction only (within the
// fragment being built); decode streams report position 0xFFFFFFFF and refuse
// setPosition. destroy frees the buffers.
QV_EXPORT void xdrrec_create(XdrStream* stream, uint32_t sendSize, uint32_t receiveSize,
                             void* handle, RecordReadFn readFn, RecordWriteFn writeFn);
// Closes the record being written. sendNow 0 keeps a complete record in the
// buffer (several short records then share one write) while none of it has
// been written and room is left; otherwise writes it out as the final
// fragment. 0 when the write fails.
QV_EXPORT int32_t xdrrec_endofrecord(XdrStream* stream, int32_t sendNow);
// Discards the rest of the current input record and prepares to read the
// next. A decoding owner calls it before each record, the first included:
// until then every read fails. 0 when reading fails.
QV_EXPORT int32_t xdrrec_skiprecord(XdrStream* stream);
// Discards the rest of the current record; 1 when no further input is
// buffered (or reading failed), 0 when more bytes are already buffered.
QV_EXPORT int32_t xdrrec_eof(XdrStream* stream);
// The largest input record a record stream accepts, counted as it travels
// (fragment headers included), for every stream of the process that has no
// limit of its own (a TCP service transport may set one). A longer record,
// like a header word 0, fails the read and leaves the stream failed (its
// framing is lost). bytes 0 restores the default, 64 MiB. Returns the
// previous value. Safe from any thread.
QV_EXPORT uint32_t xdrrec_set_max_record(uint32_t bytes);
// The most that the record streams of the process which collect whole
// records (the TCP service transport's) may buffer together beyond their
// receive sizes (their capacity, at most about twice what arrived). A
// stream that needs more is refused until room is made: the TCP service
// transport then closes the connection whose incomplete record is the
// largest and slowest. bytes 0 restores the default, 256 MiB. Returns the
// previous value. Safe from any thread.
QV_EXPORT uint32_t xdrrec_set_max_buffered(uint32_t bytes);

// ---- stdio stream -----------------------------------------------------------
// A stream over an open file; positions are file offsets. destroy flushes
// the file and does not close it; the caller keeps ownership of file.
QV_EXPORT void xdrstdio_create(XdrStream* stream, FILE* file, XdrOp op);

// ---- filters ----------------------------------------------------------------
// Succeeds in every direction (also for an op outside 0-2).
QV_EXPORT int32_t xdr_void(XdrStream* stream, void* object, uint32_t bound = XDR_NO_BOUND);

// 32-bit integers, one unit each. On a failed read the object keeps its value.
QV_EXPORT int32_t xdr_int(XdrStream* stream, int32_t* value, uint32_t bound = XDR_NO_BOUND);
QV_EXPORT int32_t xdr_u_int(XdrStream* stream, uint32_t* value, uint32_t bound = XDR_NO_BOUND);
QV_EXPORT int32_t xdr_long(XdrStream* stream, int32_t* value, uint32_t bound = XDR_NO_BOUND);
QV_EXPORT int32_t xdr_u_long(XdrStream* stream, uint32_t* value, uint32_t bound = XDR_NO_BOUND);
QV_EXPORT int32_t xdr_enum(XdrStream* stream, int32_t* value, uint32_t bound = XDR_NO_BOUND);
// Narrow integers travel as one unit: short and char are sign-extended,
// u_short and u_char zero-extended (u_char 0xC0 travels as 0x000000C0);
// decoding keeps the low bits, so a sign-extended u_char reads the same.
QV_EXPORT int32_t xdr_short(XdrStream* stream, int16_t* value, uint32_t bound = XDR_NO_BOUND);
QV_EXPORT int32_t xdr_u_short(XdrStream* stream, uint16_t* value, uint32_t bound = XDR_NO_BOUND);
QV_EXPORT int32_t xdr_char(XdrStream* stream, char* value, uint32_t bound = XDR_NO_BOUND);
QV_EXPORT int32_t xdr_u_char(XdrStream* stream, unsigned char* value,
                             uint32_t bound = XDR_NO_BOUND);
// Travels as 0 or 1; any non-zero value encodes, and any non-zero unit
// decodes, as 1.
QV_EXPORT int32_t xdr_bool(XdrStream* stream, int32_t* value, uint32_t bound = XDR_NO_BOUND);
// IEEE 754 bits unchanged; 64-bit values high-order word first.
QV_EXPORT int32_t xdr_float(XdrStream* stream, float* value, uint32_t bound = XDR_NO_BOUND);
QV_EXPORT int32_t xdr_double(XdrStream* stream, double* value, uint32_t bound = XDR_NO_BOUND);
QV_EXPORT int32_t xdr_quad_t(XdrStream* stream, int64_t* value, uint32_t bound = XDR_NO_BOUND);
QV_EXPORT int32_t xdr_u_quad_t(XdrStream* stream, uint64_t* value,
                               uint32_t bound = XDR_NO_BOUND);
// The same functions as xdr_quad_t / xdr_u_quad_t under second names.
QV_EXPORT int32_t xdr_Long64(XdrStream* stream, int64_t* value, uint32_t bound = XDR_NO_BOUND);
QV_EXPORT int32_t xdr_ULong64(XdrStream* stream, uint64_t* value,
                              uint32_t bound = XDR_NO_BOUND);

// count bytes at bytes, then zero pad to a multiple of 4. count 0 touches
// nothing and succeeds.
QV_EXPORT int32_t xdr_opaque(XdrStream* stream, void* bytes, uint32_t count);
// Count unit, bytes, pad. A count above maximum fails (in encode after the
// count unit is written; never in free). Decoding into a null *bytes
// allocates count bytes (none for count 0).
QV_EXPORT int32_t xdr_bytes(XdrStream* stream, char** bytes, uint32_t* count, uint32_t maximum);
// xdr_bytes on length and bytes with maximum XDR_MAX_NETOBJ.
QV_EXPORT int32_t xdr_netobj(XdrStream* stream, XdrNetObj* object,
                             uint32_t bound = XDR_NO_BOUND);
// Length unit, characters, pad; no NUL on the wire. A length above maximum
// fails in every direction. Decoding into a null *string allocates length + 1
// bytes (refused at XDR_STRING_ALLOC_LIMIT); into a caller's buffer it
// writes length characters and a NUL, and the caller answers for the size.
// A decoded length of 0xFFFFFFFF fails.
QV_EXPORT int32_t xdr_string(XdrStream* stream, char** string, uint32_t maximum);
// xdr_string without a maximum.
QV_EXPORT int32_t xdr_wrapstring(XdrStream* stream, char** string,
                                 uint32_t bound = XDR_NO_BOUND);
// Count unit, then count elements of elementSize bytes through element. A
// count above maximum fails (not in free). Decoding into a null *array
// allocates count * elementSize zeroed bytes; a product that does not fit in
// 32 bits fails. Stops at the first failing element; when the array was
// allocated here, *count then holds the elements reached (what xdr_free visits).
QV_EXPORT int32_t xdr_array(XdrStream* stream, void** array, uint32_t* count, uint32_t maximum,
                            uint32_t elementSize, XdrFilter element);
// count elements at base, no count on the wire, no allocation.
QV_EXPORT int32_t xdr_vector(XdrStream* stream, void* base, uint32_t count,
                             uint32_t elementSize, XdrFilter element);
// Discriminant unit, then the arm whose value matches (else defaultArm; with
// no default, 0 after the discriminant has been transferred).
QV_EXPORT int32_t xdr_union(XdrStream* stream, int32_t* discriminant, void* object,
                            const XdrDiscrim* arms, XdrFilter defaultArm);
// The object *object points to; decoding into a null *object allocates size
// zeroed bytes, and free releases it. Nested data (one call per level) that
// the calling thread's stack could not hold fails like bad input.
QV_EXPORT int32_t xdr_reference(XdrStream* stream, void** object, uint32_t size,
                                XdrFilter filter);
// Optional data: a boolean unit, then the object when it is 1 (as
// xdr_reference). A 0 unit sets *object to null. Linked lists put one
// xdr_pointer on the link field inside the element filter.
QV_EXPORT int32_t xdr_pointer(XdrStream* stream, void** object, uint32_t size,
                              XdrFilter filter);

// Runs filter on object in the free direction and returns its result.
QV_EXPORT int32_t xdr_free(XdrFilter filter, void* object);

// The runtime's diagnostic output: out-of-memory and similar texts go here
// and on to the sink of <QvONCRPC/diagnostics.h> (none set: discarded).
QV_EXPORT void rpc_diagnostic(const char* text);

}  // extern "C"

// A typed filter (stream, T*, bound) where an XdrFilter is wanted.
template <typename T>
inline XdrFilter asXdrFilter(int32_t (*filter)(XdrStream*, T*, uint32_t)) {
  return reinterpret_cast<XdrFilter>(filter);
}

#endif
