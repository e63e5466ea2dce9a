/* Test peer built with libtirpc: serves CALC_PROG on UDP and TCP sockets
   bound to 127.0.0.1 with ports chosen by the system, prints "udp tcp" port
   numbers on one line and serves until killed (or for at most two minutes).
   Nothing is registered with a port mapper: the tests do that themselves. */
#include "calc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

void calc_prog_1(struct svc_req *request, SVCXPRT *transport);

void *calc_null_1_svc(void *argument, struct svc_req *request) {
  static char nothing;
  (void)argument;
  (void)request;
  return &nothing;
}

calc_blob *calc_echo_1_svc(calc_blob *argument, struct svc_req *request) {
  static calc_blob result;
  (void)request;
  free(result.calc_blob_val);
  result.calc_blob_len = argument->calc_blob_len;
  result.calc_blob_val = malloc(argument->calc_blob_len + 1);
  if (argument->calc_blob_len > 0) {
    memcpy(result.calc_blob_val, argument->calc_blob_val, argument->calc_blob_len);
  }
  return &result;
}

int *calc_add_1_svc(calc_pair *argument, struct svc_req *request) {
  static int sum;
  (void)request;
  sum = argument->a + argument->b;
  return &sum;
}

static int loopbackSocket(int type) {
  struct sockaddr_in address;
  int s = socket(AF_INET, type, 0);
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, (struct sockaddr *)&address, sizeof address) != 0) {
    perror("bind");
    exit(1);
  }
  if (type == SOCK_STREAM && listen(s, 16) != 0) {
    perror("listen");
    exit(1);
  }
  return s;
}

int main(void) {
  SVCXPRT *udp = svcudp_create(loopbackSocket(SOCK_DGRAM));
  SVCXPRT *tcp = svctcp_create(loopbackSocket(SOCK_STREAM), 0, 0);
  if (udp == NULL || tcp == NULL ||
      !svc_register(udp, CALC_PROG, CALC_VERS, calc_prog_1, 0) ||
      !svc_register(tcp, CALC_PROG, CALC_VERS, calc_prog_1, 0)) {
    fprintf(stderr, "calc_server: cannot serve\n");
    return 1;
  }
  alarm(120);
  printf("%u %u\n", (unsigned)udp->xp_port, (unsigned)tcp->xp_port);
  fflush(stdout);
  svc_run();
  return 1;
}
