// Our side of the XDR comparison (xdr_workload.h): the same calls as
// xdr_peer.c makes against libtirpc.
#include <QvONCRPC/auth.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/xdr.h>

#include "xdr_workload.h"

#include <cstdlib>
#include <cstring>

namespace {

// Pointer and count sit in one object because a filter, and xdr_free with it, is handed a single
// object pointer.
struct Ints {
  int32_t* values;
  uint32_t count;
};

// XDR_WORKLOAD_INTS is the upper bound, so a decoded count above 20 makes the filter fail.
int32_t xdrInts(XdrStream* stream, Ints* ints, uint32_t) {
  return xdr_array(stream, reinterpret_cast<void**>(&ints->values), &ints->count,
                   XDR_WORKLOAD_INTS, sizeof(int32_t), asXdrFilter(xdr_int));
}

int32_t xdrText(XdrStream* stream, char** text, uint32_t) {
  return xdr_string(stream, text, XDR_WORKLOAD_TEXT);
}

// The header template: main fills in everything but the credential, which encodeOnce builds anew
// for each record.
rpc_msg g_call;
char g_machine[] = XDR_WORKLOAD_MACHINE;
int32_t g_groups[XDR_WORKLOAD_GROUP_COUNT];
int32_t g_values[XDR_WORKLOAD_INTS];
// One byte longer than the text; that last byte stays zero and ends the string for xdr_string.
char g_text[XDR_WORKLOAD_TEXT + 1];
unsigned char g_buffer[XDR_WORKLOAD_BUFFER];
// Written once by main and then only decoded; timed encodes go to g_buffer, so they cannot disturb
// the decoder's input.
unsigned char g_wire[XDR_WORKLOAD_BUFFER];
uint32_t g_wireLength;

int encodeOnce(unsigned char* into, uint32_t* length) {
  // The credential body from its fields, as a client's AUTH_UNIX makes it.
  unsigned char body[XDR_WORKLOAD_AUTH_BYTES];
  XdrStream b;
  xdrmem_create(&b, body, sizeof body, XdrEncode);
  authunix_parms parms{XDR_WORKLOAD_STAMP, g_machine,          XDR_WORKLOAD_UID,
                       XDR_WORKLOAD_GID,   XDR_WORKLOAD_GROUP_COUNT, g_groups};
  int ok = xdr_authunix_parms(&b, &parms);
  // Works on a copy because the credential points into the local body, which is gone once this
  // function returns.
  rpc_msg call = g_call;
  call.call.cred = {AUTH_UNIX, reinterpret_cast<char*>(body), b.ops->getPosition(&b)};
  b.ops->destroy(&b);

  XdrStream s;
  xdrmem_create(&s, into, XDR_WORKLOAD_BUFFER, XdrEncode);
  Ints ints{g_values, XDR_WORKLOAD_INTS};
  char* text = g_text;
  // Stops at the first filter that fails, and encodes no record at all when the credential body
  // did not fit.
  ok = ok && xdr_callmsg(&s, &call) && xdrInts(&s, &ints, 0) && xdrText(&s, &text, 0);
  *length = s.ops->getPosition(&s);
  s.ops->destroy(&s);
  return ok;
}

// The credential body taken apart into its fields, as a server's AUTH_UNIX
// check does, and compared with what was sent.
int identityMatches(const opaque_auth& cred) {
  if (cred.flavour != AUTH_UNIX) return 0;
  XdrStream b;
  xdrmem_create(&b, reinterpret_cast<unsigned char*>(cred.body), cred.length, XdrDecode);
  authunix_parms parms{};
  int ok = xdr_authunix_parms(&b, &parms);
  // The order matters: the fields are read only after a successful decode, and the group count is
  // checked before memcmp reads four groups.
  ok = ok && parms.stamp == XDR_WORKLOAD_STAMP &&
       std::strcmp(parms.machinename, XDR_WORKLOAD_MACHINE) == 0 &&
       parms.uid == XDR_WORKLOAD_UID && parms.gid == XDR_WORKLOAD_GID &&
       parms.gidCount == XDR_WORKLOAD_GROUP_COUNT &&
       std::memcmp(parms.gids, g_groups, sizeof g_groups) == 0;
  // Also runs after a failed decode, to free whatever was allocated before the failure; the zeroed
  // parms make that possible.
  xdr_free(asXdrFilter(xdr_authunix_parms), &parms);
  b.ops->destroy(&b);
  return ok;
}

int decodeOnce() {
  XdrStream s;
  xdrmem_create(&s, g_wire, g_wireLength, XdrDecode);
  rpc_msg m{};
  Ints ints{nullptr, 0};
  char* text = nullptr;
  int ok = xdr_callmsg(&s, &m) && xdrInts(&s, &ints, 0) && xdrText(&s, &text, 0);
  // Checks the last element of each part: index 19 of 20 integers, tested only once the count is
  // known, and index 63 of 64 characters.
  ok = ok && identityMatches(m.call.cred) && ints.count == XDR_WORKLOAD_INTS &&
       ints.values[19] == 19 && text[63] == 'z';
  // The credential and the verifier each own a decoded body, so each is freed by itself.
  xdr_free(asXdrFilter(xdr_opaque_auth), &m.call.cred);
  xdr_free(asXdrFilter(xdr_opaque_auth), &m.call.verf);
  xdr_free(asXdrFilter(xdrInts), &ints);
  xdr_free(asXdrFilter(xdrText), &text);
  s.ops->destroy(&s);
  return ok;
}

int step(int which) {
  uint32_t length = 0;
  switch (which) {
    case 0: return encodeOnce(g_buffer, &length);
    case 1: return decodeOnce();
    default: return encodeOnce(g_buffer, &length) && decodeOnce();
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_call.xid = 0x5A17C0DE;
  g_call.direction = CALL;
  g_call.call.rpcvers = RPC_MSG_VERSION;
  g_call.call.prog = 100003;
  g_call.call.vers = 3;
  g_call.call.proc = 7;
  g_call.call.verf = _null_auth;
  for (int i = 0; i < XDR_WORKLOAD_GROUP_COUNT; ++i) g_groups[i] = kXdrWorkloadGroups[i];
  for (int i = 0; i < XDR_WORKLOAD_INTS; ++i) g_values[i] = i;
  for (int i = 0; i < XDR_WORKLOAD_TEXT; ++i) g_text[i] = static_cast<char>('a' + i % 26);
  // The alphabet pattern would put 'l' here (63 % 26 = 11); the 'z' gives the decode check a
  // distinct last character.
  g_text[XDR_WORKLOAD_TEXT - 1] = 'z';
  // This first encode fills g_wire and g_wireLength, which every decode reads, so it must come
  // before decodeOnce and before the timed runs.
  if (!encodeOnce(g_wire, &g_wireLength) || !decodeOnce()) {
    std::fprintf(stderr, "xdr_compare_ours: the record does not encode and decode\n");
    return 1;
  }
  return xdrWorkloadMain(argc, argv, step, g_wire, g_wireLength);
}
