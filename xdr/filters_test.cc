/*
 * Runs the XDR filters over small in-memory streams and checks results, bytes, stream positions
 * and what stays allocated. Most tests loop over a local table of cases, where a lambda wraps one
 * filter call and SCOPED_TRACE names the case that failed. Encoding goes through encode(), whose
 * result is empty when the filter fails, and decoding through a Decoder, which holds the wire
 * bytes and a stream over them. Some tests set up a stream themselves because they need its
 * position after a failure, a direction outside the enum or a chosen capacity. Decoded objects
 * start as null pointers, so the filter allocates and the test must free, also after a failed
 * decode.
 */
#include <QvONCRPC/xdr.h>

#include "xdr/testing/streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace qv::xdr::test {
namespace {

using Code = std::function<int32_t(XdrStream*)>;

TEST(XdrFilters, EncodeEdgeValues) {
  struct Case {
    const char* what;
    Code code;
    Bytes wire;
  };
  // The lambdas below capture these locals by reference, so they must outlive the loop that runs
  // the table.
  int16_t minusOne = -1;
  uint16_t allOnes = 0xFFFF;
  unsigned char byteFF = 0xFF;
  unsigned char byteC0 = 0xC0;
  char charFF = static_cast<char>(0xFF);
  // A bool object may hold a non-zero value other than 1, and the wire must still carry exactly 1.
  int32_t seven = 7;
  double one = 1.0;
  int64_t long64 = 1;
  uint64_t ulong64 = 0x0102030405060708ull;
  // The array holds six bytes with its terminator. xdr_opaque is told 5, so the terminator is not
  // sent, and 3 zeros bring 5 up to the 4-byte multiple 8.
  char five[] = "hello";
  char* abc = const_cast<char*>("abc");
  char* nullString = nullptr;
  void* nothing = nullptr;
  // Signedness decides the upper bytes of a widened value: the same byte 0xFF becomes 0x000000FF
  // as u_char and 0xFFFFFFFF as char. Two-unit values put the high word first, so double 1.0,
  // whose bits are 0x3FF0000000000000, goes out as 0x3FF00000 and then 0. A null string and an
  // empty one look alike on the wire, a lone zero length.
  const Case cases[] = {
      {"opaque of 5 pads with 3 zeros", [&](XdrStream* s) { return xdr_opaque(s, five, 5); },
       {'h', 'e', 'l', 'l', 'o', 0, 0, 0}},
      {"opaque of 0 writes nothing", [&](XdrStream* s) { return xdr_opaque(s, nullptr, 0); }, {}},
      {"string abc", [&](XdrStream* s) { return xdr_string(s, &abc, 10); },
       {0, 0, 0, 3, 'a', 'b', 'c', 0}},
      {"null string as empty", [&](XdrStream* s) { return xdr_string(s, &nullString, 10); },
       {0, 0, 0, 0}},
      {"u_char 0xFF zero-extends", [&](XdrStream* s) { return xdr_u_char(s, &byteFF); },
       units({0x000000FF})},
      {"u_char 0xC0 zero-extends", [&](XdrStream* s) { return xdr_u_char(s, &byteC0); },
       units({0x000000C0})},
      {"char 0xFF sign-extends", [&](XdrStream* s) { return xdr_char(s, &charFF); },
       units({0xFFFFFFFF})},
      {"u_short 0xFFFF zero-extends", [&](XdrStream* s) { return xdr_u_short(s, &allOnes); },
       units({0x0000FFFF})},
      {"short -1 sign-extends", [&](XdrStream* s) { return xdr_short(s, &minusOne); },
       units({0xFFFFFFFF})},
      {"bool 7 as 1", [&](XdrStream* s) { return xdr_bool(s, &seven); }, units({1})},
      {"double 1.0 high word first", [&](XdrStream* s) { return xdr_double(s, &one); },
       units({0x3FF00000, 0})},
      {"Long64 1", [&](XdrStream* s) { return xdr_Long64(s, &long64); }, units({0, 1})},
      {"ULong64 high word first", [&](XdrStream* s) { return xdr_ULong64(s, &ulong64); },
       units({0x01020304, 0x05060708})},
      {"pointer to nothing is one 0 unit",
       [&](XdrStream* s) { return xdr_pointer(s, &nothing, 4, asXdrFilter(xdr_int)); },
       units({0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto wire = encode(c.code);
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(wire.has_value());
    EXPECT_EQ(*wire, c.wire);
  }
}

TEST(XdrFilters, DecodeNormalisesNarrowValues) {
  // One unit per filter, read in order from the same stream. Narrow types keep the low bits and
  // drop the rest without failing: 0x00018000 leaves 0x8000, which is -32768 as a short,
  // 0x12345678 leaves 0x5678, and 0xFFFFFF41 leaves 0x41, the letter A. The bool unit 0x80000000
  // has its low bits clear, so a filter that narrowed before testing for zero would give 0.
  Decoder d(units({0xFFFFFFFF, 0x00018000, 0x12345678, 0x80000000, 0xFFFFFF41}));
  unsigned char uc = 0;
  int16_t s = 0;
  uint16_t us = 0;
  int32_t b = 0;
  char c = 0;
  ASSERT_TRUE(xdr_u_char(&d.stream, &uc));
  ASSERT_TRUE(xdr_short(&d.stream, &s));
  ASSERT_TRUE(xdr_u_short(&d.stream, &us));
  ASSERT_TRUE(xdr_bool(&d.stream, &b));
  ASSERT_TRUE(xdr_char(&d.stream, &c));
  EXPECT_EQ(uc, 0xFF);
  EXPECT_EQ(s, -32768);
  EXPECT_EQ(us, 0x5678);
  EXPECT_EQ(b, 1) << "any non-zero unit decodes as 1";
  EXPECT_EQ(c, 'A');
}

// A read that runs out of bytes fails and leaves the object as it was,
// for the one-unit and the two-unit filters alike.
TEST(XdrFilters, TruncatedNumberFailsAndKeepsTheObject) {
  struct Case {
    const char* what;
    Bytes wire;
  };
  // Wires of 0, 2 and 5 bytes. The last one satisfies the first unit of a two-unit value and runs
  // out in the second.
  const Case cases[] = {{"nothing", {}}, {"2 bytes", {1, 2}}, {"one unit of two", units({7}) + Bytes{1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting values unlike anything the wires hold, so a stray store shows.
    int32_t i = 99;
    double d = 2.5;
    int64_t q = -9;
    // Five bytes are enough for an int, so that wire is left to the two-unit filters.
    if (c.wire.size() < 4) {
      Decoder in(c.wire);
      EXPECT_FALSE(xdr_int(&in.stream, &i));
      EXPECT_EQ(i, 99);
      // The failed read must not consume the bytes that were there either.
      EXPECT_EQ(in.stream.remaining, static_cast<int32_t>(c.wire.size()));
    }
    // A new decoder for each filter, since a failed two-unit read may already have moved the
    // stream past its first unit.
    Decoder dd(c.wire);
    EXPECT_FALSE(xdr_double(&dd.stream, &d));
    // With five bytes the first half was readable, so this holds only if the filter stores nothing
    // until both units have arrived.
    EXPECT_EQ(d, 2.5);
    Decoder dq(c.wire);
    EXPECT_FALSE(xdr_quad_t(&dq.stream, &q));
    EXPECT_EQ(q, -9);
  }
}

// Peer input that must not decode: lengths past the data, lengths that
// cannot be allocated, counts beyond a maximum.
TEST(XdrFilters, DecodeRejectsMalformedInput) {
  struct Case {
    const char* what;
    Bytes wire;
    std::function<int32_t(XdrStream*)> decode;
  };
  // Builds a decode function for a given maximum. The maximum is captured by value because the
  // inner lambda outlives this call.
  auto string = [](uint32_t maximum) {
    return [maximum](XdrStream* s) {
      char* text = nullptr;
      const int32_t ok = xdr_string(s, &text, maximum);
      // A failed decode can leave its allocation attached to the pointer, so the free is
      // unconditional; free does nothing for null.
      std::free(text);
      return ok;
    };
  };
  auto wrapstring = [](XdrStream* s) {
    char* text = nullptr;
    const int32_t ok = xdr_wrapstring(s, &text);
    std::free(text);
    return ok;
  };
  auto bytes = [](uint32_t maximum) {
    return [maximum](XdrStream* s) {
      char* data = nullptr;
      uint32_t count = 0;
      const int32_t ok = xdr_bytes(s, &data, &count, maximum);
      std::free(data);
      return ok;
    };
  };
  // elementSize is the distance between elements in memory, while the filter still reads one
  // 4-byte unit for each. The elements own nothing, so freeing the block is enough.
  auto array = [](uint32_t elementSize) {
    return [elementSize](XdrStream* s) {
      void* data = nullptr;
      uint32_t count = 0;
      const int32_t ok =
          xdr_array(s, &data, &count, XDR_NO_BOUND, elementSize, asXdrFilter(xdr_int));
      std::free(data);
      return ok;
    };
  };
  auto netobj = [](XdrStream* s) {
    XdrNetObj object{0, nullptr};
    const int32_t ok = xdr_netobj(s, &object);
    std::free(object.bytes);
    return ok;
  };
  // Lengths near 2^32 probe the arithmetic: 0xFFFFFFFF plus a terminator wraps to 0 in 32 bits,
  // and 0xFFFFFFF0 is -16 if compared as signed with the bytes remaining. The cases above a
  // maximum carry their full padded data, such as 1028 bytes for a netobj of 1025, so a shortage
  // of input cannot be what refuses them. In the size case, 0x10000 times 0x10001 is 0x100010000,
  // which truncated to 32 bits is 0x10000, the 64 KiB named below.
  const Case cases[] = {
      {"string length 0xFFFFFFFF", units({0xFFFFFFFF}), string(XDR_NO_BOUND)},
      {"wrapstring length 0xFFFFFFFF", units({0xFFFFFFFF}), wrapstring},
      {"string length past the data", units({4}) + Bytes{'a', 'b'}, string(64)},
      {"string pad missing", units({1}) + Bytes{'a'}, string(64)},
      {"string above maximum", units({9}) + Bytes(12, 'a'), string(8)},
      {"string length 0xFFFFFFF0 in 32 bytes", units({0xFFFFFFF0}) + Bytes(28, 'a'),
       string(XDR_NO_BOUND)},
      {"bytes count 0xFFFFFFF0 in 32 bytes", units({0xFFFFFFF0}) + Bytes(28, 0),
       bytes(XDR_NO_BOUND)},
      {"bytes above maximum", units({3, 0x01020300}), bytes(2)},
      {"bytes pad missing", units({3}) + Bytes{1, 2, 3}, bytes(10)},
      {"netobj of 1025", units({1025}) + Bytes(1028, 0), netobj},
      {"array count 0xFFFFFFF0 in 32 bytes", units({0xFFFFFFF0}) + Bytes(28, 0), array(4)},
      // Enough bytes for the count: only the size check stands between this
      // and a 64 KiB allocation that 65536 elements 65537 bytes apart overrun.
      {"array size above 32 bits", units({0x10000}) + Bytes(0x10000, 0), array(0x10001)},
      {"array element missing", units({2, 5}), array(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoder d(c.wire);
    EXPECT_FALSE(c.decode(&d.stream));
  }
}

// Pins the largest string a decode will allocate. Length 1048574 takes 1048575 bytes with its
// terminator and decodes; one character more would take 1048576, a full 1 MiB, and is refused.
TEST(XdrFilters, StringAllocationLimit) {
  struct Case {
    uint32_t length;
    bool decodes;
  };
  for (const Case& c : {Case{1048574, true}, Case{1048575, false}}) {
    SCOPED_TRACE(c.length);
    // Four spare bytes cover the padding of either length (2 and 1 bytes), so the refusal cannot
    // come from missing input. The padding is 'x', not zero, and the accepted case shows that
    // decode does not insist on zeros.
    Decoder d(units({c.length}) + Bytes(c.length + 4, 'x'));
    char* text = nullptr;
    EXPECT_EQ(xdr_wrapstring(&d.stream, &text) != 0, c.decodes);
    EXPECT_EQ(text != nullptr, c.decodes);
    if (text != nullptr) {
      EXPECT_EQ(std::strlen(text), c.length);
    }
    // Runs for the refused length too: freeing a null string must succeed.
    EXPECT_TRUE(xdr_free(asXdrFilter(xdr_wrapstring), &text));
    EXPECT_EQ(text, nullptr);
  }
  // A caller's buffer is bounded by the maximum only.
  Decoder d(units({3}) + Bytes{'a', 'b', 'c', 0});
  char buffer[8];
  // With the rest of the buffer set to 'z', the comparison with "abc" passes only if decode wrote
  // a terminator.
  std::memset(buffer, 'z', sizeof buffer);
  char* text = buffer;
  // The maximum equals the length, so the bound is inclusive, and the terminator does not count
  // towards it.
  ASSERT_TRUE(xdr_string(&d.stream, &text, 3));
  EXPECT_EQ(text, buffer);
  EXPECT_STREQ(buffer, "abc");
}

// The wire is one string followed by three zero units, read in turn as a bytes count, an array
// count and the flag of an absent pointer.
TEST(XdrFilters, DecodeAllocatesOnlyWhereThePointerIsNull) {
  Decoder d(units({3}) + Bytes{'a', 'b', 'c', 0} + units({0}) + units({0}) + units({0}));
  char* text = nullptr;
  ASSERT_TRUE(xdr_string(&d.stream, &text, 10));
  EXPECT_STREQ(text, "abc");
  char* data = nullptr;
  // Starts at 9 so that the zero must come from the decode.
  uint32_t count = 9;
  ASSERT_TRUE(xdr_bytes(&d.stream, &data, &count, 10));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(data, nullptr) << "count 0 allocates nothing";
  void* array = nullptr;
  ASSERT_TRUE(xdr_array(&d.stream, &array, &count, 10, 4, asXdrFilter(xdr_int)));
  EXPECT_EQ(array, nullptr);
  EXPECT_TRUE(xdr_free(asXdrFilter(xdr_wrapstring), &text));
  EXPECT_EQ(text, nullptr);
  // Free with nothing allocated frees nothing.
  XdrStream freeing{};
  // This stream is zeroed apart from its direction and has no ops, so freeing must work without
  // touching the stream's functions.
  freeing.op = XdrFree;
  EXPECT_TRUE(xdr_array(&freeing, &array, &count, 10, 4, asXdrFilter(xdr_int)));
  void* pointer = nullptr;
  ASSERT_TRUE(xdr_pointer(&d.stream, &pointer, 4, asXdrFilter(xdr_int)));
  EXPECT_EQ(pointer, nullptr);
  // Zero counts and the absent flag take one unit each and nothing more.
  EXPECT_TRUE(d.consumedAll());
}

// After a failed decode, what was allocated stays attached and xdr_free
// releases it (a leak would fail the sanitizer build).
TEST(XdrFilters, FailedDecodeIsReleasedByXdrFree) {
  struct Node {
    int32_t value;
    Node* next;
  };
  // Static, so the captureless lambda can name itself for the recursion and still convert to a
  // plain function pointer.
  static XdrFilter node;
  node = [](XdrStream* s, void* object, uint32_t) -> int32_t {
    auto* n = static_cast<Node*>(object);
    // xdr_pointer needs a void**, so the link passes through a local. It is written back even on
    // failure; otherwise nodes allocated further down would be lost.
    void* next = n->next;
    // The same line serves the free pass: xdr_int has to succeed there, or the && would skip the
    // rest of the list.
    const int32_t ok = xdr_int(s, &n->value) && xdr_pointer(s, &next, sizeof(Node), node);
    n->next = static_cast<Node*>(next);
    return ok;
  };
  // Two nodes, then the third is cut off after its flag.
  Decoder d(units({1, 10, 1, 20, 1}));
  // The units read as flag, 10, flag, 20, flag, and then the third value is missing. The failure
  // travels back up through both outer nodes, which stay linked from head.
  void* head = nullptr;
  EXPECT_FALSE(xdr_pointer(&d.stream, &head, sizeof(Node), node));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(static_cast<Node*>(head)->value, 10);
  // Gives xdr_pointer the shape of a filter, so that xdr_free can start from the address of head.
  auto list = [](XdrStream* s, void* object, uint32_t) -> int32_t {
    return xdr_pointer(s, static_cast<void**>(object), sizeof(Node), node);
  };
  EXPECT_TRUE(xdr_free(list, &head));
  EXPECT_EQ(head, nullptr);

  // An array whose third string is missing.
  Decoder a(units({3, 1}) + Bytes{'a', 0, 0, 0} + units({1}) + Bytes{'b', 0, 0, 0});
  // The count says 3, but the wire ends after "a" and "b".
  void* strings = nullptr;
  uint32_t count = 0;
  EXPECT_FALSE(xdr_array(&a.stream, &strings, &count, 5, sizeof(char*),
                         asXdrFilter(xdr_wrapstring)));
  ASSERT_NE(strings, nullptr);
  EXPECT_STREQ(static_cast<char**>(strings)[1], "b");
  EXPECT_EQ(static_cast<char**>(strings)[2], nullptr) << "elements start zeroed";
  XdrStream freeing{};
  freeing.op = XdrFree;
  // Freeing goes through the element filter as well, so the strings are released before the block
  // that holds their pointers. The null third element must be accepted on the way.
  EXPECT_TRUE(xdr_array(&freeing, &strings, &count, 5, sizeof(char*), asXdrFilter(xdr_wrapstring)));
  EXPECT_EQ(strings, nullptr);
}

TEST(XdrFilters, FreeDirectionIgnoresMaximaOfBytes) {
  // The block comes from malloc because xdr_free takes it over and releases it. A limit enforced
  // while freeing would leak an object that was built too large.
  XdrNetObj object{1025, static_cast<char*>(std::malloc(1025))};
  EXPECT_FALSE(encode([&](XdrStream* s) { return xdr_netobj(s, &object); }).has_value());
  EXPECT_TRUE(xdr_free(asXdrFilter(xdr_netobj), &object));
  EXPECT_EQ(object.bytes, nullptr);
}

// A failed encode is not rolled back. The length or discriminant is written before the check that
// fails, so the position is left at 4 and a caller wanting to reuse the stream has to reset it.
TEST(XdrFilters, EncodeFailureAfterTheLeadingUnit) {
  struct Case {
    const char* what;
    Code code;
  };
  char* abc = const_cast<char*>("abc");
  int32_t discriminant = 3;
  int32_t value = 0;
  // The entry with a null filter ends the table. Discriminant 3 matches neither arm before it.
  const XdrDiscrim arms[] = {{1, asXdrFilter(xdr_int)}, {2, asXdrFilter(xdr_int)}, {0, nullptr}};
  const Case cases[] = {
      {"string above maximum", [&](XdrStream* s) { return xdr_string(s, &abc, 2); }},
      {"union without arm or default",
       [&](XdrStream* s) { return xdr_union(s, &discriminant, &value, arms, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char buffer[16] = {};
    XdrStream s;
    xdrmem_create(&s, buffer, sizeof buffer, XdrEncode);
    EXPECT_FALSE(c.code(&s));
    EXPECT_EQ(s.ops->getPosition(&s), 4u) << "the leading unit was written";
  }
  // The same union decodes through its default arm.
  Decoder d(units({3, 77}));
  // Unit 3 is read as the discriminant, and the default filter then reads 77 into value.
  ASSERT_TRUE(xdr_union(&d.stream, &discriminant, &value, arms, asXdrFilter(xdr_int)));
  EXPECT_EQ(value, 77);
}

// Each filter gets a direction that is not encode, decode or free. The arguments are otherwise
// valid, with pointers set to live locals, so the direction is the reason for a 0.
TEST(XdrFilters, DirectionOutsideTheThreeFails) {
  struct Case {
    const char* what;
    Code code;
    int32_t expected;
  };
  int32_t i = 1;
  uint32_t u = 1;
  int16_t s16 = 1;
  uint16_t u16 = 1;
  char c = 1;
  unsigned char uc = 1;
  float f = 1;
  double d = 1;
  int64_t q = 1;
  uint64_t uq = 1;
  char fixed[4] = {};
  char* text = const_cast<char*>("x");
  char* data = fixed;
  uint32_t count = 1;
  XdrNetObj object{1, fixed};
  void* array = &i;
  void* pointer = &i;
  int32_t discriminant = 1;
  const XdrDiscrim arms[] = {{1, asXdrFilter(xdr_int)}, {0, nullptr}};
  // xdr_void and an opaque of length 0 expect 1: they have nothing to transfer, so the direction
  // makes no difference to them.
  const Case cases[] = {
      {"void", [&](XdrStream* x) { return xdr_void(x, nullptr); }, 1},
      {"opaque of 0", [&](XdrStream* x) { return xdr_opaque(x, fixed, 0); }, 1},
      {"int", [&](XdrStream* x) { return xdr_int(x, &i); }, 0},
      {"u_int", [&](XdrStream* x) { return xdr_u_int(x, &u); }, 0},
      {"long", [&](XdrStream* x) { return xdr_long(x, &i); }, 0},
      {"u_long", [&](XdrStream* x) { return xdr_u_long(x, &u); }, 0},
      {"enum", [&](XdrStream* x) { return xdr_enum(x, &i); }, 0},
      {"bool", [&](XdrStream* x) { return xdr_bool(x, &i); }, 0},
      {"short", [&](XdrStream* x) { return xdr_short(x, &s16); }, 0},
      {"u_short", [&](XdrStream* x) { return xdr_u_short(x, &u16); }, 0},
      {"char", [&](XdrStream* x) { return xdr_char(x, &c); }, 0},
      {"u_char", [&](XdrStream* x) { return xdr_u_char(x, &uc); }, 0},
      {"float", [&](XdrStream* x) { return xdr_float(x, &f); }, 0},
      {"double", [&](XdrStream* x) { return xdr_double(x, &d); }, 0},
      {"quad", [&](XdrStream* x) { return xdr_quad_t(x, &q); }, 0},
      {"u_quad", [&](XdrStream* x) { return xdr_u_quad_t(x, &uq); }, 0},
      {"opaque", [&](XdrStream* x) { return xdr_opaque(x, fixed, 1); }, 0},
      {"bytes", [&](XdrStream* x) { return xdr_bytes(x, &data, &count, 4); }, 0},
      {"netobj", [&](XdrStream* x) { return xdr_netobj(x, &object); }, 0},
      {"string", [&](XdrStream* x) { return xdr_string(x, &text, 4); }, 0},
      {"wrapstring", [&](XdrStream* x) { return xdr_wrapstring(x, &text); }, 0},
      {"array", [&](XdrStream* x) { return xdr_array(x, &array, &count, 4, 4, asXdrFilter(xdr_int)); }, 0},
      {"vector", [&](XdrStream* x) { return xdr_vector(x, &i, 1, 4, asXdrFilter(xdr_int)); }, 0},
      {"union", [&](XdrStream* x) { return xdr_union(x, &discriminant, &i, arms, nullptr); }, 0},
      {"reference", [&](XdrStream* x) { return xdr_reference(x, &pointer, 4, asXdrFilter(xdr_int)); }, 0},
      {"pointer", [&](XdrStream* x) { return xdr_pointer(x, &pointer, 4, asXdrFilter(xdr_int)); }, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    unsigned char buffer[16] = {};
    XdrStream x;
    xdrmem_create(&x, buffer, sizeof buffer, static_cast<XdrOp>(7));
    EXPECT_EQ(k.code(&x), k.expected);
    // Checked for the failures too: a filter made of several steps must not move the stream before
    // it notices the direction.
    EXPECT_EQ(x.ops->getPosition(&x), 0u);
  }
}

// Arrays of one-unit elements take the stream's inline area in one step;
// the result must be the element-by-element one (a filter the fast path does
// not know), in buffers that fit, that end one unit short, and on decode.
int32_t slowInt(XdrStream* stream, int32_t* value, uint32_t) { return xdr_int(stream, value); }

// Runs each filter beside slowInt on separate buffers of equal size. Agreement is required on
// failure as well: in 20 bytes the count and four elements fit, and both ways must stop with the
// same result, bytes and position.
TEST(XdrFilters, UnitArraysInOneStepEqualElementByElement) {
  const XdrFilter plain[] = {asXdrFilter(xdr_int), asXdrFilter(xdr_u_int), asXdrFilter(xdr_long),
                             asXdrFilter(xdr_u_long), asXdrFilter(xdr_float)};
  // The bits matter, not the type: 0x7F800000 is infinity when xdr_float reads it, and the wire
  // must carry the same unit as for an int.
  int32_t values[5] = {0, -1, 0x12345678, INT32_MIN, 0x7F800000};
  for (XdrFilter filter : plain) {
    for (uint32_t capacity : {24u, 20u, 16u}) {  // count + 5 units; one short; two short
      SCOPED_TRACE(capacity);
      Bytes fast(capacity), slow(capacity);
      XdrStream f, w;
      xdrmem_create(&f, fast.data(), capacity, XdrEncode);
      xdrmem_create(&w, slow.data(), capacity, XdrEncode);
      void* base = values;
      uint32_t count = 5;
      EXPECT_EQ(xdr_array(&f, &base, &count, 5, 4, filter),
                xdr_array(&w, &base, &count, 5, 4, asXdrFilter(slowInt)));
      EXPECT_EQ(f.ops->getPosition(&f), w.ops->getPosition(&w));
      EXPECT_EQ(fast, slow);
      // A vector has no count on the wire, so one unit less keeps the same three situations: fits,
      // one short, two short.
      xdrmem_create(&f, fast.data(), capacity - 4, XdrEncode);
      xdrmem_create(&w, slow.data(), capacity - 4, XdrEncode);
      EXPECT_EQ(xdr_vector(&f, values, 5, 4, filter),
                xdr_vector(&w, values, 5, 4, asXdrFilter(slowInt)));
      EXPECT_EQ(f.ops->getPosition(&f), w.ops->getPosition(&w));

      Decoder fd(units({5, 0, 0xFFFFFFFF, 0x12345678, 0x80000000, 0x7F800000}));
      Decoder wd(units({5, 0, 0xFFFFFFFF, 0x12345678, 0x80000000, 0x7F800000}));
      // Cuts the 24-byte message to the capacity under test. The streams were set up for the full
      // length, so they are created again below over the shortened bytes.
      fd.bytes.resize(capacity);
      wd.bytes.resize(capacity);
      xdrmem_create(&fd.stream, fd.bytes.data(), capacity, XdrDecode);
      xdrmem_create(&wd.stream, wd.bytes.data(), capacity, XdrDecode);
      void* fastOut = nullptr;
      void* slowOut = nullptr;
      uint32_t fastCount = 0, slowCount = 0;
      const int32_t fastResult = xdr_array(&fd.stream, &fastOut, &fastCount, 5, 4, filter);
      EXPECT_EQ(fastResult,
                xdr_array(&wd.stream, &slowOut, &slowCount, 5, 4, asXdrFilter(slowInt)));
      EXPECT_EQ(fd.position(), wd.position());
      // After a failure the arrays are only partly filled, so their contents are compared just for
      // a complete decode.
      if (fastResult) {
        EXPECT_EQ(std::memcmp(fastOut, values, sizeof values), 0);
        EXPECT_EQ(std::memcmp(slowOut, values, sizeof values), 0);
      }
      std::free(fastOut);
      std::free(slowOut);
    }
  }
}

// Equal addresses show one function under two names, so tests through either name cover both. The
// cast to void* lets them be compared whatever their declared parameter types.
TEST(XdrFilters, SecondNamesAreTheSameFunctions) {
  EXPECT_EQ(reinterpret_cast<void*>(&xdr_Long64), reinterpret_cast<void*>(&xdr_quad_t));
  EXPECT_EQ(reinterpret_cast<void*>(&xdr_ULong64), reinterpret_cast<void*>(&xdr_u_quad_t));
}

}  // namespace
}  // namespace qv::xdr::test
