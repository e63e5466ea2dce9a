/* Classic ONC RPC source compatibility: authentication handles, mapped onto
 * <QvONCRPC/auth.h> (RpcAuth, RpcAuthOps, opaque_auth, auth_stat). */
#ifndef QVONCRPC_CLASSIC_RPC_AUTH_H
#define QVONCRPC_CLASSIC_RPC_AUTH_H

#include <rpc/xdr.h>

#ifdef __cplusplus
extern "C" {
#endif

/* AUTH_NULL and AUTH_SYS are second names for the same flavour numbers, so a switch over oa_flavor
   can list only one name of each pair; both would be duplicate case labels. */
#define AUTH_NONE 0
#define AUTH_NULL 0
#define AUTH_UNIX 1
#define AUTH_SYS 1
#define AUTH_SHORT 2
#define MAX_AUTH_BYTES 400

/* Codes 1 to 5 travel in denied RPC replies, so their numbers belong to the protocol and cannot
   change here. */
enum auth_stat {
  AUTH_OK = 0,
  AUTH_BADCRED = 1,
  AUTH_REJECTEDCRED = 2,
  AUTH_BADVERF = 3,
  AUTH_REJECTEDVERF = 4,
  AUTH_TOOWEAK = 5,
  AUTH_INVALIDRESP = 6,
  AUTH_FAILED = 7
};

/* opaque_auth */
struct opaque_auth {
  enum_t oa_flavor;
  caddr_t oa_base;
  u_int oa_length;
};

/* des_block */
union des_block {
  char c[8];
};
typedef union des_block des_block;

typedef struct AUTH AUTH;

/* RpcAuthOps */
struct auth_ops {
  void (*ah_nextverf)(AUTH *auth);
  bool_t (*ah_marshal)(AUTH *auth, XDR *xdrs);
  bool_t (*ah_validate)(AUTH *auth, const struct opaque_auth *verifier);
  bool_t (*ah_refresh)(AUTH *auth);
  void (*ah_destroy)(AUTH *auth);
};

/* RpcAuth */
struct AUTH {
  /* The macros below read ah_ops straight out of a handle the library made, so member order and
     sizes have to match its RpcAuth. */
  struct opaque_auth ah_cred;
  struct opaque_auth ah_verf;
  union des_block ah_key;
  const struct auth_ops *ah_ops;
  caddr_t ah_private;
};

/* Each of these macros expands auth twice, once to find the table and once as the argument, so
   pass an expression without side effects. */
#define AUTH_NEXTVERF(auth) (*(auth)->ah_ops->ah_nextverf)(auth)
#define AUTH_MARSHALL(auth, xdrs) (*(auth)->ah_ops->ah_marshal)((auth), (xdrs))
#define AUTH_VALIDATE(auth, verfp) (*(auth)->ah_ops->ah_validate)((auth), (verfp))
#define AUTH_REFRESH(auth) (*(auth)->ah_ops->ah_refresh)(auth)
#define AUTH_DESTROY(auth) (*(auth)->ah_ops->ah_destroy)(auth)
/* Aliases without a parameter list replace the bare word wherever it appears after this header,
   struct members and local variables included. */
#define auth_nextverf AUTH_NEXTVERF
#define auth_marshall AUTH_MARSHALL
#define auth_validate AUTH_VALIDATE
#define auth_refresh AUTH_REFRESH
#define auth_destroy AUTH_DESTROY

extern const struct opaque_auth _null_auth;

AUTH *authnone_create(void);
AUTH *authunix_create(const char *machine_name, int uid, int gid, u_int gid_count,
                      const int *gids);
AUTH *authunix_create_default(void);
#define authsys_create authunix_create
#define authsys_create_default authunix_create_default

bool_t xdr_opaque_auth(XDR *xdrs, struct opaque_auth *auth);
bool_t xdr_des_block(XDR *xdrs, des_block *block);

#ifdef __cplusplus
}
#endif

#endif
