/* Classic ONC RPC source compatibility: AUTH_UNIX parameters, mapped onto
 * <QvONCRPC/auth.h> (authunix_parms). A service finds them behind
 * rq_clntcred of a request whose rq_cred.oa_flavor is AUTH_UNIX. */
#ifndef QVONCRPC_CLASSIC_RPC_AUTH_UNIX_H
#define QVONCRPC_CLASSIC_RPC_AUTH_UNIX_H

#include <rpc/auth.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_MACHINE_NAME 255
#define NGRPS 16

/* authunix_parms: identities are the library's 32-bit signed values. */
struct authunix_parms {
  uint32_t aup_time;
  char *aup_machname;
  int32_t aup_uid;
  int32_t aup_gid;
  u_int aup_len;
  int32_t *aup_gids;
};
#define authsys_parms authunix_parms

bool_t xdr_authunix_parms(XDR *xdrs, struct authunix_parms *parms);

#ifdef __cplusplus
}
#endif

#endif
