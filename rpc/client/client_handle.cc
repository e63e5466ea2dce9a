// What every client transport shares: the creation error record, socket
// binding, the pre-built call header, the port lookup at creation, reply
// handling and the release of a handle.
#include "frame/owners.h"
#include "net/host.h"
#include "net/ipv4.h"
#include "rpc/client/client_internal.h"

#include <QvONCRPC/netconfig.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/rpc_msg.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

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
  return qv::net::bind(socket, qv::net::toEndpoint(*address));
}

namespace qv::rpc::client {

// Process id and second alone would give every handle made in the same
// second the same xids (a server's duplicate-request cache could answer one
// with the other's reply). A count of the handles made, spread by an odd
// multiplier, differs in every bit group: the first 65,536 handles differ
// even in the low 16 bits, which the UDP transport keeps for a handle's life.
uint32_t initialXid() {
  static std::atomic<uint32_t> handlesMade{0};
  const uint32_t count = handlesMade.fetch_add(1, std::memory_order_relaxed);
  return net::processId() ^ net::calendarSeconds() ^ (count * 0x9E3779B9u);
}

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

bool lookUpPortIfUnset(sockaddr_in* address, uint32_t program, uint32_t version,
                       uint32_t protocol) {
  if (address->sin_port != 0) return true;
  const uint16_t port = pmap_getport(address, program, version, protocol);
  if (port == 0) return false;
  address->sin_port = htons(port);
  return true;
}

bool settleReply(RpcAuth* auth, rpc_msg* reply, RpcError* error, int* refreshes,
                 XdrStream* resultStream, XdrFilter resultFilter, void* results) {
  rpc_reply_to_error(reply, error);
  const bool accepted = error->status == RpcSuccess;
  if (accepted) {
    if (!auth->ops->validate(auth, &reply->reply.accepted.verf)) {
      error->status = RpcAuthError;
      error->why = AUTH_INVALIDRESP;
    } else if (resultStream != nullptr &&
               !orVoid(resultFilter)(resultStream, results, XDR_NO_BOUND) &&
               error->status == RpcSuccess) {
      error->status = RpcCantDecodeResult;
    }
  }
  releaseVerifier(&reply->reply.accepted.verf);
  if (accepted || *refreshes <= 0 || !auth->ops->refresh(auth)) return false;
  --*refreshes;
  return true;
}

namespace {

// The most significant byte of the xid steps, carrying into the second.
void advanceXid(char* buffer) {
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  if (++bytes[0] == 0) ++bytes[1];
}

}  // namespace

uint32_t encodeCallAfterHeader(CLIENT* client, XdrStream* encoder, char* buffer, uint32_t headerEnd,
                               uint32_t procedure, XdrFilter argumentFilter, void* arguments) {
  encoder->op = XdrEncode;
  if (!encoder->ops->setPosition(encoder, headerEnd)) return 0;
  advanceXid(buffer);
  int32_t procedureUnit = static_cast<int32_t>(procedure);
  if (!encoder->ops->putLong(encoder, &procedureUnit) ||
      !client->auth->ops->marshal(client->auth, encoder) ||
      !orVoid(argumentFilter)(encoder, arguments, XDR_NO_BOUND)) {
    return 0;
  }
  return encoder->ops->getPosition(encoder);
}

bool settleWholeReply(RpcAuth* auth, char* bytes, uint32_t length, XdrFilter resultFilter,
                      void* results, RpcError* error, int* refreshes) {
  XdrStream decoder;
  xdrmem_create(&decoder, bytes, length, XdrDecode);
  rpc_msg reply{};
  reply.reply.accepted.verf = _null_auth;
  reply.reply.accepted.results.where = results;
  reply.reply.accepted.results.filter = orVoid(resultFilter);
  const bool decoded = xdr_replymsg(&decoder, &reply) != 0;
  decoder.ops->destroy(&decoder);
  if (!decoded) {
    releaseVerifier(&reply.reply.accepted.verf);
    error->status = RpcCantDecodeResult;
    error->errorNumber = 0;
    return false;
  }
  // The results came with the reply, before the verifier was checked.
  return settleReply(auth, &reply, error, refreshes, nullptr, nullptr, nullptr);
}

int32_t freeResultsThrough(XdrStream* stream, XdrFilter resultFilter, void* results) {
  stream->op = XdrFree;
  return orVoid(resultFilter)(stream, results, XDR_NO_BOUND);
}

namespace {

// Offsets in the kept call header: xid, CALL, RPC version, program, version.
constexpr size_t kProgramOffset = 12;
constexpr size_t kVersionOffset = 16;

uint32_t unitAt(const char* header, size_t offset) {
  uint32_t unit;
  std::memcpy(&unit, header + offset, sizeof unit);
  return ntohl(unit);
}

void putUnitAt(char* header, size_t offset, uint32_t value) {
  const uint32_t unit = htonl(value);
  std::memcpy(header + offset, &unit, sizeof unit);
}

}  // namespace

int32_t controlCommon(uint32_t request, void* data, char* header, QvSocket socket,
                      sockaddr_in* server) {
  switch (request) {
    case CLNT_GET_VERSION:
      *static_cast<uint32_t*>(data) = unitAt(header, kVersionOffset);
      return 1;
    case CLNT_SET_VERSION:
      putUnitAt(header, kVersionOffset, *static_cast<const uint32_t*>(data));
      return 1;
    case CLNT_GET_PROGRAM:
      *static_cast<uint32_t*>(data) = unitAt(header, kProgramOffset);
      return 1;
    case CLNT_SET_PROGRAM:
      putUnitAt(header, kProgramOffset, *static_cast<const uint32_t*>(data));
      return 1;
    case CLNT_GET_FD:
      if (socket == kQvInvalidSocket) return 0;
      *static_cast<int*>(data) = static_cast<int>(socket);
      return 1;
    case CLNT_GET_SVC_ADDR: {
      if (server == nullptr) return 0;
      auto* address = static_cast<netbuf*>(data);
      address->maxlen = sizeof *server;
      address->len = sizeof *server;
      address->buf = server;
      return 1;
    }
    default:
      return 0;
  }
}

void destroyTransport(CLIENT* client, QvSocket socket, bool ownsSocket, XdrStream* stream) {
  if (ownsSocket) qv::UniqueSocket(socket).reset();
  if (stream->ops != nullptr) stream->ops->destroy(stream);
  std::free(client->privateData);
  std::free(client);
}

}  // namespace qv::rpc::client
