// The transport table with the watched set, and the service registry.
#include "rpc/server/registry.h"

#include "rpc/server/svc_poll.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/pmap.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// Holds one entry for each successful xprt_register, in order of registration, so the same socket
// value can appear more than once.
QV_EXPORT SvcFdSet svc_fdset;
}

// watchedSockets copies entries from a SvcFdSet into a QvFdSet with no bounds check of its own.
// Equal capacity and layout are what keep that copy within the target.
static_assert(SVC_FDSET_SIZE == kQvFdSetSize);
static_assert(sizeof(SvcFdSet) == sizeof(QvFdSet));
static_assert(offsetof(SvcFdSet, sockets) == offsetof(QvFdSet, sockets));

namespace qv::rpc::server {
namespace {

constexpr uint32_t kInitialTableSize = 4096;

// Indexed by socket value; grows by doubling and is never freed.
SVCXPRT** g_table = nullptr;
uint32_t g_capacity = 0;

// One registered (program, version) pair. svc_register keeps each pair in the list at most once,
// so a lookup can stop at its first exact hit.
struct Service {
  uint32_t program;
  uint32_t version;
  SvcDispatch dispatch;
  Service* next;
};
Service* g_services = nullptr;  // newest first

// Listeners pause only while the process is out of descriptors. The table
// grows on demand: a listener left out of it would spin the run loop.
struct Pause {
  const SVCXPRT* transport;
  // Copied from the transport so that watchedSockets can compare socket values without following
  // the pointer.
  int64_t socket;
  uint64_t resumeTicks;
};
Pause* g_pauses = nullptr;
int g_pauseCount = 0;
int g_pauseCapacity = 0;

// Moves the last pause into the freed slot, so the order changes and a loop that drops index i
// must look at i again before going on.
void dropPause(int index) {
  g_pauses[index] = g_pauses[--g_pauseCount];
}

// Makes socket a valid index. The capacity doubles until it exceeds the value: from an empty
// table, socket 5000 takes it from 4096 to 8192. The arithmetic is 64-bit so that the doubling can
// pass UINT32_MAX and be refused there rather than wrap.
bool growTable(uint64_t socket) {
  uint64_t capacity = g_capacity == 0 ? kInitialTableSize : g_capacity;
  while (socket >= capacity) capacity *= 2;
  if (capacity == g_capacity) return true;
  if (capacity > UINT32_MAX) return false;
  void* grown = std::realloc(g_table, capacity * sizeof(SVCXPRT*));
  if (grown == nullptr) return false;
  g_table = static_cast<SVCXPRT**>(grown);
  // realloc leaves the added part uninitialised, while transportFor relies on null for sockets
  // without a transport.
  std::memset(g_table + g_capacity, 0, (capacity - g_capacity) * sizeof(SVCXPRT*));
  g_capacity = static_cast<uint32_t>(capacity);
  return true;
}

}  // namespace

SVCXPRT* transportFor(int64_t socket) {
  if (socket < 0 || static_cast<uint64_t>(socket) >= g_capacity) return nullptr;
  return g_table[socket];
}

uint32_t transportTableCapacity() { return g_capacity; }

// Callers must test dispatch first: an exact hit returns at once, leaving programKnown and the
// range as far as the walk had got.
ServiceMatch findService(uint32_t program, uint32_t version) {
  // The range starts inverted, so the first other version found sets both ends.
  ServiceMatch match{nullptr, false, UINT32_MAX, 0};
  for (const Service* s = g_services; s != nullptr; s = s->next) {
    if (s->program != program) continue;
    if (s->version == version) {
      match.dispatch = s->dispatch;
      return match;
    }
    match.programKnown = true;
    if (s->version < match.low) match.low = s->version;
    if (s->version > match.high) match.high = s->version;
  }
  return match;
}

// A transport has at most one pause; pausing it again only moves the resume time.
bool pauseWatching(const SVCXPRT* transport, uint64_t resumeTicks) {
  for (int i = 0; i < g_pauseCount; ++i) {
    if (g_pauses[i].transport == transport) {
      g_pauses[i].resumeTicks = resumeTicks;
      return true;
    }
  }
  if (g_pauseCount == g_pauseCapacity) {
    const int capacity = g_pauseCapacity == 0 ? 16 : g_pauseCapacity * 2;
    void* grown = std::realloc(g_pauses, size_t(capacity) * sizeof(Pause));
    if (grown == nullptr) return false;
    g_pauses = static_cast<Pause*>(grown);
    g_pauseCapacity = capacity;
  }
  g_pauses[g_pauseCount++] = Pause{transport, transport->socket, resumeTicks};
  return true;
}

void resumeWatching(const SVCXPRT* transport) {
  for (int i = 0; i < g_pauseCount; ++i) {
    if (g_pauses[i].transport == transport) {
      dropPause(i);
      return;
    }
  }
}

void watchedSockets(QvFdSet* set, uint64_t now, uint64_t* nextResume) {
  *nextResume = 0;
  for (int i = 0; i < g_pauseCount;) {
    if (g_pauses[i].resumeTicks <= now) {
      dropPause(i);
      // The index stays put because dropPause has just moved another pause into this slot.
      continue;
    }
    if (*nextResume == 0 || g_pauses[i].resumeTicks < *nextResume) {
      *nextResume = g_pauses[i].resumeTicks;
    }
    ++i;
  }
  set->count = 0;
  for (uint32_t i = 0; i < svc_fdset.count; ++i) {
    const int64_t socket = svc_fdset.sockets[i];
    bool paused = false;
    // Pauses match by socket value, so every entry of a socket registered twice is left out.
    for (int p = 0; p < g_pauseCount && !paused; ++p) paused = g_pauses[p].socket == socket;
    if (!paused) set->sockets[set->count++] = socket;
  }
}

}  // namespace qv::rpc::server

using namespace qv::rpc::server;

extern "C" {

QV_EXPORT int32_t xprt_register(SVCXPRT* transport) {
  if (transport == nullptr || transport->socket < 0) return 0;
  const uint64_t socket = static_cast<uint64_t>(transport->socket);
  // Both refusals come before the table is written, so a failed call leaves the lookup for this
  // socket as it was.
  if (!growTable(socket)) {
    rpc_diagnostic("xprt_register: out of memory\n");
    return 0;
  }
  if (svc_fdset.count >= SVC_FDSET_SIZE) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Too many connections for socket #%" PRId64
                  ", compilation constant FD_SETSIZE was only %d",
                  transport->socket, static_cast<int>(SVC_FDSET_SIZE));
    rpc_diagnostic(text);
    return 0;
  }
  g_table[socket] = transport;
  svc_fdset.sockets[svc_fdset.count++] = transport->socket;
  watchDescriptor(transport->socket);
  return 1;
}

QV_EXPORT void xprt_unregister(SVCXPRT* transport) {
  // A transport whose table entry has since been taken by another one is ignored, which protects
  // the newer registration of the same socket value.
  if (transport == nullptr || transportFor(transport->socket) != transport) return;
  g_table[transport->socket] = nullptr;
  for (uint32_t i = 0; i < svc_fdset.count; ++i) {
    if (svc_fdset.sockets[i] != transport->socket) continue;
    // Closes the gap by shifting, which keeps the remaining sockets in order of registration. Only
    // the first matching entry goes.
    std::memmove(&svc_fdset.sockets[i], &svc_fdset.sockets[i + 1],
                 (svc_fdset.count - i - 1) * sizeof svc_fdset.sockets[0]);
    --svc_fdset.count;
    break;
  }
  unwatchDescriptor(transport->socket);
  // A pause left behind would keep a pointer to this transport and hide a later transport with the
  // same socket value until it ran out.
  resumeWatching(transport);
}

QV_EXPORT int32_t svc_register(SVCXPRT* transport, uint32_t program, uint32_t version,
                               SvcDispatch dispatch, int32_t protocol) {
  Service* existing = nullptr;
  for (Service* s = g_services; s != nullptr; s = s->next) {
    if (s->program == program && s->version == version) {
      existing = s;
      break;
    }
  }
  // A pair belongs to one dispatch function. Repeating it with the same function is accepted and
  // goes on to the announcement below, so one service can be announced for several protocols.
  if (existing != nullptr && existing->dispatch != dispatch) return 0;
  if (existing == nullptr) {
    auto* entry = static_cast<Service*>(std::malloc(sizeof(Service)));
    if (entry == nullptr) return 0;
    *entry = Service{program, version, dispatch, g_services};
    g_services = entry;
  }
  if (protocol == 0) return 1;
  if (transport == nullptr) return 0;
  // The local entry stays whatever pmap_set returns; only the result tells the caller how the
  // announcement went.
  return pmap_set(program, version, static_cast<uint32_t>(protocol), transport->port);
}

QV_EXPORT void svc_unregister(uint32_t program, uint32_t version) {
  // Walks the links rather than the nodes, so removing the head needs no special case. The port
  // mapper is asked only if the pair was registered here.
  for (Service** link = &g_services; *link != nullptr; link = &(*link)->next) {
    Service* s = *link;
    if (s->program != program || s->version != version) continue;
    *link = s->next;
    std::free(s);
    pmap_unset(program, version);
    return;
  }
}

}  // extern "C"
