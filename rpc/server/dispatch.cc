// Serving ready transports: read, authenticate, dispatch; and the replies.
#include "rpc/server/dispatch.h"

#include "rpc/server/authenticate.h"
#include "rpc/server/registry.h"

#include <QvONCRPC/svc.h>

#include <cstring>

using namespace qv::rpc::server;

namespace {

int32_t sendAccepted(SVCXPRT* transport, accept_stat stat, RpcVersionRange mismatch) {
  rpc_msg reply{};
  reply.direction = REPLY;
  reply.reply.stat = MSG_ACCEPTED;
  reply.reply.accepted.verf = transport->verifier;
  reply.reply.accepted.stat = stat;
  reply.reply.accepted.mismatch = mismatch;
  return transport->ops->reply(transport, &reply);
}

// Serves one transport until it has no complete request left.
void serve(SVCXPRT* transport) {
  const int64_t socket = transport->socket;
  CredentialAreas areas;
  for (;;) {
    rpc_msg message{};
    message.call.cred.body = areas.credentialBody;
    message.call.verf.body = areas.verifierBody;
    if (transport->ops->receive(transport, &message)) {
      svc_req request{};
      request.program = message.call.prog;
      request.version = message.call.vers;
      request.procedure = message.call.proc;
      request.clientCredential = &areas.decoded;
      request.transport = transport;
      const auth_stat why = authenticate(&request, &message);
      if (why != AUTH_OK) {
        svcerr_auth(transport, why);
      } else {
        const ServiceMatch match = findService(request.program, request.version);
        if (match.dispatch != nullptr) {
          match.dispatch(&request, transport);
        } else if (match.programKnown) {
          svcerr_progvers(transport, match.low, match.high);
        } else {
          svcerr_noprog(transport);
        }
      }
    }
    // A dispatch function that destroyed its transport ends the pass.
    if (transportFor(socket) != transport) return;
    switch (transport->ops->status(transport)) {
      case TransportDied:
        transport->ops->destroy(transport);
        return;
      case TransportMoreRequests:
        continue;
      default:
        return;
    }
  }
}

}  // namespace

namespace qv::rpc::server {

void serveSockets(const int64_t* sockets, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    SVCXPRT* transport = transportFor(sockets[i]);
    if (transport != nullptr) serve(transport);
  }
}

}  // namespace qv::rpc::server

extern "C" {

QV_EXPORT void svc_getreq(uint32_t mask) {
  SvcFdSet set;
  set.count = 0;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if (mask & (uint32_t{1} << bit)) set.sockets[set.count++] = bit;
  }
  svc_getreqset(&set);
}

QV_EXPORT void svc_getreqset(const SvcFdSet* set) {
  if (set == nullptr) return;
  // Serving changes svc_fdset (connections come and go), so a caller that
  // hands it in directly is served from a snapshot.
  SvcFdSet snapshot;
  if (set == &svc_fdset) {
    snapshot.count = set->count;
    std::memcpy(snapshot.sockets, set->sockets, set->count * sizeof set->sockets[0]);
    set = &snapshot;
  }
  serveSockets(set->sockets, set->count < SVC_FDSET_SIZE ? set->count : SVC_FDSET_SIZE);
}

QV_EXPORT int32_t svc_sendreply(SVCXPRT* transport, XdrFilter resultFilter, void* result) {
  rpc_msg reply{};
  reply.direction = REPLY;
  reply.reply.stat = MSG_ACCEPTED;
  reply.reply.accepted.verf = transport->verifier;
  reply.reply.accepted.stat = SUCCESS;
  reply.reply.accepted.results.where = result;
  reply.reply.accepted.results.filter = resultFilter;
  return transport->ops->reply(transport, &reply);
}

QV_EXPORT int32_t svcerr_decode(SVCXPRT* transport) {
  return sendAccepted(transport, GARBAGE_ARGS, {});
}

QV_EXPORT int32_t svcerr_noproc(SVCXPRT* transport) {
  return sendAccepted(transport, PROC_UNAVAIL, {});
}

QV_EXPORT int32_t svcerr_noprog(SVCXPRT* transport) {
  return sendAccepted(transport, PROG_UNAVAIL, {});
}

QV_EXPORT int32_t svcerr_progvers(SVCXPRT* transport, uint32_t low, uint32_t high) {
  return sendAccepted(transport, PROG_MISMATCH, {low, high});
}

QV_EXPORT int32_t svcerr_systemerr(SVCXPRT* transport) {
  return sendAccepted(transport, SYSTEM_ERR, {});
}

QV_EXPORT int32_t svcerr_auth(SVCXPRT* transport, auth_stat why) {
  rpc_msg reply{};
  reply.direction = REPLY;
  reply.reply.stat = MSG_DENIED;
  reply.reply.denied.stat = AUTH_ERROR;
  reply.reply.denied.why = why;
  return transport->ops->reply(transport, &reply);
}

QV_EXPORT int32_t svcerr_weakauth(SVCXPRT* transport) {
  return svcerr_auth(transport, AUTH_TOOWEAK);
}

}  // extern "C"
