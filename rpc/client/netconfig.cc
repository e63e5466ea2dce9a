// The built-in transport database and its nettype classes.
#include <QvONCRPC/netconfig.h>
#include <QvONCRPC/xdr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Arrays rather than literals, because the netconfig fields are plain char pointers, which cannot
// take a string literal in C++.
char kUdp[] = "udp";
char kTcp[] = "tcp";
char kInet[] = "inet";
char kNoDevice[] = "-";

// The order counts: walks and the visible classes give udp before tcp. Lookups hand out pointers
// into this table, which lives as long as the program.
netconfig g_entries[] = {
    {kUdp, NC_TPI_CLTS, NC_VISIBLE, kInet, kUdp, kNoDevice, 0, nullptr, {}},
    {kTcp, NC_TPI_COTS_ORD, NC_VISIBLE, kInet, kTcp, kNoDevice, 0, nullptr, {}},
};
constexpr int kEntryCount = sizeof g_entries / sizeof g_entries[0];
// The visible loop in rpc_nettype_entries fills an array of that size without a bound check, so
// the table must fit.
static_assert(kEntryCount <= RPC_NETTYPE_MAX_ENTRIES);

// Why this thread's last lookup failed.
thread_local const char* t_lastError = "Netconfig database not found";
thread_local char t_errorText[64];

// The index of the entry getnetconfig gives next; a handle of its own lets each walk advance
// independently.
struct Handle {
  int next;
};

const netconfig* byName(const char* netid) {
  if (netid == nullptr) return nullptr;
  for (const netconfig& entry : g_entries) {
    if (std::strcmp(entry.nc_netid, netid) == 0) return &entry;
  }
  return nullptr;
}

bool isConnection(const netconfig* entry) {
  return entry->nc_semantics == NC_TPI_COTS || entry->nc_semantics == NC_TPI_COTS_ORD;
}

// The netids of NETPATH that the database holds, in its order; false when
// NETPATH is unset or empty.
bool netpathEntries(const netconfig** entries, int* count) {
  const char* path = std::getenv("NETPATH");
  if (path == nullptr || *path == '\0') return false;
  *count = 0;
  while (*path != '\0') {
    const char* end = std::strchr(path, ':');
    // The last netid has no colon after it and runs to the end of the string.
    const size_t length = end != nullptr ? size_t(end - path) : std::strlen(path);
    for (const netconfig& entry : g_entries) {
      // The lengths are compared first, because strncmp alone would let the prefix "ud" match
      // "udp".
      if (std::strlen(entry.nc_netid) != length ||
          std::strncmp(entry.nc_netid, path, length) != 0) {
        continue;
      }
      bool seen = false;
      // A repeated netid counts once: "tcp:udp:tcp" gives tcp, then udp.
      for (int i = 0; i < *count; ++i) seen = seen || entries[i] == &entry;
      if (!seen && *count < RPC_NETTYPE_MAX_ENTRIES) entries[(*count)++] = &entry;
    }
    path += length;
    // Steps over the separator. An empty part, as in "udp::tcp", has length 0, matches no entry
    // and is passed over.
    if (*path == ':') ++path;
  }
  return true;
}

}  // namespace

extern "C" {

QV_EXPORT void* setnetconfig(void) {
  // The nothrow form turns lack of memory into a null return, so no exception reaches a C caller.
  Handle* handle = new (std::nothrow) Handle{0};
  if (handle == nullptr) t_lastError = "Not enough memory";
  return handle;
}

QV_EXPORT netconfig* getnetconfig(void* handle) {
  auto* h = static_cast<Handle*>(handle);
  // Null marks the end of the walk. Before that the caller gets the table's own entry, not a copy,
  // so it must not go to freenetconfigent.
  if (h == nullptr || h->next >= kEntryCount) return nullptr;
  return &g_entries[h->next++];
}

QV_EXPORT int endnetconfig(void* handle) {
  if (handle == nullptr) return -1;
  delete static_cast<Handle*>(handle);
  return 0;
}

QV_EXPORT netconfig* getnetconfigent(const char* netid) {
  const netconfig* entry = byName(netid);
  if (entry == nullptr) {
    t_lastError = "Network ID not found";
    return nullptr;
  }
  // One block: the entry, then its strings, so that freenetconfigent is one
  // free and the caller's copy is its own to change.
  const char* strings[] = {entry->nc_netid, entry->nc_protofmly, entry->nc_proto,
                           entry->nc_device};
  // For udp the strings "udp", "inet", "udp" and "-" add 4 + 5 + 4 + 2 = 15 bytes, terminators
  // included.
  size_t size = sizeof(netconfig);
  for (const char* text : strings) size += std::strlen(text) + 1;
  auto* copy = static_cast<netconfig*>(std::malloc(size));
  if (copy == nullptr) {
    t_lastError = "Not enough memory";
    return nullptr;
  }
  *copy = *entry;
  // The strings start right behind the structure, as characters need no alignment. Until the loop
  // redirects them, the copied pointers still name the shared arrays.
  char* next = reinterpret_cast<char*>(copy + 1);
  // Must list the fields in the same order as strings, since the loop pairs them by index.
  char** fields[] = {&copy->nc_netid, &copy->nc_protofmly, &copy->nc_proto, &copy->nc_device};
  for (int i = 0; i < 4; ++i) {
    const size_t length = std::strlen(strings[i]) + 1;
    std::memcpy(next, strings[i], length);
    *fields[i] = next;
    next += length;
  }
  return copy;
}

QV_EXPORT void freenetconfigent(netconfig* entry) { std::free(entry); }

QV_EXPORT char* nc_sperror(void) {
  // The copy gives the caller a writable buffer of its thread, which the thread's next call
  // overwrites.
  std::snprintf(t_errorText, sizeof t_errorText, "%s", t_lastError);
  return t_errorText;
}

QV_EXPORT void nc_perror(const char* prefix) {
  char text[128];
  std::snprintf(text, sizeof text, "%s: %s\n", prefix != nullptr ? prefix : "", t_lastError);
  rpc_diagnostic(text);
}

QV_EXPORT int rpc_nettype_entries(const char* nettype, const netconfig** entries) {
  if (nettype == nullptr) nettype = "netpath";
  // A netid is tried before the class names, so "udp" selects that single entry.
  if (const netconfig* entry = byName(nettype)) {
    entries[0] = entry;
    return 1;
  }
  struct Class {
    const char* name;
    bool followsNetpath;
    int kind;  // 0 all, 1 connections, 2 datagrams
  };
  static const Class kClasses[] = {
      {"netpath", true, 0},    {"visible", false, 0},    {"circuit_v", false, 1},
      {"datagram_v", false, 2}, {"circuit_n", true, 1}, {"datagram_n", true, 2},
  };
  for (const Class& c : kClasses) {
    if (std::strcmp(c.name, nettype) != 0) continue;
    const netconfig* found[RPC_NETTYPE_MAX_ENTRIES];
    int count = 0;
    // Without NETPATH a netpath class falls back to the visible entries. A NETPATH that names only
    // unknown netids does not fall back: its count is 0, and so is the result.
    if (!c.followsNetpath || !netpathEntries(found, &count)) {
      count = 0;
      for (const netconfig& entry : g_entries) {
        if (entry.nc_flag & NC_VISIBLE) found[count++] = &entry;
      }
    }
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      // Kind 1 keeps connections and kind 2 the rest: for "datagram_v", udp compares false with
      // false and stays, tcp compares false with true and goes.
      if (c.kind == 0 || (c.kind == 1) == isConnection(found[i])) entries[kept++] = found[i];
    }
    return kept;
  }
  // Unknown names give -1, which sets them apart from a known class with no entries (0).
  return -1;
}

QV_EXPORT uint32_t rpc_netconfig_protocol(const netconfig* entry) {
  if (entry == nullptr || entry->nc_protofmly == nullptr || entry->nc_proto == nullptr ||
      std::strcmp(entry->nc_protofmly, "inet") != 0) {
    return 0;
  }
  // Name and semantics must agree: "tcp" marked as connectionless gives 0. The numbers 17 and 6
  // are IPPROTO_UDP and IPPROTO_TCP, which the client creators compare with.
  if (std::strcmp(entry->nc_proto, "udp") == 0 && entry->nc_semantics == NC_TPI_CLTS) return 17;
  if (std::strcmp(entry->nc_proto, "tcp") == 0 && isConnection(entry)) return 6;
  return 0;
}

}  // extern "C"
