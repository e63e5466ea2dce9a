// xdr_replymsg with a result filter (a string, a counted array of ints and
// an optional linked list), then the reply's mapping to a call's error.
// Whatever a decode allocated is released, whether it succeeded or not.
#include <QvONCRPC/rpc_msg.h>

#include "fuzz/fuzz_support.h"
#include "fuzz/results.h"

using qvfuzz::Results;
using qvfuzz::xdrResults;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvfuzz::Bytes input(data, data + size);
  XdrStream in{};
  xdrmem_create(&in, input.data(), static_cast<uint32_t>(input.size()), XdrDecode);
  Results results{};
  rpc_msg reply{};
  reply.reply.accepted.verf = _null_auth;
  reply.reply.accepted.results.where = &results;
  reply.reply.accepted.results.filter = asXdrFilter(xdrResults);
  const bool decoded = xdr_replymsg(&in, &reply) == 1;
  RpcError error{};
  rpc_reply_to_error(&reply, &error);
  if (decoded) {
    QV_FUZZ_CHECK(reply.direction == REPLY);
    if (reply.reply.stat == MSG_ACCEPTED) {
      QV_FUZZ_CHECK(reply.reply.accepted.verf.length <= RPC_MAX_AUTH_BYTES);
    }
    const bool success = reply.reply.stat == MSG_ACCEPTED && reply.reply.accepted.stat == SUCCESS;
    QV_FUZZ_CHECK((error.status == RpcSuccess) == success);
    if (success) {
      QV_FUZZ_CHECK(results.count <= 64);
      QV_FUZZ_CHECK(results.text != nullptr);
    }
  }
  XdrStream release{};
  release.op = XdrFree;
  xdr_opaque_auth(&release, &reply.reply.accepted.verf);
  xdr_free(asXdrFilter(xdrResults), &results);
  QV_FUZZ_CHECK(results.text == nullptr && results.numbers == nullptr && results.list == nullptr);
  return 0;
}
