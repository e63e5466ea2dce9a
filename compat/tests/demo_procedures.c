/* The procedures behind the rpcgen server skeletons, the same source for
   the libQvONCRPC and the libtirpc builds. Results live in static storage
   (the skeleton encodes them before it frees the arguments). */
#include "demo.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>

void *demo_null_1_svc(void *argument, struct svc_req *request) {
  static char nothing;
  (void)argument;
  (void)request;
  return &nothing;
}

record *demo_echo_1_svc(record *argument, struct svc_req *request) {
  static record result;
  (void)request;
  result = *argument;
  return &result;
}

/* The sum of the list's values, or INT32_MIN when the request does not
   describe this call from the loopback address. */
int *demo_sum_1_svc(node *argument, struct svc_req *request) {
  static int sum;
  /* libtirpc's svc_getcaller is typed for IPv6; an IPv4 caller is a
     sockaddr_in in either build. */
  const struct sockaddr_in *caller = (const struct sockaddr_in *)svc_getcaller(request->rq_xprt);
  sum = 0;
  for (const node *element = argument; element != NULL; element = element->next) {
    sum += element->value;
  }
  if (request->rq_prog != DEMO_PROG || request->rq_vers != DEMO_VERS ||
      request->rq_proc != DEMO_SUM || caller->sin_family != AF_INET ||
      caller->sin_addr.s_addr != htonl(INADDR_LOOPBACK) || caller->sin_port == 0) {
    sum = INT32_MIN;
  }
  return &sum;
}

/* "hello <name>", and " from <machine>/<uid>" for an AUTH_UNIX call. */
char **demo_hello_1_svc(char **argument, struct svc_req *request) {
  static char text[256];
  static char *result = text;
  if (request->rq_cred.oa_flavor == AUTH_UNIX) {
    const struct authunix_parms *parms = (const struct authunix_parms *)request->rq_clntcred;
    snprintf(text, sizeof text, "hello %s from %s/%d", *argument, parms->aup_machname,
             (int)parms->aup_uid);
  } else {
    snprintf(text, sizeof text, "hello %s", *argument);
  }
  return &result;
}

/* RED radius r <-> GREEN side r; other kinds come back unchanged. */
shape *other_flip_2_svc(shape *argument, struct svc_req *request) {
  static shape result;
  (void)request;
  result = *argument;
  if (argument->kind == RED) {
    result.kind = GREEN;
    result.shape_u.side = (float)argument->shape_u.radius;
  } else if (argument->kind == GREEN) {
    result.kind = RED;
    result.shape_u.radius = (int)argument->shape_u.side;
  }
  return &result;
}

quad_t *other_negate_2_svc(quad_t *argument, struct svc_req *request) {
  static quad_t result;
  (void)request;
  result = -*argument;
  return &result;
}
