// AUTH_NONE: one shared handle whose credential and verifier are empty.
#include <QvONCRPC/auth.h>

namespace {

struct AuthNone {
  RpcAuth handle;
  unsigned char marshalled[20];  // cred and verf as they go on the wire
  uint32_t marshalledLength;
};

void nextVerifier(RpcAuth*) {}

AuthNone& authNone();

int32_t marshal(RpcAuth*, XdrStream* stream) {
  const AuthNone& none = authNone();
  return stream->ops->putBytes(stream, none.marshalled, none.marshalledLength);
}

int32_t validate(RpcAuth*, const opaque_auth*) { return 1; }
int32_t refresh(RpcAuth*) { return 0; }
void destroy(RpcAuth*) {}

constexpr RpcAuthOps kNoneOps = {nextVerifier, marshal, validate, refresh, destroy};

// Built once, thread-safely, and never changed afterwards, so every client
// of the process may share it.
AuthNone& authNone() {
  static AuthNone none = [] {
    AuthNone made{};
    made.handle.cred = _null_auth;
    made.handle.verf = _null_auth;
    made.handle.ops = &kNoneOps;
    XdrStream stream;
    xdrmem_create(&stream, made.marshalled, sizeof made.marshalled, XdrEncode);
    if (xdr_opaque_auth(&stream, &made.handle.cred) &&
        xdr_opaque_auth(&stream, &made.handle.verf)) {
      made.marshalledLength = stream.ops->getPosition(&stream);
    }
    stream.ops->destroy(&stream);
    return made;
  }();
  return none;
}

}  // namespace

extern "C" QV_EXPORT RpcAuth* authnone_create(void) { return &authNone().handle; }
