/* Classic ONC RPC source compatibility: service transports, requests and
 * the server registries, mapped onto <QvONCRPC/svc.h> (SVCXPRT,
 * ServiceTransportOps, svc_req, the server exports).
 *
 * svc_fdset here is the system's fd_set of the registered transports'
 * descriptors (below FD_SETSIZE), as classic programs use it: it is the
 * library's svc_classic_fdset. The library's own svc_fdset, a count and a
 * list (<QvONCRPC/svc.h>), is what svc_run watches; C code does not need
 * it. */
#ifndef QVONCRPC_CLASSIC_RPC_SVC_H
#define QVONCRPC_CLASSIC_RPC_SVC_H

#include <rpc/auth.h>
#include <rpc/rpc_msg.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>

#ifdef __cplusplus
extern "C" {
#endif

/* TransportStatus */
enum xprt_stat { XPRT_DIED = 0, XPRT_MOREREQS = 1, XPRT_IDLE = 2 };

typedef struct SVCXPRT SVCXPRT;

/* ServiceTransportOps */
struct xp_ops {
  bool_t (*xp_recv)(SVCXPRT *transport, struct rpc_msg *message);
  enum xprt_stat (*xp_stat)(SVCXPRT *transport);
  bool_t (*xp_getargs)(SVCXPRT *transport, xdrproc_t xargs, void *argsp);
  bool_t (*xp_reply)(SVCXPRT *transport, struct rpc_msg *message);
  bool_t (*xp_freeargs)(SVCXPRT *transport, xdrproc_t xargs, void *argsp);
  void (*xp_destroy)(SVCXPRT *transport);
};

/* SVCXPRT: the socket is the library's 64-bit value; xp_fd is its low
   half, the descriptor as an int (read it; a descriptor always fits). */
struct SVCXPRT {
  __extension__ union {
    int64_t xp_sock;
    int xp_fd;
  };
  u_short xp_port;  /* host byte order */
  const struct xp_ops *xp_ops;
  int xp_addrlen;
  struct sockaddr_in xp_raddr;
  struct opaque_auth xp_verf;
  caddr_t xp_p1;
  caddr_t xp_p2;
};

#define svc_getcaller(x) (&(x)->xp_raddr)

#define SVC_RECV(xprt, msg) (*(xprt)->xp_ops->xp_recv)((xprt), (msg))
#define SVC_STAT(xprt) (*(xprt)->xp_ops->xp_stat)(xprt)
#define SVC_GETARGS(xprt, xargs, argsp) (*(xprt)->xp_ops->xp_getargs)((xprt), (xargs), (argsp))
#define SVC_REPLY(xprt, msg) (*(xprt)->xp_ops->xp_reply)((xprt), (msg))
#define SVC_FREEARGS(xprt, xargs, argsp) \
  (*(xprt)->xp_ops->xp_freeargs)((xprt), (xargs), (argsp))
#define SVC_DESTROY(xprt) (*(xprt)->xp_ops->xp_destroy)(xprt)
#define svc_recv SVC_RECV
#define svc_stat SVC_STAT
#define svc_getargs SVC_GETARGS
#define svc_reply SVC_REPLY
#define svc_freeargs SVC_FREEARGS
#define svc_destroy SVC_DESTROY

/* svc_req */
struct svc_req {
  u_int rq_prog;
  u_int rq_vers;
  u_int rq_proc;
  struct opaque_auth rq_cred;
  caddr_t rq_clntcred;  /* AUTH_UNIX: struct authunix_parms * */
  SVCXPRT *rq_xprt;
};

/* SvcPollFd is struct pollfd; SvcFdBits is fd_set. */
extern struct pollfd *svc_pollfd;
extern int svc_max_pollfd;
extern fd_set svc_classic_fdset;
extern int svc_maxfd;
#define svc_fdset svc_classic_fdset

bool_t xprt_register(SVCXPRT *transport);
void xprt_unregister(SVCXPRT *transport);
bool_t svc_register(SVCXPRT *transport, u_int program, u_int version,
                    void (*dispatch)(struct svc_req *request, SVCXPRT *transport),
                    int protocol);
void svc_unregister(u_int program, u_int version);

bool_t svc_sendreply(SVCXPRT *transport, xdrproc_t xres, void *resp);
bool_t svcerr_decode(SVCXPRT *transport);
bool_t svcerr_noproc(SVCXPRT *transport);
bool_t svcerr_noprog(SVCXPRT *transport);
bool_t svcerr_progvers(SVCXPRT *transport, u_int low, u_int high);
bool_t svcerr_systemerr(SVCXPRT *transport);
bool_t svcerr_auth(SVCXPRT *transport, enum auth_stat why);
bool_t svcerr_weakauth(SVCXPRT *transport);

void svc_getreq(u_int mask);
void svc_getreq_common(int fd);
void svc_getreq_poll(struct pollfd *entries, int ready);
/* Serves the descriptors of set (an fd_set such as select leaves). */
static inline void qv_classic_svc_getreqset(fd_set *set) {
  int fd;
  for (fd = 0; fd < FD_SETSIZE; ++fd) {
    if (FD_ISSET(fd, set)) svc_getreq_common(fd);
  }
}
#define svc_getreqset qv_classic_svc_getreqset
void svc_run(void);
/* Makes a running svc_run return; safe from any thread. */
void svc_run_stop(void);

SVCXPRT *svcudp_create(int sock);
SVCXPRT *svcudp_bufcreate(int64_t sock, u_int sendsize, u_int recvsize);
SVCXPRT *svctcp_create(int64_t sock, u_int sendsize, u_int recvsize);

/* TI-RPC creators over IPv4 UDP and TCP (<netconfig.h>: "udp", "tcp" and
   the nettype classes); see <QvONCRPC/svc.h>. */
struct netconfig;
int svc_create(void (*dispatch)(struct svc_req *request, SVCXPRT *transport), rpcprog_t program,
               rpcvers_t version, const char *nettype);
SVCXPRT *svc_tp_create(void (*dispatch)(struct svc_req *request, SVCXPRT *transport),
                       rpcprog_t program, rpcvers_t version, const struct netconfig *netconf);
bool_t svc_reg(SVCXPRT *transport, rpcprog_t program, rpcvers_t version,
               void (*dispatch)(struct svc_req *request, SVCXPRT *transport),
               const struct netconfig *netconf);
void svc_unreg(rpcprog_t program, rpcvers_t version);
SVCXPRT *svc_tli_create(int fd, const struct netconfig *netconf, const struct t_bind *bindaddr,
                        u_int sendsize, u_int recvsize);

#ifdef __cplusplus
}
#endif

#endif
