// Nested optional data (a linked list through xdr_pointer) deeper than the
// thread's stack can hold fails as a decode failure and frees cleanly, on
// threads of every stack size; lists that fit decode as before.
#include <QvONCRPC/xdr.h>

#include "xdr/testing/streams.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <functional>

namespace qv::xdr::test {
namespace {

struct Node {
  int32_t value;
  Node* next;
};

int32_t xdr_node(XdrStream* stream, Node* node, uint32_t) {
  return xdr_int(stream, &node->value) &&
         xdr_pointer(stream, reinterpret_cast<void**>(&node->next), sizeof(Node),
                     asXdrFilter(xdr_node));
}

int32_t xdr_list(XdrStream* stream, Node** head, uint32_t = XDR_NO_BOUND) {
  return xdr_pointer(stream, reinterpret_cast<void**>(head), sizeof(Node), asXdrFilter(xdr_node));
}

// The wire form of a list 0, 1, ..., length - 1, written without recursion.
Bytes listBytes(uint32_t length) {
  Bytes bytes;
  bytes.reserve(size_t{length} * 8 + 4);
  for (uint32_t i = 0; i < length; ++i) {
    const Bytes node = units({1, i});
    bytes.insert(bytes.end(), node.begin(), node.end());
  }
  const Bytes end = units({0});
  bytes.insert(bytes.end(), end.begin(), end.end());
  return bytes;
}

uint32_t lengthOf(const Node* node) {
  uint32_t length = 0;
  for (; node != nullptr; node = node->next) ++length;
  return length;
}

// Runs work on a new thread with the given stack size (0: the default).
void onThread(size_t stackSize, const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  if (stackSize != 0) {
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackSize), 0);
  }
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  auto* argument = const_cast<std::function<void()>*>(&work);
  ASSERT_EQ(pthread_create(&thread, &attributes, run, argument), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

struct Outcome {
  bool decoded = false;
  uint32_t reached = 0;  // nodes allocated before the decode stopped
  bool freed = false;
};

Outcome decodeAndFree(const Bytes& wire) {
  Outcome outcome;
  Decoder d(wire);
  Node* head = nullptr;
  outcome.decoded = xdr_list(&d.stream, &head) != 0;
  outcome.reached = lengthOf(head);
  outcome.freed = xdr_free(asXdrFilter(xdr_list), &head) != 0 && head == nullptr;
  return outcome;
}

TEST(XdrNesting, ListsDeeperThanTheStackFailAndFreeOnEveryStackSize) {
  const Bytes hostile = listBytes(70000);  // 560 KB
  // A list that fits: about one node per 2 KiB of stack (a level takes a
  // few hundred bytes, more with sanitizers).
  struct Case {
    size_t stackSize;  // 0: the default (8 MiB)
    uint32_t fitting;
  };
  const Case cases[] = {{64 * 1024, 32}, {256 * 1024, 128}, {1024 * 1024, 512}, {0, 4096}};
  for (const Case& c : cases) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps at most 65,536 frames of a call stack: tens of
    // thousands of levels on the default stack are beyond its bookkeeping.
    if (c.stackSize == 0) continue;
#endif
    SCOPED_TRACE(c.stackSize);
    Outcome deep, fits;
    const Bytes small = listBytes(c.fitting);
    onThread(c.stackSize, [&] {
      deep = decodeAndFree(hostile);
      fits = decodeAndFree(small);
    });
    std::printf("stack %zu KiB: 70,000-node list %s after %u nodes\n",
                c.stackSize != 0 ? c.stackSize / 1024 : size_t{8192},
                deep.decoded ? "decoded" : "refused", deep.reached);
    EXPECT_FALSE(deep.decoded);
    EXPECT_GT(deep.reached, 0u);
    EXPECT_LT(deep.reached, 70000u);
    EXPECT_TRUE(deep.freed);
    EXPECT_TRUE(fits.decoded);
    EXPECT_EQ(fits.reached, c.fitting);
    EXPECT_TRUE(fits.freed);
  }
}

TEST(XdrNesting, AListThatFitsTheStackDecodesWhole) {
  // 8 MiB holds thousands of levels: 5,000 nodes decode, encode back to the
  // same bytes and free.
  const Bytes wire = listBytes(5000);
  bool decoded = false, same = false, freed = false;
  onThread(8 * 1024 * 1024, [&] {
    Decoder d(wire);
    Node* head = nullptr;
    decoded = xdr_list(&d.stream, &head) && d.consumedAll() && lengthOf(head) == 5000;
    const auto again =
        encode([&](XdrStream* s) { return xdr_list(s, &head); },
               static_cast<uint32_t>(wire.size()));
    same = again.has_value() && *again == wire;
    freed = xdr_free(asXdrFilter(xdr_list), &head) && head == nullptr;
  });
  EXPECT_TRUE(decoded);
  EXPECT_TRUE(same);
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace qv::xdr::test
