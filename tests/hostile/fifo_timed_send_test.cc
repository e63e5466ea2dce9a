// A socket FIFO peer (a plain socket with a small receive buffer) that
// accepts the connection, never reads and stays. A timed zero-copy send of
// 10 MiB returns with the time-out status once its time is up, in the
// default blocking mode too, and leaves the message queued: when the peer
// reads again, sending the same message again completes it and the stream
// carries every message whole and in order.
#include <QvONCRPC/hostfifo.h>
#include <QvONCRPC/socketfifo.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "socketfifo/testing/fifo.h"

namespace {

using namespace qvtest::fifo;
namespace Status = QvSocketFifoStatus;
namespace Option = QvSocketFifoOption;

constexpr uint32_t kBigSize = 10u << 20;
constexpr uint32_t kTimeoutUs = 500000;
constexpr int kPeerReceiveBuffer = 4096;
// Far above the time-out, so that a loaded sanitizer build passes; a send
// that waits for the peer would never return at all.
constexpr long kBoundMs = 10 * kTimeoutUs / 1000;

// A listener whose connections get a small receive buffer, and the peer's
// end of the one connection to it.
struct SilentPeer {
  RawSocket listener;
  RawSocket peer;
  uint16_t port = 0;
  SilentPeer() {
    listener = RawSocket::listen(&port);
    listener.setRecvBuffer(kPeerReceiveBuffer);
  }
  void accept() { peer = listener.accept(); }
};

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(HostileFifoPeer, TimedZeroCopySendToAPeerThatNeverReadsEndsWithinItsTime) {
  const Bytes big = pattern(kBigSize, 3);
  const Bytes small = pattern(100, 4);
  const Bytes after = pattern(200, 5);
  struct Case {
    const char* what;
    uint32_t blocking;
    bool blockAhead;  // small messages combined into a block wait ahead
  };
  const Case cases[] = {
      {"blocking", Option::kBlocking, false},
      {"non-blocking", Option::kNonBlocking, false},
      {"blocking, a combined block ahead", Option::kBlocking, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SilentPeer silent;
    Errors errors;
    QvSocketFifoSHandle* client =
        connectClient(errors, silent.port,
                      Options{.blocking = c.blocking, .combine = c.blockAhead,
                              .sendSocketBufferSize = 65536});
    ASSERT_NE(client, nullptr);
    silent.accept();
    std::vector<Bytes> wire;
    if (c.blockAhead) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(100, QvSocketFifoSend(errors, client, small.data(), 100, nullptr));
        wire.push_back(framed(small));
      }
    }

    uint32_t sent = 12345;
    const auto start = Clock::now();
    const long status =
        QvSocketFifoSendNCTimeout(errors, client, big.data(), kBigSize, &sent, kTimeoutUs);
    const long ms = elapsedMs(start);
    const uint32_t left = client->sendRemaining;
    EXPECT_EQ(status, Status::kTimedOut);
    EXPECT_GE(ms, static_cast<long>(kTimeoutUs / 1000) - 50);
    EXPECT_LT(ms, kBoundMs);
    EXPECT_EQ(sent, 0u);
    // The message is partly out and stays queued.
    EXPECT_EQ(QvSocketFifoCheck(errors, client), Status::kTryAgain);
    std::printf("[ figures  ] %s: a timed send of %u bytes (time-out %u ms) returned %ld after "
                "%ld ms with %u bytes out\n",
                c.what, kBigSize, kTimeoutUs / 1000, status, ms, kBigSize + 4 - left);

    // The peer reads again; the same message sent again completes, and the
    // next one follows it.
    wire.push_back(framed(big));
    wire.push_back(framed(after));
    const Bytes expected = concat(wire);
    Bytes got;
    std::thread reader([&] { got = silent.peer.recvExactly(expected.size(), milliseconds(60000)); });
    long again = Status::kTimedOut;
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while ((again == Status::kTimedOut || again == Status::kTryAgain) && Clock::now() < limit) {
      again = QvSocketFifoSendNCTimeout(errors, client, big.data(), kBigSize, &sent, kTimeoutUs);
    }
    EXPECT_EQ(again, static_cast<long>(kBigSize));
    EXPECT_EQ(sent, kBigSize);
    long next = Status::kTryAgain;
    while (next == Status::kTryAgain && Clock::now() < limit) {
      next = QvSocketFifoSend(errors, client, after.data(), 200, nullptr);
    }
    EXPECT_EQ(next, 200);
    long flushed = c.blockAhead ? Status::kTryAgain : Status::kOk;
    while (flushed == Status::kTryAgain && Clock::now() < limit) {
      flushed = QvSocketFifoFlush(errors, client);
    }
    EXPECT_EQ(flushed, Status::kOk);
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the stream lost or mixed bytes";
    EXPECT_EQ(errors.count(), 0u);
    QvSocketFifoCloseClient(errors, client);
  }
}

// The same through the host-interface forwarder that the hostile peer met.
TEST(HostileFifoPeer, TimedForwardedSendToAPeerThatNeverReadsEndsWithinItsTime) {
  SilentPeer silent;
  Errors errors;
  void* fifo = nullptr;
  const unsigned long id = (kQvHostFifoTcp << 24) | htons(silent.port);
  ASSERT_EQ(QvHIMNL_createFiFoClientHandle(errors, nullptr, nullptr, id, &fifo), 0);
  ASSERT_EQ(QvHIMNL_applyFifoConfiguration(errors, nullptr, fifo), 0);
  silent.accept();
  const Bytes big = pattern(kBigSize, 6);
  uint32_t sent = 0;
  for (int call = 0; call < 2; ++call) {
    const auto start = Clock::now();
    const long status =
        QvHIMNL_sendToFiFoNCTimeout(errors, nullptr, fifo, big.data(), kBigSize, &sent, kTimeoutUs);
    const long ms = elapsedMs(start);
    EXPECT_EQ(status, QvHostFifoStatus::kTimedOut);
    EXPECT_LT(ms, kBoundMs);
    std::printf("[ figures  ] QvHIMNL_sendToFiFoNCTimeout call %d: %ld after %ld ms\n", call + 1,
                status, ms);
  }
  EXPECT_EQ(QvHIMNL_deleteFiFoClientHandle(errors, nullptr, fifo), 0);
}

}  // namespace
