// RPC authentication: credentials and verifiers, the authentication handle
// with its operation table, and the AUTH_NONE and AUTH_UNIX flavours.
#ifndef QVONCRPC_AUTH_H
#define QVONCRPC_AUTH_H

#include <QvONCRPC/xdr.h>

#include <cstdint>

extern "C" {

// Authentication flavours.
constexpr int32_t AUTH_NONE = 0;
constexpr int32_t AUTH_UNIX = 1;
constexpr int32_t AUTH_SHORT = 2;

// A credential or verifier body holds at most this many bytes; longer bodies
// fail to encode and to decode.
constexpr uint32_t RPC_MAX_AUTH_BYTES = 400;
// AUTH_UNIX limits: machine name characters and group ids.
constexpr uint32_t MAX_MACHINE_NAME = 255;
constexpr uint32_t NGRPS = 16;

// Why a server rejected the authentication.
enum auth_stat : int32_t {
  AUTH_OK = 0,
  AUTH_BADCRED = 1,
  AUTH_REJECTEDCRED = 2,
  AUTH_BADVERF = 3,
  AUTH_REJECTEDVERF = 4,
  AUTH_TOOWEAK = 5,
  AUTH_INVALIDRESP = 6,
  AUTH_FAILED = 7,
};

// A credential or verifier. On the wire: flavour unit, length unit, body,
// pad. A decode into a null body allocates it (release with xdr_free).
struct opaque_auth {
  int32_t flavour;
  char* body;
  uint32_t length;
};

// {AUTH_NONE, null, 0}: the empty verifier, and the initial credential and
// verifier of new handles.
QV_EXPORT extern const opaque_auth _null_auth;

struct des_block {
  unsigned char bytes[8];
};

struct RpcAuthOps;

// An authentication handle. Whoever holds it owns it: a client keeps the
// pointer, and whoever destroys the client destroys the handle separately
// (ops->destroy). A handle belongs to one client; validate and refresh
// change it and must not run concurrently on one handle.
struct RpcAuth {
  opaque_auth cred;  // sent with each call
  opaque_auth verf;  // sent with each call
  des_block key;     // unused by AUTH_NONE and AUTH_UNIX
  const RpcAuthOps* ops;
  void* privateData;  // the flavour's own record
};

struct RpcAuthOps {
  // Prepares the verifier for the next call.
  void (*nextVerifier)(RpcAuth* auth);
  // Writes credential and verifier; 1/0.
  int32_t (*marshal)(RpcAuth* auth, XdrStream* stream);
  // Checks the server's verifier of a reply; 1/0.
  int32_t (*validate)(RpcAuth* auth, const opaque_auth* verifier);
  // 1 when the credential was renewed and the call may be retried.
  int32_t (*refresh)(RpcAuth* auth);
  // Frees the handle (AUTH_NONE: nothing, its handle is shared).
  void (*destroy)(RpcAuth* auth);
};

// AUTH_UNIX parameters (RFC 1057 section 9.2). On the wire: stamp,
// machinename (at most MAX_MACHINE_NAME characters), uid, gid, gids (at most
// NGRPS).
struct authunix_parms {
  uint32_t stamp;
  char* machinename;
  int32_t uid;
  int32_t gid;
  uint32_t gidCount;
  int32_t* gids;
};

// Flavour, then the body through xdr_bytes with maximum RPC_MAX_AUTH_BYTES.
QV_EXPORT int32_t xdr_opaque_auth(XdrStream* stream, opaque_auth* auth,
                                  uint32_t bound = XDR_NO_BOUND);
// The 8 bytes as opaque data.
QV_EXPORT int32_t xdr_des_block(XdrStream* stream, des_block* block,
                                uint32_t bound = XDR_NO_BOUND);
// Stops at the first failing field; decode allocates the name and the group
// array where their pointers are null (release with xdr_free).
QV_EXPORT int32_t xdr_authunix_parms(XdrStream* stream, authunix_parms* parms,
                                     uint32_t bound = XDR_NO_BOUND);

// The process-wide AUTH_NONE handle (never null, the same on every call,
// never changed after it is first made; safe from any thread). Its marshal
// writes 16 zero bytes; validate gives 1, refresh 0, destroy does nothing.
QV_EXPORT RpcAuth* authnone_create(void);

// A new AUTH_UNIX handle whose credential carries the current time in
// seconds as stamp and the given identity; the verifier is AUTH_NONE. Null
// (nothing allocated) when memory runs out, or when the parameters do not
// encode: machineName null or above MAX_MACHINE_NAME characters, gidCount
// above NGRPS, gids null while gidCount > 0. The caller owns the handle.
// validate accepts every verifier and switches to an AUTH_SHORT credential
// that a server hands out (falling back to the full one when it does not
// decode); refresh goes back from a short to the full credential with a new
// stamp (0 when it holds the full one already).
QV_EXPORT RpcAuth* authunix_create(const char* machineName, int32_t uid, int32_t gid,
                                   uint32_t gidCount, const int32_t* gids);
// authunix_create for this host's name, uid 0, gid 0 and the single group 0.
// Null when the host name cannot be obtained, or as authunix_create.
QV_EXPORT RpcAuth* authunix_create_default(void);

}  // extern "C"

#endif
