/* The raw ping-pong's client, under the same load loop as the RPC clients
   (load.h): each call writes one message and reads it back with blocking
   calls on a plain loopback TCP socket, default settings, and checks it
   (a sequence number in its first bytes).
     raw_client tcp <port> <message bytes> <threads> <seconds> */
#include "load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

static int g_port;
static size_t g_size;

struct RawClient {
  int fd;
  uint32_t sequence;
  char *out;
  char *in;
};

static void *makeClient(void) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)g_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct RawClient *c = calloc(1, sizeof *c);
  if (c == NULL) return NULL;
  c->out = malloc(g_size);
  c->in = malloc(g_size);
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->out == NULL || c->in == NULL || c->fd < 0 ||
      connect(c->fd, (struct sockaddr *)&address, sizeof address) != 0) {
    perror("raw_client: connect");
    return NULL;
  }
  for (size_t i = 0; i < g_size; ++i) c->out[i] = (char)(i * 7);
  return c;
}

static int oneCall(void *handle) {
  struct RawClient *c = (struct RawClient *)handle;
  ++c->sequence;
  memcpy(c->out, &c->sequence, sizeof c->sequence);
  for (size_t sent = 0; sent < g_size;) {
    const ssize_t n = send(c->fd, c->out + sent, g_size - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      perror("raw_client: send");
      return 1;
    }
    sent += (size_t)n;
  }
  for (size_t have = 0; have < g_size;) {
    const ssize_t n = recv(c->fd, c->in + have, g_size - have, 0);
    if (n <= 0) {
      if (n == 0) fprintf(stderr, "raw_client: the server closed the connection\n");
      else perror("raw_client: recv");
      return 1;
    }
    have += (size_t)n;
  }
  if (memcmp(c->in, c->out, g_size) != 0) {
    fprintf(stderr, "raw_client: the echo came back changed\n");
    return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 6 || strcmp(argv[1], "tcp") != 0 || strtoul(argv[3], NULL, 10) < sizeof(uint32_t)) {
    fprintf(stderr, "usage: raw_client tcp port bytes(>= 4) threads seconds\n");
    return 2;
  }
  g_port = atoi(argv[2]);
  g_size = strtoul(argv[3], NULL, 10);
  return loadMain(atoi(argv[4]), atof(argv[5]), makeClient, oneCall);
}
