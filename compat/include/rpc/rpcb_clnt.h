/* Classic ONC RPC source compatibility: the TI-RPC port mapper calls,
 * mapped onto <QvONCRPC/pmap.h>; they speak port mapper version 2 (IPv4
 * ports) for the "udp" and "tcp" entries of <netconfig.h>. */
#ifndef QVONCRPC_CLASSIC_RPC_RPCB_CLNT_H
#define QVONCRPC_CLASSIC_RPC_RPCB_CLNT_H

#include <rpc/types.h>

#include <netconfig.h>

#ifdef __cplusplus
extern "C" {
#endif

bool_t rpcb_set(rpcprog_t program, rpcvers_t version, const struct netconfig *netconf,
                const struct netbuf *address);
bool_t rpcb_unset(rpcprog_t program, rpcvers_t version, const struct netconfig *netconf);
bool_t rpcb_getaddr(rpcprog_t program, rpcvers_t version, const struct netconfig *netconf,
                    struct netbuf *address, const char *host);

#ifdef __cplusplus
}
#endif

#endif
