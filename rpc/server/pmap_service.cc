// The embedded port mapper service (program 100000, version 2).
#include "net/host.h"
#include "rpc/server/pmap_forward.h"
#include "rpc/server/svc_udp.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>

#include <cstdlib>

using namespace qv::rpc::server;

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
  return qv::net::isLocalAddress(transport->remoteAddress.sin_addr.s_addr);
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

// call_args as it arrives: program, version, procedure, counted argument
// bytes. The bytes belong to the decode: it allocates them, a failed decode
// releases them (the transport's getArgs step) and freeArgs releases them
// after a successful one. A buffer of our own behind bytes would be freed
// by that release and then again by its owner.
struct CallArgs {
  uint32_t program;
  uint32_t version;
  uint32_t procedure;
  uint32_t length;
  char* bytes;
};

int32_t xdrCallArgs(XdrStream* stream, void* object, uint32_t) {
  auto* call = static_cast<CallArgs*>(object);
  return xdr_u_long(stream, &call->program) && xdr_u_long(stream, &call->version) &&
         xdr_u_long(stream, &call->procedure) &&
         xdr_bytes(stream, &call->bytes, &call->length, kMaxForwardBytes);
}

// Decoded call_args, released through the transport on scope exit.
class DecodedCallArgs {
 public:
  explicit DecodedCallArgs(SVCXPRT* transport) : transport_(transport) {
    decoded_ = transport->ops->getArgs(transport, xdrCallArgs, &call_) != 0;
  }
  ~DecodedCallArgs() {
    if (decoded_) transport_->ops->freeArgs(transport_, xdrCallArgs, &call_);
  }
  DecodedCallArgs(const DecodedCallArgs&) = delete;
  DecodedCallArgs& operator=(const DecodedCallArgs&) = delete;
  bool decoded() const { return decoded_; }
  const CallArgs& call() const { return call_; }

 private:
  SVCXPRT* transport_;
  CallArgs call_{};  // bytes null: the decode allocates them
  bool decoded_ = false;
};

// Forwards the call to the local UDP service; the caller hears back only
// when it succeeded (callers broadcast CALLIT, so failures stay silent,
// arguments that do not decode included).
// Calls to the port mapper itself are never forwarded: from here they
// would pass its local-callers check (a remote SET or UNSET), and they
// could nest.
void forward(const svc_req* request, SVCXPRT* transport) {
  const DecodedCallArgs arguments(transport);
  if (!arguments.decoded()) return;
  const CallArgs& call = arguments.call();
  if (call.program == PMAP_PROGRAM) return;
  const pmaplist* hit = find(call.program, call.version, PMAP_PROTOCOL_UDP);
  if (hit == nullptr) return;
  startForward(request, transport,
               {call.program, call.version, call.procedure, hit->map.port, call.bytes, call.length});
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
      // Over UDP the reply (many times the request) would go to whatever
      // source the request claims; TCP's handshake rules forged ones out.
      if (isUdpTransport(transport) && !fromThisHost(transport)) return;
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
