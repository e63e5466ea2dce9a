/* An independent XDR encoder for the byte-compatibility tests, built with
 * Debian's libtirpc (never linked with our objects: the symbols clash).
 *
 *   tirpc_peer encode            one line per case: "<name> <hex>"
 *   tirpc_peer decode N H ...    for each case N: decodes hex H and encodes
 *                                the decoded values again: "<name> <hex>",
 *                                or "<name> FAIL" when decoding fails
 *   tirpc_peer authunix          "authunix <hex>": the marshalled credential
 *                                and verifier of a fresh AUTH_UNIX handle
 *
 * Empty encodings print as "-". Record-stream cases print their writes
 * separated by '|'. The values here must match those of xdr/peer_test.cc. */
#include <rpc/rpc.h>
#include <rpc/auth_unix.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One limit for parsed input, encoded output and the record sink. */
#define BUFFER_SIZE 8192

/* The direction comes from the XDR handle, so one function both encodes and decodes a case. */
typedef bool_t (*CaseFilter)(XDR *, void *);

struct Case {
  const char *name;
  size_t size;                /* of the values record */
  void (*fill)(void *);       /* canonical values for encoding */
  void (*prepare)(void *);    /* before decoding into zeroed values */
  CaseFilter code;            /* all filters of the case, in order */
};

/* ---- output ---------------------------------------------------------------- */

static void printHex(const unsigned char *bytes, size_t length) {
  size_t i;
  /* The tests split the output on whitespace, so an empty value must still print a word. */
  if (length == 0) {
    fputs("-", stdout);
    return;
  }
  for (i = 0; i < length; ++i) printf("%02x", bytes[i]);
}

/* Returns the number of bytes stored. It stops at a lone last digit, where no hex digit can be
   read, or when out is full; "0000007f" gives 4 bytes. */
static size_t parseHex(const char *text, unsigned char *out, size_t room) {
  size_t n = 0;
  if (strcmp(text, "-") == 0) return 0;
  while (text[0] && text[1] && n < room) {
    unsigned int byte;
    if (sscanf(text, "%2x", &byte) != 1) break;
    out[n++] = (unsigned char)byte;
    text += 2;
  }
  return n;
}

/* ---- numbers ----------------------------------------------------------------- */

struct Numbers {
  int i[3];
  u_int ui[2];
  /* long may be 64 bits wide here, yet an XDR long is one 4-byte unit, so both values have to fit
     in 32 bits. */
  long l;
  u_long ul;
  enum_t e;
  short s[2];
  u_short us;
  char c[2];
  u_char uc[2];
  bool_t b[2];
  float f[2];
  double d[2];
  quad_t q[2];
  u_quad_t uq;
};

/* Has to agree field by field with fillNumbers in peer_test.cc, since the bytes are compared. The
   7 in b[0] is sent as 1, because xdr_bool reduces any nonzero value to true. */
static void fillNumbers(void *v) {
  struct Numbers *n = v;
  n->i[0] = -5; n->i[1] = 0x12345678; n->i[2] = INT32_MIN;
  n->ui[0] = 0xFFFFFFFFu; n->ui[1] = 7;
  n->l = -2;
  n->ul = 0xDEADBEEFul;
  n->e = 3;
  n->s[0] = -1; n->s[1] = 0x1234;
  n->us = 0xFFFF;
  n->c[0] = (char)-1; n->c[1] = 'A';
  n->uc[0] = 0x00; n->uc[1] = 0x7F; /* above 0x7F see "uchar" */
  n->b[0] = 7; n->b[1] = 0;
  n->f[0] = 1.5f; n->f[1] = -0.0f;
  n->d[0] = 1.0; n->d[1] = -2.5e-300;
  n->q[0] = 1; n->q[1] = -2;
  n->uq = 0xFEDCBA9876543210ull;
}

/* Field order here is wire order. The peer test's codeNumbers uses xdr_Long64 and xdr_ULong64 for
   the last two values where this uses the quad filters, and both must give the same 8 bytes, high
   half first. */
static bool_t codeNumbers(XDR *x, void *v) {
  struct Numbers *n = v;
  int k;
  for (k = 0; k < 3; ++k) if (!xdr_int(x, &n->i[k])) return FALSE;
  for (k = 0; k < 2; ++k) if (!xdr_u_int(x, &n->ui[k])) return FALSE;
  if (!xdr_long(x, &n->l) || !xdr_u_long(x, &n->ul) || !xdr_enum(x, &n->e)) return FALSE;
  for (k = 0; k < 2; ++k) if (!xdr_short(x, &n->s[k])) return FALSE;
  if (!xdr_u_short(x, &n->us)) return FALSE;
  for (k = 0; k < 2; ++k) if (!xdr_char(x, &n->c[k])) return FALSE;
  for (k = 0; k < 2; ++k) if (!xdr_u_char(x, &n->uc[k])) return FALSE;
  for (k = 0; k < 2; ++k) if (!xdr_bool(x, &n->b[k])) return FALSE;
  for (k = 0; k < 2; ++k) if (!xdr_float(x, &n->f[k])) return FALSE;
  for (k = 0; k < 2; ++k) if (!xdr_double(x, &n->d[k])) return FALSE;
  for (k = 0; k < 2; ++k) if (!xdr_quad_t(x, &n->q[k])) return FALSE;
  return xdr_u_quad_t(x, &n->uq);
}

/* u_char on both sides of 0x7F: unsigned values travel zero-extended. */
struct UChar {
  u_char values[5];
};

static void fillUChar(void *v) {
  static const u_char kValues[5] = {0x00, 0x7F, 0x80, 0xC0, 0xFF};
  memcpy(((struct UChar *)v)->values, kValues, sizeof kValues);
}

static bool_t codeUChar(XDR *x, void *v) {
  int k;
  for (k = 0; k < 5; ++k) if (!xdr_u_char(x, &((struct UChar *)v)->values[k])) return FALSE;
  return TRUE;
}

/* ---- opaque data and strings --------------------------------------------------- */

struct Opaques {
  char fixed5[5];
  char fixed8[8];
  char *bytes;
  u_int bytesLength;
  struct netobj object;
  char *string;
  char *empty;
  char *wrapped;
};

static void fillOpaques(void *v) {
  struct Opaques *o = v;
  static char bytes[] = {1, 2, 3};
  static char object[] = {9, 8, 7, 6, 5, 4};
  memcpy(o->fixed5, "hello", 5);
  memcpy(o->fixed8, "8 bytes!", 8);
  o->bytes = bytes;
  o->bytesLength = 3;
  o->object.n_len = 6;
  o->object.n_bytes = object;
  o->string = "abc";
  o->empty = "";
  o->wrapped = "hello world";
}

static bool_t codeOpaques(XDR *x, void *v) {
  struct Opaques *o = v;
  return xdr_opaque(x, o->fixed5, 5) && xdr_opaque(x, o->fixed8, 8) &&
         xdr_bytes(x, &o->bytes, &o->bytesLength, 10) && xdr_netobj(x, &o->object) &&
         xdr_string(x, &o->string, 10) && xdr_string(x, &o->empty, 10) &&
         xdr_wrapstring(x, &o->wrapped);
}

/* ---- composites ------------------------------------------------------------------- */

struct Node {
  int value;
  struct Node *next;
};

/* Recursion follows the list: each call writes a value, then xdr_pointer writes 1 and calls back
   for the next node, or 0 at the end. The head's flag is written by codeComposites, so the list
   takes seven units: 1, 10, 1, 20, 1, 30, 0. */
static bool_t codeNode(XDR *x, void *v) {
  struct Node *node = v;
  return xdr_int(x, &node->value) &&
         xdr_pointer(x, (char **)&node->next, sizeof(struct Node), (xdrproc_t)codeNode);
}

struct Arm {
  enum_t discriminant;
  union {
    int number;
    char *text;
  } u;
};

/* xdr_union searches until it meets a NULL filter, so the last entry is a terminator and not an
   arm for 0. A discriminant it doesn't find goes to the default filter given by codeComposites. */
static const struct xdr_discrim kArms[] = {
    {1, (xdrproc_t)xdr_wrapstring},
    {2, (xdrproc_t)xdr_int},
    {0, NULL},
};

struct Composites {
  int *array;
  u_int arrayCount;
  short vector[3];
  struct Arm arms[2];
  int *reference;
  struct Node *list;
  struct Node *none;
};

static void fillComposites(void *v) {
  struct Composites *c = v;
  static int array[] = {1, -2, 3};
  static int referenced = 42;
  static struct Node nodes[3] = {{10, &nodes[1]}, {20, &nodes[2]}, {30, NULL}};
  c->array = array;
  c->arrayCount = 3;
  c->vector[0] = 1; c->vector[1] = 2; c->vector[2] = 3;
  c->arms[0].discriminant = 1;
  c->arms[0].u.text = "arm";
  c->arms[1].discriminant = 5; /* no arm: the default takes it */
  c->arms[1].u.number = 77;
  c->reference = &referenced;
  c->list = &nodes[0];
  c->none = NULL;
}

/* The element sizes describe memory, not the wire: the shorts lie 2 bytes apart but each takes a
   4-byte unit, 12 bytes in all. xdr_reference sends the integer without a presence flag, while
   each xdr_pointer begins with one; none is just the flag 0. */
static bool_t codeComposites(XDR *x, void *v) {
  struct Composites *c = v;
  int k;
  if (!xdr_array(x, (char **)&c->array, &c->arrayCount, 10, sizeof(int), (xdrproc_t)xdr_int))
    return FALSE;
  if (!xdr_vector(x, (char *)c->vector, 3, sizeof(short), (xdrproc_t)xdr_short)) return FALSE;
  for (k = 0; k < 2; ++k) {
    if (!xdr_union(x, &c->arms[k].discriminant, (char *)&c->arms[k].u, kArms,
                   (xdrproc_t)xdr_int))
      return FALSE;
  }
  return xdr_reference(x, (char **)&c->reference, sizeof(int), (xdrproc_t)xdr_int) &&
         xdr_pointer(x, (char **)&c->list, sizeof(struct Node), (xdrproc_t)codeNode) &&
         xdr_pointer(x, (char **)&c->none, sizeof(struct Node), (xdrproc_t)codeNode);
}

/* ---- messages ----------------------------------------------------------------------- */

struct Message {
  struct rpc_msg msg;
  char *result;
};

/* Holds the encoded parameters that fillCallUnix points at. main fills it through makeUnixBody
   before running a command; until then the length is 0 and call_unix would carry an empty body. */
static char kUnixBody[512];
static u_int kUnixBodyLength;

/* gids is static because the returned struct keeps a pointer to it. */
static struct authunix_parms unixParms(void) {
  static gid_t gids[] = {100, 4, 27};
  struct authunix_parms p;
  p.aup_time = 0x5F000000;
  p.aup_machname = "host";
  p.aup_uid = 1000;
  p.aup_gid = 100;
  p.aup_len = 3;
  p.aup_gids = gids;
  return p;
}

/* xdr_getpos after encoding gives the used length, 36 bytes for these values. abort stops the run,
   as call_unix can't be built without the body. */
static void makeUnixBody(void) {
  XDR x;
  struct authunix_parms p = unixParms();
  xdrmem_create(&x, kUnixBody, sizeof kUnixBody, XDR_ENCODE);
  if (!xdr_authunix_parms(&x, &p)) abort();
  kUnixBodyLength = xdr_getpos(&x);
}

/* Both authenticators start empty; fillers that want others overwrite them after this call. */
static void callHead(struct rpc_msg *m) {
  m->rm_xid = 0x11223344;
  m->rm_direction = CALL;
  m->rm_call.cb_rpcvers = 2;
  m->rm_call.cb_prog = 100000;
  m->rm_call.cb_vers = 2;
  m->rm_call.cb_proc = 3;
  m->rm_call.cb_cred = _null_auth;
  m->rm_call.cb_verf = _null_auth;
}

static void fillCallNone(void *v) { callHead(&((struct Message *)v)->msg); }

static void fillCallUnix(void *v) {
  struct rpc_msg *m = &((struct Message *)v)->msg;
  callHead(m);
  m->rm_call.cb_cred.oa_flavor = AUTH_UNIX;
  m->rm_call.cb_cred.oa_base = kUnixBody;
  m->rm_call.cb_cred.oa_length = kUnixBodyLength;
}

/* Neither body length is a multiple of 4: 5 bytes get 3 of padding and 2 get 2, so the message
   takes 52 bytes: 24 for the head, 16 for the credential, 12 for the verifier. */
static void fillCallPadded(void *v) {
  struct rpc_msg *m = &((struct Message *)v)->msg;
  callHead(m);
  m->rm_call.cb_cred.oa_flavor = 9;
  m->rm_call.cb_cred.oa_base = "abcde";
  m->rm_call.cb_cred.oa_length = 5;
  m->rm_call.cb_verf.oa_flavor = 3;
  m->rm_call.cb_verf.oa_base = "xy";
  m->rm_call.cb_verf.oa_length = 2;
}

static bool_t codeCall(XDR *x, void *v) { return xdr_callmsg(x, &((struct Message *)v)->msg); }

/* Tells xdr_replymsg where the results are and which filter codes them, as the wire has neither.
   It must run before anything writes ar_vers or rjcted_rply: in libtirpc those share union storage
   with fields set here, and a later call would overwrite them. */
static void prepareReply(void *v) {
  struct Message *m = v;
  m->msg.acpted_rply.ar_verf = _null_auth;
  m->msg.acpted_rply.ar_results.where = (caddr_t)&m->result;
  m->msg.acpted_rply.ar_results.proc = (xdrproc_t)xdr_wrapstring;
}

static void acceptedHead(struct Message *m, enum accept_stat stat) {
  prepareReply(m);
  m->msg.rm_xid = 0x55;
  m->msg.rm_direction = REPLY;
  m->msg.rm_reply.rp_stat = MSG_ACCEPTED;
  m->msg.acpted_rply.ar_stat = stat;
  m->result = "result";
}

static void fillSuccess(void *v) { acceptedHead(v, SUCCESS); }
static void fillProgUnavail(void *v) { acceptedHead(v, PROG_UNAVAIL); }
static void fillProcUnavail(void *v) { acceptedHead(v, PROC_UNAVAIL); }
static void fillGarbageArgs(void *v) { acceptedHead(v, GARBAGE_ARGS); }
static void fillSystemErr(void *v) { acceptedHead(v, SYSTEM_ERR); }

/* low and high take over the union storage of the results location, which a PROG_MISMATCH reply
   does not use. */
static void fillProgMismatch(void *v) {
  struct Message *m = v;
  acceptedHead(m, PROG_MISMATCH);
  m->msg.acpted_rply.ar_vers.low = 2;
  m->msg.acpted_rply.ar_vers.high = 4;
}

static void fillShortVerifier(void *v) {
  struct Message *m = v;
  acceptedHead(m, SUCCESS);
  m->msg.acpted_rply.ar_verf.oa_flavor = AUTH_SHORT;
  m->msg.acpted_rply.ar_verf.oa_base = "short!";
  m->msg.acpted_rply.ar_verf.oa_length = 6;
}

/* prepareReply goes first because the accepted and rejected halves overlap; rj_stat then
   overwrites part of what it set. */
static void deniedHead(struct Message *m, enum reject_stat stat) {
  prepareReply(m);
  m->msg.rm_xid = 0x66;
  m->msg.rm_direction = REPLY;
  m->msg.rm_reply.rp_stat = MSG_DENIED;
  m->msg.rjcted_rply.rj_stat = stat;
}

static void fillRpcMismatch(void *v) {
  struct Message *m = v;
  deniedHead(m, RPC_MISMATCH);
  m->msg.rjcted_rply.rj_vers.low = 2;
  m->msg.rjcted_rply.rj_vers.high = 2;
}

static void fillAuthError(void *v) {
  struct Message *m = v;
  deniedHead(m, AUTH_ERROR);
  m->msg.rjcted_rply.rj_why = AUTH_TOOWEAK;
}

static bool_t codeReply(XDR *x, void *v) { return xdr_replymsg(x, &((struct Message *)v)->msg); }

/* ---- authentication ------------------------------------------------------------------ */

struct UnixParms {
  struct authunix_parms parms;
};

static void fillUnixParms(void *v) { ((struct UnixParms *)v)->parms = unixParms(); }

static bool_t codeUnixParms(XDR *x, void *v) {
  return xdr_authunix_parms(x, &((struct UnixParms *)v)->parms);
}

struct AuthPair {
  struct opaque_auth cred;
  struct opaque_auth verf;
};

static void fillAuthPair(void *v) {
  struct AuthPair *a = v;
  a->cred = _null_auth;
  a->verf = _null_auth;
}

static bool_t codeAuthPair(XDR *x, void *v) {
  struct AuthPair *a = v;
  return xdr_opaque_auth(x, &a->cred) && xdr_opaque_auth(x, &a->verf);
}

/* Names are the keys that peer_test.cc looks up and passes to decode. prepare is NULL where zeroed
   values are enough to decode into; replies need the results location first. The records case is
   not listed, because it runs on callbacks and not on a memory buffer. */
static const struct Case kCases[] = {
    {"numbers", sizeof(struct Numbers), fillNumbers, NULL, codeNumbers},
    {"uchar", sizeof(struct UChar), fillUChar, NULL, codeUChar},
    {"opaques", sizeof(struct Opaques), fillOpaques, NULL, codeOpaques},
    {"composites", sizeof(struct Composites), fillComposites, NULL, codeComposites},
    {"call_none", sizeof(struct Message), fillCallNone, NULL, codeCall},
    {"call_unix", sizeof(struct Message), fillCallUnix, NULL, codeCall},
    {"call_padded", sizeof(struct Message), fillCallPadded, NULL, codeCall},
    {"reply_success", sizeof(struct Message), fillSuccess, prepareReply, codeReply},
    {"reply_short_verifier", sizeof(struct Message), fillShortVerifier, prepareReply, codeReply},
    {"reply_prog_unavail", sizeof(struct Message), fillProgUnavail, prepareReply, codeReply},
    {"reply_prog_mismatch", sizeof(struct Message), fillProgMismatch, prepareReply, codeReply},
    {"reply_proc_unavail", sizeof(struct Message), fillProcUnavail, prepareReply, codeReply},
    {"reply_garbage_args", sizeof(struct Message), fillGarbageArgs, prepareReply, codeReply},
    {"reply_system_err", sizeof(struct Message), fillSystemErr, prepareReply, codeReply},
    {"reply_rpc_mismatch", sizeof(struct Message), fillRpcMismatch, prepareReply, codeReply},
    {"reply_auth_error", sizeof(struct Message), fillAuthError, prepareReply, codeReply},
    {"authunix_parms", sizeof(struct UnixParms), fillUnixParms, NULL, codeUnixParms},
    {"authnone_marshal", sizeof(struct AuthPair), fillAuthPair, NULL, codeAuthPair},
};

/* ---- record marking ------------------------------------------------------------------------ */

struct Sink {
  unsigned char bytes[BUFFER_SIZE];
  size_t length;
  /* Write k begins in bytes after the lengths of all earlier writes, so these lengths are enough
     to split the data again. */
  size_t writes[64];
  int count;
};

struct Source {
  const unsigned char *bytes;
  size_t length;
  size_t offset;
};

/* Takes a write whole or refuses it with -1, which makes the stream report failure. The canonical
   records need 402 bytes in six writes, far below both limits. */
static int sinkWrite(void *handle, void *data, int length) {
  struct Sink *sink = handle;
  if (sink->length + (size_t)length > sizeof sink->bytes || sink->count == 64) return -1;
  memcpy(sink->bytes + sink->length, data, (size_t)length);
  sink->length += (size_t)length;
  sink->writes[sink->count++] = (size_t)length;
  return length;
}

/* Small pieces, so reads cross fragment and buffer boundaries. */
static int sourceRead(void *handle, void *data, int length) {
  struct Source *source = handle;
  size_t piece = source->length - source->offset;
  /* -1 marks the end of input; the stream then fails its read. */
  if (piece == 0) return -1;
  if (piece > 7) piece = 7;
  if (piece > (size_t)length) piece = (size_t)length;
  memcpy(data, source->bytes + source->offset, piece);
  source->offset += piece;
  return (int)piece;
}

struct Records {
  char first[200];
  int second[2];
  char *third;
  int fourth;
  char fifth[150];
};

/* Must produce the same bytes as fillRecords in peer_test.cc. first wraps around within 8 bits,
   while fifth counts down from 255 to 106. */
static void fillRecords(struct Records *r) {
  int k;
  for (k = 0; k < 200; ++k) r->first[k] = (char)(k * 7);
  r->second[0] = 1;
  r->second[1] = 2;
  r->third = "tail";
  r->fourth = 3;
  for (k = 0; k < 150; ++k) r->fifth[k] = (char)(255 - k);
}

/* Record 1 spans three fragments; 2 and 3 stay buffered and leave with 4;
 * 5 is asked to stay but has already sent a fragment. */
static bool_t writeRecords(XDR *x, struct Records *r) {
  return xdr_opaque(x, r->first, 200) && xdrrec_endofrecord(x, TRUE) &&
         xdr_int(x, &r->second[0]) && xdr_int(x, &r->second[1]) &&
         xdrrec_endofrecord(x, FALSE) && xdr_wrapstring(x, &r->third) &&
         xdrrec_endofrecord(x, FALSE) && xdr_int(x, &r->fourth) && xdrrec_endofrecord(x, TRUE) &&
         xdr_opaque(x, r->fifth, 150) && xdrrec_endofrecord(x, FALSE);
}

static bool_t readRecords(XDR *x, struct Records *r) {
  x->x_op = XDR_DECODE;
  /* A new stream stands before its first record, so even that one is entered with
     xdrrec_skiprecord. */
  return xdrrec_skiprecord(x) && xdr_opaque(x, r->first, 200) && xdrrec_skiprecord(x) &&
         xdr_int(x, &r->second[0]) && xdr_int(x, &r->second[1]) && xdrrec_skiprecord(x) &&
         xdr_wrapstring(x, &r->third) && xdrrec_skiprecord(x) && xdr_int(x, &r->fourth) &&
         xdrrec_skiprecord(x) && xdr_opaque(x, r->fifth, 150);
}

static void printWrites(const struct Sink *sink) {
  size_t offset = 0;
  int k;
  for (k = 0; k < sink->count; ++k) {
    if (k > 0) fputs("|", stdout);
    printHex(sink->bytes + offset, sink->writes[k]);
    offset += sink->writes[k];
  }
}

/* Prints nothing and returns 0 when encoding fails, so the caller can print FAIL in the same
   place. Printing before xdr_destroy loses nothing: the last record had already sent a fragment,
   so ending it flushed the rest. */
static int emitRecords(struct Records *r) {
  XDR x;
  struct Sink sink;
  memset(&sink, 0, sizeof sink);
  /* 100-byte buffers leave 96 bytes of data per fragment after the 4-byte header. peer_test.cc
     uses the same sizes, and the write boundaries depend on them. */
  xdrrec_create(&x, 100, 100, &sink, NULL, sinkWrite);
  x.x_op = XDR_ENCODE;
  if (!writeRecords(&x, r)) return 0;
  printWrites(&sink);
  xdr_destroy(&x);
  return 1;
}

/* ---- commands ---------------------------------------------------------------------------- */

static void encodeAll(void) {
  size_t k;
  struct Records records;
  for (k = 0; k < sizeof kCases / sizeof kCases[0]; ++k) {
    char buffer[BUFFER_SIZE];
    /* Zeroed so that fields a filler leaves alone have a fixed value. */
    void *values = calloc(1, kCases[k].size);
    XDR x;
    /* libtirpc's in-place call encoder skips pad bytes without writing
     * them: start from zeros so they compare. */
    memset(buffer, 0, sizeof buffer);
    kCases[k].fill(values);
    xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE);
    /* The name goes out first, so a failing filter still yields a complete line: the name and
       FAIL. */
    printf("%s ", kCases[k].name);
    if (kCases[k].code(&x, values))
      printHex((unsigned char *)buffer, xdr_getpos(&x));
    else
      fputs("FAIL", stdout);
    putchar('\n');
    free(values);
  }
  fillRecords(&records);
  fputs("records ", stdout);
  if (!emitRecords(&records)) fputs("FAIL", stdout);
  putchar('\n');
}

/* Handles one name and hex pair: decodes into zeroed values, encodes those again and prints the
   result, so the caller sees how libtirpc understood the bytes. An unknown name prints UNKNOWN as
   its value, which keeps the line at two words. */
static void decodeOne(const char *name, const char *hex) {
  static unsigned char input[BUFFER_SIZE];
  size_t length = parseHex(hex, input, sizeof input);
  size_t k;
  printf("%s ", name);
  if (strcmp(name, "records") == 0) {
    XDR x;
    struct Records records;
    struct Source source = {input, length, 0};
    memset(&records, 0, sizeof records);
    xdrrec_create(&x, 100, 100, &source, sourceRead, NULL);
    if (!readRecords(&x, &records) || !emitRecords(&records)) fputs("FAIL", stdout);
    putchar('\n');
    fflush(stdout);
    return;
  }
  for (k = 0; k < sizeof kCases / sizeof kCases[0]; ++k) {
    char output[BUFFER_SIZE];
    void *values;
    XDR in, out;
    if (strcmp(kCases[k].name, name) != 0) continue;
    memset(output, 0, sizeof output);
    values = calloc(1, kCases[k].size);
    if (kCases[k].prepare) kCases[k].prepare(values);
    xdrmem_create(&in, (char *)input, (u_int)length, XDR_DECODE);
    xdrmem_create(&out, output, sizeof output, XDR_ENCODE);
    /* All input must be used up: 8 bytes given to a case that reads only 4 print FAIL. */
    if (kCases[k].code(&in, values) && xdr_getpos(&in) == length && kCases[k].code(&out, values))
      printHex((unsigned char *)output, xdr_getpos(&out));
    else
      fputs("FAIL", stdout);
    putchar('\n');
    /* Finished lines reach the pipe even if a later case ends the process. */
    fflush(stdout);
    return;
  }
  puts("UNKNOWN");
}

static void marshalUnix(void) {
  gid_t gids[] = {100, 4, 27};
  char buffer[BUFFER_SIZE];
  XDR x;
  /* Host, ids and groups equal those in the peer test; the library adds the current time as the
     stamp, which is why the test skips those 4 bytes. */
  AUTH *auth = authunix_create("peerhost", 1000, 100, 3, gids);
  if (auth == NULL) {
    puts("authunix FAIL");
    return;
  }
  xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE);
  fputs("authunix ", stdout);
  if (AUTH_MARSHALL(auth, &x))
    printHex((unsigned char *)buffer, xdr_getpos(&x));
  else
    fputs("FAIL", stdout);
  putchar('\n');
  AUTH_DESTROY(auth);
}

int main(int argc, char **argv) {
  int k;
  /* Must precede encodeAll, whose call_unix case reads the body. */
  makeUnixBody();
  if (argc >= 2 && strcmp(argv[1], "encode") == 0) {
    encodeAll();
    return 0;
  }
  /* Program name, command and complete pairs make an even argc; a name without its hex falls
     through to the usage text. With no pairs at all it prints nothing and returns 0. */
  if (argc >= 2 && strcmp(argv[1], "decode") == 0 && argc % 2 == 0) {
    for (k = 2; k + 1 < argc; k += 2) decodeOne(argv[k], argv[k + 1]);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "authunix") == 0) {
    marshalUnix();
    return 0;
  }
  fputs("usage: tirpc_peer encode | decode NAME HEX... | authunix\n", stderr);
  return 2;
}
