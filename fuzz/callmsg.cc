// xdr_callmsg on any bytes: a call that decodes encodes back to the same
// header bytes and decodes again to the same message; everything decoded is
// released.
#include <QvONCRPC/rpc_msg.h>

#include <cstring>

#include "fuzz/fuzz_support.h"

namespace {

bool sameAuth(const opaque_auth& a, const opaque_auth& b) {
  return a.flavour == b.flavour && a.length == b.length &&
         (a.length == 0 || std::memcmp(a.body, b.body, a.length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exact size, so any read past the bytes is caught.
  qvfuzz::Bytes input(data, data + size);
  XdrStream in{};
  xdrmem_create(&in, input.data(), static_cast<uint32_t>(input.size()), XdrDecode);
  rpc_msg call{};
  const bool decoded = xdr_callmsg(&in, &call) == 1;
  if (decoded) {
    QV_FUZZ_CHECK(call.direction == CALL && call.call.rpcvers == RPC_MSG_VERSION);
    QV_FUZZ_CHECK(call.call.cred.length <= RPC_MAX_AUTH_BYTES);
    QV_FUZZ_CHECK(call.call.verf.length <= RPC_MAX_AUTH_BYTES);
    const uint32_t consumed = in.ops->getPosition(&in);
    QV_FUZZ_CHECK(consumed <= input.size());
    qvfuzz::Bytes again(consumed + 8);
    XdrStream out{};
    xdrmem_create(&out, again.data(), static_cast<uint32_t>(again.size()), XdrEncode);
    QV_FUZZ_CHECK(xdr_callmsg(&out, &call) == 1);
    QV_FUZZ_CHECK(out.ops->getPosition(&out) == consumed);
    // Padding bytes may differ; the decoded message must not.
    XdrStream back{};
    xdrmem_create(&back, again.data(), consumed, XdrDecode);
    rpc_msg copy{};
    QV_FUZZ_CHECK(xdr_callmsg(&back, &copy) == 1);
    QV_FUZZ_CHECK(copy.xid == call.xid && copy.call.prog == call.call.prog &&
                  copy.call.vers == call.call.vers && copy.call.proc == call.call.proc);
    QV_FUZZ_CHECK(sameAuth(copy.call.cred, call.call.cred) &&
                  sameAuth(copy.call.verf, call.call.verf));
    xdr_free(asXdrFilter(xdr_callmsg), &copy);
  }
  xdr_free(asXdrFilter(xdr_callmsg), &call);
  QV_FUZZ_CHECK(call.call.cred.body == nullptr && call.call.verf.body == nullptr);
  return 0;
}
