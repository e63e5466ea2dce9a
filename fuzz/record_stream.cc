// The record-marking stream fed through its read callback in the splits the
// input chooses: records of calls with string and array arguments are read
// one after the other until the bytes end. Decoded records encode back into
// a record stream that reads them again.
#include <QvONCRPC/rpc_msg.h>

#include <cstring>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Feed feed;
  feed.pieces = qvfuzz::splitInput(data, size);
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
