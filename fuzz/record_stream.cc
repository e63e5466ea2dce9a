// The record-marking stream fed through its read callback in the splits the
// input chooses: records of calls with string and array arguments are read
// one after the other until the bytes end. Each complete record decodes as
// its payload, taken out of the bytes independently, decodes from memory;
// decoded records encode back into a record stream that reads them again.
#include <QvONCRPC/rpc_msg.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

struct Feed {
  std::vector<qvfuzz::Bytes> pieces;
  size_t next = 0;
  size_t offset = 0;
};

int32_t readPiece(void* handle, void* destination, int32_t maximum) {
  auto* feed = static_cast<Feed*>(handle);
  if (feed->next >= feed->pieces.size()) return -1;
  const qvfuzz::Bytes& piece = feed->pieces[feed->next];
  size_t count = piece.size() - feed->offset;
  if (count > static_cast<size_t>(maximum)) count = static_cast<size_t>(maximum);
  std::memcpy(destination, piece.data() + feed->offset, count);
  feed->offset += count;
  if (feed->offset == piece.size()) {
    ++feed->next;
    feed->offset = 0;
  }
  return static_cast<int32_t>(count);
}

int32_t noWrite(void*, const void*, int32_t) { return -1; }

struct Sink {
  qvfuzz::Bytes bytes;
};
int32_t writeSink(void* handle, const void* data, int32_t length) {
  auto* sink = static_cast<Sink*>(handle);
  const auto* from = static_cast<const uint8_t*>(data);
  sink->bytes.insert(sink->bytes.end(), from, from + length);
  return length;
}

struct Arguments {
  char* text;
  uint32_t* numbers;
  uint32_t count;
};
int32_t xdrArguments(XdrStream* stream, Arguments* a, uint32_t) {
  return xdr_string(stream, &a->text, 1024) &&
         xdr_array(stream, reinterpret_cast<void**>(&a->numbers), &a->count, 1024,
                   sizeof(uint32_t), asXdrFilter(xdr_u_int));
}

// The payloads of the complete records in bytes, as the marks delimit them.
// An empty non-final fragment (mark 0) is refused by the stream, which a
// peer could otherwise keep spinning: nothing after one counts.
std::vector<qvfuzz::Bytes> payloads(const std::vector<qvfuzz::Bytes>& pieces) {
  qvfuzz::Bytes all;
  for (const qvfuzz::Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  std::vector<qvfuzz::Bytes> records;
  qvfuzz::Bytes current;
  size_t at = 0;
  while (all.size() - at >= 4) {
    const uint32_t mark = static_cast<uint32_t>(all[at]) << 24 | all[at + 1] << 16 |
                          all[at + 2] << 8 | all[at + 3];
    const uint32_t length = mark & ~XDRREC_LAST_FRAGMENT;
    at += 4;
    if (mark == 0) break;
    if (all.size() - at < length) break;
    current.insert(current.end(), all.begin() + at, all.begin() + at + length);
    at += length;
    if (mark & XDRREC_LAST_FRAGMENT) {
      records.push_back(current);
      current.clear();
    }
  }
  return records;
}

struct Decoded {
  bool ok;
  uint32_t xid;
  uint32_t procedure;
  std::string text;
  std::vector<uint32_t> numbers;
  bool operator==(const Decoded&) const = default;
};

Decoded summary(bool ok, const rpc_msg& call, const Arguments& arguments) {
  Decoded d{};
  d.ok = ok;
  if (ok) {
    d.xid = call.xid;
    d.procedure = call.call.proc;
    d.text = arguments.text;
    d.numbers.assign(arguments.numbers, arguments.numbers + arguments.count);
  }
  return d;
}

Decoded decodeFromMemory(qvfuzz::Bytes payload) {
  XdrStream memory{};
  xdrmem_create(&memory, payload.data(), static_cast<uint32_t>(payload.size()), XdrDecode);
  rpc_msg call{};
  Arguments arguments{};
  const bool ok = xdr_callmsg(&memory, &call) && xdrArguments(&memory, &arguments, 0);
  const Decoded d = summary(ok, call, arguments);
  xdr_free(asXdrFilter(xdr_callmsg), &call);
  xdr_free(asXdrFilter(xdrArguments), &arguments);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Feed feed;
  feed.pieces = qvfuzz::splitInput(data, size);
  const std::vector<qvfuzz::Bytes> complete = payloads(feed.pieces);
  // Small buffers, so records span several refills.
  XdrStream in{};
  xdrrec_create(&in, 100, 100, &feed, readPiece, noWrite);
  QV_FUZZ_CHECK(in.ops != nullptr);
  in.op = XdrDecode;
  for (int record = 0; record < 16; ++record) {
    if (!xdrrec_skiprecord(&in)) break;
    rpc_msg call{};
    Arguments arguments{};
    const bool whole = xdr_callmsg(&in, &call) && xdrArguments(&in, &arguments, 0);
    if (static_cast<size_t>(record) < complete.size()) {
      QV_FUZZ_CHECK(summary(whole, call, arguments) == decodeFromMemory(complete[record]));
    }
    if (whole) {
      Sink sink;
      XdrStream out{};
      xdrrec_create(&out, 0, 0, &sink, readPiece, writeSink);
      out.op = XdrEncode;
      QV_FUZZ_CHECK(xdr_callmsg(&out, &call) && xdrArguments(&out, &arguments, 0) &&
                    xdrrec_endofrecord(&out, 1));
      out.ops->destroy(&out);
      Feed again;
      again.pieces.push_back(sink.bytes);
      XdrStream back{};
      xdrrec_create(&back, 0, 0, &again, readPiece, noWrite);
      back.op = XdrDecode;
      rpc_msg copy{};
      Arguments copied{};
      QV_FUZZ_CHECK(xdrrec_skiprecord(&back) && xdr_callmsg(&back, &copy) &&
                    xdrArguments(&back, &copied, 0));
      QV_FUZZ_CHECK(copy.xid == call.xid && copied.count == arguments.count &&
                    std::strcmp(copied.text, arguments.text) == 0);
      xdr_free(asXdrFilter(xdr_callmsg), &copy);
      xdr_free(asXdrFilter(xdrArguments), &copied);
      back.ops->destroy(&back);
    }
    xdr_free(asXdrFilter(xdr_callmsg), &call);
    xdr_free(asXdrFilter(xdrArguments), &arguments);
    xdrrec_eof(&in);
  }
  in.ops->destroy(&in);
  return 0;
}
