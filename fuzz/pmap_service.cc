// The embedded port mapper service, every procedure (CALLIT included): each
// input is one call to program 100000 version 2, from this host or from
// elsewhere as its first byte's low bit says. CALLIT reaches a local UDP
// responder the mappings name. Mappings a SET or UNSET changed are put back
// after each input, so one input never depends on those before it.
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/svc.h>

#include <cstring>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "fuzz/memory_transport.h"

namespace {

constexpr uint32_t kForwardProgram = 0x20000999;
constexpr uint32_t kLoopback = 0x0100007F;   // 127.0.0.1, network byte order
constexpr uint32_t kElsewhere = 0x010200C0;  // 192.0.2.1

void putUnit(qvfuzz::Bytes* bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes->push_back(static_cast<uint8_t>(value >> shift));
}

qvfuzz::Bytes mappingCall(uint32_t procedure, const pmap& mapping) {
  qvfuzz::Bytes call;
  for (uint32_t unit : {1u, 0u, 2u, PMAP_PROGRAM, PMAP_VERSION, procedure, 0u, 0u, 0u, 0u,
                        mapping.prog, mapping.vers, mapping.prot, mapping.port}) {
    putUnit(&call, unit);
  }
  return call;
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
  qvfuzz::MemoryTransport service{900};
  pmap forward{};
  Setup() {
    uint16_t port = 0;
    const int fd = qvfuzz::udpSocket(&port);
    QV_FUZZ_CHECK(fd >= 0);
    std::thread(respond, fd).detach();
    QV_FUZZ_CHECK(svc_register(service.transport(), PMAP_PROGRAM, PMAP_VERSION, reg_service, 0));
    forward = pmap{kForwardProgram, 1, PMAP_PROTOCOL_UDP, port};
    restore();
  }
  void restore() {
    service.setCaller(kLoopback);
    const qvfuzz::Bytes set = mappingCall(PMAPPROC_SET, forward);
    QV_FUZZ_CHECK(service.serve(set.data(), set.size()) > 0);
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
    service.setCaller(kLoopback);
    const qvfuzz::Bytes unset = mappingCall(PMAPPROC_UNSET, mapping);
    service.serve(unset.data(), unset.size());
    restore();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  setup.service.setCaller((data[0] & 1) != 0 ? kElsewhere : kLoopback);
  setup.service.serve(data + 1, size - 1);
  setup.undo(data + 1, size - 1);
  return 0;
}
