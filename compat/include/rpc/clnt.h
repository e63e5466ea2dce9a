/* Classic ONC RPC source compatibility: client handles, mapped onto
 * <QvONCRPC/clnt.h> (CLIENT, ClientOps, RpcStatus, RpcError, the client
 * exports). Time-outs are the system's struct timeval here, as classic
 * callers pass them; the macros convert to the library's two 32-bit
 * fields (rpc_timeval), seconds beyond 32 bits becoming the largest value. */
#ifndef QVONCRPC_CLASSIC_RPC_CLNT_H
#define QVONCRPC_CLASSIC_RPC_CLNT_H

#include <rpc/auth.h>

#include <netinet/in.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* RpcStatus */
enum clnt_stat {
  /* cl_call hands these values back directly from the library, so each number has to equal its
     RpcStatus counterpart. */
  RPC_SUCCESS = 0,
  RPC_CANTENCODEARGS = 1,
  RPC_CANTDECODERES = 2,
  RPC_CANTSEND = 3,
  RPC_CANTRECV = 4,
  RPC_TIMEDOUT = 5,
  RPC_VERSMISMATCH = 6,
  RPC_AUTHERROR = 7,
  RPC_PROGUNAVAIL = 8,
  RPC_PROGVERSMISMATCH = 9,
  RPC_PROCUNAVAIL = 10,
  RPC_CANTDECODEARGS = 11,
  RPC_SYSTEMERROR = 12,
  RPC_UNKNOWNHOST = 13,
  RPC_PMAPFAILURE = 14,
  RPC_PROGNOTREGISTERED = 15,
  RPC_FAILED = 16,
  RPC_UNKNOWNPROTO = 17
};

/* RpcError: versions are the library's 32-bit values. */
struct rpc_err {
  /* Tells which member of ru is meaningful: RE_why goes with RPC_AUTHERROR, RE_vers with the
     version mismatches and RE_errno with RPC_CANTSEND and RPC_CANTRECV. Check it before reading
     the union. */
  enum clnt_stat re_status;
  union {
    int RE_errno;
    enum auth_stat RE_why;
    struct {
      uint32_t low;
      uint32_t high;
    } RE_vers;
    struct {
      int32_t s1;
      int32_t s2;
    } RE_lb;
  } ru;
};
/* These let callers write err.re_errno although the field sits inside ru. They are plain text
   replacements, so the four names cannot serve as ordinary identifiers after this header. */
#define re_errno ru.RE_errno
#define re_why ru.RE_why
#define re_vers ru.RE_vers
#define re_lb ru.RE_lb

/* rpc_timeval */
struct rpc_timeval {
  /* Two 32-bit fields, whatever the width of the system's struct timeval. A pointer to the system
     type must not be cast to this one: with 64-bit little-endian fields, {5, 250000} would be read
     as 5 s and 0 us, the second half of the seconds being taken for the microseconds. */
  int32_t tv_sec;
  int32_t tv_usec;
};

static inline struct rpc_timeval qv_classic_timeval(struct timeval time) {
  struct rpc_timeval converted;
  /* Clamping keeps the sign of a huge time-out: 3000000000 s becomes 2147483647, where a bare cast
     would typically turn it negative. */
  converted.tv_sec = time.tv_sec > INT32_MAX ? INT32_MAX
                     : time.tv_sec < INT32_MIN ? INT32_MIN
                                               : (int32_t)time.tv_sec;
  /* Microseconds are narrowed but not carried into the seconds, so {1, 1500000} stays {1,
     1500000}; callers pass a normalised value. */
  converted.tv_usec = (int32_t)time.tv_usec;
  return converted;
}

typedef struct CLIENT CLIENT;

/* ClientOps */
struct clnt_ops {
  /* Takes the converted time-out by value. Code that calls through the table instead of CLNT_CALL
     has to run qv_classic_timeval itself. */
  enum clnt_stat (*cl_call)(CLIENT *client, u_int procedure, xdrproc_t xargs, void *argsp,
                            xdrproc_t xres, void *resp, struct rpc_timeval timeout);
  void (*cl_abort)(CLIENT *client);
  void (*cl_geterr)(CLIENT *client, struct rpc_err *error);
  bool_t (*cl_freeres)(CLIENT *client, xdrproc_t xres, void *resp);
  void (*cl_destroy)(CLIENT *client);
  /* The type behind info depends on the request, and the compiler cannot check it. For time-outs
     this entry expects a struct rpc_timeval, unlike CLNT_CONTROL, which takes a struct timeval. */
  bool_t (*cl_control)(CLIENT *client, u_int request, void *info);
};

/* CLIENT */
struct CLIENT {
  AUTH *cl_auth;
  const struct clnt_ops *cl_ops;
  caddr_t cl_private;
};

/* Control requests. The time-out ones take a struct timeval here. The
   TI-RPC ones keep their classic numbers here; the library numbers them
   0x100 + those (CLNT_GET_FD and its companions). */
#define CLSET_TIMEOUT 1
#define CLGET_TIMEOUT 2
#define CLGET_SERVER_ADDR 3
#define CLSET_RETRY_TIMEOUT 4
#define CLGET_RETRY_TIMEOUT 5
#define CLGET_FD 6       /* int * */
#define CLGET_SVC_ADDR 7 /* struct netbuf *: points into the handle */
#define CLGET_VERS 12    /* rpcvers_t * */
#define CLSET_VERS 13    /* rpcvers_t *: later calls carry this version */
#define CLGET_PROG 14    /* rpcprog_t * */
#define CLSET_PROG 15    /* rpcprog_t *: later calls carry this program */
/* Added to the six TI-RPC requests on their way to the library: CLGET_FD goes out as 0x106 and
   CLSET_PROG as 0x10F. */
#define QV_CLASSIC_TIRPC_CONTROL 0x100

/* Stands between CLNT_CONTROL and the handle's cl_control entry, translating whatever differs
   between the two sides: the layout of time-outs and the numbers of the TI-RPC requests. The
   result is the one cl_control returned. */
static inline bool_t qv_classic_clnt_control(CLIENT *client, u_int request, void *info) {
  struct rpc_timeval time;
  /* Only a pointer conversion at this point; it is dereferenced in the time-out cases alone, where
     info must point to a struct timeval and must not be null. */
  struct timeval *classic = (struct timeval *)info;
  bool_t done;
  switch (request) {
    case CLSET_TIMEOUT:
    case CLSET_RETRY_TIMEOUT:
      time = qv_classic_timeval(*classic);
      return (*client->cl_ops->cl_control)(client, request, &time);
    case CLGET_TIMEOUT:
    case CLGET_RETRY_TIMEOUT:
      /* The library fills the local copy, which is widened into the caller's struct only on
         success. After a failure the caller's struct is unchanged and the uninitialised local is
         not read. */
      done = (*client->cl_ops->cl_control)(client, request, &time);
      if (done) {
        classic->tv_sec = time.tv_sec;
        classic->tv_usec = time.tv_usec;
      }
      return done;
    /* These requests need a new number but no conversion, so info passes through untouched. A
       TI-RPC request added above must also be listed here, or it would reach the library under its
       classic number. */
    case CLGET_FD:
    case CLGET_SVC_ADDR:
    case CLGET_VERS:
    case CLSET_VERS:
    case CLGET_PROG:
    case CLSET_PROG:
      return (*client->cl_ops->cl_control)(client, QV_CLASSIC_TIRPC_CONTROL + request, info);
    /* Other requests, CLGET_SERVER_ADDR among them, go through as they are. So does a request
       already in the library's numbering, such as 0x106, which therefore is not shifted twice. */
    default:
      return (*client->cl_ops->cl_control)(client, request, info);
  }
}

/* Despite its name, secs is a whole struct timeval, not a number of seconds. The handle expression
   is expanded twice, so it must have no side effects. */
#define CLNT_CALL(rh, proc, xargs, argsp, xres, resp, secs)                           \
  ((*(rh)->cl_ops->cl_call)((rh), (proc), (xargs), (argsp), (xres), (resp), \
                            qv_classic_timeval(secs)))
#define CLNT_ABORT(rh) (*(rh)->cl_ops->cl_abort)(rh)
#define CLNT_GETERR(rh, errp) (*(rh)->cl_ops->cl_geterr)((rh), (errp))
#define CLNT_FREERES(rh, xres, resp) (*(rh)->cl_ops->cl_freeres)((rh), (xres), (resp))
/* Going through a function evaluates rh once, unlike the neighbouring macros, which expand it
   twice. */
#define CLNT_CONTROL(rh, request, info) qv_classic_clnt_control((rh), (request), (info))
#define CLNT_DESTROY(rh) (*(rh)->cl_ops->cl_destroy)(rh)
#define clnt_call CLNT_CALL
#define clnt_abort CLNT_ABORT
#define clnt_geterr CLNT_GETERR
#define clnt_freeres CLNT_FREERES
#define clnt_control CLNT_CONTROL
#define clnt_destroy CLNT_DESTROY

/* Stored in *sockp before a create call, it asks the library to open a socket of its own;
   otherwise *sockp names the descriptor to use. */
#define RPC_ANYSOCK (-1)
#define UDPMSGSIZE 8800
/* The cast gives the type cl_call expects for a procedure, but it also makes the macro unusable in
   an #if expression. */
#define NULLPROC ((u_int)0)

/* RpcCreateError */
struct rpc_createerr {
  enum clnt_stat cf_stat;
  struct rpc_err cf_error;
};
/* Holds the reason when a create function returns null: there is no handle yet to pass to
   clnt_geterr. Read it before the next create call, which may replace it. */
extern struct rpc_createerr rpc_createerr;

CLIENT *clnt_create(const char *host, u_int program, u_int version, const char *protocol);
CLIENT *clnttcp_create(struct sockaddr_in *address, u_int program, u_int version, int *sockp,
                       u_int sendsize, u_int recvsize);
CLIENT *clntudp_create(struct sockaddr_in *address, u_int program, u_int version,
                       struct rpc_timeval wait, int *sockp);
CLIENT *clntudp_bufcreate(struct sockaddr_in *address, u_int program, u_int version,
                          struct rpc_timeval wait, int *sockp, u_int sendsize,
                          u_int recvsize);
/* The UDP create functions take the retry interval as a struct timeval. */
#define clntudp_create(address, program, version, wait, sockp) \
  (clntudp_create)((address), (program), (version), qv_classic_timeval(wait), (sockp))
/* The macro has to follow the prototype, which it would otherwise rewrite. It applies only where
   the name is directly followed by a parenthesis, so taking the function's address yields the real
   one, whose wait is a struct rpc_timeval. */
#define clntudp_bufcreate(address, program, version, wait, sockp, sendsize, recvsize) \
  (clntudp_bufcreate)((address), (program), (version), qv_classic_timeval(wait), (sockp), \
                      (sendsize), (recvsize))

/* Error texts. The printing forms hand their text to the library's
   diagnostic sink (see <QvONCRPC/diagnostics.h>), standard error when the
   environment sets QV_RPC_DIAGNOSTICS=stderr. */
const char *clnt_sperrno(enum clnt_stat status);
char *clnt_sperror(CLIENT *client, const char *prefix);
char *clnt_spcreateerror(const char *prefix);
void clnt_perrno(enum clnt_stat status);
void clnt_perror(CLIENT *client, const char *prefix);
void clnt_pcreateerror(const char *prefix);

void get_myaddress(struct sockaddr_in *address);

/* TI-RPC creators over IPv4 UDP and TCP (<netconfig.h>: "udp", "tcp" and
   the nettype classes); see <QvONCRPC/clnt.h>. Time-outs are struct
   timeval here. */
struct netconfig;
CLIENT *clnt_tp_create(const char *host, rpcprog_t program, rpcvers_t version,
                       const struct netconfig *netconf);
/* Declared with the library's time-out type; ordinary calls by this name are redirected by the
   macro near the end of the header, so callers pass a struct timeval pointer. */
CLIENT *clnt_tp_create_timed(const char *host, rpcprog_t program, rpcvers_t version,
                             const struct netconfig *netconf, const struct rpc_timeval *timeout);
CLIENT *clnt_create_timed(const char *host, rpcprog_t program, rpcvers_t version,
                          const char *nettype, const struct rpc_timeval *timeout);
CLIENT *clnt_create_vers(const char *host, rpcprog_t program, rpcvers_t *version,
                         rpcvers_t low, rpcvers_t high, const char *nettype);
CLIENT *clnt_create_vers_timed(const char *host, rpcprog_t program, rpcvers_t *version,
                               rpcvers_t low, rpcvers_t high, const char *nettype,
                               const struct rpc_timeval *timeout);
CLIENT *clnt_tli_create(int fd, const struct netconfig *netconf, const struct netbuf *svcaddr,
                        rpcprog_t program, rpcvers_t version, u_int sendsize, u_int recvsize);

/* A struct timeval pointer as the library's (null stays null). */
static inline const struct rpc_timeval *qv_classic_timeval_pointer(const struct timeval *time,
                                                                   struct rpc_timeval *room) {
  /* Keeps an absent time-out distinct from a zero one: null goes on to the library as null, while
     {0, 0} is converted and passed as a real value. */
  if (time == NULL) return NULL;
  *room = qv_classic_timeval(*time);
  /* The result points into the caller's room, so room must outlive every use of it. */
  return room;
}
/* Holds the converted time-out in its own frame, which lasts until the library call returns. The
   parenthesised callee name reaches the real function even where the macro of the same name is
   defined. */
static inline CLIENT *qv_classic_clnt_tp_create_timed(const char *host, rpcprog_t program,
                                                      rpcvers_t version,
                                                      const struct netconfig *netconf,
                                                      const struct timeval *timeout) {
  struct rpc_timeval room;
  return (clnt_tp_create_timed)(host, program, version, netconf,
                                qv_classic_timeval_pointer(timeout, &room));
}
static inline CLIENT *qv_classic_clnt_create_timed(const char *host, rpcprog_t program,
                                                   rpcvers_t version, const char *nettype,
                                                   const struct timeval *timeout) {
  struct rpc_timeval room;
  return (clnt_create_timed)(host, program, version, nettype,
                             qv_classic_timeval_pointer(timeout, &room));
}
/* Only the time-out is converted. The version pointer is handed on unchanged, so whatever the
   library stores there lands directly in the caller's variable. */
static inline CLIENT *qv_classic_clnt_create_vers_timed(const char *host, rpcprog_t program,
                                                        rpcvers_t *version, rpcvers_t low,
                                                        rpcvers_t high, const char *nettype,
                                                        const struct timeval *timeout) {
  struct rpc_timeval room;
  return (clnt_create_vers_timed)(host, program, version, low, high, nettype,
                                  qv_classic_timeval_pointer(timeout, &room));
}
/* These three macros come after the prototypes and wrappers because they would rewrite the
   declarations. Each argument is expanded once, so side effects in arguments happen once, and a
   null time-out is accepted. */
#define clnt_tp_create_timed(host, program, version, netconf, timeout) \
  qv_classic_clnt_tp_create_timed((host), (program), (version), (netconf), (timeout))
#define clnt_create_timed(host, program, version, nettype, timeout) \
  qv_classic_clnt_create_timed((host), (program), (version), (nettype), (timeout))
#define clnt_create_vers_timed(host, program, version, low, high, nettype, timeout)          \
  qv_classic_clnt_create_vers_timed((host), (program), (version), (low), (high), (nettype), \
                                    (timeout))

#ifdef __cplusplus
}
#endif

#endif
