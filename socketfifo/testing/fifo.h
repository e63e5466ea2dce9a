// Fixtures of the socket FIFO tests: error lists, connected pairs, a raw
// peer that writes and reads exact bytes, the Python peer process.
#ifndef QV_SOCKETFIFO_TESTING_FIFO_H
#define QV_SOCKETFIFO_TESTING_FIFO_H

#include "tests/support/bytes.h"
#include "tests/support/errors.h"
#include "tests/support/spawned_process.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/socketfifo.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvtest::fifo {

using qvtest::Bytes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using qvtest::Errors;

// The payload the tests send: byte i depends on i, the size and a seed, so
// a shifted, cut or foreign message never compares equal. The Python peer
// builds the same bytes.
Bytes pattern(uint32_t size, uint32_t seed);

// Polls pred every millisecond until it holds or the time is up.
bool waitUntil(const std::function<bool()>& pred, milliseconds limit = milliseconds(5000));
long elapsedMs(Clock::time_point since);

// 127.0.0.1 in network byte order, as the handles take addresses.
unsigned long loopback();

// Handle options, set through the parameters before apply.
struct Options {
  uint32_t delivery = QvSocketFifoOption::kDeliverWithPrefix;
  uint32_t blocking = QvSocketFifoOption::kBlocking;
  bool combine = false;
  bool manualAccept = false;
  int32_t messageBufferSize = 8192;
  // 0: left to the kernel's automatic sizing (the handle's default).
  int32_t sendSocketBufferSize = 0;
};
void setOptions(QvCErrorListPool& errors, QvSocketFifoSHandle* h, const Options& o);

// A server (listening on 127.0.0.1, port chosen by the system) and a client
// connected to it through the connect thread. Closes both at the end.
struct Pair {
  Errors errors;
  QvSocketFifoSHandle* server = nullptr;
  QvSocketFifoSHandle* client = nullptr;
  // False (with a test failure) when the connection did not come about.
  bool open(const Options& serverOptions = {}, const Options& clientOptions = {});
  ~Pair();
};

QvSocketFifoSHandle* startServer(QvCErrorListPool& errors, const Options& o = {});
uint16_t portOf(QvSocketFifoSHandle* h);
// connectState as the connect thread leaves it (read atomically).
uint32_t connectStateOf(QvSocketFifoSHandle* h);
QvSocketFifoSHandle* connectClient(QvCErrorListPool& errors, uint16_t port, const Options& o = {});

// Repeats a receive while it reports "not yet" (-8, -19), up to the limit.
long recvWhole(QvCErrorListPool& errors, QvSocketFifoSHandle* h, uint8_t* buffer, uint32_t capacity,
               uint32_t* received, milliseconds limit = milliseconds(20000));
long recvWholeNC(QvCErrorListPool& errors, QvSocketFifoSHandle* h, uint8_t** data,
                 uint32_t* received, milliseconds limit = milliseconds(20000));

// A peer of plain sockets (through the companion), for exact bytes.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(QvSocket s) : s_(s) {}
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept : s_(other.s_) { other.s_ = kQvInvalidSocket; }
  RawSocket& operator=(RawSocket&& other) noexcept;

  // A listener on 127.0.0.1 with a system-chosen port.
  static RawSocket listen(uint16_t* port, int backlog = 4);
  static RawSocket connect(uint16_t port);
  RawSocket accept() const;

  bool sendAll(const Bytes& bytes) const;
  // Exactly n bytes, or fewer when the peer closes or the time is up.
  Bytes recvExactly(size_t n, milliseconds limit = milliseconds(5000)) const;
  // Whatever arrives within the time (nothing: empty).
  Bytes recvFor(milliseconds limit) const;
  // True when the peer's end is closed (end of stream) within the time.
  bool peerClosed(milliseconds limit = milliseconds(2000)) const;
  void setRecvBuffer(int bytes) const;
  void close();
  QvSocket get() const { return s_; }

 private:
  QvSocket s_ = kQvInvalidSocket;
};

// A client of ours talking to a raw peer that writes exact bytes.
struct RawPeer {
  Errors errors;
  RawSocket listener;
  RawSocket peer;
  QvSocketFifoSHandle* client = nullptr;

  explicit RawPeer(const Options& options = {});
  ~RawPeer();
  // The client's bytes-waiting parameter (-1 when it fails).
  long bytesWaiting();
};

// Bytes the kernel still holds for s (FIONREAD), -1 on failure.
long kernelQueued(QvSocket s);
// SO_RCVBUF (receive) or SO_SNDBUF of s, -1 on failure.
int socketBufferSize(QvSocket s, bool receive);

// Frames a payload as the wire carries it.
Bytes framed(const Bytes& payload);

// The independent Python peer (fifo_peer.py), run as a child process.
class PythonPeer {
 public:
  explicit PythonPeer(const std::vector<std::string>& args);
  bool started() const { return process_.running(); }
  // One line of its standard output, without the newline; empty on time-out.
  std::string readLine(milliseconds limit = milliseconds(10000));
  // The exit status (0 = all checks passed), or -1 when it did not end in time.
  int wait(milliseconds limit = milliseconds(30000));
  // What it wrote to its error stream.
  std::string errorText() { return process_.errorText(); }

 private:
  SpawnedProcess process_;  // stopped when the peer goes
};

}  // namespace qvtest::fifo

#endif
