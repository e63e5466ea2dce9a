/* main for the skeleton rpcgen -m writes (dispatch functions only): both
   programs on one UDP and one TCP transport, registered with the port
   mapper; prints the transports' ports ("udp tcp") once serving. */
#include "demo.h"

#include <stdio.h>
#include <stdlib.h>

void demo_prog_1(struct svc_req *request, SVCXPRT *transport);
void other_prog_2(struct svc_req *request, SVCXPRT *transport);

int main(void) {
  SVCXPRT *udp;
  SVCXPRT *tcp;
  pmap_unset(DEMO_PROG, DEMO_VERS);
  pmap_unset(OTHER_PROG, OTHER_VERS);
  udp = svcudp_create(RPC_ANYSOCK);
  tcp = svctcp_create(RPC_ANYSOCK, 0, 0);
  if (udp == NULL || tcp == NULL) {
    fprintf(stderr, "cannot create the transports\n");
    return 1;
  }
  if (!svc_register(udp, DEMO_PROG, DEMO_VERS, demo_prog_1, IPPROTO_UDP) ||
      !svc_register(udp, OTHER_PROG, OTHER_VERS, other_prog_2, IPPROTO_UDP) ||
      !svc_register(tcp, DEMO_PROG, DEMO_VERS, demo_prog_1, IPPROTO_TCP) ||
      !svc_register(tcp, OTHER_PROG, OTHER_VERS, other_prog_2, IPPROTO_TCP)) {
    fprintf(stderr, "cannot register\n");
    return 1;
  }
  printf("%u %u\n", (unsigned)udp->xp_port, (unsigned)tcp->xp_port);
  fflush(stdout);
  svc_run();
  return 1;
}
