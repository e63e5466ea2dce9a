// Fixed-size filters must not allocate. This executable is linked with
// --wrap=malloc/calloc/realloc, so every allocation our objects make passes
// through the counters below.
#include <QvONCRPC/xdr.h>

#include "xdr/testing/streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

extern "C" {
// Counts the heap allocations that XDR filters make. The wrappers add to a counter while counting
// is switched on and then pass the call to the real allocator, so behaviour is unchanged. A test
// zeroes the counter, switches counting on, runs a filter, switches it off and then reads the
// result; setup and cleanup stay outside that window. The cases cover filters that must not
// allocate, decodes that must fail first, and one decode that must be counted.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);
}

namespace {
// Per thread, so allocations on another thread neither count nor race with the test.
thread_local bool t_counting = false;
thread_local int t_allocations = 0;
}  // namespace

extern "C" {
void* __wrap_malloc(size_t size) {
  if (t_counting) ++t_allocations;
  return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
  if (t_counting) ++t_allocations;
  return __real_calloc(count, size);
}
// A realloc counts as one allocation even when the block could grow in place.
void* __wrap_realloc(void* pointer, size_t size) {
  if (t_counting) ++t_allocations;
  return __real_realloc(pointer, size);
}
}

namespace qv::xdr::test {
namespace {

// Allocations made by code in all three directions on a memory stream.
int allocationsOf(const std::function<int32_t(XdrStream*)>& code) {
  unsigned char buffer[64] = {};
  XdrStream s;
  int count = 0;
  // The order matters: encoding fills the buffer with valid units, which the decode pass then
  // reads back.
  for (XdrOp op : {XdrEncode, XdrDecode, XdrFree}) {
    // Creating the stream again returns it to the start of the buffer, and doing so before
    // counting starts keeps its setup out of the count.
    xdrmem_create(&s, buffer, sizeof buffer, op);
    t_allocations = 0;
    t_counting = true;
    EXPECT_TRUE(code(&s)) << "op " << op;
    t_counting = false;
    count += t_allocations;
  }
  return count;
}

// Runs each fixed-size filter through all three directions and expects a total of zero. The
// variables are shared by the lambdas, so a decode writes back into the value that a later case
// may encode.
TEST(XdrAllocation, FixedSizeFiltersDoNotAllocate) {
  struct Case {
    const char* what;
    std::function<int32_t(XdrStream*)> code;
  };
  int32_t i = -3;
  uint32_t u = 3;
  int16_t s = -2;
  uint16_t us = 2;
  char c = 'c';
  unsigned char uc = 0xC0;
  float f = 1.5f;
  double d = 2.5;
  int64_t q = -1;
  uint64_t uq = 1;
  // Five bytes are not a multiple of four, so this case also covers the padding that opaque data
  // gets on the wire.
  char fixed[5] = "abcd";
  int32_t vector[3] = {1, 2, 3};
  unsigned char block[8] = {};
  const Case cases[] = {
      {"void", [&](XdrStream* x) { return xdr_void(x, nullptr); }},
      {"int", [&](XdrStream* x) { return xdr_int(x, &i); }},
      {"u_int", [&](XdrStream* x) { return xdr_u_int(x, &u); }},
      {"long", [&](XdrStream* x) { return xdr_long(x, &i); }},
      {"u_long", [&](XdrStream* x) { return xdr_u_long(x, &u); }},
      {"enum", [&](XdrStream* x) { return xdr_enum(x, &i); }},
      {"bool", [&](XdrStream* x) { return xdr_bool(x, &i); }},
      {"short", [&](XdrStream* x) { return xdr_short(x, &s); }},
      {"u_short", [&](XdrStream* x) { return xdr_u_short(x, &us); }},
      {"char", [&](XdrStream* x) { return xdr_char(x, &c); }},
      {"u_char", [&](XdrStream* x) { return xdr_u_char(x, &uc); }},
      {"float", [&](XdrStream* x) { return xdr_float(x, &f); }},
      {"double", [&](XdrStream* x) { return xdr_double(x, &d); }},
      {"quad", [&](XdrStream* x) { return xdr_quad_t(x, &q); }},
      {"u_quad", [&](XdrStream* x) { return xdr_u_quad_t(x, &uq); }},
      {"Long64", [&](XdrStream* x) { return xdr_Long64(x, &q); }},
      {"ULong64", [&](XdrStream* x) { return xdr_ULong64(x, &uq); }},
      {"opaque", [&](XdrStream* x) { return xdr_opaque(x, fixed, 5); }},
      {"vector", [&](XdrStream* x) { return xdr_vector(x, vector, 3, 4, asXdrFilter(xdr_int)); }},
      {"8 opaque bytes", [&](XdrStream* x) { return xdr_opaque(x, block, 8); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(allocationsOf(k.code), 0);
  }
}

// A count that the message cannot fill fails before anything is allocated:
// a 32-byte datagram must not cost 4 GiB.
TEST(XdrAllocation, OversizedCountsFailBeforeAllocating) {
  struct Case {
    const char* what;
    Bytes wire;
    std::function<int32_t(XdrStream*)> decode;
  };
  // The targets start null, which is what would make a successful decode allocate; they must still
  // be null at the end.
  char* text = nullptr;
  char* data = nullptr;
  void* array = nullptr;
  uint32_t count = 0;
  const Case cases[] = {
      {"string", units({0xFFFFFFF0}) + Bytes(28, 'a'),
       [&](XdrStream* s) { return xdr_string(s, &text, XDR_NO_BOUND); }},
      {"bytes", units({0xFFFFFFF0}) + Bytes(28, 0),
       [&](XdrStream* s) { return xdr_bytes(s, &data, &count, XDR_NO_BOUND); }},
      {"array", units({0xFFFFFFF0}) + Bytes(28, 0),
       [&](XdrStream* s) {
         // 0xFFFFFFF0 elements of 4 bytes are 17179869120 bytes. xdr_array multiplies in 64 bits
         // and refuses anything above UINT32_MAX.
         return xdr_array(s, &array, &count, XDR_NO_BOUND, 4, asXdrFilter(xdr_int));
       }},
      {"array whose size passes 32 bits", units({0x10000}) + Bytes(0x10000, 0),
       [&](XdrStream* s) {
         // 0x10000 elements of 0x10001 bytes make 0x100010000, which cut to 32 bits would be a
         // harmless-looking 0x10000. The 64-bit product is refused before xdr_array compares the
         // count with the stream.
         return xdr_array(s, &array, &count, XDR_NO_BOUND, 0x10001, asXdrFilter(xdr_int));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built before counting starts, so whatever the decoder sets up is not charged to the filter.
    Decoder d(c.wire);
    t_allocations = 0;
    t_counting = true;
    EXPECT_FALSE(c.decode(&d.stream));
    t_counting = false;
    EXPECT_EQ(t_allocations, 0);
  }
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(array, nullptr);
}

// The counters do see allocations: a string decoded into a null pointer.
TEST(XdrAllocation, CountersSeeADecodeThatAllocates) {
  // A length of 1, the letter, and three zero bytes that pad it to a full unit.
  Decoder d(units({1}) + Bytes{'a', 0, 0, 0});
  char* text = nullptr;
  t_allocations = 0;
  t_counting = true;
  ASSERT_TRUE(xdr_wrapstring(&d.stream, &text));
  t_counting = false;
  EXPECT_EQ(t_allocations, 1);
  // The decoder allocated the string, so it is released through the same filter.
  xdr_free(asXdrFilter(xdr_wrapstring), &text);
}

}  // namespace
}  // namespace qv::xdr::test
