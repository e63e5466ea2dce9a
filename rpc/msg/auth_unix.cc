// AUTH_UNIX: a credential carrying a time stamp, the machine name, uid, gid
// and groups, with the AUTH_SHORT credential a server may hand out.
#include <QvONCRPC/auth.h>

#include "net/host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct AuthUnixPrivate {
  opaque_auth full;            // body: the encoded authunix_parms
  opaque_auth shortCred;       // from the server's AUTH_SHORT verifier
  uint32_t shortFaults;        // refreshes that fell back to the full credential
  unsigned char marshalled[RPC_MAX_AUTH_BYTES];  // cred and verf as they go on the wire
  uint32_t marshalledLength;
};

AuthUnixPrivate* privateOf(const RpcAuth* auth) {
  return static_cast<AuthUnixPrivate*>(auth->privateData);
}

uint32_t currentStamp() { return qv::net::calendarSeconds(); }

// Encodes cred and verf once per change, so each call copies them with one
// putBytes. A failure keeps the previous bytes in use whole.
void remarshal(RpcAuth* auth) {
  AuthUnixPrivate* p = privateOf(auth);
  unsigned char area[sizeof p->marshalled];
  XdrStream stream;
  xdrmem_create(&stream, area, sizeof area, XdrEncode);
  if (xdr_opaque_auth(&stream, &auth->cred) && xdr_opaque_auth(&stream, &auth->verf)) {
    p->marshalledLength = stream.ops->getPosition(&stream);
    std::memcpy(p->marshalled, area, p->marshalledLength);
  } else {
    std::perror("auth_none - Fatal marshalling problem");
  }
  stream.ops->destroy(&stream);
}

void nextVerifier(RpcAuth*) {}

int32_t marshal(RpcAuth* auth, XdrStream* stream) {
  const AuthUnixPrivate* p = privateOf(auth);
  return stream->ops->putBytes(stream, p->marshalled, p->marshalledLength);
}

int32_t validate(RpcAuth* auth, const opaque_auth* verifier) {
  if (verifier->flavour != AUTH_SHORT) return 1;
  AuthUnixPrivate* p = privateOf(auth);
  std::free(p->shortCred.body);
  p->shortCred = _null_auth;
  XdrStream stream;
  xdrmem_create(&stream, verifier->body, verifier->length, XdrDecode);
  if (xdr_opaque_auth(&stream, &p->shortCred)) {
    auth->cred = p->shortCred;
  } else {
    xdr_free(asXdrFilter(xdr_opaque_auth), &p->shortCred);
    p->shortCred = _null_auth;
    auth->cred = p->full;
  }
  stream.ops->destroy(&stream);
  remarshal(auth);
  return 1;
}

int32_t refresh(RpcAuth* auth) {
  AuthUnixPrivate* p = privateOf(auth);
  if (auth->cred.body == p->full.body) return 0;  // nothing to fall back from
  ++p->shortFaults;
  authunix_parms parms{};
  XdrStream stream;
  xdrmem_create(&stream, p->full.body, p->full.length, XdrDecode);
  int32_t result = 0;
  if (xdr_authunix_parms(&stream, &parms)) {
    parms.stamp = currentStamp();
    stream.op = XdrEncode;
    if (stream.ops->setPosition(&stream, 0) && xdr_authunix_parms(&stream, &parms)) {
      auth->cred = p->full;
      remarshal(auth);
      result = 1;
    }
  }
  xdr_free(asXdrFilter(xdr_authunix_parms), &parms);
  stream.ops->destroy(&stream);
  return result;
}

void destroy(RpcAuth* auth) {
  AuthUnixPrivate* p = privateOf(auth);
  std::free(p->full.body);
  std::free(p->shortCred.body);
  std::free(p);
  std::free(auth->verf.body);
  std::free(auth);
}

constexpr RpcAuthOps kUnixOps = {nextVerifier, marshal, validate, refresh, destroy};

RpcAuth* outOfMemory(RpcAuth* auth, AuthUnixPrivate* p) {
  rpc_diagnostic("authunix_create: out of memory\n");
  std::free(p);
  std::free(auth);
  return nullptr;
}

}  // namespace

extern "C" {

QV_EXPORT RpcAuth* authunix_create(const char* machineName, int32_t uid, int32_t gid,
                                   uint32_t gidCount, const int32_t* gids) {
  // Parameters that would not encode give no handle: a credential without
  // them would be refused by every server.
  if (machineName == nullptr || std::strlen(machineName) > MAX_MACHINE_NAME ||
      gidCount > NGRPS || (gids == nullptr && gidCount > 0)) {
    return nullptr;
  }
  auto* auth = static_cast<RpcAuth*>(std::calloc(1, sizeof(RpcAuth)));
  auto* p = static_cast<AuthUnixPrivate*>(std::calloc(1, sizeof(AuthUnixPrivate)));
  if (auth == nullptr || p == nullptr) return outOfMemory(auth, p);
  auth->privateData = p;
  auth->verf = _null_auth;
  auth->ops = &kUnixOps;
  p->shortCred = _null_auth;
  p->shortFaults = 0;

  authunix_parms parms = {currentStamp(), const_cast<char*>(machineName), uid, gid, gidCount,
                          const_cast<int32_t*>(gids)};
  unsigned char body[RPC_MAX_AUTH_BYTES];
  XdrStream stream;
  xdrmem_create(&stream, body, sizeof body, XdrEncode);
  const bool encoded = xdr_authunix_parms(&stream, &parms);
  const uint32_t length = stream.ops->getPosition(&stream);
  stream.ops->destroy(&stream);
  if (!encoded) {
    std::free(p);
    std::free(auth);
    return nullptr;
  }
  p->full.flavour = AUTH_UNIX;
  p->full.length = length;
  p->full.body = static_cast<char*>(std::malloc(length));
  if (p->full.body == nullptr) return outOfMemory(auth, p);
  std::memcpy(p->full.body, body, length);

  auth->cred = p->full;
  remarshal(auth);
  return auth;
}

QV_EXPORT RpcAuth* authunix_create_default(void) {
  char name[MAX_MACHINE_NAME + 1];
  if (!qv::net::localHostName(name, sizeof name)) return nullptr;
  const int32_t groups[] = {0};
  return authunix_create(name, 0, 0, 1, groups);
}

}  // extern "C"
