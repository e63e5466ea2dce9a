// Authentication of incoming calls, and the fixed areas that hold a call's
// credential, verifier and decoded credential while it is served.
#ifndef QV_RPC_SERVER_AUTHENTICATE_H
#define QV_RPC_SERVER_AUTHENTICATE_H

#include <QvONCRPC/svc.h>

#include <cstdint>

namespace qv::rpc::server {

// An AUTH_UNIX credential decoded in place: the record points into the
// name and group buffers beside it.
struct UnixCredential {
  authunix_parms parms;
  char machineName[MAX_MACHINE_NAME + 1];
  int32_t gids[NGRPS];
};

// One serving pass's areas, kept on the serving thread's stack so that no
// request allocates.
struct CredentialAreas {
  char credentialBody[RPC_MAX_AUTH_BYTES];
  char verifierBody[RPC_MAX_AUTH_BYTES];
  union {
    UnixCredential unixCredential;
    unsigned char raw[RPC_MAX_AUTH_BYTES];
  } decoded;
};
static_assert(sizeof(UnixCredential) <= RPC_MAX_AUTH_BYTES);

// Copies the call's credential into request, resets the transport's
// verifier to AUTH_NONE and checks the credential by its flavour. AUTH_OK
// or the reason for a denied reply. For AUTH_UNIX, request's
// clientCredential (which must point at a UnixCredential) is filled.
auth_stat authenticate(svc_req* request, const rpc_msg* message);

// Decodes an AUTH_UNIX credential body into *credential; AUTH_BADCRED
// when it is malformed.
auth_stat checkUnixCredential(const opaque_auth& credential, UnixCredential* decoded);

}  // namespace qv::rpc::server

#endif
