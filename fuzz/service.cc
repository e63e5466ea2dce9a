/*
 * Answers the RPC calls that the fuzz targets send: dispatch picks a branch by procedure number,
 * decodes the arguments through one of the XDR filters, checks the result, replies, and frees the
 * arguments with the filter that decoded them. registerService has to run on a transport before
 * serveSocket can bring a call to dispatch. isWatched reads the RPC library's global svc_fdset, so
 * its answer changes as transports are added and removed.
 */
#include "fuzz/service.h"

#include <QvONCRPC/auth.h>

#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_support.h"

namespace qvfuzz {
namespace {

struct Node {
  int32_t value;
  Node* next;
};

// Recurses through xdr_pointer once per element. A flag before each node says whether it is
// present, and an absent one leaves next null, which ends the list.
int32_t xdrNode(XdrStream* stream, Node* node, uint32_t) {
  return xdr_int(stream, &node->value) &&
         xdr_pointer(stream, reinterpret_cast<void**>(&node->next), sizeof(Node),
                     asXdrFilter(xdrNode));
}

int32_t xdrList(XdrStream* stream, Node** head, uint32_t) {
  return xdr_pointer(stream, reinterpret_cast<void**>(head), sizeof(Node), asXdrFilter(xdrNode));
}

struct IntArray {
  int32_t* values;
  uint32_t count;
};
int32_t xdrIntArray(XdrStream* stream, IntArray* a, uint32_t) {
  return xdr_array(stream, reinterpret_cast<void**>(&a->values), &a->count, 256,
                   sizeof(int32_t), asXdrFilter(xdr_int));
}

int32_t xdrBoundedString(XdrStream* stream, char** text, uint32_t) {
  return xdr_string(stream, text, 1024);
}

template <typename T>
bool take(SVCXPRT* transport, int32_t (*filter)(XdrStream*, T*, uint32_t), T* object) {
  // On failure the error reply has already been sent, so a caller that gets false just returns.
  if (transport->ops->getArgs(transport, asXdrFilter(filter), object)) return true;
  svcerr_decode(transport);
  // A decode can fail with part of the object allocated, such as the first nodes of a list, so it
  // is freed here and not by the caller.
  transport->ops->freeArgs(transport, asXdrFilter(filter), object);
  return false;
}

}  // namespace

void dispatch(svc_req* request, SVCXPRT* transport) {
  switch (request->procedure) {
    case kNull:
      svc_sendreply(transport, asXdrFilter(xdr_void), nullptr);
      return;
    case kEchoString: {
      char* text = nullptr;
      if (!take(transport, xdrBoundedString, &text)) return;
      QV_FUZZ_CHECK(text != nullptr && std::strlen(text) <= 1024);
      svc_sendreply(transport, asXdrFilter(xdrBoundedString), &text);
      transport->ops->freeArgs(transport, asXdrFilter(xdrBoundedString), &text);
      return;
    }
    case kSumArray: {
      IntArray a{};
      if (!take(transport, xdrIntArray, &a)) return;
      QV_FUZZ_CHECK(a.count <= 256);
      uint32_t sum = 0;
      // Adding as unsigned makes overflow wrap instead of being undefined: -1 and 1 give 0.
      for (uint32_t i = 0; i < a.count; ++i) sum += static_cast<uint32_t>(a.values[i]);
      svc_sendreply(transport, asXdrFilter(xdr_u_int), &sum);
      transport->ops->freeArgs(transport, asXdrFilter(xdrIntArray), &a);
      return;
    }
    case kListLength: {
      Node* head = nullptr;
      if (!take(transport, xdrList, &head)) return;
      uint32_t length = 0;
      for (Node* n = head; n != nullptr; n = n->next) ++length;
      svc_sendreply(transport, asXdrFilter(xdr_u_int), &length);
      transport->ops->freeArgs(transport, asXdrFilter(xdrList), &head);
      return;
    }
    case kWhoAmI: {
      // The flavour decides what clientCredential points to, so it is tested before the cast.
      if (request->credential.flavour != AUTH_UNIX) {
        svcerr_weakauth(transport);
        return;
      }
      const auto* caller = static_cast<const authunix_parms*>(request->clientCredential);
      QV_FUZZ_CHECK(caller != nullptr && caller->machinename != nullptr);
      QV_FUZZ_CHECK(caller->gidCount <= NGRPS);
      int32_t uid = caller->uid;
      svc_sendreply(transport, asXdrFilter(xdr_int), &uid);
      return;
    }
    default:
      svcerr_noproc(transport);
      return;
  }
}

void registerService(SVCXPRT* transport) {
  QV_FUZZ_CHECK(svc_register(transport, kProgram, kVersion, dispatch, 0) == 1);
}

void serveSocket(int64_t socket) {
  SvcFdSet set{};
  set.count = 1;
  set.sockets[0] = socket;
  svc_getreqset(&set);
}

bool isWatched(int64_t socket) {
  return std::find(svc_fdset.sockets, svc_fdset.sockets + svc_fdset.count, socket) !=
         svc_fdset.sockets + svc_fdset.count;
}

}  // namespace qvfuzz
