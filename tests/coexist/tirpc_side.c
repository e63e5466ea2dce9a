/* libtirpc's side of the coexistence test: calls only libtirpc, through its
   own headers, from a shared object of its own that links libtirpc. */
#include <rpc/rpc.h>

#include <pthread.h>
#include <string.h>

#define SIDE_EXPORT __attribute__((visibility("default")))

static const u_long kVersion = 1;

/* Behaves like the handler in qv_side.cc, so either client can call either service and expect the
   same answer. */
static void increment(struct svc_req* request, SVCXPRT* transport) {
  int value = 0;
  if (request->rq_proc == 0) {
    svc_sendreply(transport, (xdrproc_t)xdr_void, NULL);
    return;
  }
  if (request->rq_proc != 1 || !svc_getargs(transport, (xdrproc_t)xdr_int, (caddr_t)&value)) {
    svcerr_noproc(transport);
    return;
  }
  ++value;
  svc_sendreply(transport, (xdrproc_t)xdr_int, (caddr_t)&value);
}

/* Adapts svc_run to the signature pthread_create requires. */
static void* serve(void* unused) {
  (void)unused;
  svc_run();
  return NULL;
}

/* Returns 0 on success, otherwise the stage that failed: 1 encoding, 2 decoding, 3 comparing the
   values. */
SIDE_EXPORT int tirpc_side_xdr(void) {
  char buffer[64];
  XDR stream;
  int value = 0x01020304, back = 0;
  char text[] = "theirs";
  char* pointer = text;
  char* decoded = NULL;
  xdrmem_create(&stream, buffer, sizeof buffer, XDR_ENCODE);
  if (!xdr_int(&stream, &value) || !xdr_string(&stream, &pointer, 64)) return 1;
  /* Rewinds by creating the stream again over the same bytes. They take 16: four for the int, four
     for the length 6, and "theirs" padded from six to eight. */
  xdrmem_create(&stream, buffer, sizeof buffer, XDR_DECODE);
  if (!xdr_int(&stream, &back) || !xdr_string(&stream, &decoded, 64)) return 2;
  int same = back == value && strcmp(decoded, "theirs") == 0;
  xdr_free((xdrproc_t)xdr_wrapstring, (char*)&decoded);
  return same ? 0 : 3;
}

SIDE_EXPORT int tirpc_side_serve(unsigned program) {
  SVCXPRT* udp = svcudp_create(RPC_ANYSOCK);
  SVCXPRT* tcp = svctcp_create(RPC_ANYSOCK, 0, 0);
  if (udp == NULL || tcp == NULL) return 1;
  /* Both transports share one program, version and handler; a nonzero protocol also registers the
     service with rpcbind. */
  if (!svc_register(udp, program, kVersion, increment, IPPROTO_UDP) ||
      !svc_register(tcp, program, kVersion, increment, IPPROTO_TCP)) {
    return 2;
  }
  pthread_t thread;
  return pthread_create(&thread, NULL, serve, NULL) == 0 ? 0 : 3;
}

SIDE_EXPORT int tirpc_side_call(unsigned program, const char* protocol) {
  CLIENT* client = clnt_create("127.0.0.1", program, kVersion, protocol);
  if (client == NULL) return 1;
  int value = 41, result = 0;
  struct timeval wait = {5, 0};
  /* The status is kept in a local because the client is destroyed before the result is judged.
     Sending 41 must bring back 42, so a reply that leaves result at 0 counts as a failure too. */
  enum clnt_stat status = clnt_call(client, 1, (xdrproc_t)xdr_int, (caddr_t)&value,
                                    (xdrproc_t)xdr_int, (caddr_t)&result, wait);
  clnt_destroy(client);
  return status == RPC_SUCCESS && result == 42 ? 0 : 2;
}
