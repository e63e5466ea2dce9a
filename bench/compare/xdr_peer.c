/* The libtirpc side of the XDR comparison (xdr_workload.h): the same calls
 * as xdr_ours.cc, against Debian's libtirpc. */
#include <rpc/rpc.h>

#include "xdr_workload.h"

#include <stdlib.h>

struct Ints {
  int *values;
  u_int count;
};

static bool_t xdrInts(XDR *x, struct Ints *ints) {
  return xdr_array(x, (char **)&ints->values, &ints->count, XDR_WORKLOAD_INTS, sizeof(int),
                   (xdrproc_t)xdr_int);
}

static bool_t xdrText(XDR *x, char **text) { return xdr_string(x, text, XDR_WORKLOAD_TEXT); }

static struct rpc_msg gCall;
static int gValues[XDR_WORKLOAD_INTS];
static char gText[XDR_WORKLOAD_TEXT + 1];
static char gBuffer[XDR_WORKLOAD_BUFFER];
static char gWire[XDR_WORKLOAD_BUFFER];
static u_int gWireLength;

static int encodeOnce(char *into, u_int *length) {
  XDR x;
  struct Ints ints = {gValues, XDR_WORKLOAD_INTS};
  char *text = gText;
  int ok;
  xdrmem_create(&x, into, XDR_WORKLOAD_BUFFER, XDR_ENCODE);
  ok = xdr_callmsg(&x, &gCall) && xdrInts(&x, &ints) && xdrText(&x, &text);
  *length = xdr_getpos(&x);
  xdr_destroy(&x);
  return ok;
}

static int decodeOnce(void) {
  XDR x;
  struct rpc_msg m;
  struct Ints ints = {NULL, 0};
  char *text = NULL;
  int ok;
  memset(&m, 0, sizeof m);
  xdrmem_create(&x, gWire, gWireLength, XDR_DECODE);
  ok = xdr_callmsg(&x, &m) && xdrInts(&x, &ints) && xdrText(&x, &text);
  ok = ok && ints.count == XDR_WORKLOAD_INTS && ints.values[19] == 19 && text[63] == 'z' &&
       m.rm_call.cb_cred.oa_length == sizeof kXdrWorkloadCredential;
  xdr_free((xdrproc_t)xdr_opaque_auth, (char *)&m.rm_call.cb_cred);
  xdr_free((xdrproc_t)xdr_opaque_auth, (char *)&m.rm_call.cb_verf);
  xdr_free((xdrproc_t)xdrInts, (char *)&ints);
  xdr_free((xdrproc_t)xdrText, (char *)&text);
  xdr_destroy(&x);
  return ok;
}

static int step(int which) {
  u_int length = 0;
  switch (which) {
    case 0: return encodeOnce(gBuffer, &length);
    case 1: return decodeOnce();
    default: return encodeOnce(gBuffer, &length) && decodeOnce();
  }
}

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 0.5;
  int i;
  gCall.rm_xid = 0x5A17C0DE;
  gCall.rm_direction = CALL;
  gCall.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  gCall.rm_call.cb_prog = 100003;
  gCall.rm_call.cb_vers = 3;
  gCall.rm_call.cb_proc = 7;
  gCall.rm_call.cb_cred.oa_flavor = AUTH_UNIX;
  gCall.rm_call.cb_cred.oa_base = (caddr_t)kXdrWorkloadCredential;
  gCall.rm_call.cb_cred.oa_length = sizeof kXdrWorkloadCredential;
  gCall.rm_call.cb_verf.oa_flavor = AUTH_NONE;
  gCall.rm_call.cb_verf.oa_base = NULL;
  gCall.rm_call.cb_verf.oa_length = 0;
  for (i = 0; i < XDR_WORKLOAD_INTS; ++i) gValues[i] = i;
  for (i = 0; i < XDR_WORKLOAD_TEXT; ++i) gText[i] = (char)('a' + i % 26);
  gText[XDR_WORKLOAD_TEXT - 1] = 'z';
  if (!encodeOnce(gWire, &gWireLength)) {
    fprintf(stderr, "encode failed\n");
    return 1;
  }
  return xdrWorkloadRun(step, seconds);
}
