// Socket FIFO side of the comparison with raw loopback TCP (fifo_raw_peer.c
// is the other side; both take the same arguments and print one figure).
//
//   fifo_compare stream|combined|pingpong[-zc] <payload bytes> <messages>
//
// A server handle and a client handle in one process, default settings
// (blocking, no TCP_NODELAY, socket buffer sizes left to the kernel); only
// the listener is bound to 127.0.0.1. stream: the client sends, a thread
// receives and checks the sequence number in every payload; prints
// messages per second. combined: the same with combining on at the sender.
// pingpong: the server echoes; prints the median round trip in
// microseconds. The calls are the default ones (QvSocketFifoSend,
// QvSocketFifoRecv into the caller's buffer); with -zc the zero-copy ones
// (QvSocketFifoSendNC, QvSocketFifoRecvNC and the acknowledgement). The two
// threads run on the first two cores of the process's affinity mask, one
// each.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/socketfifo.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace Param = QvSocketFifoParam;
using Clock = std::chrono::steady_clock;

struct Errors {
  QvCErrorListPool pool{0, 1, QvSErrorListLimits{20, 5, 300}};
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fifo_compare: %s\n", what);
  std::exit(1);
}

bool setInt(QvCErrorListPool& errors, QvSocketFifoSHandle* h, unsigned long id, int32_t value) {
  return QvSocketFifoSetParameter(errors, h, id, &value, 4) == 0;
}

// The first two CPUs of the affinity mask taskset gave the process, taken
// before any thread is pinned; -1 when it allows only one.
int g_cpus[2] = {-1, -1};
// The zero-copy calls instead of the default ones.
bool g_zeroCopy = false;

void findCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) g_cpus[n++] = cpu;
  }
}

// Each side on a core of its own, as fifo_raw_peer does.
void pinSelf(int n) {
  if (g_cpus[1] < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(g_cpus[n], &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// One message, prefix included, with the default receive into buffer or
// the zero-copy one (then acknowledged by release()); the payload or null.
class Receiver {
 public:
  explicit Receiver(uint32_t size) : buffer_(size + 4) {}

  const uint8_t* next(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
    const auto want = static_cast<long>(buffer_.size());
    if (g_zeroCopy) {
      uint8_t* data = nullptr;
      if (QvSocketFifoRecvNC(errors, h, &data, nullptr) != want) return nullptr;
      lent_ = true;
      return data + 4;
    }
    const auto capacity = static_cast<uint32_t>(buffer_.size());
    if (QvSocketFifoRecv(errors, h, buffer_.data(), capacity, nullptr) != want) return nullptr;
    return buffer_.data() + 4;
  }

  void release(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
    if (lent_) QvSocketFifoAckRecvBuffer(errors, h);
    lent_ = false;
  }

 private:
  std::vector<uint8_t> buffer_;
  bool lent_ = false;
};

uint32_t sequenceOf(const uint8_t* payload) {
  uint32_t seq;
  std::memcpy(&seq, payload, 4);
  return seq;
}

// Receives count messages of size payload bytes, in order.
void receiveAll(QvSocketFifoSHandle* h, uint32_t size, uint32_t count) {
  pinSelf(1);
  Errors errors;
  Receiver receiver(size);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* payload = receiver.next(errors.pool, h);
    if (payload == nullptr) fail("receive failed");
    if (sequenceOf(payload) != i) fail("message out of sequence");
    receiver.release(errors.pool, h);
  }
}

void sendOne(QvCErrorListPool& errors, QvSocketFifoSHandle* h, std::vector<uint8_t>& payload,
             uint32_t seq) {
  std::memcpy(payload.data(), &seq, 4);
  const auto size = static_cast<uint32_t>(payload.size());
  const long r = g_zeroCopy ? QvSocketFifoSendNC(errors, h, payload.data(), size, nullptr)
                            : QvSocketFifoSend(errors, h, payload.data(), size, nullptr);
  if (r != static_cast<long>(size)) fail("send failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: fifo_compare stream|combined|pingpong[-zc] <bytes> <messages>");
  std::string workload = argv[1];
  if (workload.ends_with("-zc")) {
    g_zeroCopy = true;
    workload.resize(workload.size() - 3);
  }
  const auto size = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (size < 4 || count == 0) fail("payloads carry a 4-byte sequence number");

  Errors errors;
  QvSocketFifoSHandle* server = nullptr;
  QvSocketFifoSHandle* client = nullptr;
  if (QvSocketFifoCreateServer(errors.pool, &server) != 0 ||
      !setInt(errors.pool, server, Param::kListenInterfaces, QvSocketFifoOption::kListenLoopback) ||
      QvSocketFifoApplyFifoConfiguration(errors.pool, server) != 0) {
    fail("no server");
  }
  const uint8_t loopback[4] = {127, 0, 0, 1};
  uint32_t address;
  std::memcpy(&address, loopback, 4);
  if (QvSocketFifoCreateClient(errors.pool, address, server->port, &client) != 0) fail("no client");
  if (workload == "combined" && !setInt(errors.pool, client, Param::kCombineSmallMessages, 1)) {
    fail("no combining");
  }
  if (QvSocketFifoApplyFifoConfiguration(errors.pool, client) != 0) fail("no connection");
  for (int i = 0; QvSocketFifoCheck(errors.pool, server) != 0; ++i) {
    if (i > 5000) fail("connection not accepted");
    QvNRtosAbstraction::usleep(1000);
  }

  findCpus();
  pinSelf(0);
  std::vector<uint8_t> payload(size, 0x5A);
  if (workload == "stream" || workload == "combined") {
    const auto start = Clock::now();
    std::thread receiver(receiveAll, server, size, count);
    for (uint32_t i = 0; i < count; ++i) sendOne(errors.pool, client, payload, i);
    if (workload == "combined") {
      long r;
      while ((r = QvSocketFifoFlush(errors.pool, client)) == QvSocketFifoStatus::kTryAgain) {
      }
      if (r != 0) fail("flush failed");
    }
    receiver.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.0f\n", count / seconds);
  } else if (workload == "pingpong") {
    std::thread echo([&] {
      pinSelf(1);
      Errors own;
      Receiver receiver(size);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* data = receiver.next(own.pool, server);
        if (data == nullptr) fail("echo receive failed");
        if (QvSocketFifoSend(own.pool, server, data, size, nullptr) != static_cast<long>(size)) {
          fail("echo send failed");
        }
        receiver.release(own.pool, server);
      }
    });
    std::vector<double> trips(count);
    Receiver receiver(size);
    for (uint32_t i = 0; i < count; ++i) {
      const auto start = Clock::now();
      sendOne(errors.pool, client, payload, i);
      const uint8_t* data = receiver.next(errors.pool, client);
      if (data == nullptr || sequenceOf(data) != i) fail("reply failed");
      receiver.release(errors.pool, client);
      trips[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    echo.join();
    std::nth_element(trips.begin(), trips.begin() + count / 2, trips.end());
    std::printf("%.2f\n", trips[count / 2]);
  } else {
    fail("unknown workload");
  }
  if (errors.pool.getErrorCount() != 0) fail("errors recorded");
  QvSocketFifoCloseClient(errors.pool, client);
  QvSocketFifoCloseServer(errors.pool, server);
  return 0;
}
