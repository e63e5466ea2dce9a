/* Classic ONC RPC source compatibility: port mapper client, mapped onto
 * <QvONCRPC/pmap.h>. */
#ifndef QVONCRPC_CLASSIC_RPC_PMAP_CLNT_H
#define QVONCRPC_CLASSIC_RPC_PMAP_CLNT_H

#include <rpc/pmap_prot.h>

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

bool_t pmap_set(u_int program, u_int version, u_int protocol, u_int port);
bool_t pmap_unset(u_int program, u_int version);
u_short pmap_getport(struct sockaddr_in *address, u_int program, u_int version,
                     u_int protocol);
struct pmaplist *pmap_getmaps(struct sockaddr_in *address);

#ifdef __cplusplus
}
#endif

#endif
