/* A client written for the TI-RPC interface, of the program tirpc_server.c
   serves: tirpc_client <host> finds versions with clnt_create_vers,
   switches them with CLSET_VERS, reads the handle with the CLGET_*
   requests, looks addresses up with rpcb_getaddr and makes clients with
   clnt_tp_create, clnt_tli_create, clnt_create_timed and clnt_create of a
   nettype class. Prints "ok", or
   each failed check on stderr (exit status 1). The same source for the
   libQvONCRPC and the libtirpc builds. */
#include <rpc/rpc.h>

#include "check.h"

#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#define SQUARE_PROG 0x20000201
#define SQUAREPROC 1


static const struct timeval kWait = {5, 0};

/* SQUARE of value through client; -1 when the call fails. */
static int square(CLIENT *client, int value) {
  int result = -1;
  if (clnt_call(client, SQUAREPROC, (xdrproc_t)xdr_int, (caddr_t)&value, (xdrproc_t)xdr_int,
                (caddr_t)&result, kWait) != RPC_SUCCESS) {
    return -1;
  }
  return result;
}

/* The port of (version, netid) from the host's port mapper; 0 when none.
   address is filled in. */
static unsigned lookup(const char *host, rpcvers_t version, const char *netid,
                       struct sockaddr_in *address) {
  struct netconfig *entry = getnetconfigent(netid);
  struct netbuf found;
  bool_t done;
  if (entry == NULL) return 0;
  memset(address, 0, sizeof *address);
  found.maxlen = sizeof *address;
  found.len = 0;
  found.buf = address;
  done = rpcb_getaddr(SQUARE_PROG, version, entry, &found, host);
  freenetconfigent(entry);
  if (!done || found.len < sizeof *address || address->sin_family != AF_INET) return 0;
  return ntohs(address->sin_port);
}

static void switch_versions(const char *host) {
  rpcvers_t version = 0;
  rpcvers_t read_back = 0;
  rpcprog_t program = 0;
  rpcvers_t one = 1;
  rpcvers_t nine = 9;
  int fd = -1;
  struct netbuf server;
  struct rpc_err error;
  struct sockaddr_in expected;
  int value = 7;
  int result;
  CLIENT *client = clnt_create_vers(host, SQUARE_PROG, &version, 1, 2, "tcp");
  CHECK(client != NULL);
  if (client == NULL) {
    clnt_pcreateerror(host);
    return;
  }
  CHECK(version == 2);
  CHECK(square(client, 7) == 50);

  CHECK(clnt_control(client, CLSET_VERS, (char *)&one));
  CHECK(clnt_control(client, CLGET_VERS, (char *)&read_back) && read_back == 1);
  CHECK(square(client, 7) == 49);
  CHECK(clnt_control(client, CLGET_PROG, (char *)&program) && program == SQUARE_PROG);
  CHECK(clnt_control(client, CLGET_FD, (char *)&fd) && fd >= 0);
  memset(&server, 0, sizeof server);
  CHECK(clnt_control(client, CLGET_SVC_ADDR, (char *)&server));
  CHECK(server.len >= sizeof(struct sockaddr_in) && server.buf != NULL);
  if (server.buf != NULL) {
    const struct sockaddr_in *at = (const struct sockaddr_in *)server.buf;
    CHECK(at->sin_family == AF_INET);
    CHECK(ntohs(at->sin_port) == lookup(host, 2, "tcp", &expected));
  }

  /* A version the server does not serve: its range comes back. */
  CHECK(clnt_control(client, CLSET_VERS, (char *)&nine));
  result = -1;
  CHECK(clnt_call(client, SQUAREPROC, (xdrproc_t)xdr_int, (caddr_t)&value, (xdrproc_t)xdr_int,
                  (caddr_t)&result, kWait) == RPC_PROGVERSMISMATCH);
  clnt_geterr(client, &error);
  CHECK(error.re_vers.low == 1 && error.re_vers.high == 3);
  clnt_destroy(client);

  /* No version in range. */
  CHECK(clnt_create_vers(host, SQUARE_PROG, &version, 4, 8, "tcp") == NULL);
  CHECK(rpc_createerr.cf_stat == RPC_PROGVERSMISMATCH);
}

static void other_creators(const char *host) {
  struct netconfig *tcp = getnetconfigent("tcp");
  struct netconfig *udp = getnetconfigent("udp");
  struct sockaddr_in address;
  struct netbuf server;
  struct timeval limit = {3, 0};
  CLIENT *client;
  unsigned port;
  CHECK(tcp != NULL && udp != NULL);
  if (tcp == NULL || udp == NULL) return;

  CHECK(lookup(host, 1, "udp", &address) != 0);
  CHECK(lookup(host, 2, "udp", &address) != 0);
  CHECK(lookup(host, 3, "tcp", &address) != 0);

  client = clnt_tp_create(host, SQUARE_PROG, 3, tcp);
  CHECK(client != NULL);
  if (client != NULL) {
    CHECK(square(client, 3) == 11);
    clnt_destroy(client);
  }

  port = lookup(host, 2, "udp", &address);
  CHECK(port != 0);
  server.maxlen = server.len = sizeof address;
  server.buf = &address;
  client = clnt_tli_create(RPC_ANYFD, udp, &server, SQUARE_PROG, 2, 0, 0);
  CHECK(client != NULL);
  if (client != NULL) {
    CHECK(square(client, 4) == 17);
    clnt_destroy(client);
  }

  client = clnt_create_timed(host, SQUARE_PROG, 1, "udp", &limit);
  CHECK(client != NULL);
  if (client != NULL) {
    CHECK(square(client, 5) == 25);
    clnt_destroy(client);
  }

  /* A nettype class where a protocol name also goes. */
  client = clnt_create(host, SQUARE_PROG, 2, "circuit_v");
  CHECK(client != NULL);
  if (client != NULL) {
    CHECK(square(client, 6) == 37);
    clnt_destroy(client);
  }
  freenetconfigent(tcp);
  freenetconfigent(udp);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s host\n", argv[0]);
    return 2;
  }
  switch_versions(argv[1]);
  other_creators(argv[1]);
  if (g_failures != 0) return 1;
  printf("ok\n");
  return 0;
}
