// Credentials and verifiers on the wire, and the AUTH_UNIX parameters.
#include <QvONCRPC/auth.h>

extern "C" {

// Exported through its declaration in the header.
const opaque_auth _null_auth = {AUTH_NONE, nullptr, 0};

// On the wire this is the flavour, then the body with its length in front; the cap makes a longer
// body fail in either direction.
QV_EXPORT int32_t xdr_opaque_auth(XdrStream* stream, opaque_auth* auth, uint32_t) {
  return xdr_enum(stream, &auth->flavour) &&
         xdr_bytes(stream, &auth->body, &auth->length, RPC_MAX_AUTH_BYTES);
}

QV_EXPORT int32_t xdr_des_block(XdrStream* stream, des_block* block, uint32_t) {
  return xdr_opaque(stream, block->bytes, sizeof block->bytes);
}

QV_EXPORT int32_t xdr_authunix_parms(XdrStream* stream, authunix_parms* parms, uint32_t) {
  if (!xdr_u_long(stream, &parms->stamp) ||
      !xdr_string(stream, &parms->machinename, MAX_MACHINE_NAME) ||
      !xdr_int(stream, &parms->uid) || !xdr_int(stream, &parms->gid)) {
    return 0;
  }
  // xdr_array works on an untyped pointer. The local is copied back whatever the result, so
  // storage it obtained while decoding stays reachable through parms for a later xdr_free.
  void* gids = parms->gids;
  const int32_t result = xdr_array(stream, &gids, &parms->gidCount, NGRPS, sizeof(int32_t),
                                   asXdrFilter(xdr_int));
  parms->gids = static_cast<int32_t*>(gids);
  return result;
}

}  // extern "C"
