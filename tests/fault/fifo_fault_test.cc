// Socket FIFO back-pressure: a peer that stops reading while we send. Sends
// report kTryAgain (-8) once the socket buffers are full, a timed send waits
// without spinning, and when the peer reads again every message arrives,
// whole and in order.
#include <QvONCRPC/socketfifo.h>
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "socketfifo/testing/fifo.h"

namespace {

using namespace qvtest::fifo;
namespace Status = QvSocketFifoStatus;

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

Bytes numbered(uint32_t sequence) {
  Bytes m = pattern(4096, sequence);
  std::memcpy(m.data(), &sequence, 4);
  return m;
}

TEST(FifoFault, PeerThatStopsReadingGivesTryAgainWithoutSpinningAndLosesNothing) {
  Options nonBlocking;
  nonBlocking.blocking = QvSocketFifoOption::kNonBlocking;
  nonBlocking.delivery = QvSocketFifoOption::kDeliverPayloadOnly;
  Pair pair;
  ASSERT_TRUE(pair.open(nonBlocking, nonBlocking));

  // Fill the buffers: the peer reads nothing.
  uint32_t sent = 0;
  long status = 0;
  while (sent < 100000) {
    const Bytes m = numbered(sent);
    status = QvSocketFifoSend(pair.errors, pair.client, m.data(), 4096, nullptr);
    if (status != 4096) break;
    ++sent;
  }
  ASSERT_EQ(status, Status::kTryAgain) << "after " << sent << " messages";
  EXPECT_EQ(QvSocketFifoCheck(pair.errors, pair.client), Status::kTryAgain);

  // A timed send waits for room in poll, not in a loop.
  const Bytes pending = numbered(sent);
  const double cpuBefore = threadCpuSeconds();
  const auto waitStarted = std::chrono::steady_clock::now();
  const long timed =
      QvSocketFifoSendNCTimeout(pair.errors, pair.client, pending.data(), 4096, nullptr, 300000);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - waitStarted).count();
  const double cpu = threadCpuSeconds() - cpuBefore;
  EXPECT_TRUE(timed == Status::kTryAgain || timed == Status::kTimedOut) << timed;
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(cpu, 0.1);

  // The peer reads again: the pending message completes and nothing is lost.
  uint32_t received = 0;
  uint32_t wrong = 0;
  bool pendingDone = false;
  uint8_t buffer[8192];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((received < sent + 1) && std::chrono::steady_clock::now() < deadline) {
    uint32_t got = 0;
    const long r = QvSocketFifoRecv(pair.errors, pair.server, buffer, sizeof buffer, &got);
    if (r == 4096) {
      if (Bytes(buffer, buffer + 4096) != numbered(received)) ++wrong;
      ++received;
    }
    if (!pendingDone) {
      const long s = QvSocketFifoSend(pair.errors, pair.client, pending.data(), 4096, nullptr);
      ASSERT_TRUE(s == 4096 || s == Status::kTryAgain) << s;
      pendingDone = s == 4096;
    }
    pair.errors.clear();
  }
  std::printf("back-pressure after %u messages of 4096 bytes; timed send waited %.2f s using "
              "%.3f s of CPU (status %ld); %u received after the peer read again, %u wrong\n",
              sent, waited, cpu, timed, received, wrong);
  EXPECT_TRUE(pendingDone);
  EXPECT_EQ(received, sent + 1);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
