// Socket FIFO message throughput over loopback: a client handle sends to a
// server handle in the same process and thread. Both ends are non-blocking,
// so one loop feeds the sender and drains the receiver until the message is
// through; one message is in flight at a time.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/socketfifo.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace {

namespace Status = QvSocketFifoStatus;
namespace Option = QvSocketFifoOption;
namespace Param = QvSocketFifoParam;

// Without TCP_NODELAY, every second small message waits for a delayed ACK.
bool configure(QvCErrorListPool& errors, QvSocketFifoSHandle* h) {
  const int32_t settings[][2] = {
      {static_cast<int32_t>(Param::kBlocking), static_cast<int32_t>(Option::kNonBlocking)},
      {static_cast<int32_t>(Param::kDelivery), static_cast<int32_t>(Option::kDeliverPayloadOnly)},
      {static_cast<int32_t>(Param::kNoDelay), static_cast<int32_t>(Option::kNoDelayOn)},
      {static_cast<int32_t>(Param::kListenInterfaces),
       static_cast<int32_t>(Option::kListenLoopback)},
  };
  for (const auto& s : settings) {
    if (QvSocketFifoSetParameter(errors, h, static_cast<unsigned long>(s[0]), &s[1], 4) != 0) {
      return false;
    }
  }
  return QvSocketFifoApplyFifoConfiguration(errors, h) == 0;
}

struct Pair {
  QvCErrorListPool errors{0, 1, QvSErrorListLimits{20, 5, 300}};
  QvSocketFifoSHandle* server = nullptr;
  QvSocketFifoSHandle* client = nullptr;

  // The connect thread installs the accepted connection; wait for it, 5 s
  // at most.
  bool open() {
    if (QvSocketFifoCreateServer(errors, &server) != 0 || !configure(errors, server)) {
      return false;
    }
    if (QvSocketFifoCreateClient(errors, htonl(INADDR_LOOPBACK), server->port, &client) != 0 ||
        !configure(errors, client)) {
      return false;
    }
    for (int i = 0; i < 5000; ++i) {
      if (QvSocketFifoCheck(errors, server) == 0) return true;
      QvNRtosAbstraction::usleep(1000);
    }
    return false;
  }
  ~Pair() {
    if (client) QvSocketFifoCloseClient(errors, client);
    if (server) QvSocketFifoCloseServer(errors, server);
  }
};

// Moves one message from client to server; false on any failure or when it
// makes no progress for 10 s.
bool transfer(Pair& p, const uint8_t* payload, uint8_t* into, uint32_t size) {
  bool sent = false;
  bool received = false;
  uint64_t deadline = 0;
  while (!received) {
    if (!sent) {
      const long r = QvSocketFifoSend(p.errors, p.client, payload, size, nullptr);
      if (r == static_cast<long>(size)) {
        sent = true;
      } else if (r != Status::kTryAgain) {
        return false;
      }
    }
    uint32_t got = 0;
    const long r = QvSocketFifoRecv(p.errors, p.server, into, size, &got);
    if (r == static_cast<long>(size)) {
      received = true;
    } else if (r != Status::kTryAgain && r != Status::kNoPrefix) {
      return false;
    } else {
      const uint64_t now = QvRtosAbstractionTime_getTicks64();
      if (deadline == 0) deadline = now + 10 * QvRtosAbstractionTime_getTicksPerSec();
      if (now > deadline) return false;
    }
  }
  return sent;
}

void Throughput(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  Pair pair;
  if (!pair.open()) return state.SkipWithError("no connected pair");
  std::vector<uint8_t> payload(size);
  for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
  std::vector<uint8_t> received(size);
  for (auto _ : state) {
    if (!transfer(pair, payload.data(), received.data(), size)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  if (payload != received || pair.errors.getErrorCount() != 0) {
    state.SkipWithError("message corrupted or errors recorded");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(Throughput)->Arg(64)->Arg(16 * 1024)->Arg(1024 * 1024);

}  // namespace
