// The embedded port mapper service (program 100000, version 2).
#include "rpc/client/net.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>

#include <cstdlib>

namespace {

// Newest first; changed only by SET and UNSET.
pmaplist* g_mappings = nullptr;

// The element for (program, version, protocol); without that version, the
// last element of the program and protocol with another one; else null.
pmaplist* find(uint32_t program, uint32_t version, uint32_t protocol) {
  pmaplist* hit = nullptr;
  for (pmaplist* element = g_mappings; element != nullptr; element = element->next) {
    if (element->map.prog != program || element->map.prot != protocol) continue;
    hit = element;
    if (element->map.vers == version) break;
  }
  return hit;
}

// Established port mappers let only the host's own servers change the
// mappings; anyone else could redirect its clients.
bool fromThisHost(const SVCXPRT* transport) {
  in_addr caller{};
  caller.s_addr = transport->remoteAddress.sin_addr.s_addr;
  return qv::rpc::net::isLocalAddress(caller);
}

int32_t set(const pmap& mapping) {
  const pmaplist* hit = find(mapping.prog, mapping.vers, mapping.prot);
  if (hit != nullptr && hit->map.vers == mapping.vers) return hit->map.port == mapping.port;
  auto* element = static_cast<pmaplist*>(std::malloc(sizeof(pmaplist)));
  if (element == nullptr) return 0;
  element->map = mapping;
  element->next = g_mappings;
  g_mappings = element;
  return 1;
}

int32_t unset(const pmap& mapping) {
  int32_t removed = 0;
  for (pmaplist** link = &g_mappings; *link != nullptr;) {
    pmaplist* element = *link;
    if (element->map.prog == mapping.prog && element->map.vers == mapping.vers) {
      *link = element->next;
      std::free(element);
      removed = 1;
    } else {
      link = &element->next;
    }
  }
  return removed;
}

// ---- CALLIT -----------------------------------------------------------------

// The encoders admit this many bytes of arguments and of results.
constexpr uint32_t kMaxForwardBytes = 9000;

// The arguments travel in and the results come back through one buffer.
struct ForwardCall {
  uint32_t program;
  uint32_t version;
  uint32_t port;
  uint32_t procedure;
  uint32_t length;
  char* bytes;
};

// call_args: program, version, procedure, counted argument bytes.
int32_t xdrCallArgs(XdrStream* stream, void* object, uint32_t) {
  auto* call = static_cast<ForwardCall*>(object);
  return xdr_u_long(stream, &call->program) && xdr_u_long(stream, &call->version) &&
         xdr_u_long(stream, &call->procedure) &&
         xdr_bytes(stream, &call->bytes, &call->length, kMaxForwardBytes);
}

// The arguments as they came, without a count.
int32_t xdrRawArguments(XdrStream* stream, void* object, uint32_t) {
  auto* call = static_cast<ForwardCall*>(object);
  return xdr_opaque(stream, call->bytes, call->length);
}

// The results as raw bytes: whatever the reply holds from here on, up to
// the buffer's size. The stream can only say how far it can be moved, so
// the end is found by halving.
int32_t xdrRawResults(XdrStream* stream, void* object, uint32_t) {
  if (stream->op != XdrDecode) return 1;
  auto* call = static_cast<ForwardCall*>(object);
  const uint32_t start = stream->ops->getPosition(stream);
  if (start == UINT32_MAX) return 0;
  uint32_t low = start;
  uint32_t high = start + kMaxForwardBytes;
  while (low < high) {
    const uint32_t middle = low + (high - low + 1) / 2;
    if (stream->ops->setPosition(stream, middle)) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  if (!stream->ops->setPosition(stream, start)) return 0;
  call->length = low - start;
  return xdr_opaque(stream, call->bytes, call->length);
}

// call_result: the service's port, counted result bytes.
int32_t xdrCallResult(XdrStream* stream, void* object, uint32_t) {
  auto* call = static_cast<ForwardCall*>(object);
  return xdr_u_long(stream, &call->port) &&
         xdr_bytes(stream, &call->bytes, &call->length, kMaxForwardBytes);
}

// Forwards the call to the local UDP service and replies only when it
// succeeded: a CALLIT that fails stays silent (callers broadcast it).
void forward(svc_req* request, SVCXPRT* transport) {
  char buffer[kMaxForwardBytes];
  ForwardCall call{};
  call.bytes = buffer;
  if (!transport->ops->getArgs(transport, xdrCallArgs, &call)) return;
  const pmaplist* hit = find(call.program, call.version, PMAP_PROTOCOL_UDP);
  // Port 0 would make the client ask this very port mapper, which is busy.
  if (hit == nullptr || hit->map.port == 0 || hit->map.port > UINT16_MAX) return;
  sockaddr_in service{};
  get_myaddress(&service);
  service.sin_port = htons(static_cast<uint16_t>(hit->map.port));
  int socket = RPC_NEW_SOCKET;
  CLIENT* client = clntudp_create(&service, call.program, call.version, rpc_timeval{5, 0}, &socket);
  if (client == nullptr) return;
  if (request->credential.flavour == AUTH_UNIX) {
    const auto* caller = static_cast<const authunix_parms*>(request->clientCredential);
    RpcAuth* auth = authunix_create(caller->machinename, caller->uid, caller->gid,
                                    caller->gidCount, caller->gids);
    if (auth != nullptr) client->auth = auth;
  }
  call.port = hit->map.port;
  const RpcStatus status = client->ops->call(client, call.procedure, xdrRawArguments, &call,
                                             xdrRawResults, &call, rpc_timeval{5, 0});
  if (status == RpcSuccess) svc_sendreply(transport, xdrCallResult, &call);
  client->auth->ops->destroy(client->auth);
  client->ops->destroy(client);
}

// Answers a mapping procedure whose argument is a pmap.
void answerMapping(SVCXPRT* transport, int32_t (*action)(const pmap&), bool localOnly) {
  pmap mapping{};
  if (!transport->ops->getArgs(transport, asXdrFilter(xdr_pmap), &mapping)) {
    svcerr_decode(transport);
    return;
  }
  int32_t answer = localOnly && !fromThisHost(transport) ? 0 : action(mapping);
  svc_sendreply(transport, asXdrFilter(xdr_long), &answer);
}

int32_t getPort(const pmap& mapping) {
  const pmaplist* hit = find(mapping.prog, mapping.vers, mapping.prot);
  return hit != nullptr ? static_cast<int32_t>(hit->map.port) : 0;
}

}  // namespace

extern "C" {

QV_EXPORT void reg_service(svc_req* request, SVCXPRT* transport) {
  switch (request->procedure) {
    case PMAPPROC_NULL:
      svc_sendreply(transport, asXdrFilter(xdr_void), nullptr);
      return;
    case PMAPPROC_SET:
      answerMapping(transport, set, true);
      return;
    case PMAPPROC_UNSET:
      answerMapping(transport, unset, true);
      return;
    case PMAPPROC_GETPORT:
      answerMapping(transport, getPort, false);
      return;
    case PMAPPROC_DUMP:
      if (!transport->ops->getArgs(transport, asXdrFilter(xdr_void), nullptr)) {
        svcerr_decode(transport);
        return;
      }
      svc_sendreply(transport, asXdrFilter(xdr_pmaplist), &g_mappings);
      return;
    case PMAPPROC_CALLIT:
      forward(request, transport);
      return;
    default:
      svcerr_noproc(transport);
      return;
  }
}

}  // extern "C"
