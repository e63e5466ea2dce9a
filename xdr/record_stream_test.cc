#include <QvONCRPC/xdr.h>

#include "xdr/record_stream.h"
#include "xdr/units.h"
#include "xdr/testing/streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace qv::xdr::test {
namespace {

// Collects each write; write number failOn (from 1) fails, returning
// failWith instead of the length.
struct Sink {
  std::vector<Bytes> writes;
  void* owner = nullptr;  // whatever else writes here
  int failOn = 0;
  int32_t failWith = -1;
  int calls = 0;

  static int32_t write(void* handle, const void* data, int32_t length) {
    auto* sink = static_cast<Sink*>(handle);
    if (++sink->calls == sink->failOn) return sink->failWith;
    const auto* bytes = static_cast<const uint8_t*>(data);
    sink->writes.emplace_back(bytes, bytes + length);
    return length;
  }
  Bytes all() const {
    Bytes out;
    for (const Bytes& w : writes) out = out + w;
    return out;
  }
};

// Hands out its bytes at most piece at a time, then reports the end (-1).
// A broken one (lie != 0) claims maximum + lie bytes, or lie when negative.
// A transport that times out once (stallAt != 0) gives no bytes past offset
// stallAt on the first read that reaches it and fails that read.
struct Source {
  Bytes bytes;
  size_t piece = 1 << 20;
  int32_t lie = 0;
  size_t offset = 0;
  size_t stallAt = 0;

  static int32_t read(void* handle, void* destination, int32_t maximum) {
    auto* source = static_cast<Source*>(handle);
    if (source->offset == source->bytes.size()) return -1;
    if (source->stallAt != 0 && source->offset == source->stallAt) {
      source->stallAt = 0;
      return -1;
    }
    const size_t end = source->stallAt > source->offset ? source->stallAt : source->bytes.size();
    const size_t n = std::min({source->piece, end - source->offset,
                               static_cast<size_t>(maximum)});
    std::memcpy(destination, source->bytes.data() + source->offset, n);
    source->offset += n;
    if (source->lie != 0) return source->lie > 0 ? maximum + source->lie : source->lie;
    return static_cast<int32_t>(n);
  }
};

struct Record {
  // The stream hands one handle to both callbacks; a test stream only
  // writes (encode) or only reads (decode).
  Record(uint32_t sendSize, uint32_t receiveSize, Source* source, Sink* sink, XdrOp op) {
    void* handle = op == XdrEncode ? static_cast<void*>(sink) : static_cast<void*>(source);
    xdrrec_create(&stream, sendSize, receiveSize, handle, Source::read, Sink::write);
    stream.op = op;
  }
  ~Record() {
    if (stream.ops != nullptr) stream.ops->destroy(&stream);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  XdrStream stream;
};

uint32_t headerOf(const Bytes& write) { return loadUnit(write.data()); }

int32_t readInt(XdrStream* s, bool* ok) {
  int32_t v = 0;
  *ok = xdr_int(s, &v) != 0;
  return v;
}

TEST(RecordStream, BufferSizesAreRaisedAndRounded) {
  struct Case {
    uint32_t requested;
    uint32_t effective;
  };
  for (const Case& c : {Case{0, 4000}, Case{50, 4000}, Case{100, 100}, Case{101, 104}}) {
    SCOPED_TRACE(c.requested);
    Sink sink;
    Record r(c.requested, c.requested, nullptr, &sink, XdrEncode);
    Bytes data(5000, 7);
    ASSERT_TRUE(xdr_opaque(&r.stream, data.data(), 5000));
    ASSERT_FALSE(sink.writes.empty());
    EXPECT_EQ(sink.writes[0].size(), c.effective);
    EXPECT_EQ(headerOf(sink.writes[0]), c.effective - 4) << "non-final, full buffer";
  }
}

TEST(RecordStream, SmallRecordGoesOutInOneWrite) {
  Sink sink;
  Record r(0, 0, nullptr, &sink, XdrEncode);
  for (int32_t v : {1, 2, 3}) ASSERT_TRUE(xdr_int(&r.stream, &v));
  EXPECT_TRUE(sink.writes.empty());
  ASSERT_TRUE(xdrrec_endofrecord(&r.stream, 1));
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], units({0x8000000C, 1, 2, 3}));
}

TEST(RecordStream, FullBufferLeavesAsNonFinalFragment) {
  Sink sink;
  Record r(100, 100, nullptr, &sink, XdrEncode);
  Bytes data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(xdr_opaque(&r.stream, data.data(), 200));
  EXPECT_EQ(sink.writes.size(), 2u) << "written as soon as the buffer fills";
  ASSERT_TRUE(xdrrec_endofrecord(&r.stream, 1));
  ASSERT_EQ(sink.writes.size(), 3u);
  EXPECT_EQ(headerOf(sink.writes[0]), 0x60u);
  EXPECT_EQ(headerOf(sink.writes[1]), 0x60u);
  EXPECT_EQ(headerOf(sink.writes[2]), 0x80000008u);
  Bytes payload;
  for (const Bytes& w : sink.writes) payload.insert(payload.end(), w.begin() + 4, w.end());
  EXPECT_EQ(payload, data);
}

TEST(RecordStream, ShortRecordsShareOneWrite) {
  Sink sink;
  Record r(0, 0, nullptr, &sink, XdrEncode);
  int32_t a = 1, b = 2, c = 3;
  ASSERT_TRUE(xdr_int(&r.stream, &a) && xdrrec_endofrecord(&r.stream, 0));
  ASSERT_TRUE(xdr_int(&r.stream, &b) && xdrrec_endofrecord(&r.stream, 0));
  EXPECT_TRUE(sink.writes.empty());
  ASSERT_TRUE(xdr_int(&r.stream, &c) && xdrrec_endofrecord(&r.stream, 1));
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], units({0x80000004, 1, 0x80000004, 2, 0x80000004, 3}));
}

TEST(RecordStream, FailedWriteFailsTheFilter) {
  struct Case {
    const char* what;
    int failOn;
    int32_t failWith;
    bool opaqueOk;
    bool endOk;
  };
  const Case cases[] = {
      {"fragment write fails", 1, -1, false, true},
      {"fragment write is short", 1, 99, false, true},
      {"second fragment write fails", 2, -1, false, true},
      {"final write fails", 3, -1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sink sink;
    sink.failOn = c.failOn;
    sink.failWith = c.failWith;
    Record r(100, 100, nullptr, &sink, XdrEncode);
    Bytes data(200, 0x5A);
    EXPECT_EQ(xdr_opaque(&r.stream, data.data(), 200) != 0, c.opaqueOk);
    // The buffer keeps what it held: a later flush sends a well-formed
    // final fragment.
    EXPECT_EQ(xdrrec_endofrecord(&r.stream, 1) != 0, c.endOk);
    if (!c.endOk) continue;
    const Bytes& last = sink.writes.back();
    EXPECT_EQ(headerOf(last), XDRREC_LAST_FRAGMENT | static_cast<uint32_t>(last.size() - 4));
  }
}

TEST(RecordStream, FreshStreamReadsNothingBeforeSkipRecord) {
  Source source{units({0x80000004, 42})};
  Record r(0, 0, &source, nullptr, XdrDecode);
  bool ok = true;
  readInt(&r.stream, &ok);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
  EXPECT_EQ(readInt(&r.stream, &ok), 42);
  EXPECT_TRUE(ok);
}

// Units that span fragment and refill boundaries decode whole, whatever
// pieces the transport hands over.
TEST(RecordStream, ReadsAcrossFragmentsAndRefills) {
  const Bytes wire = units({0x00000002}) + Bytes{0x01, 0x02} + units({0x80000006}) +
                     Bytes{0x03, 0x04, 0x05, 0x06, 0x07, 0x08} + units({0x00000004}) +
                     Bytes{'a', 'b', 'c', 'd'} + units({0x80000004}) + Bytes{'e', 'f', 'g', 'h'};
  for (size_t piece : {1u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(piece);
    Source source{wire, piece};
    Record r(100, 100, &source, nullptr, XdrDecode);
    ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
    bool ok = false;
    EXPECT_EQ(readInt(&r.stream, &ok), 0x01020304);
    EXPECT_TRUE(ok);
    EXPECT_EQ(readInt(&r.stream, &ok), 0x05060708);
    EXPECT_TRUE(ok);
    readInt(&r.stream, &ok);
    EXPECT_FALSE(ok) << "the record ends here";
    ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
    char text[8];
    ASSERT_TRUE(xdr_opaque(&r.stream, text, 8));
    EXPECT_EQ(std::string(text, 8), "abcdefgh");
    EXPECT_TRUE(xdrrec_eof(&r.stream));
  }
}

TEST(RecordStream, FragmentHeaders) {
  struct Case {
    const char* what;
    Bytes wire;
    bool firstReadOk;
  };
  const Case cases[] = {
      {"header word 0 fails", units({0, 1}), false},
      {"empty last fragment is an empty record", units({0x80000000, 0x80000004, 9}), false},
      {"empty fragment before data", units({0x00000000, 0x80000004, 9}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Source source{c.wire};
    Record r(0, 0, &source, nullptr, XdrDecode);
    ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
    bool ok = true;
    readInt(&r.stream, &ok);
    EXPECT_EQ(ok, c.firstReadOk);
  }
  // After an empty record the next one reads normally.
  Source source{units({0x80000000, 0x80000004, 9})};
  Record r(0, 0, &source, nullptr, XdrDecode);
  ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
  ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
  bool ok = false;
  EXPECT_EQ(readInt(&r.stream, &ok), 9);
  EXPECT_TRUE(ok);
}

TEST(RecordStream, SkipRecordDropsTheRestOfTheRecord) {
  Source source{units({0x00000008, 1, 2, 0x00000004, 3, 0x80000004, 4, 0x80000004, 5}), 5};
  Record r(0, 0, &source, nullptr, XdrDecode);
  ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
  bool ok = false;
  EXPECT_EQ(readInt(&r.stream, &ok), 1);
  ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
  EXPECT_EQ(readInt(&r.stream, &ok), 5);
  EXPECT_TRUE(ok);
  // Skipping reads nothing ahead; the next read finds no further record.
  EXPECT_TRUE(xdrrec_skiprecord(&r.stream));
  readInt(&r.stream, &ok);
  EXPECT_FALSE(ok);
}

TEST(RecordStream, EndOfData) {
  struct Case {
    const char* what;
    Bytes wire;
    int32_t eof;
  };
  const Case cases[] = {
      {"nothing after the record", units({0x80000004, 1}), 1},
      {"next record already buffered", units({0x80000004, 1, 0x80000004, 2}), 0},
      {"rest of the record missing", units({0x80000008, 1}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Source source{c.wire};
    Record r(0, 0, &source, nullptr, XdrDecode);
    ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
    EXPECT_EQ(xdrrec_eof(&r.stream), c.eof);
  }
}

// A read that fails part-way (a transport's time-out) loses no byte that
// the stream took before it: the owner skips the rest of that record and
// the next record reads intact, wherever the failure fell.
TEST(RecordStream, FailedReadKeepsRecordBoundaries) {
  // Record 1: two fragments of 10 and 6 bytes; record 2: one unit.
  const Bytes wire = units({0x0000000A}) + Bytes(10, 0xAA) + units({0x80000006}) +
                     Bytes(6, 0xBB) + units({0x80000004, 42});
  struct Case {
    const char* what;
    size_t stallAt;
    bool skipFirst;  // the failure hits the skip, not the decode
  };
  const Case cases[] = {
      {"inside a fragment's data, decoding", 4 + 6, false},
      {"inside a fragment's data, skipping", 4 + 6, true},
      {"inside the second fragment's header, decoding", 4 + 10 + 2, false},
      {"inside the second fragment's header, skipping", 4 + 10 + 2, true},
      {"inside the last fragment, decoding", 4 + 10 + 4 + 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Source source{wire, 3};
    source.stallAt = c.stallAt;
    Record r(100, 100, &source, nullptr, XdrDecode);
    ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
    if (c.skipFirst) {
      int32_t first = 0;
      ASSERT_TRUE(xdr_int(&r.stream, &first));
      EXPECT_FALSE(xdrrec_skiprecord(&r.stream));
    } else {
      unsigned char data[16];
      EXPECT_FALSE(xdr_opaque(&r.stream, data, sizeof data));
    }
    ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
    bool ok = false;
    EXPECT_EQ(readInt(&r.stream, &ok), 42);
    EXPECT_TRUE(ok);
  }
}

// A record stream cannot bound a peer's element count by what is left, so
// a failed array decode must leave xdr_free only the elements it reached:
// a count of 2^20 with two elements sent costs three visits, not 2^20.
TEST(RecordStream, FailedArrayDecodeLeavesOnlyTheReachedElementsToFree) {
  // The record claims room for the whole array (a decode may allocate a
  // multiple of that); the data stops after two elements.
  Source source{units({0x80000000u | (4u << 20), 1u << 20, 7, 8})};
  Record r(100, 100, &source, nullptr, XdrDecode);
  ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
  static uint32_t freed;
  freed = 0;
  auto element = [](XdrStream* s, void* object, uint32_t) -> int32_t {
    if (s->op == XdrFree) ++freed;
    return xdr_int(s, static_cast<int32_t*>(object));
  };
  void* array = nullptr;
  uint32_t count = 0;
  EXPECT_FALSE(xdr_array(&r.stream, &array, &count, XDR_NO_BOUND, sizeof(int32_t), element));
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(static_cast<int32_t*>(array)[1], 8);
  EXPECT_EQ(count, 3u) << "two decoded, the third failed";
  XdrStream freeing{};
  freeing.op = XdrFree;
  EXPECT_TRUE(xdr_array(&freeing, &array, &count, XDR_NO_BOUND, sizeof(int32_t), element));
  EXPECT_EQ(freed, 3u);
  EXPECT_EQ(array, nullptr);
}

TEST(RecordStream, ReadCallbackReportingTooMuchFails) {
  for (int32_t lie : {1, 1000, -2, INT32_MIN}) {
    SCOPED_TRACE(lie);
    Source source{units({0x80000004, 1})};
    source.lie = lie;
    Record r(0, 0, &source, nullptr, XdrDecode);
    int32_t v = 0;
    EXPECT_FALSE(xdrrec_skiprecord(&r.stream) && xdr_int(&r.stream, &v));
  }
}

TEST(RecordStream, PositionsWithinTheFragmentBeingBuilt) {
  Sink sink;
  Record r(0, 0, nullptr, &sink, XdrEncode);
  int32_t a = 1, b = 2, c = 3;
  ASSERT_TRUE(xdr_int(&r.stream, &a) && xdr_int(&r.stream, &a));
  ASSERT_TRUE(xdrrec_endofrecord(&r.stream, 0));
  // The second record starts after the first one's 8 bytes and its own
  // header: position 12.
  EXPECT_EQ(r.stream.ops->getPosition(&r.stream), 12u);
  ASSERT_TRUE(xdr_int(&r.stream, &b) && xdr_int(&r.stream, &b));
  const uint32_t end = r.stream.ops->getPosition(&r.stream);
  EXPECT_EQ(end, 20u);
  struct Case {
    uint32_t position;
    bool accepted;
  };
  for (const Case& k : {Case{4, false}, Case{8, false}, Case{11, false}, Case{12, true},
                        Case{16, true}, Case{3995, true}, Case{3996, false}}) {
    SCOPED_TRACE(k.position);
    EXPECT_EQ(r.stream.ops->setPosition(&r.stream, k.position) != 0, k.accepted);
  }
  ASSERT_TRUE(r.stream.ops->setPosition(&r.stream, 16));
  ASSERT_TRUE(xdr_int(&r.stream, &c));
  ASSERT_TRUE(r.stream.ops->setPosition(&r.stream, end));
  ASSERT_TRUE(xdrrec_endofrecord(&r.stream, 1));
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], units({0x80000008, 1, 1, 0x80000008, 2, 3}));
}

TEST(RecordStream, DecodeStreamHasNoPosition) {
  Source source{units({0x80000008, 1, 2})};
  Record r(0, 0, &source, nullptr, XdrDecode);
  ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
  bool ok = false;
  readInt(&r.stream, &ok);
  EXPECT_EQ(r.stream.ops->getPosition(&r.stream), 0xFFFFFFFFu);
  EXPECT_FALSE(r.stream.ops->setPosition(&r.stream, 0));
  EXPECT_EQ(readInt(&r.stream, &ok), 2) << "refusal changed nothing";
  r.stream.op = XdrFree;
  EXPECT_EQ(r.stream.ops->getPosition(&r.stream), 0xFFFFFFFFu);
}

TEST(RecordStream, InlineBufferStaysWithinBufferAndFragment) {
  Sink sink;
  Record w(100, 100, nullptr, &sink, XdrEncode);
  auto* area = reinterpret_cast<unsigned char*>(w.stream.ops->inlineBuffer(&w.stream, 8));
  ASSERT_NE(area, nullptr);
  storeUnit(area, 7);
  storeUnit(area + 4, 8);
  EXPECT_EQ(w.stream.ops->inlineBuffer(&w.stream, 96), nullptr) << "past the buffer end";
  EXPECT_EQ(w.stream.ops->inlineBuffer(&w.stream, -1), nullptr);
  ASSERT_TRUE(xdrrec_endofrecord(&w.stream, 1));
  EXPECT_EQ(sink.all(), units({0x80000008, 7, 8}));

  Source source{units({0x00000008, 1, 2, 0x80000004, 3})};
  Record r(100, 100, &source, nullptr, XdrDecode);
  ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
  bool ok = false;
  readInt(&r.stream, &ok);  // fills the buffer
  EXPECT_EQ(r.stream.ops->inlineBuffer(&r.stream, 8), nullptr) << "past the fragment";
  auto* in = reinterpret_cast<unsigned char*>(r.stream.ops->inlineBuffer(&r.stream, 4));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(loadUnit(in), 2u);
  EXPECT_EQ(readInt(&r.stream, &ok), 3);
}

}  // namespace
// ---- whole-record input, gathered output, the limit ---------------------------

// Hands out its bytes in the given pieces, one per read; 0 ("nothing now")
// between pieces when paced, and the end (-1) once closed and drained.
struct Trickle {
  Bytes bytes;
  std::vector<size_t> cuts;  // offsets where a read stops
  size_t offset = 0;
  size_t reads = 0;
  bool closed = true;
  bool paced = true;    // every other read finds nothing
  bool waiting = false;

  static int32_t read(void* handle, void* destination, int32_t maximum) {
    auto* t = static_cast<Trickle*>(handle);
    ++t->reads;
    if (t->offset == t->bytes.size()) return t->closed ? -1 : 0;
    if (t->paced && (t->waiting = !t->waiting)) return 0;
    size_t end = t->bytes.size();
    for (size_t cut : t->cuts) {
      if (cut > t->offset) {
        end = cut;
        break;
      }
    }
    const size_t n = std::min(end - t->offset, static_cast<size_t>(maximum));
    std::memcpy(destination, t->bytes.data() + t->offset, n);
    t->offset += n;
    return static_cast<int32_t>(n);
  }
};

struct WholeRecords {
  explicit WholeRecords(Trickle* source, uint32_t size = 100) {
    xdrrec_create(&stream, size, size, source, Trickle::read, Sink::write);
    EXPECT_TRUE(wholeRecordInput(&stream));
    stream.op = XdrDecode;
  }
  ~WholeRecords() { stream.ops->destroy(&stream); }
  WholeRecords(const WholeRecords&) = delete;
  WholeRecords& operator=(const WholeRecords&) = delete;
  // Fills until a record is complete or the source fails; the reads it took.
  RecordFill next() {
    for (int i = 0; i < 10000; ++i) {
      const RecordFill fill = fillRecord(&stream, true);
      if (fill != RecordFill::kPending) return fill;
    }
    return RecordFill::kPending;
  }
  XdrStream stream;
};

// Three records: two fragments (a unit split across them), one unit, and
// 300 bytes in fragments of 1, 99 and 200 (past the 100-byte buffer).
Bytes threeRecords() {
  Bytes third;
  for (int i = 0; i < 300; ++i) third.push_back(static_cast<uint8_t>(i));
  return units({0x00000002}) + Bytes{0x01, 0x02} + units({0x80000006}) +
         Bytes{0x03, 0x04, 0x05, 0x06, 0x07, 0x08} + units({0x80000004, 42}) + units({1}) +
         Bytes{third[0]} + units({99}) + Bytes(third.begin() + 1, third.begin() + 100) +
         units({0x80000000u | 200}) + Bytes(third.begin() + 100, third.end());
}

void expectThreeRecords(WholeRecords& w, const char* where) {
  SCOPED_TRACE(where);
  bool ok = false;
  ASSERT_EQ(w.next(), RecordFill::kComplete);
  EXPECT_EQ(readInt(&w.stream, &ok), 0x01020304);
  EXPECT_EQ(readInt(&w.stream, &ok), 0x05060708);
  readInt(&w.stream, &ok);
  EXPECT_FALSE(ok) << "the record ends here";
  ASSERT_EQ(w.next(), RecordFill::kComplete);
  // What the record still holds counts its unread fragment headers.
  EXPECT_TRUE(recordHolds(&w.stream, 8));
  EXPECT_FALSE(recordHolds(&w.stream, 9));
  EXPECT_EQ(readInt(&w.stream, &ok), 42);
  EXPECT_TRUE(ok);
  ASSERT_EQ(w.next(), RecordFill::kComplete);
  unsigned char data[300];
  ASSERT_TRUE(xdr_opaque(&w.stream, data, 300));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i)) << i;
  endRecord(&w.stream);
  EXPECT_EQ(bufferedAfterRecord(&w.stream), 0u);
  // The peer closed right after the last whole record.
  EXPECT_EQ(w.next(), RecordFill::kFailed);
}

// Every split of the bytes into two reads, and one byte per read, give the
// same records; several records in one read are served one by one.
TEST(WholeRecordInput, RecordsSplitAnywhereDecodeAlike) {
  const Bytes wire = threeRecords();
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    Trickle source{wire, {cut}};
    WholeRecords w(&source);
    expectThreeRecords(w, ("cut at " + std::to_string(cut)).c_str());
  }
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < wire.size(); ++i) everyByte.push_back(i);
  Trickle bytewise{wire, everyByte};
  WholeRecords w(&bytewise);
  expectThreeRecords(w, "one byte per read");
  Trickle all{wire, {}, 0, 0, true, false};
  WholeRecords one(&all, 4000);
  expectThreeRecords(one, "all in one read");
  EXPECT_EQ(all.reads, 2u) << "one read for three records, one finding the end";
}

TEST(WholeRecordInput, NothingIsDecodedBeforeTheRecordIsWhole) {
  const Bytes wire = units({0x80000008, 7, 8});
  Trickle source{wire, {5, 9}, 0, 0, false};
  WholeRecords w(&source);
  int32_t v = 0;
  EXPECT_EQ(fillRecord(&w.stream, true), RecordFill::kPending);
  EXPECT_FALSE(xdr_int(&w.stream, &v)) << "no record yet";
  EXPECT_EQ(w.next(), RecordFill::kComplete);
  EXPECT_TRUE(xdr_int(&w.stream, &v));
  EXPECT_EQ(v, 7);
  // What the peer has not sent yet is pending, never a failure.
  EXPECT_EQ(w.next(), RecordFill::kPending);
  EXPECT_EQ(bufferedAfterRecord(&w.stream), 0u);
}

TEST(WholeRecordInput, FramingErrorsAndTheLimitFailForGood) {
  struct Case {
    const char* what;
    Bytes wire;
    uint32_t limit;
  };
  const Case cases[] = {
      {"header word 0", units({0, 0x80000004, 1}), 0},
      {"record over the limit", units({0x80000000u | 96}) + Bytes(96, 0), 96},
      {"fragments adding up over the limit",
       units({40}) + Bytes(40, 0) + units({0x80000000u | 52}) + Bytes(52, 0), 96},
      {"a header claiming 2 GiB", units({0xFFFFFFFFu}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trickle source{c.wire, {}};
    WholeRecords w(&source);
    setRecordLimit(&w.stream, c.limit);
    EXPECT_EQ(w.next(), RecordFill::kFailed);
    EXPECT_EQ(fillRecord(&w.stream, true), RecordFill::kFailed);
  }
  // Exactly at the limit is accepted.
  Trickle source{units({0x80000000u | 92}) + Bytes(92, 0), {}};
  WholeRecords w(&source);
  setRecordLimit(&w.stream, 96);
  EXPECT_EQ(w.next(), RecordFill::kComplete);
}

// A decode from a whole record never allocates for more than the record
// holds: a claimed count of 2^30 fails before allocating.
TEST(WholeRecordInput, CountsBeyondTheRecordFailBeforeAllocating) {
  Trickle source{units({0x8000000C, 1u << 30, 7, 8}), {}};
  WholeRecords w(&source);
  ASSERT_EQ(w.next(), RecordFill::kComplete);
  char* bytes = nullptr;
  uint32_t length = 0;
  EXPECT_FALSE(xdr_bytes(&w.stream, &bytes, &length, XDR_NO_BOUND));
  EXPECT_EQ(bytes, nullptr);
}

// Incomplete records of all streams share one budget: a stream that would
// pass it is refused (and can try again) until another gives its buffer
// back; nothing stays charged once the streams are done.
TEST(WholeRecordInput, BufferedRecordsShareOneBudget) {
  const uint32_t previous = xdrrec_set_max_buffered(1u << 20);
  const uint64_t heldBefore = heldInputTotal();
  const uint32_t size = 600u << 10;
  Bytes wire = units({0x80000000u | size});
  wire.resize(4 + size, 0x5A);
  // Both send all but the last unit and wait.
  Trickle first{Bytes(wire.begin(), wire.end() - 4), {}, 0, 0, false, false};
  Trickle second{wire, {wire.size() - 4}, 0, 0, false, false};
  auto a = std::make_unique<WholeRecords>(&first, 4000);
  WholeRecords b(&second, 4000);
  EXPECT_EQ(a->next(), RecordFill::kPending);
  EXPECT_GT(heldInputBytes(&a->stream), uint64_t{size} / 2);
  EXPECT_EQ(heldInputTotal() - heldBefore, heldInputBytes(&a->stream));
  EXPECT_EQ(fillRecord(&b.stream, true), RecordFill::kOverBudget);
  EXPECT_EQ(fillRecord(&b.stream, true), RecordFill::kOverBudget) << "refused, not failed";
  EXPECT_LE(heldInputTotal() - heldBefore, uint64_t{1} << 20);
  a.reset();
  EXPECT_EQ(b.next(), RecordFill::kComplete);
  EXPECT_TRUE(recordHolds(&b.stream, size));
  EXPECT_TRUE(endRecord(&b.stream));
  EXPECT_EQ(heldInputBytes(&b.stream), 0u);
  EXPECT_EQ(heldInputTotal(), heldBefore);
  xdrrec_set_max_buffered(previous);
}

// The buffer grows for a large record and is given back after it.
TEST(WholeRecordInput, LargeRecordBufferIsGivenBack) {
  const uint32_t size = 4u << 20;
  Bytes wire = units({0x80000000u | size});
  wire.resize(4 + size, 0x5A);
  wire = wire + units({0x80000004, 9});
  Trickle source{wire, {}, 0, 0, true, false};
  WholeRecords w(&source, 0);
  ASSERT_EQ(w.next(), RecordFill::kComplete);
  EXPECT_TRUE(recordHolds(&w.stream, size));
  EXPECT_TRUE(endRecord(&w.stream)) << "the large buffer went back";
  ASSERT_EQ(w.next(), RecordFill::kComplete);
  bool ok = false;
  EXPECT_EQ(readInt(&w.stream, &ok), 9);
  EXPECT_FALSE(endRecord(&w.stream)) << "nothing large to give back";
}

// Gathered output: the fragments are those of plain output (send size
// each), and the record goes out in one write.
TEST(GatheredOutput, WholeRecordInOneWriteWithTheSameFragments) {
  for (uint32_t length : {0u, 8u, 96u, 200u, 1000u}) {
    SCOPED_TRACE(length);
    Bytes data(length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    Sink plain;
    Sink gathered;
    Record a(100, 100, nullptr, &plain, XdrEncode);
    Record b(100, 100, nullptr, &gathered, XdrEncode);
    ASSERT_TRUE(gatherOutput(&b.stream, 1 << 20));
    for (Record* r : {&a, &b}) {
      ASSERT_TRUE(xdr_opaque(&r->stream, data.data(), length));
      ASSERT_TRUE(xdrrec_endofrecord(&r->stream, 1));
    }
    EXPECT_EQ(gathered.writes.size(), 1u);
    EXPECT_EQ(gathered.all(), plain.all());
  }
}

TEST(GatheredOutput, LongRecordsGoOutInWritesOfTheLimit) {
  Sink sink;
  Record r(100, 100, nullptr, &sink, XdrEncode);
  ASSERT_TRUE(gatherOutput(&r.stream, 1000));
  Bytes data(5000, 3);
  ASSERT_TRUE(xdr_opaque(&r.stream, data.data(), 5000));
  ASSERT_TRUE(xdrrec_endofrecord(&r.stream, 1));
  EXPECT_GE(sink.writes.size(), 5u);
  EXPECT_LE(sink.writes.size(), 7u);
  for (const Bytes& w : sink.writes) EXPECT_LE(w.size(), 1000u);
  // Reassembled, the stream reads the record back.
  Source source{sink.all()};
  Record back(100, 100, &source, nullptr, XdrDecode);
  ASSERT_TRUE(xdrrec_skiprecord(&back.stream));
  Bytes read(5000);
  ASSERT_TRUE(xdr_opaque(&back.stream, read.data(), 5000));
  EXPECT_EQ(read, data);
  EXPECT_TRUE(xdrrec_eof(&back.stream));
}

TEST(GatheredOutput, ShortRecordsStillShareOneWrite) {
  Sink sink;
  Record r(0, 0, nullptr, &sink, XdrEncode);
  ASSERT_TRUE(gatherOutput(&r.stream, 1 << 20));
  int32_t a = 1, b = 2;
  ASSERT_TRUE(xdr_int(&r.stream, &a) && xdrrec_endofrecord(&r.stream, 0));
  ASSERT_TRUE(xdr_int(&r.stream, &b) && xdrrec_endofrecord(&r.stream, 1));
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], units({0x80000004, 1, 0x80000004, 2}));
}

// Streaming input honours the process-wide limit too.
TEST(RecordStream, ProcessWideLimitFailsLongerRecords) {
  const uint32_t previous = xdrrec_set_max_record(100);
  Source source{units({0x00000040}) + Bytes(64, 0) + units({0x80000040}) + Bytes(64, 0)};
  Record r(0, 0, &source, nullptr, XdrDecode);
  ASSERT_TRUE(xdrrec_skiprecord(&r.stream));
  Bytes data(128);
  EXPECT_FALSE(xdr_opaque(&r.stream, data.data(), 128));
  EXPECT_EQ(xdrrec_set_max_record(previous), 100u);
  EXPECT_EQ(xdrrec_set_max_record(0), previous);
  EXPECT_EQ(xdrrec_set_max_record(previous), 64u << 20) << "0 restores the default";
}

// Streaming, a long record takes few reads: the buffer doubles while reads
// fill it.
TEST(RecordStream, LongRecordTakesFewReads) {
  Bytes data(65536);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
  Trickle source{units({0x80000000u | 65536}) + data, {}, 0, 0, true, false};
  XdrStream stream;
  xdrrec_create(&stream, 0, 0, &source, Trickle::read, Sink::write);
  stream.op = XdrDecode;
  ASSERT_TRUE(xdrrec_skiprecord(&stream));
  Bytes read(data.size());
  ASSERT_TRUE(xdr_opaque(&stream, read.data(), 65536));
  EXPECT_EQ(read, data);
  EXPECT_LE(source.reads, 6u) << "4,000 bytes per read would take 17";
  stream.ops->destroy(&stream);
}

}  // namespace qv::xdr::test

namespace qv::xdr::test {
namespace {

// Collects what pieces writes hand over into a Sink, one entry per call,
// in order with the plain writes; call number failOn (from 1) fails.
struct PiecesSink {
  explicit PiecesSink(Sink* sink, int failOn = 0) : failOn(failOn) { sink->owner = this; }
  int failOn;
  int calls = 0;
  std::vector<bool> more;

  static long write(void* handle, const OutputPiece* pieces, size_t count, bool more) {
    auto* sink = static_cast<Sink*>(handle);
    auto* self = static_cast<PiecesSink*>(sink->owner);
    if (++self->calls == self->failOn) return -1;
    EXPECT_LE(count, kMaxOutputPieces);
    self->more.push_back(more);
    Bytes joined;
    for (size_t i = 0; i < count; ++i) {
      const auto* bytes = static_cast<const uint8_t*>(pieces[i].data);
      joined.insert(joined.end(), bytes, bytes + pieces[i].length);
    }
    sink->writes.push_back(joined);
    return static_cast<long>(joined.size());
  }
};

// Output from the caller's memory: the same bytes as copied gathered output
// at every length around the fragment boundaries, with a short record before in the
// buffer and data after; the caller's bytes are read only within the call
// (changed after it, the output does not change); the last write is the
// only one without more.
TEST(GatheredOutput, OpaqueFromTheCallersMemoryKeepsTheBytes) {
  for (const uint32_t send : {100u, 4000u}) {
    const uint32_t data = send - 4;  // of a full fragment
    const uint32_t room = data - 4;  // in the fragment the length unit starts
    // Whole fragments then a tail of 0, 1 or all but one byte; once more
    // whole fragments than one write takes.
    const uint32_t whole = room + (kDirectOutputBytes + data - 1) / data * data;
    for (const uint32_t length : {room + kDirectOutputBytes - 1, whole, whole + 1,
                                  whole + data - 1, whole + data, 300000u}) {
      // Gathering from the start, or from within the second record (the
      // fragment being built is then shorter than a send size).
      for (const bool late : {false, true}) {
        SCOPED_TRACE(std::to_string(send) + " " + std::to_string(length) + (late ? " late" : ""));
        Bytes bytes(length);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
        Sink copied;
        Sink direct;
        PiecesSink pieces(&direct);
        Record a(send, send, nullptr, &copied, XdrEncode);
        Record b(send, send, nullptr, &direct, XdrEncode);
        for (Record* r : {&a, &b}) {
          ASSERT_TRUE(late || gatherOutput(&r->stream, 1 << 20));
          int32_t first = 7;
          ASSERT_TRUE(xdr_int(&r->stream, &first) && xdrrec_endofrecord(&r->stream, 0));
          ASSERT_TRUE(xdr_int(&r->stream, &first));
          ASSERT_TRUE(!late || gatherOutput(&r->stream, 1 << 20));
          ASSERT_TRUE(r != &b || writeFromCaller(&b.stream, PiecesSink::write));
          Bytes copy = bytes;
          ASSERT_TRUE(xdr_opaque(&r->stream, copy.data(), length));
          std::fill(copy.begin(), copy.end(), 0xEE);
          int32_t after = 9;
          ASSERT_TRUE(xdr_int(&r->stream, &after) && xdrrec_endofrecord(&r->stream, 1));
        }
        EXPECT_EQ(direct.all(), copied.all());
        const bool used = length >= (late ? room - 8 : room) + kDirectOutputBytes;
        EXPECT_EQ(pieces.calls > 0, used);
        for (bool more : pieces.more) EXPECT_TRUE(more);
        EXPECT_GE(direct.writes.size(), used ? 2u : 1u);
      }
    }
  }
}

TEST(GatheredOutput, FailedPiecesWriteFailsTheOpaque) {
  Sink sink;
  PiecesSink pieces(&sink, 1);
  Record r(0, 0, nullptr, &sink, XdrEncode);
  ASSERT_TRUE(gatherOutput(&r.stream, 1 << 20));
  ASSERT_TRUE(writeFromCaller(&r.stream, PiecesSink::write));
  Bytes bytes(4 * kDirectOutputBytes, 1);
  EXPECT_FALSE(xdr_opaque(&r.stream, bytes.data(), static_cast<uint32_t>(bytes.size())));
  Record plain(0, 0, nullptr, &sink, XdrEncode);
  EXPECT_FALSE(writeFromCaller(&plain.stream, PiecesSink::write)) << "needs gathered output";
}

// Whole records of many fragments (as transports send large records) take
// a few reads, not one per fragment; a record of one fragment gets a buffer
// of its size, no larger.
TEST(WholeRecordInput, ManyFragmentsTakeFewReads) {
  Bytes wire;
  Bytes data;
  for (int i = 0; i < 16; ++i) {
    wire = wire + units({i == 15 ? 0x80000000u | 3996 : 3996});
    for (int j = 0; j < 3996; ++j) {
      data.push_back(static_cast<uint8_t>(i + j));
      wire.push_back(data.back());
    }
  }
  Trickle source{wire, {}, 0, 0, true, false};
  WholeRecords w(&source, 4000);
  ASSERT_EQ(w.next(), RecordFill::kComplete);
  EXPECT_LE(source.reads, 6u) << "a read per fragment would take 16";
  Bytes read(data.size());
  ASSERT_TRUE(xdr_opaque(&w.stream, read.data(), static_cast<uint32_t>(read.size())));
  EXPECT_EQ(read, data);

  const uint32_t size = 100000;
  Trickle one{units({0x80000000u | size}) + Bytes(size, 3), {}, 0, 0, true, false};
  WholeRecords single(&one, 4000);
  ASSERT_EQ(single.next(), RecordFill::kComplete);
  EXPECT_EQ(heldInputBytes(&single.stream), size + 4 - 4000u);
}

}  // namespace
}  // namespace qv::xdr::test
