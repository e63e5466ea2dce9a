/* Classic ONC RPC source compatibility: RPC message enumerations, as in
 * <QvONCRPC/rpc_msg.h>. The message structure itself (struct rpc_msg) is
 * the library's own layout, whose call and reply parts do not overlap; it
 * stays opaque here. */
#ifndef QVONCRPC_CLASSIC_RPC_RPC_MSG_H
#define QVONCRPC_CLASSIC_RPC_RPC_MSG_H

#include <rpc/auth.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RPC_MSG_VERSION ((u_int)2)

enum msg_type { CALL = 0, REPLY = 1 };
enum reply_stat { MSG_ACCEPTED = 0, MSG_DENIED = 1 };
enum accept_stat {
  SUCCESS = 0,
  PROG_UNAVAIL = 1,
  PROG_MISMATCH = 2,
  PROC_UNAVAIL = 3,
  GARBAGE_ARGS = 4,
  SYSTEM_ERR = 5
};
enum reject_stat { RPC_MISMATCH = 0, AUTH_ERROR = 1 };

struct rpc_msg;

#ifdef __cplusplus
}
#endif

#endif
