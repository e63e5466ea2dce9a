// The embedded port mapper service through its real transports, every
// procedure (CALLIT included). Each input is one call to program 100000
// version 2; its first byte says how the call arrives:
//   0: a datagram at a UDP service transport (one over 8,800 bytes arrives
//      cut, as from a peer),
//   1: from elsewhere, through a memory transport with the datagram
//      transport's steps (no socket of this host can be a caller from
//      elsewhere),
//   2: one record on a connection of a TCP service transport.
// A CALLIT goes to a local UDP responder the mappings name; its reply is
// served, so the answer goes back through the transport the call came in
// on. Mappings a SET or UNSET changed are put back after each input, so
// one input never depends on those before it. Nothing leaks: connections
// die with their peer, and descriptors and the watched set stay bounded.
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "fuzz/memory_transport.h"
#include "fuzz/service.h"
#include "rpc/server/pmap_forward.h"

namespace {

constexpr uint32_t kForwardProgram = 0x20000999;
constexpr uint32_t kLoopback = 0x0100007F;   // 127.0.0.1, network byte order
constexpr uint32_t kElsewhere = 0x010200C0;  // 192.0.2.1
constexpr uint32_t kSentinelXid = 0x5e5e5e5e;
constexpr int64_t kMemorySocket = 900;
constexpr size_t kMaxDatagram = 65507;
enum Arrival { kUdp = 0, kElsewhereCaller = 1, kTcp = 2 };

void putUnit(qvfuzz::Bytes* bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes->push_back(static_cast<uint8_t>(value >> shift));
}

qvfuzz::Bytes pmapCall(uint32_t xid, uint32_t procedure) {
  qvfuzz::Bytes call;
  for (uint32_t unit : {xid, 0u, 2u, PMAP_PROGRAM, PMAP_VERSION, procedure, 0u, 0u, 0u, 0u}) {
    putUnit(&call, unit);
  }
  return call;
}

qvfuzz::Bytes mappingCall(uint32_t procedure, const pmap& mapping) {
  qvfuzz::Bytes call = pmapCall(1, procedure);
  for (uint32_t unit : {mapping.prog, mapping.vers, mapping.prot, mapping.port}) {
    putUnit(&call, unit);
  }
  return call;
}

void appendRecord(qvfuzz::Bytes* stream, const uint8_t* body, size_t size) {
  putUnit(stream, 0x80000000u | static_cast<uint32_t>(size));
  stream->insert(stream->end(), body, body + size);
}

// Answers every datagram with SUCCESS and two result units.
void respond(int fd) {
  uint8_t buffer[9000];
  for (;;) {
    uint16_t port = 0;
    const long got = qvfuzz::receiveDatagram(fd, buffer, sizeof buffer, &port, -1);
    if (got < 4) continue;
    uint8_t reply[32] = {};
    std::memcpy(reply, buffer, 4);
    reply[7] = 1;
    reply[27] = 7;
    reply[31] = 9;
    qvfuzz::sendDatagram(fd, port, reply, sizeof reply);
  }
}

struct Setup {
  SVCXPRT* udp = nullptr;
  SVCXPRT* listener = nullptr;
  qvfuzz::MemoryTransport memory{kMemorySocket};
  uint16_t udpPort = 0;
  uint16_t tcpPort = 0;
  int client = -1;
  uint32_t watched = 0;
  pmap forward{};
  Setup() {
    const int udpFd = qvfuzz::udpSocket(&udpPort);
    udp = svcudp_bufcreate(udpFd, 8800, 8800);
    listener = svctcp_create(qvfuzz::tcpListener(&tcpPort), 0, 0);
    QV_FUZZ_CHECK(udp != nullptr && listener != nullptr);
    for (SVCXPRT* transport : {udp, listener, memory.transport()}) {
      QV_FUZZ_CHECK(svc_register(transport, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0));
    }
    uint16_t clientPort = 0;
    client = qvfuzz::udpSocket(&clientPort);
    uint16_t responderPort = 0;
    const int responder = qvfuzz::udpSocket(&responderPort);
    QV_FUZZ_CHECK(client >= 0 && responder >= 0);
    std::thread(respond, responder).detach();
    forward = pmap{kForwardProgram, 1, PMAP_PROTOCOL_UDP, responderPort};
    restore();
    watched = svc_fdset.count;
  }
  void restore() {
    memory.setCaller(kLoopback);
    const qvfuzz::Bytes set = mappingCall(PMAPPROC_SET, forward);
    QV_FUZZ_CHECK(memory.serve(set.data(), set.size()) > 0);
  }
  // Undoes what a SET or UNSET in call may have changed.
  void undo(const uint8_t* data, size_t size) {
    qvfuzz::Bytes copy(data, data + size);
    XdrStream in{};
    xdrmem_create(&in, copy.data(), static_cast<uint32_t>(copy.size()), XdrDecode);
    rpc_msg call{};
    pmap mapping{};
    const bool changes = xdr_callmsg(&in, &call) &&
                         (call.call.proc == PMAPPROC_SET || call.call.proc == PMAPPROC_UNSET) &&
                         xdr_pmap(&in, &mapping);
    xdr_free(asXdrFilter(xdr_callmsg), &call);
    if (!changes) return;
    memory.setCaller(kLoopback);
    const qvfuzz::Bytes unset = mappingCall(PMAPPROC_UNSET, mapping);
    memory.serve(unset.data(), unset.size());
    restore();
  }
  // The forwards' socket: the one watched that no transport of ours has.
  int64_t forwarder(int64_t connection) const {
    for (uint32_t i = 0; i < svc_fdset.count; ++i) {
      const int64_t s = svc_fdset.sockets[i];
      if (s != udp->socket && s != listener->socket && s != kMemorySocket && s != connection) {
        return s;
      }
    }
    return -1;
  }
  // Serves the responder's replies to pending forwards (the responder
  // answers each at once; a reply late under load is served with a later
  // input, or its forward runs out of time).
  void settleForwards(int64_t connection) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (qv::rpc::server::pendingForwards() > 0 && std::chrono::steady_clock::now() < deadline) {
      const int64_t socket = forwarder(connection);
      if (socket < 0) return;
      if (qvfuzz::waitReadable(static_cast<int>(socket), 100)) qvfuzz::serveSocket(socket);
    }
  }
  void viaUdp(const uint8_t* call, size_t size) {
    QV_FUZZ_CHECK(qvfuzz::sendDatagram(client, udpPort, call, size));
    qvfuzz::serveSocket(udp->socket);
    settleForwards(-1);
    qvfuzz::drain(client);
  }
  void viaTcp(const uint8_t* call, size_t size);
};

bool contains(const qvfuzz::Bytes& bytes, const qvfuzz::Bytes& part) {
  return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

void collect(int fd, qvfuzz::Bytes* received) {
  uint8_t buffer[65536];
  for (long got; (got = qvfuzz::receiveSome(fd, buffer, sizeof buffer, 0)) > 0;) {
    received->insert(received->end(), buffer, buffer + got);
  }
}

// The call's record, then a NULL call: once its reply is back, the call
// was served, and a forward it started is answered while the connection
// lives. Then the peer closes; the connection must die by itself.
void Setup::viaTcp(const uint8_t* call, size_t size) {
  const int peer = qvfuzz::tcpConnect(tcpPort);
  QV_FUZZ_CHECK(peer >= 0);
  qvfuzz::serveSocket(listener->socket);
  QV_FUZZ_CHECK(svc_fdset.count > watched);
  const int64_t connection = svc_fdset.sockets[svc_fdset.count - 1];
  qvfuzz::Bytes stream;
  appendRecord(&stream, call, size);
  const qvfuzz::Bytes sentinel = pmapCall(kSentinelXid, PMAPPROC_NULL);
  appendRecord(&stream, sentinel.data(), sentinel.size());
  QV_FUZZ_CHECK(qvfuzz::sendAll(peer, stream.data(), stream.size()));
  qvfuzz::Bytes sentinelReply;
  putUnit(&sentinelReply, 0x80000018u);
  putUnit(&sentinelReply, kSentinelXid);
  qvfuzz::Bytes received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (qvfuzz::isWatched(connection) && !contains(received, sentinelReply) &&
         std::chrono::steady_clock::now() < deadline) {
    if (qvfuzz::waitReadable(static_cast<int>(connection), 100)) qvfuzz::serveSocket(connection);
    collect(peer, &received);
  }
  settleForwards(connection);
  qvfuzz::shutdownWrite(peer);
  while (qvfuzz::isWatched(connection) && std::chrono::steady_clock::now() < deadline) {
    if (qvfuzz::waitReadable(static_cast<int>(connection), 100)) qvfuzz::serveSocket(connection);
    qvfuzz::drain(peer);
  }
  QV_FUZZ_CHECK(!qvfuzz::isWatched(connection));
  qvfuzz::resetClose(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  const uint8_t* call = data + 1;
  const size_t length = size - 1;
  switch (data[0] % 3) {
    case kUdp:
      if (length > kMaxDatagram) return 0;
      setup.viaUdp(call, length);
      break;
    case kElsewhereCaller:
      setup.memory.setCaller(kElsewhere);
      setup.memory.serve(call, length);
      break;
    case kTcp:
      setup.viaTcp(call, length);
      break;
  }
  setup.undo(call, length);
  // The forwards' socket comes and goes with pending forwards.
  QV_FUZZ_CHECK(svc_fdset.count <= setup.watched + 1);
  qvfuzz::checkDescriptors();
  return 0;
}
