/* Classic ONC RPC source compatibility: everything a classic RPC program
 * (rpcgen's output among them) includes through <rpc/rpc.h>, mapped onto
 * libQvONCRPC. Put this directory (installed as include/QvONCRPC/classic)
 * on the include path instead of the system's RPC headers, and link
 * libQvONCRPC. */
#ifndef QVONCRPC_CLASSIC_RPC_RPC_H
#define QVONCRPC_CLASSIC_RPC_RPC_H

#include <rpc/types.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <rpc/xdr.h>
#include <rpc/auth.h>
#include <rpc/auth_unix.h>
#include <rpc/clnt.h>
#include <rpc/rpc_msg.h>
#include <rpc/svc.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpcb_clnt.h>
#include <netconfig.h>

#endif
