// What every client transport shares: the creation error record, socket
// binding, the pre-built call header.
#include "rpc/client/client_internal.h"
#include "rpc/client/net.h"

#include <QvONCRPC/rpc_msg.h>

RpcCreateError rpc_createerr = {};

int rpc_bind_any_port(int socket, sockaddr_in* address) {
  sockaddr_in any{};
  if (address == nullptr) {
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    address = &any;
  } else if (address->sin_family != AF_INET) {
    return -1;
  }
  return QvNRtosAbstraction::bind(socket, reinterpret_cast<const sockaddr*>(address),
                                  sizeof *address);
}

namespace qv::rpc::client {

uint32_t initialXid() { return net::processId() ^ net::calendarSeconds(); }

uint32_t encodeCallHeader(char* buffer, uint32_t size, uint32_t program, uint32_t version) {
  rpc_msg call{};
  call.xid = initialXid();
  call.call.prog = program;
  call.call.vers = version;
  XdrStream stream;
  xdrmem_create(&stream, buffer, size, XdrEncode);
  const uint32_t length = xdr_callhdr(&stream, &call) ? stream.ops->getPosition(&stream) : 0;
  stream.ops->destroy(&stream);
  return length;
}

XdrFilter orVoid(XdrFilter filter) { return filter != nullptr ? filter : asXdrFilter(xdr_void); }

void releaseVerifier(opaque_auth* verifier) {
  if (verifier->body != nullptr) xdr_free(asXdrFilter(xdr_opaque_auth), verifier);
}

}  // namespace qv::rpc::client
