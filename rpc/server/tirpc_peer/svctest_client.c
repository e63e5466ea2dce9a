/* A libtirpc client for the server tests. It asks the port mapper at
   127.0.0.1 for the test service and runs every case over one protocol,
   printing one line per case: its name, the clnt_stat number and details.
   Usage: svctest_client udp|tcp */
#include "svctest.h"

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

static struct timeval kTimeout = {5, 0};

/* libtirpc keeps a few allocations until exit; in a sanitizer build of
   this peer they are not ours to report. */
__attribute__((visibility("default"), used)) const char* __asan_default_options(void) {
  return "detect_leaks=0";
}

/* An authentication that sends a fixed credential as it is. */
struct fixed_auth {
  AUTH auth;
  int flavour;
  unsigned char body[400];
  unsigned length;
};

static void fixed_nextverf(AUTH* auth) { (void)auth; }
static int fixed_marshal(AUTH* auth, XDR* xdrs) {
  struct fixed_auth* f = (struct fixed_auth*)auth;
  struct opaque_auth cred = {f->flavour, (caddr_t)f->body, f->length};
  struct opaque_auth verf = {AUTH_NONE, NULL, 0};
  return xdr_opaque_auth(xdrs, &cred) && xdr_opaque_auth(xdrs, &verf);
}
static int fixed_validate(AUTH* auth, struct opaque_auth* verf) {
  (void)auth;
  (void)verf;
  return 1;
}
static int fixed_refresh(AUTH* auth, void* arg) {
  (void)auth;
  (void)arg;
  return 0;
}
static void fixed_destroy(AUTH* auth) { (void)auth; }
static int fixed_wrap(AUTH* auth, XDR* xdrs, xdrproc_t proc, caddr_t where) {
  (void)auth;
  return proc(xdrs, where);
}
static struct auth_ops fixed_ops = {fixed_nextverf, fixed_marshal, fixed_validate,
                                    fixed_refresh,  fixed_destroy, fixed_wrap, fixed_wrap};

static void put_unit(struct fixed_auth* f, unsigned value) {
  unsigned net = htonl(value);
  memcpy(f->body + f->length, &net, 4);
  f->length += 4;
}

static CLIENT* client_for(const char* proto, struct sockaddr_in* server, unsigned long program,
                          unsigned long version) {
  int sock = RPC_ANYSOCK;
  if (strcmp(proto, "udp") == 0) {
    struct timeval retry = {1, 0};
    return clntudp_create(server, program, version, retry, &sock);
  }
  return clnttcp_create(server, program, version, &sock, 0, 0);
}

static void report(const char* name, CLIENT* client, enum clnt_stat stat) {
  struct rpc_err error;
  clnt_geterr(client, &error);
  if (stat == RPC_PROGVERSMISMATCH) {
    printf("%s %d %lu %lu\n", name, (int)stat, (unsigned long)error.re_vers.low,
           (unsigned long)error.re_vers.high);
  } else if (stat == RPC_AUTHERROR) {
    printf("%s %d %d\n", name, (int)stat, (int)error.re_why);
  } else {
    printf("%s %d\n", name, (int)stat);
  }
}

/* One call of procedure with the given arguments and result filters. */
static void run(const char* name, const char* proto, struct sockaddr_in* server,
                unsigned long program, unsigned long version, unsigned long procedure,
                xdrproc_t args, void* argp, AUTH* auth) {
  CLIENT* client = client_for(proto, server, program, version);
  if (client == NULL) {
    printf("%s create-failed\n", name);
    return;
  }
  if (auth != NULL) client->cl_auth = auth;
  int result = 0;
  enum clnt_stat stat =
      clnt_call(client, procedure, args, argp, (xdrproc_t)xdr_int, (caddr_t)&result, kTimeout);
  report(name, client, stat);
  if (auth != NULL) client->cl_auth = authnone_create();
  clnt_destroy(client);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* proto = argv[1];
  setvbuf(stdout, NULL, _IONBF, 0);

  /* Through the port mapper, with the rpcgen stub. */
  CLIENT* client = clnt_create("127.0.0.1", SVCTEST_PROG, SVCTEST_VERS, proto);
  if (client == NULL) {
    printf("create %s", clnt_spcreateerror("failed"));
    return 1;
  }
  int value = 41;
  int* incremented = svctest_increment_1(&value, client);
  printf("increment %d\n", incremented ? *incremented : -1);

  AUTH* unix_auth = authunix_create("peerhost", 1234, 56, 1, (uid_t[]){7});
  client->cl_auth = unix_auth;
  incremented = svctest_increment_1(&value, client);
  printf("increment-unix %d\n", incremented ? *incremented : -1);
  client->cl_auth = authnone_create();
  auth_destroy(unix_auth);
  clnt_destroy(client);

  /* The service's port, for the error cases. */
  struct sockaddr_in server;
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int protocol = strcmp(proto, "udp") == 0 ? IPPROTO_UDP : IPPROTO_TCP;
  unsigned short port = pmap_getport(&server, SVCTEST_PROG, SVCTEST_VERS, protocol);
  printf("port %u\n", port);
  server.sin_port = htons(port);

  run("progunavail", proto, &server, SVCTEST_PROG + 1, 1, 0, (xdrproc_t)xdr_void, NULL, NULL);
  run("progvers", proto, &server, SVCTEST_PROG, 2, 0, (xdrproc_t)xdr_void, NULL, NULL);
  run("procunavail", proto, &server, SVCTEST_PROG, 1, 99, (xdrproc_t)xdr_void, NULL, NULL);
  run("garbage", proto, &server, SVCTEST_PROG, 1, SVCTEST_INCREMENT, (xdrproc_t)xdr_void, NULL,
      NULL);

  static struct fixed_auth flavour3 = {{{0}, {0}, {{0}}, &fixed_ops, NULL}, 3, {0}, 0};
  put_unit(&flavour3, 0);
  run("auth3", proto, &server, SVCTEST_PROG, 1, 0, (xdrproc_t)xdr_void, NULL, &flavour3.auth);

  /* AUTH_UNIX whose machine name claims 300 characters. */
  static struct fixed_auth long_name = {{{0}, {0}, {{0}}, &fixed_ops, NULL}, AUTH_UNIX, {0}, 0};
  put_unit(&long_name, 1);
  put_unit(&long_name, 300);
  for (int i = 0; i < 20; ++i) put_unit(&long_name, 0x61616161);
  run("badunix-name", proto, &server, SVCTEST_PROG, 1, 0, (xdrproc_t)xdr_void, NULL,
      &long_name.auth);

  /* AUTH_UNIX whose group count runs past the credential. */
  static struct fixed_auth short_groups = {{{0}, {0}, {{0}}, &fixed_ops, NULL}, AUTH_UNIX, {0}, 0};
  put_unit(&short_groups, 1);
  put_unit(&short_groups, 0);
  put_unit(&short_groups, 0);
  put_unit(&short_groups, 0);
  put_unit(&short_groups, 5);
  put_unit(&short_groups, 1);
  run("badunix-groups", proto, &server, SVCTEST_PROG, 1, 0, (xdrproc_t)xdr_void, NULL,
      &short_groups.auth);

  if (protocol == IPPROTO_UDP) {
    /* An indirect call through the port mapper. */
    struct sockaddr_in mapper = server;
    mapper.sin_port = htons(111);
    int argument = 9;
    int result = 0;
    unsigned long service_port = 0;
    enum clnt_stat stat = pmap_rmtcall(&mapper, SVCTEST_PROG, SVCTEST_VERS, SVCTEST_INCREMENT,
                                       (xdrproc_t)xdr_int, (caddr_t)&argument, (xdrproc_t)xdr_int,
                                       (caddr_t)&result, kTimeout, &service_port);
    printf("callit %d %d %lu\n", (int)stat, result, service_port);
  }
  return 0;
}
