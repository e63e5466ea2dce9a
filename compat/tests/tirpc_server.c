/* A server written for the TI-RPC interface: program 0x20000201 serves
   SQUARE (x * x in version 1, x * x + 1 in version 2, x * x + 2 in version
   3), made with svc_create, svc_tp_create and svc_tli_create with
   rpcb_set, served from a poll loop of its own over svc_pollfd (with the
   argument "select": a select loop over svc_fdset and svc_maxfd). Prints
   "ready <transports>" once serving, or what went wrong on stderr (exit
   status 1). The same source for the libQvONCRPC and the libtirpc builds. */
#include <rpc/rpc.h>

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>

#define SQUARE_PROG 0x20000201
#define SQUAREPROC 1

static void dispatch(struct svc_req *request, SVCXPRT *transport) {
  int value = 0;
  int result;
  switch (request->rq_proc) {
    case NULLPROC:
      (void)svc_sendreply(transport, (xdrproc_t)xdr_void, NULL);
      return;
    case SQUAREPROC:
      if (!svc_getargs(transport, (xdrproc_t)xdr_int, (caddr_t)&value)) {
        svcerr_decode(transport);
        return;
      }
      result = value * value + (int)request->rq_vers - 1;
      (void)svc_sendreply(transport, (xdrproc_t)xdr_int, (caddr_t)&result);
      (void)svc_freeargs(transport, (xdrproc_t)xdr_int, (caddr_t)&value);
      return;
    default:
      svcerr_noproc(transport);
  }
}

static int fail(const char *what) {
  fprintf(stderr, "tirpc_server: %s\n", what);
  return 1;
}

/* Whether the transport's descriptor is among those the poll array and
   the select set show. */
static int watched(const SVCXPRT *transport) {
  int i;
  int found = 0;
  for (i = 0; i < svc_max_pollfd; ++i) {
    if (svc_pollfd[i].fd == transport->xp_fd && (svc_pollfd[i].events & POLLIN)) found = 1;
  }
  return found && FD_ISSET(transport->xp_fd, &svc_fdset);
}

/* The classic loop: select over a copy of svc_fdset, then svc_getreqset. */
static int serve_with_select(void) {
  for (;;) {
    fd_set ready = svc_fdset;
    const int got = select(svc_maxfd + 1, &ready, NULL, NULL, NULL);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("select");
    }
    svc_getreqset(&ready);
  }
}

int main(int argc, char **argv) {
  struct netconfig *udp = getnetconfigent("udp");
  struct netconfig *tcp = getnetconfigent("tcp");
  SVCXPRT *extra;
  SVCXPRT *listener;
  struct sockaddr_in local;
  socklen_t length = sizeof local;
  struct netbuf address;
  struct pollfd *ready = NULL;
  int made;

  if (udp == NULL || tcp == NULL) return fail("no udp or tcp netconfig entry");
  rpcb_unset(SQUARE_PROG, 1, NULL);
  rpcb_unset(SQUARE_PROG, 2, NULL);
  rpcb_unset(SQUARE_PROG, 3, NULL);

  /* Version 1 on every visible IPv4 transport, version 2 on TCP by class
     and on UDP by entry. */
  /* libtirpc's "udp" and "tcp" also make IPv6 transports. */
  made = svc_create(dispatch, SQUARE_PROG, 1, "udp");
  if (made < 1 || svc_create(dispatch, SQUARE_PROG, 1, "tcp") < 1) {
    return fail("svc_create of version 1");
  }
  if (svc_create(dispatch, SQUARE_PROG, 2, "tcp") < 1) return fail("svc_create of version 2");
  extra = svc_tp_create(dispatch, SQUARE_PROG, 2, udp);
  if (extra == NULL || !watched(extra)) return fail("svc_tp_create of version 2");

  /* Version 3 on a transport of its own, announced by hand. */
  listener = svc_tli_create(RPC_ANYFD, tcp, NULL, 0, 0);
  if (listener == NULL || !watched(listener)) return fail("svc_tli_create");
  if (getsockname(listener->xp_fd, (struct sockaddr *)&local, &length) != 0) {
    return fail("getsockname of xp_fd");
  }
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.maxlen = address.len = sizeof local;
  address.buf = &local;
  if (!svc_reg(listener, SQUARE_PROG, 3, dispatch, NULL)) return fail("svc_reg");
  if (!rpcb_set(SQUARE_PROG, 3, tcp, &address)) return fail("rpcb_set");
  freenetconfigent(udp);
  freenetconfigent(tcp);

  printf("ready %d\n", svc_max_pollfd);
  fflush(stdout);
  if (argc > 1 && strcmp(argv[1], "select") == 0) return serve_with_select();
  for (;;) {
    /* The array may grow and its entries change while serving: a copy per
       round, as long-running servers keep it. */
    int count = svc_max_pollfd;
    int got;
    struct pollfd *grown = (struct pollfd *)realloc(ready, sizeof *ready * (size_t)(count + 1));
    if (grown == NULL) return fail("out of memory");
    ready = grown;
    memcpy(ready, svc_pollfd, sizeof *ready * (size_t)count);
    got = poll(ready, (nfds_t)count, -1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    svc_getreq_poll(ready, got);
  }
}
