// The multi-target calls' reply path: each input is one reply datagram to
// a CALLIT (port, then the counted results of a string, int array and
// list), its xid the call's unless the first byte's low bit asks to keep
// the input's. A delivered reply reaches the callback once with decoded
// results; verifier and results are released whatever the datagram held.
#include <QvONCRPC/multicall.h>

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/results.h"
#include "net/ipv4.h"
#include "rpc/multicall/multicall.h"

namespace {

using qvfuzz::Results;
using qvfuzz::xdrResults;

constexpr uint32_t kXid = 0x5eed1234;
int g_calls = 0;

int32_t onResult(void* results, sockaddr_in*) {
  ++g_calls;
  const auto* r = static_cast<const Results*>(results);
  QV_FUZZ_CHECK(r->text != nullptr && r->count <= 64);
  return g_calls & 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qvfuzz::Bytes datagram(data + 1, data + size);
  if ((data[0] & 1) == 0 && datagram.size() >= 4) {
    const uint8_t xid[4] = {0x5e, 0xed, 0x12, 0x34};
    std::memcpy(datagram.data(), xid, 4);
  }
  Results results{};
  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  sender.sin_port = htons(111);
  int32_t stop = -1;
  g_calls = 0;
  const bool delivered = qv::rpc::multicall::deliverReply(
      reinterpret_cast<const char*>(datagram.data()), static_cast<uint32_t>(datagram.size()),
      kXid, asXdrFilter(xdrResults), &results, onResult, &sender, &stop);
  QV_FUZZ_CHECK(g_calls == (delivered ? 1 : 0));
  if (delivered) QV_FUZZ_CHECK(stop == 1);
  QV_FUZZ_CHECK(results.text == nullptr && results.numbers == nullptr && results.list == nullptr);
  return 0;
}
