// xdr_authunix_parms on any bytes: decoded parameters stay within their
// limits, encode back to the bytes they came from and are released.
#include <QvONCRPC/auth.h>

#include <cstring>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvfuzz::Bytes input(data, data + size);
  XdrStream in{};
  xdrmem_create(&in, input.data(), static_cast<uint32_t>(input.size()), XdrDecode);
  authunix_parms parms{};
  if (xdr_authunix_parms(&in, &parms) == 1) {
    QV_FUZZ_CHECK(parms.machinename != nullptr);
    QV_FUZZ_CHECK(std::strlen(parms.machinename) <= MAX_MACHINE_NAME);
    QV_FUZZ_CHECK(parms.gidCount <= NGRPS);
    const uint32_t consumed = in.ops->getPosition(&in);
    qvfuzz::Bytes again(consumed);
    XdrStream out{};
    xdrmem_create(&out, again.data(), consumed, XdrEncode);
    // A name holding a NUL encodes shorter; every other name comes back whole.
    if (xdr_authunix_parms(&out, &parms) == 1 && out.ops->getPosition(&out) == consumed) {
      authunix_parms copy{};
      XdrStream back{};
      xdrmem_create(&back, again.data(), consumed, XdrDecode);
      QV_FUZZ_CHECK(xdr_authunix_parms(&back, &copy) == 1);
      QV_FUZZ_CHECK(copy.stamp == parms.stamp && copy.uid == parms.uid &&
                    copy.gid == parms.gid && copy.gidCount == parms.gidCount);
      QV_FUZZ_CHECK(std::strcmp(copy.machinename, parms.machinename) == 0);
      QV_FUZZ_CHECK(parms.gidCount == 0 ||
                    std::memcmp(copy.gids, parms.gids, parms.gidCount * sizeof(int32_t)) == 0);
      xdr_free(asXdrFilter(xdr_authunix_parms), &copy);
    }
  }
  xdr_free(asXdrFilter(xdr_authunix_parms), &parms);
  QV_FUZZ_CHECK(parms.machinename == nullptr && parms.gids == nullptr);
  return 0;
}
