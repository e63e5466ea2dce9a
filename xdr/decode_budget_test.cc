#include <QvONCRPC/xdr.h>

#include "xdr/decode_budget.h"
#include "xdr/record_stream.h"
#include "xdr/testing/streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace qv::xdr::test {
namespace {

struct Strings {
  uint32_t count = 0;
  char** items = nullptr;
};

int32_t xdrStrings(XdrStream* stream, void* object, uint32_t) {
  auto* strings = static_cast<Strings*>(object);
  return xdr_array(stream, reinterpret_cast<void**>(&strings->items), &strings->count,
                   XDR_NO_BOUND, sizeof(char*), asXdrFilter(xdr_wrapstring));
}

// count strings of text as a string<>[].
Bytes stringArray(uint32_t count, const std::string& text) {
  Bytes wire = units({count});
  const size_t unit = 4 + (text.size() + 3) / 4 * 4;
  wire.reserve(4 + size_t{count} * unit);
  const Bytes length = units({static_cast<uint32_t>(text.size())});
  for (uint32_t i = 0; i < count; ++i) {
    wire.insert(wire.end(), length.begin(), length.end());
    wire.insert(wire.end(), text.begin(), text.end());
    wire.resize(wire.size() + unit - 4 - text.size(), 0);
  }
  return wire;
}

// Hands out its bytes, then the end.
struct Source {
  Bytes bytes;
  size_t offset = 0;
  static int32_t read(void* handle, void* destination, int32_t maximum) {
    auto* s = static_cast<Source*>(handle);
    if (s->offset == s->bytes.size()) return -1;
    const size_t n = std::min(s->bytes.size() - s->offset, static_cast<size_t>(maximum));
    std::memcpy(destination, s->bytes.data() + s->offset, n);
    s->offset += n;
    return static_cast<int32_t>(n);
  }
};

Bytes asRecord(const Bytes& body) {
  return units({0x80000000u | static_cast<uint32_t>(body.size())}) + body;
}

// Decodes each message of `times` copies of body from one stream of the
// kind: true for every decode that succeeded (freed after each).
using Kind = std::function<std::vector<bool>(const Bytes& body, int times)>;

std::vector<bool> decodeEach(XdrStream* stream, int times, const std::function<bool()>& next) {
  std::vector<bool> results;
  for (int i = 0; i < times; ++i) {
    Strings strings;
    results.push_back(next() && xdrStrings(stream, &strings, XDR_NO_BOUND));
    xdr_free(xdrStrings, &strings);
  }
  return results;
}

std::vector<bool> memoryStream(const Bytes& body, int times) {
  Bytes buffer = body;
  XdrStream stream;
  xdrmem_create(&stream, buffer.data(), static_cast<uint32_t>(buffer.size()), XdrDecode);
  return decodeEach(&stream, times, [&] { return stream.ops->setPosition(&stream, 0) == 1; });
}

std::vector<bool> wholeRecords(const Bytes& body, int times) {
  Source source;
  const Bytes record = asRecord(body);
  for (int i = 0; i < times; ++i) source.bytes.insert(source.bytes.end(), record.begin(), record.end());
  XdrStream stream;
  xdrrec_create(&stream, 0, 0, &source, Source::read, nullptr);
  EXPECT_TRUE(wholeRecordInput(&stream));
  stream.op = XdrDecode;
  auto results = decodeEach(&stream, times, [&] {
    for (;;) {
      const RecordFill fill = fillRecord(&stream, true);
      if (fill != RecordFill::kPending) return fill == RecordFill::kComplete;
    }
  });
  stream.ops->destroy(&stream);
  return results;
}

std::vector<bool> streamingRecords(const Bytes& body, int times) {
  Source source;
  const Bytes record = asRecord(body);
  for (int i = 0; i < times; ++i) source.bytes.insert(source.bytes.end(), record.begin(), record.end());
  XdrStream stream;
  xdrrec_create(&stream, 0, 0, &source, Source::read, nullptr);
  stream.op = XdrDecode;
  auto results = decodeEach(&stream, times, [&] { return xdrrec_skiprecord(&stream) == 1; });
  stream.ops->destroy(&stream);
  return results;
}

const struct {
  const char* name;
  Kind decode;
} kKinds[] = {{"memory stream", memoryStream},
              {"whole records", wholeRecords},
              {"streaming records", streamingRecords}};

TEST(DecodeBudget, HeapCostCountsHeaderAndRounding) {
  EXPECT_EQ(heapCost(0), 32u);
  EXPECT_EQ(heapCost(1), 32u);
  EXPECT_EQ(heapCost(24), 32u);
  EXPECT_EQ(heapCost(25), 48u);
  EXPECT_EQ(heapCost(1u << 20), (1u << 20) + 16);
}

// A message of empty strings costs the heap 10 times its bytes (a pointer
// and a smallest chunk per 4 bytes): over the multiple, it fails; under the
// floor, or of ordinary strings, it decodes, however often a stream is
// used again.
TEST(DecodeBudget, EmptyStringsFailOverTheMultipleOrdinaryOnesDecodeEveryTime) {
  struct Case {
    const char* what;
    Bytes body;
    int times;
    bool decodes;
  };
  const Case cases[] = {
      {"1 Mi empty strings (4 MiB)", stringArray(1u << 20, ""), 1, false},
      {"16 Ki empty strings (64 KiB, within the floor)", stringArray(16u << 10, ""), 3, true},
      {"256 Ki strings of 12 characters (4 MiB)", stringArray(256u << 10, "twelve chars"), 4,
       true},
  };
  for (const auto& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
      const std::vector<bool> results = kind.decode(c.body, c.times);
      EXPECT_EQ(results, std::vector<bool>(static_cast<size_t>(c.times), c.decodes));
    }
  }
}

// Array elements that are large in memory and small on the wire (an
// element filter reading one unit into 4 KiB) are charged as allocated.
TEST(DecodeBudget, LargeElementsOfSmallWireAreCharged) {
  struct Big {
    int32_t value;
    char rest[4092];
  };
  auto bigFilter = [](XdrStream* s, void* object, uint32_t) -> int32_t {
    return xdr_int(s, &static_cast<Big*>(object)->value);
  };
  for (const uint32_t count : {64u, 4096u}) {
    SCOPED_TRACE(count);
    Bytes wire = units({count});
    wire.resize(4 + size_t{count} * 4, 0);
    XdrStream stream;
    xdrmem_create(&stream, wire.data(), static_cast<uint32_t>(wire.size()), XdrDecode);
    void* array = nullptr;
    uint32_t n = 0;
    // 64 x 4 KiB fits the floor; 4,096 x 4 KiB (16 MiB from 16 KiB) does not.
    EXPECT_EQ(xdr_array(&stream, &array, &n, XDR_NO_BOUND, sizeof(Big), bigFilter), count == 64u);
    EXPECT_EQ(array != nullptr, count == 64u);
    std::free(array);
  }
}

}  // namespace
}  // namespace qv::xdr::test
