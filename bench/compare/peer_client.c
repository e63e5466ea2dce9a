/* The comparison's peer client: libtirpc through rpcgen's client stubs.
   peer_client udp|tcp <port> <echo bytes, 0 = null call> <threads> <seconds> */
#include "load.h"
#include "rpcbench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>

/* Filled in by main before the load threads exist and left alone afterwards, so every thread can
   read them unlocked. */
static int g_tcp;
static int g_port;
static unsigned g_size;
static char *g_payload;

static void *makeClient(void) {
  struct sockaddr_in address;
  int socket = RPC_ANYSOCK;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)g_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CLIENT *client;
  if (g_tcp) {
    /* The two zeros ask for the library's default send and receive buffer sizes. */
    client = clnttcp_create(&address, RPCBENCH_PROG, RPCBENCH_VERS, &socket, 0, 0);
  } else {
    /* Over UDP a request without a reply is sent again after one second, the same interval as in
       ours_client.cc. */
    struct timeval retry = {1, 0};
    client = clntudp_create(&address, RPCBENCH_PROG, RPCBENCH_VERS, retry, &socket);
  }
  if (client == NULL) fprintf(stderr, "%s\n", clnt_spcreateerror("peer_client"));
  return client;
}

static int oneCall(void *handle) {
  CLIENT *client = (CLIENT *)handle;
  if (g_size == 0) {
    /* A void procedure has no result to look at; a non-NULL pointer from the stub is the whole
       sign of success. */
    if (rpcbench_null_1(NULL, client) != NULL) return 0;
    clnt_perror(client, "peer_client");
    return 1;
  }
  rpcbench_blob argument = {g_size, g_payload};
  rpcbench_blob *result = rpcbench_echo_1(&argument, client);
  if (result == NULL) {
    clnt_perror(client, "peer_client");
    return 1;
  }
  /* A length mismatch ends the test before memcmp, which would otherwise read g_size bytes from a
     shorter result. */
  const int same = result->rpcbench_blob_len == g_size &&
                   memcmp(result->rpcbench_blob_val, g_payload, g_size) == 0;
  if (!same) {
    fprintf(stderr, "peer_client: the echo came back changed (%u bytes)\n",
            result->rpcbench_blob_len);
  }
  /* Releases the bytes the decode allocated, so it has to follow both the comparison and the
     message. */
  clnt_freeres(client, (xdrproc_t)xdr_rpcbench_blob, (char *)result);
  return !same;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: peer_client udp|tcp port bytes threads seconds\n");
    return 2;
  }
  g_tcp = strcmp(argv[1], "tcp") == 0;
  g_port = atoi(argv[2]);
  g_size = (unsigned)atoi(argv[3]);
  g_payload = malloc(g_size + 1);
  /* The same byte pattern as in ours_client.cc, so both clients send equal payloads for equal
     sizes. */
  for (unsigned i = 0; i < g_size; ++i) g_payload[i] = (char)(i * 7);
  return loadMain(atoi(argv[4]), atof(argv[5]), makeClient, oneCall);
}
