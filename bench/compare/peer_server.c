/* The comparison's peer server: libtirpc with rpcgen's dispatch, UDP and
   TCP transports at default sizes on 127.0.0.1, ports printed as "udp tcp",
   svc_run until killed. */
#include "rpcbench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

void rpcbench_prog_1(struct svc_req *request, SVCXPRT *transport);

void *rpcbench_null_1_svc(void *argument, struct svc_req *request) {
  static char nothing;
  (void)argument;
  (void)request;
  return &nothing;
}

/* The result is the argument itself (freed by the dispatch after the reply). */
rpcbench_blob *rpcbench_echo_1_svc(rpcbench_blob *argument, struct svc_req *request) {
  (void)request;
  return argument;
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
  if (type == SOCK_STREAM && listen(s, SOMAXCONN) != 0) {
    perror("listen");
    exit(1);
  }
  return s;
}

int main(void) {
  SVCXPRT *udp = svcudp_create(loopbackSocket(SOCK_DGRAM));
  SVCXPRT *tcp = svctcp_create(loopbackSocket(SOCK_STREAM), 0, 0);
  if (udp == NULL || tcp == NULL ||
      !svc_register(udp, RPCBENCH_PROG, RPCBENCH_VERS, rpcbench_prog_1, 0) ||
      !svc_register(tcp, RPCBENCH_PROG, RPCBENCH_VERS, rpcbench_prog_1, 0)) {
    fprintf(stderr, "peer_server: cannot serve\n");
    return 1;
  }
  printf("%u %u\n", (unsigned)udp->xp_port, (unsigned)tcp->xp_port);
  fflush(stdout);
  svc_run();
  return 1;
}
