// A whole service request through svc_getreqset on a TCP service transport:
// each input is the byte stream of one connection (record marks included),
// written in the splits the input chooses and then closed. The connection's
// records are served until the transport dies; each must die by itself,
// and nothing is left watched or open afterwards.
#include <QvONCRPC/svc.h>

#include <chrono>
#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "fuzz/service.h"

namespace {

struct Setup {
  SVCXPRT* listener = nullptr;
  uint16_t port = 0;
  uint32_t watched = 0;
  Setup() {
    const int fd = qvfuzz::tcpListener(&port);
    listener = svctcp_create(fd, 0, 0);
    QV_FUZZ_CHECK(listener != nullptr);
    qvfuzz::registerService(listener);
    watched = svc_fdset.count;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  const int peer = qvfuzz::tcpConnect(setup.port);
  QV_FUZZ_CHECK(peer >= 0);
  qvfuzz::serveSocket(setup.listener->socket);
  QV_FUZZ_CHECK(svc_fdset.count == setup.watched + 1);
  const int64_t connection = svc_fdset.sockets[svc_fdset.count - 1];
  for (const qvfuzz::Bytes& piece : qvfuzz::splitInput(data, size)) {
    QV_FUZZ_CHECK(qvfuzz::sendAll(peer, piece.data(), piece.size()));
  }
  qvfuzz::shutdownWrite(peer);
  // Each round serves what has arrived; under load the loopback delivers
  // late, so rounds wait for the socket. Every record needs a 4-byte mark,
  // so a connection still open after that many readable rounds, or after
  // 5 s, would be one that outlives its peer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t round = 0;
  int quiet = 0;  // waits of 100 ms that found the socket not readable
  for (; round <= size / 4 + 1 && qvfuzz::isWatched(connection) &&
                         std::chrono::steady_clock::now() < deadline;) {
    if (!qvfuzz::waitReadable(static_cast<int>(connection), 100)) {
      ++quiet;
      continue;
    }
    qvfuzz::serveSocket(connection);
    qvfuzz::drain(peer);
    ++round;
  }
  if (qvfuzz::isWatched(connection)) {
    std::fprintf(stderr, "connection still served after %zu rounds and %d quiet waits (%zu bytes)\n",
                 round, quiet, size);
  }
  QV_FUZZ_CHECK(!qvfuzz::isWatched(connection));
  qvfuzz::resetClose(peer);
  QV_FUZZ_CHECK(svc_fdset.count == setup.watched);
  qvfuzz::checkDescriptors();
  return 0;
}
