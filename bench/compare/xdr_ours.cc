// Our side of the XDR comparison (xdr_workload.h): the same calls as
// xdr_peer.c makes against libtirpc.
#include <QvONCRPC/auth.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/xdr.h>

#include "xdr_workload.h"

#include <cstdlib>

namespace {

struct Ints {
  int32_t* values;
  uint32_t count;
};

int32_t xdrInts(XdrStream* stream, Ints* ints, uint32_t) {
  return xdr_array(stream, reinterpret_cast<void**>(&ints->values), &ints->count,
                   XDR_WORKLOAD_INTS, sizeof(int32_t), asXdrFilter(xdr_int));
}

int32_t xdrText(XdrStream* stream, char** text, uint32_t) {
  return xdr_string(stream, text, XDR_WORKLOAD_TEXT);
}

rpc_msg gCall;
int32_t gValues[XDR_WORKLOAD_INTS];
char gText[XDR_WORKLOAD_TEXT + 1];
unsigned char gBuffer[XDR_WORKLOAD_BUFFER];
unsigned char gWire[XDR_WORKLOAD_BUFFER];
uint32_t gWireLength;

int encodeOnce(unsigned char* into, uint32_t* length) {
  XdrStream s;
  xdrmem_create(&s, into, XDR_WORKLOAD_BUFFER, XdrEncode);
  Ints ints{gValues, XDR_WORKLOAD_INTS};
  char* text = gText;
  const int ok = xdr_callmsg(&s, &gCall) && xdrInts(&s, &ints, 0) && xdrText(&s, &text, 0);
  *length = s.ops->getPosition(&s);
  s.ops->destroy(&s);
  return ok;
}

int decodeOnce() {
  XdrStream s;
  xdrmem_create(&s, gWire, gWireLength, XdrDecode);
  rpc_msg m{};
  Ints ints{nullptr, 0};
  char* text = nullptr;
  int ok = xdr_callmsg(&s, &m) && xdrInts(&s, &ints, 0) && xdrText(&s, &text, 0);
  ok = ok && ints.count == XDR_WORKLOAD_INTS && ints.values[19] == 19 && text[63] == 'z' &&
       m.call.cred.length == sizeof kXdrWorkloadCredential;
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
    case 0: return encodeOnce(gBuffer, &length);
    case 1: return decodeOnce();
    default: return encodeOnce(gBuffer, &length) && decodeOnce();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  gCall.xid = 0x5A17C0DE;
  gCall.direction = CALL;
  gCall.call.rpcvers = RPC_MSG_VERSION;
  gCall.call.prog = 100003;
  gCall.call.vers = 3;
  gCall.call.proc = 7;
  gCall.call.cred = {AUTH_UNIX,
                     const_cast<char*>(reinterpret_cast<const char*>(kXdrWorkloadCredential)),
                     sizeof kXdrWorkloadCredential};
  gCall.call.verf = _null_auth;
  for (int i = 0; i < XDR_WORKLOAD_INTS; ++i) gValues[i] = i;
  for (int i = 0; i < XDR_WORKLOAD_TEXT; ++i) gText[i] = static_cast<char>('a' + i % 26);
  gText[XDR_WORKLOAD_TEXT - 1] = 'z';
  if (!encodeOnce(gWire, &gWireLength)) {
    std::fprintf(stderr, "encode failed\n");
    return 1;
  }
  return xdrWorkloadRun(step, seconds);
}
