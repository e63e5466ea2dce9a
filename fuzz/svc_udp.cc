// A whole service request through svc_getreqset on a UDP service transport:
// each input is one datagram at a real loopback socket, authenticated
// (AUTH_UNIX checked) and dispatched to the string, array and list service.
// Nothing leaks: descriptors and the watched set stay as they were.
#include <QvONCRPC/svc.h>

#include "fuzz/fuzz_support.h"
#include "fuzz/service.h"

namespace {

struct Setup {
  SVCXPRT* transport = nullptr;
  uint16_t servicePort = 0;
  int client = -1;
  uint16_t clientPort = 0;
  uint32_t watched = 0;
  Setup() {
    const int fd = qvfuzz::udpSocket(&servicePort);
    transport = svcudp_bufcreate(fd, 8800, 8800);
    QV_FUZZ_CHECK(transport != nullptr);
    qvfuzz::registerService(transport);
    client = qvfuzz::udpSocket(&clientPort);
    watched = svc_fdset.count;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size > 8800) return 0;
  QV_FUZZ_CHECK(qvfuzz::sendDatagram(setup.client, setup.servicePort, data, size));
  qvfuzz::serveSocket(setup.transport->socket);
  qvfuzz::drain(setup.client);
  QV_FUZZ_CHECK(svc_fdset.count == setup.watched);
  qvfuzz::checkDescriptors();
  return 0;
}
