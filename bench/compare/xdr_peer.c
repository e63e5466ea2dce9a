/* The libtirpc side of the XDR comparison (xdr_workload.h): the same calls
 * as xdr_ours.cc, against Debian's libtirpc. */
#include <rpc/rpc.h>

#include "xdr_workload.h"

/* The element and count types are those that libtirpc's xdr_int and xdr_array work on. */
struct Ints {
  int *values;
  u_int count;
};

/* Passes the address of the pointer, not the pointer: when decoding, xdr_array allocates the
   elements and stores their address there, and when freeing it releases them. */
static bool_t xdrInts(XDR *x, struct Ints *ints) {
  return xdr_array(x, (char **)&ints->values, &ints->count, XDR_WORKLOAD_INTS, sizeof(int),
                   (xdrproc_t)xdr_int);
}

/* The bound of 64 counts characters without the terminating zero, which the wire form does not
   carry. */
static bool_t xdrText(XDR *x, char **text) { return xdr_string(x, text, XDR_WORKLOAD_TEXT); }

static struct rpc_msg g_call;
static char g_machine[] = XDR_WORKLOAD_MACHINE;
/* Declared as gid_t because the credential takes a gid_t pointer, and identityMatches compares the
   decoded groups with this array byte by byte. */
static gid_t g_groups[XDR_WORKLOAD_GROUP_COUNT];
static int g_values[XDR_WORKLOAD_INTS];
static char g_text[XDR_WORKLOAD_TEXT + 1];
static char g_buffer[XDR_WORKLOAD_BUFFER];
static char g_wire[XDR_WORKLOAD_BUFFER];
static u_int g_wireLength;

static int encodeOnce(char *into, u_int *length) {
  /* The credential body from its fields, as a client's AUTH_UNIX makes it. */
  char body[XDR_WORKLOAD_AUTH_BYTES];
  struct authunix_parms parms = {XDR_WORKLOAD_STAMP, g_machine, XDR_WORKLOAD_UID,
                                 XDR_WORKLOAD_GID, XDR_WORKLOAD_GROUP_COUNT, g_groups};
  /* A copy of the template, so that the pointer to the local body set below never stays behind in
     g_call. */
  struct rpc_msg call = g_call;
  struct Ints ints = {g_values, XDR_WORKLOAD_INTS};
  char *text = g_text;
  XDR b, x;
  int ok;
  xdrmem_create(&b, body, sizeof body, XDR_ENCODE);
  ok = xdr_authunix_parms(&b, &parms);
  call.rm_call.cb_cred.oa_flavor = AUTH_UNIX;
  call.rm_call.cb_cred.oa_base = body;
  /* The position is the number of bytes encoded: 4 for the stamp, 24 for the name (length word, 18
     characters, 2 of padding), 8 for uid and gid, 20 for the counted groups, 56 in all. */
  call.rm_call.cb_cred.oa_length = xdr_getpos(&b);
  xdr_destroy(&b);

  xdrmem_create(&x, into, XDR_WORKLOAD_BUFFER, XDR_ENCODE);
  /* A full record takes 248 bytes: 96 for the header with its 56-byte credential body, 84 for the
     counted integers and 68 for the counted text, well within the buffer. */
  ok = ok && xdr_callmsg(&x, &call) && xdrInts(&x, &ints) && xdrText(&x, &text);
  *length = xdr_getpos(&x);
  xdr_destroy(&x);
  return ok;
}

/* The credential body taken apart into its fields, as a server's AUTH_UNIX
 * check does, and compared with what was sent. */
static int identityMatches(const struct opaque_auth *cred) {
  struct authunix_parms parms;
  XDR b;
  int ok;
  /* Returns before a stream or an allocation exists, so there is nothing to release on this path. */
  if (cred->oa_flavor != AUTH_UNIX) return 0;
  /* Null pointers tell the decoder to allocate the name and the groups, and let xdr_free skip what
     was never reached. */
  memset(&parms, 0, sizeof parms);
  xdrmem_create(&b, cred->oa_base, cred->oa_length, XDR_DECODE);
  ok = xdr_authunix_parms(&b, &parms);
  /* Each test protects the next: no string is read unless the decode succeeded, and no group
     unless the count is four. */
  ok = ok && parms.aup_time == XDR_WORKLOAD_STAMP &&
       strcmp(parms.aup_machname, XDR_WORKLOAD_MACHINE) == 0 &&
       parms.aup_uid == XDR_WORKLOAD_UID && parms.aup_gid == XDR_WORKLOAD_GID &&
       parms.aup_len == XDR_WORKLOAD_GROUP_COUNT &&
       memcmp(parms.aup_gids, g_groups, sizeof g_groups) == 0;
  xdr_free((xdrproc_t)xdr_authunix_parms, (char *)&parms);
  xdr_destroy(&b);
  return ok;
}

static int decodeOnce(void) {
  XDR x;
  struct rpc_msg m;
  struct Ints ints = {NULL, 0};
  char *text = NULL;
  int ok;
  /* With a null oa_base the decoder allocates the credential and verifier bodies itself, which is
     why both are freed below. */
  memset(&m, 0, sizeof m);
  xdrmem_create(&x, g_wire, g_wireLength, XDR_DECODE);
  ok = xdr_callmsg(&x, &m) && xdrInts(&x, &ints) && xdrText(&x, &text);
  ok = ok && identityMatches(&m.rm_call.cb_cred) && ints.count == XDR_WORKLOAD_INTS &&
       ints.values[19] == 19 && text[63] == 'z';
  xdr_free((xdrproc_t)xdr_opaque_auth, (char *)&m.rm_call.cb_cred);
  xdr_free((xdrproc_t)xdr_opaque_auth, (char *)&m.rm_call.cb_verf);
  /* xdr_free runs the filter in its freeing mode; a pointer still NULL after an early failure is
     left alone. */
  xdr_free((xdrproc_t)xdrInts, (char *)&ints);
  xdr_free((xdrproc_t)xdrText, (char *)&text);
  xdr_destroy(&x);
  return ok;
}

static int step(int which) {
  u_int length = 0;
  switch (which) {
    case 0: return encodeOnce(g_buffer, &length);
    case 1: return decodeOnce();
    /* The decode reads g_wire rather than the record just encoded, so the combined step does
       exactly the work of the two single ones. */
    default: return encodeOnce(g_buffer, &length) && decodeOnce();
  }
}

int main(int argc, char **argv) {
  int i;
  g_call.rm_xid = 0x5A17C0DE;
  g_call.rm_direction = CALL;
  g_call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  g_call.rm_call.cb_prog = 100003;
  g_call.rm_call.cb_vers = 3;
  g_call.rm_call.cb_proc = 7;
  /* An empty verifier: on the wire it is just the flavour and a zero length, 8 bytes. */
  g_call.rm_call.cb_verf.oa_flavor = AUTH_NONE;
  g_call.rm_call.cb_verf.oa_base = NULL;
  g_call.rm_call.cb_verf.oa_length = 0;
  for (i = 0; i < XDR_WORKLOAD_GROUP_COUNT; ++i) g_groups[i] = (gid_t)kXdrWorkloadGroups[i];
  for (i = 0; i < XDR_WORKLOAD_INTS; ++i) g_values[i] = i;
  for (i = 0; i < XDR_WORKLOAD_TEXT; ++i) g_text[i] = (char)('a' + i % 26);
  g_text[XDR_WORKLOAD_TEXT - 1] = 'z';
  /* Tries one round trip before any timing; it also produces the record that each decode and the
     --wire output use. */
  if (!encodeOnce(g_wire, &g_wireLength) || !decodeOnce()) {
    fprintf(stderr, "xdr_compare_peer: the record does not encode and decode\n");
    return 1;
  }
  return xdrWorkloadMain(argc, argv, step, (const unsigned char *)g_wire, g_wireLength);
}
