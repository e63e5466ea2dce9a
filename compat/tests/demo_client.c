/* Client of demo.x on the rpcgen client stubs: demo_client <host> <udp|tcp>
   calls every procedure of both programs, checks each result and prints
   "ok <protocol>"; exit status 1 (with the failed check on stderr) when
   anything differs. The same source for the libQvONCRPC and the libtirpc
   builds. */
#include "demo.h"

#include "check.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>


/* Builds the record that call_demo sends to demo_echo_1. The record only points at list, blob and
   values, so these must outlive every use of r; blob needs room for 1000 bytes and values for 16
   entries. */
static void fill(record *r, node *list, char *blob, u_int *values) {
  static char name[] = "a record";
  memset(r, 0, sizeof *r);
  r->name = name;
  /* The cast wraps the pattern: i = 36 gives 253, i = 37 gives 260, stored as 4. Zero bytes occur
     too, so the blob must be compared by length, not as a string. */
  for (u_int i = 0; i < 1000; ++i) blob[i] = (char)(i * 7 + 1);
  r->blob.blob_len = 1000;
  r->blob.blob_val = blob;
  for (int i = 0; i < SAMPLES; ++i) r->fixed[i] = -1000 * i - 1;
  for (u_int i = 0; i < 16; ++i) values[i] = 0xF0000000u + i;
  r->values.values_len = 16;
  r->values.values_val = values;
  /* The magnitude exceeds 32 bits, so both halves of the 64-bit value have to survive the trip. */
  r->big = -(((quad_t)1) << 40) - 5;
  r->ubig = 0xFEDCBA9876543210ull;
  r->flag = TRUE;
  r->ratio = 0.375f;
  r->precise = -2.5e300;
  r->tint = BLUE;
  r->form.kind = GREEN;
  r->form.shape_u.side = 1.5f;
  r->list = list;
  /* The last byte is zero and belongs to the id, hence a copy by count. */
  memcpy(r->id, "\x01\x02\x03\x04\xfd\xfe\xff\x00", 8);
  r->counts.a = -7;
  r->counts.b = 0xFFFFFFF0u;
  r->counts.c = TRUE;
  /* Not negative: libtirpc's inline decoding of a long (IXDR_GET_LONG)
     does not sign-extend, even between two libtirpc peers. */
  r->counts.d = 123456;
  /* Above INT32_MAX but below UINT32_MAX: it fits one XDR unit only when treated as unsigned. */
  r->counts.e = 4000000000ul;
  r->counts.f = -300;
  r->counts.g = 65000;
}

/* Walks both lists in step and compares values and labels; nonzero means equal. */
static int same_list(const node *a, const node *b) {
  for (; a != NULL && b != NULL; a = a->next, b = b->next) {
    if (a->value != b->value || strcmp(a->label, b->label) != 0) return 0;
  }
  /* The loop stops at the shorter list's end, so lists match only if both ended together; two
     empty lists are equal. */
  return a == NULL && b == NULL;
}

/* Compares by content, since the decoded record has its own pointers. Lengths are tested before
   memcmp, which keeps it from reading past a shorter result. */
static void check_echo(const record *sent, const record *got) {
  CHECK(strcmp(got->name, sent->name) == 0);
  CHECK(got->blob.blob_len == sent->blob.blob_len &&
        memcmp(got->blob.blob_val, sent->blob.blob_val, sent->blob.blob_len) == 0);
  CHECK(memcmp(got->fixed, sent->fixed, sizeof sent->fixed) == 0);
  CHECK(got->values.values_len == sent->values.values_len &&
        memcmp(got->values.values_val, sent->values.values_val,
               sent->values.values_len * sizeof(u_int)) == 0);
  CHECK(got->big == sent->big);
  CHECK(got->ubig == sent->ubig);
  CHECK(got->flag == TRUE);
  CHECK(got->ratio == sent->ratio);
  CHECK(got->precise == sent->precise);
  CHECK(got->tint == BLUE);
  CHECK(got->form.kind == GREEN && got->form.shape_u.side == 1.5f);
  CHECK(same_list(got->list, sent->list));
  CHECK(memcmp(got->id, sent->id, 8) == 0);
  CHECK(got->counts.a == sent->counts.a);
  CHECK(got->counts.b == sent->counts.b);
  CHECK(got->counts.c == sent->counts.c);
  CHECK(got->counts.d == sent->counts.d);
  CHECK(got->counts.e == sent->counts.e);
  CHECK(got->counts.f == sent->counts.f);
  CHECK(got->counts.g == sent->counts.g);
}

/* Runs the DEMO_PROG calls on one handle. The rpcgen stubs return pointers to static storage, so
   each result is checked and freed before the same stub is called again. */
static void call_demo(CLIENT *client) {
  struct timeval timeout = {10, 0};
  struct timeval read_back = {0, 0};
  node third = {300, "third", NULL};
  node second = {20, "second", &third};
  node first = {1, "first", &second};
  char blob[1000];
  u_int values[16];
  record sent;
  record *echoed;
  int *sum;
  char *name = "world";
  char **hello;

  CHECK(clnt_control(client, CLSET_TIMEOUT, (char *)&timeout));
  CHECK(clnt_control(client, CLGET_TIMEOUT, (char *)&read_back));
  CHECK(read_back.tv_sec == 10 && read_back.tv_usec == 0);

  /* Even a void procedure yields a non-null pointer on success; NULL means the call failed. */
  CHECK(demo_null_1(NULL, client) != NULL);

  fill(&sent, &first, blob, values);
  echoed = demo_echo_1(&sent, client);
  CHECK(echoed != NULL);
  /* CHECK only counts a failure and carries on, so the pointer needs its own guard. */
  if (echoed != NULL) {
    check_echo(&sent, echoed);
    /* Releases what decoding allocated inside the record, not the record itself, which is the
       stub's. */
    CHECK(clnt_freeres(client, (xdrproc_t)xdr_record, (caddr_t)echoed));
  }

  sum = demo_sum_1(&first, client);
  /* 1 + 20 + 300 = 321. The service answers INT32_MIN unless the call comes from the loopback
     address, so this also depends on where the client runs. */
  CHECK(sum != NULL && *sum == 321);

  /* AUTH_UNIX: the service sees machine name and uid. */
  client->cl_auth = authunix_create("classic-test", 1234, 5678, 0, NULL);
  hello = demo_hello_1(&name, client);
  CHECK(hello != NULL && strcmp(*hello, "hello world from classic-test/1234") == 0);
  if (hello != NULL) CHECK(clnt_freeres(client, (xdrproc_t)xdr_wrapstring, (caddr_t)hello));
  /* The handle still points at the destroyed credentials until the next line replaces them; no
     call may come between. */
  auth_destroy(client->cl_auth);
  client->cl_auth = authnone_create();
  hello = demo_hello_1(&name, client);
  CHECK(hello != NULL && strcmp(*hello, "hello world") == 0);
  if (hello != NULL) CHECK(clnt_freeres(client, (xdrproc_t)xdr_wrapstring, (caddr_t)hello));

  /* A procedure the program lacks. */
  CHECK(clnt_call(client, 99, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, timeout) ==
        RPC_PROCUNAVAIL);
  {
    struct rpc_err error;
    /* Reads the status of the handle's latest call, so it must come before any other call. */
    clnt_geterr(client, &error);
    CHECK(error.re_status == RPC_PROCUNAVAIL);
  }
  clnt_perror(client, "procedure 99 (expected)");
}

static void call_other(CLIENT *client) {
  shape in;
  shape *out;
  quad_t number = (((quad_t)1) << 40) + 3;
  quad_t *negated;

  in.kind = RED;
  in.shape_u.radius = 5;
  out = other_flip_2(&in, client);
  CHECK(out != NULL && out->kind == GREEN && out->shape_u.side == 5.0f);
  in.kind = GREEN;
  /* The service converts side to int, which truncates: 2.5 comes back as radius 2. */
  in.shape_u.side = 2.5f;
  out = other_flip_2(&in, client);
  CHECK(out != NULL && out->kind == RED && out->shape_u.radius == 2);
  /* shape_u still holds the earlier side; only the kind is compared for this case. */
  in.kind = BLUE;
  out = other_flip_2(&in, client);
  CHECK(out != NULL && out->kind == BLUE);

  negated = other_negate_2(&number, client);
  CHECK(negated != NULL && *negated == -number);
}

/* The transport's own create function, the port from the port mapper. */
static void call_direct(const char *host, const char *protocol) {
  struct sockaddr_in address;
  struct sockaddr_in server;
  struct timeval retry = {1, 500000};
  struct timeval read_back = {0, 0};
  /* Asks the create function to open a socket itself and store the descriptor here, which the sock
     >= 0 check confirms. */
  int sock = RPC_ANYSOCK;
  node only = {7, "only", NULL};
  int *sum;
  CLIENT *client;
  /* Leaves sin_port zero, which makes the create function look the port up and write it into
     address; the later comparison with the server's address relies on that. */
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  /* inet_addr takes dotted numeric addresses only, so host cannot be a name here. */
  address.sin_addr.s_addr = inet_addr(host);
  if (strcmp(protocol, "udp") == 0) {
    client = clntudp_create(&address, DEMO_PROG, DEMO_VERS, retry, &sock);
    CHECK(client != NULL);
    if (client == NULL) return;
    CHECK(clnt_control(client, CLGET_RETRY_TIMEOUT, (char *)&read_back));
    CHECK(read_back.tv_sec == 1 && read_back.tv_usec == 500000);
  } else {
    /* Zero sizes select the library's default buffers. */
    client = clnttcp_create(&address, DEMO_PROG, DEMO_VERS, &sock, 0, 0);
    CHECK(client != NULL);
    if (client == NULL) return;
  }
  CHECK(sock >= 0);
  CHECK(clnt_control(client, CLGET_SERVER_ADDR, (char *)&server));
  CHECK(server.sin_port != 0 && server.sin_port == address.sin_port);
  sum = demo_sum_1(&only, client);
  CHECK(sum != NULL && *sum == 7);
  clnt_destroy(client);
}

int main(int argc, char **argv) {
  CLIENT *demo;
  CLIENT *other;
  if (argc != 3) {
    fprintf(stderr, "usage: %s host udp|tcp\n", argv[0]);
    return 2;
  }
  demo = clnt_create(argv[1], DEMO_PROG, DEMO_VERS, argv[2]);
  other = clnt_create(argv[1], OTHER_PROG, OTHER_VERS, argv[2]);
  if (demo == NULL || other == NULL) {
    clnt_pcreateerror(argv[1]);
    return 1;
  }
  call_demo(demo);
  call_other(other);
  call_direct(argv[1], argv[2]);
  clnt_destroy(demo);
  clnt_destroy(other);
  /* Failures add up across all three groups of calls, so one failed check does not hide later
     ones. */
  if (g_failures != 0) return 1;
  printf("ok %s\n", argv[2]);
  return 0;
}
