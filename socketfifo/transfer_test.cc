// Message transfer: framing both ways, zero-copy, combining, partial
// messages, bad peers, waiting variants.
#include <QvONCRPC/socketfifo.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "socketfifo/testing/fifo.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fds.h"
#include "tests/support/forked_child.h"

namespace qvtest::fifo {
namespace {

namespace Status = QvSocketFifoStatus;
namespace Option = QvSocketFifoOption;

constexpr uint32_t kLargest = 10485760;
const uint32_t kSizes[] = {1, 16383, 16384, kLargest};

enum class Copy { kCopy, kZeroCopy };

const char* name(Copy c) { return c == Copy::kCopy ? "copy" : "zero-copy"; }

long send(Errors& errors, QvSocketFifoSHandle* h, const Bytes& payload, Copy mode,
          uint32_t* sent = nullptr) {
  const auto size = static_cast<uint32_t>(payload.size());
  return mode == Copy::kCopy ? QvSocketFifoSend(errors, h, payload.data(), size, sent)
                             : QvSocketFifoSendNC(errors, h, payload.data(), size, sent);
}

// Receives one message as the handle delivers it (with or without prefix).
Bytes receive(Errors& errors, QvSocketFifoSHandle* h, uint32_t expected, Copy mode) {
  uint32_t received = 0;
  if (mode == Copy::kCopy) {
    Bytes got(expected);
    const long r = recvWhole(errors, h, got.data(), expected, &received);
    EXPECT_EQ(static_cast<long>(expected), r);
    EXPECT_EQ(expected, received);
    return r == static_cast<long>(expected) ? got : Bytes{};
  }
  uint8_t* data = nullptr;
  const long r = recvWholeNC(errors, h, &data, &received);
  EXPECT_EQ(static_cast<long>(expected), r);
  EXPECT_EQ(expected, received);
  if (r != static_cast<long>(expected)) return {};
  Bytes got(data, data + expected);
  EXPECT_EQ(Status::kBufferLentOut, QvSocketFifoRecv(errors, h, got.data(), expected, &received));
  EXPECT_EQ(0, QvSocketFifoAckRecvBuffer(errors, h));
  return got;
}

TEST(SocketFifoTransfer, MessagesOfEverySizeBothWaysAndModes) {
  for (const uint32_t delivery : {Option::kDeliverWithPrefix, Option::kDeliverPayloadOnly}) {
    SCOPED_TRACE(delivery == Option::kDeliverWithPrefix ? "prefix delivered" : "payload only");
    Pair pair;
    const Options options{.delivery = delivery};
    ASSERT_TRUE(pair.open(options, options));
    Errors& errors = pair.errors;
    uint32_t seed = 0;
    for (const bool toServer : {true, false}) {
      QvSocketFifoSHandle* from = toServer ? pair.client : pair.server;
      QvSocketFifoSHandle* to = toServer ? pair.server : pair.client;
      for (const Copy sendMode : {Copy::kCopy, Copy::kZeroCopy}) {
        for (const Copy recvMode : {Copy::kCopy, Copy::kZeroCopy}) {
          for (const uint32_t size : kSizes) {
            SCOPED_TRACE(testing::Message()
                         << (toServer ? "to server " : "to client ") << name(sendMode) << " send, "
                         << name(recvMode) << " receive, " << size << " bytes");
            const Bytes payload = pattern(size, ++seed);
            long sendResult = 0;
            uint32_t sent = 0;
            std::thread sender([&] { sendResult = send(errors, from, payload, sendMode, &sent); });
            const bool withPrefix = delivery == Option::kDeliverWithPrefix;
            const Bytes got = receive(errors, to, withPrefix ? size + 4 : size, recvMode);
            sender.join();
            EXPECT_EQ(static_cast<long>(size), sendResult);
            EXPECT_EQ(size, sent);
            EXPECT_TRUE(got == (withPrefix ? framed(payload) : payload));
          }
        }
      }
    }
    EXPECT_EQ(0u, errors.count());
  }
}

// Non-blocking ends: large messages go out and in over many calls that
// return "not yet", and each call continues where the last one stopped.
// The sender fills the connection until a send cannot finish (how much the
// kernel takes at once varies), so one message is always cut on both sides:
// its sender has not handed over its rest while its receiver reads it.
TEST(SocketFifoTransfer, NonBlockingPartialMessagesContinue) {
  Pair pair;
  const Options options{.blocking = Option::kNonBlocking};
  ASSERT_TRUE(pair.open(options, options));
  Errors& errors = pair.errors;
  constexpr int kMaxMessages = 8;  // far more than the socket buffers hold
  uint32_t seed = 0;
  for (const Copy mode : {Copy::kZeroCopy, Copy::kCopy}) {
    SCOPED_TRACE(name(mode));
    std::vector<Bytes> payloads;
    long sendResult = static_cast<long>(kLargest);
    while (sendResult == static_cast<long>(kLargest) &&
           static_cast<int>(payloads.size()) < kMaxMessages) {
      payloads.push_back(pattern(kLargest, ++seed));
      sendResult = send(errors, pair.client, payloads.back(), mode);
    }
    ASSERT_EQ(Status::kTryAgain, sendResult) << "the connection took " << payloads.size()
                                        << " messages of " << kLargest << " bytes at once";
    EXPECT_EQ(Status::kTryAgain, QvSocketFifoCheck(errors, pair.client));

    // The receiver drains the messages in order while the cut message's
    // sender continues; a receive that cannot finish continues as well.
    const auto end = Clock::now() + std::chrono::seconds(60);
    for (size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "message " << i + 1 << " of " << payloads.size());
      Bytes got(kLargest + 4);
      uint32_t received = 0;
      long recvResult = Status::kNoPrefix;
      while (recvResult != static_cast<long>(kLargest + 4) && Clock::now() < end) {
        recvResult = QvSocketFifoRecv(errors, pair.server, got.data(), kLargest + 4, &received);
        ASSERT_TRUE(recvResult == Status::kTryAgain || recvResult == Status::kNoPrefix ||
                    recvResult == static_cast<long>(kLargest + 4))
            << recvResult;
        const bool cut = i + 1 == payloads.size();
        if (recvResult == static_cast<long>(kLargest + 4) || !cut) continue;
        // The cut message cannot be whole before its sender's rest is out.
        if (sendResult == Status::kTryAgain) {
          EXPECT_NE(static_cast<long>(kLargest + 4), recvResult);
          sendResult = send(errors, pair.client, payloads.back(), mode);
          ASSERT_TRUE(sendResult == Status::kTryAgain || sendResult == static_cast<long>(kLargest))
              << sendResult;
          if (sendResult == Status::kTryAgain) {
            EXPECT_EQ(Status::kTryAgain, QvSocketFifoCheck(errors, pair.client));
          }
        }
      }
      ASSERT_EQ(static_cast<long>(kLargest + 4), recvResult);
      EXPECT_TRUE(got == framed(payloads[i]));
    }
    EXPECT_EQ(static_cast<long>(kLargest), sendResult);
    EXPECT_EQ(0, QvSocketFifoCheck(errors, pair.client));
  }
  EXPECT_EQ(0u, errors.count());
}

// A client with combining on, talking to a raw peer that sees the bytes.
struct CombiningPeer {
  Errors errors;
  RawSocket listener;
  RawSocket peer;
  QvSocketFifoSHandle* client = nullptr;

  explicit CombiningPeer(Options options = {}) {
    uint16_t port = 0;
    listener = RawSocket::listen(&port);
    options.combine = true;
    client = connectClient(errors, port, options);
    peer = listener.accept();
  }
  ~CombiningPeer() { QvSocketFifoCloseClient(errors, client); }
};

TEST(SocketFifoTransfer, SmallMessagesWaitForTheFlush) {
  CombiningPeer c;
  ASSERT_NE(nullptr, c.client);
  Bytes expect;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const Bytes payload = pattern(100, seed);
    uint32_t sent = 0;
    EXPECT_EQ(100, QvSocketFifoSend(c.errors, c.client, payload.data(), 100, &sent));
    EXPECT_EQ(100u, sent);
    const Bytes f = framed(payload);
    expect.insert(expect.end(), f.begin(), f.end());
  }
  EXPECT_TRUE(c.peer.recvFor(milliseconds(100)).empty()) << "combined messages went out early";
  EXPECT_EQ(0, QvSocketFifoFlush(c.errors, c.client));
  EXPECT_EQ(312u, expect.size());
  EXPECT_EQ(expect, c.peer.recvExactly(312));
  EXPECT_TRUE(c.peer.recvFor(milliseconds(50)).empty());
  EXPECT_EQ(0, QvSocketFifoFlush(c.errors, c.client));  // nothing left
  EXPECT_EQ(0u, c.errors.count());
}

TEST(SocketFifoTransfer, ALargeSendOrAFullBlockFlushesFirst) {
  CombiningPeer c;
  ASSERT_NE(nullptr, c.client);
  const Bytes a = pattern(100, 1), b = pattern(100, 2), large = pattern(20000, 3);
  for (const Copy mode : {Copy::kCopy, Copy::kZeroCopy}) {
    SCOPED_TRACE(name(mode));
    EXPECT_EQ(100, send(c.errors, c.client, a, mode));
    EXPECT_EQ(100, send(c.errors, c.client, b, mode));
    EXPECT_EQ(20000, send(c.errors, c.client, large, mode));
    Bytes expect = framed(a);
    for (const Bytes* p : {&b, &large}) {
      const Bytes f = framed(*p);
      expect.insert(expect.end(), f.begin(), f.end());
    }
    EXPECT_EQ(expect, c.peer.recvExactly(expect.size()));
  }

  // Six messages of 10,000 bytes fill a 64 KiB block; the seventh sends it.
  Bytes expect;
  for (uint32_t seed = 1; seed <= 7; ++seed) {
    const Bytes payload = pattern(10000, seed);
    EXPECT_EQ(10000, QvSocketFifoSend(c.errors, c.client, payload.data(), 10000, nullptr));
    const Bytes f = framed(payload);
    expect.insert(expect.end(), f.begin(), f.end());
  }
  const Bytes firstBlock(expect.begin(), expect.begin() + 6 * 10004);
  EXPECT_EQ(firstBlock, c.peer.recvExactly(firstBlock.size()));
  EXPECT_TRUE(c.peer.recvFor(milliseconds(50)).empty());
  EXPECT_EQ(0, QvSocketFifoFlush(c.errors, c.client));
  EXPECT_EQ(Bytes(expect.begin() + 6 * 10004, expect.end()), c.peer.recvExactly(10004));
  EXPECT_EQ(0u, c.errors.count());
}

TEST(SocketFifoTransfer, FlushRefusalsAndBackOff) {
  // A small send buffer, so that the sends below fill it.
  Options options{.blocking = Option::kNonBlocking, .sendSocketBufferSize = 8192};
  CombiningPeer c(options);
  ASSERT_NE(nullptr, c.client);
  Errors& errors = c.errors;

  QvSocketFifoSHandle* plain = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateClient(errors, loopback(), 1, &plain));
  EXPECT_EQ(Status::kCombiningOff, QvSocketFifoFlush(errors, plain));
  QvSocketFifoCloseClient(errors, plain);

  FakeClock clock;  // time stands still unless the test moves it
  Bytes expect, wire;
  const auto queueBlock = [&](uint32_t round) {
    for (uint32_t i = 0; i < 6; ++i) {
      const Bytes payload = pattern(10000, round * 6 + i);
      ASSERT_EQ(10000, QvSocketFifoSend(errors, c.client, payload.data(), 10000, nullptr));
      const Bytes f = framed(payload);
      expect.insert(expect.end(), f.begin(), f.end());
    }
  };
  const auto drain = [&] {
    for (Bytes part; !(part = c.peer.recvFor(milliseconds(5))).empty();) {
      wire.insert(wire.end(), part.begin(), part.end());
    }
  };
  // Blocks go out while the peer does not read, until one fits only in part.
  long r = 0;
  for (uint32_t round = 0; r == 0 && round < 1000; ++round) {
    queueBlock(round);
    r = QvSocketFifoFlush(errors, c.client);
  }
  ASSERT_EQ(Status::kTryAgain, r);
  const uint32_t left = c.client->sendRemaining;
  ASSERT_GT(left, 0u);

  // Room again; a flush within the back-off does not even try.
  drain();
  EXPECT_EQ(Status::kTryAgain, QvSocketFifoFlush(errors, c.client));
  EXPECT_EQ(left, c.client->sendRemaining);
  clock.advanceMicros(300);  // still inside 0.32768 ms
  EXPECT_EQ(Status::kTryAgain, QvSocketFifoFlush(errors, c.client));
  EXPECT_EQ(left, c.client->sendRemaining);
  clock.advanceMicros(100);
  r = QvSocketFifoFlush(errors, c.client);
  EXPECT_LT(c.client->sendRemaining, left);
  while (r == Status::kTryAgain) {
    drain();
    clock.advanceMicros(1000);
    r = QvSocketFifoFlush(errors, c.client);
  }
  EXPECT_EQ(0, r);

  // One large message pending: flush leaves it to the next send, and
  // another message meanwhile is not taken for its rest.
  const Bytes big = pattern(1024 * 1024, 1);
  ASSERT_EQ(Status::kTryAgain, send(errors, c.client, big, Copy::kZeroCopy));
  EXPECT_EQ(Status::kTryAgain, QvSocketFifoFlush(errors, c.client));
  const uint8_t byte = 1;
  EXPECT_EQ(Status::kTryAgain, QvSocketFifoSend(errors, c.client, &byte, 1, nullptr));
  const Bytes f = framed(big);
  expect.insert(expect.end(), f.begin(), f.end());
  do {
    drain();
    r = send(errors, c.client, big, Copy::kZeroCopy);
  } while (r == Status::kTryAgain);
  EXPECT_EQ(static_cast<long>(big.size()), r);
  drain();
  EXPECT_EQ(expect.size(), wire.size());
  EXPECT_TRUE(wire == expect);
  EXPECT_EQ(0u, errors.count());
}


TEST(SocketFifoTransfer, LengthOutOfRangeIsRefusedWithoutConsuming) {
  struct Case {
    const char* what;
    Bytes wire;
  };
  const Case cases[] = {
      {"length 4", {0, 0, 0, 4, 'a', 'b', 'c'}},
      {"length 0", {0, 0, 0, 0, 'a'}},
      {"length 0xA00005", {0, 0xA0, 0, 5, 'x', 'y'}},
      {"length 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 'z'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer p;
    ASSERT_TRUE(p.peer.sendAll(c.wire));
    ASSERT_TRUE(waitUntil([&] { return p.bytesWaiting() == static_cast<long>(c.wire.size()); }));
    uint8_t buffer[64];
    uint8_t* data = nullptr;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Status::kBadLength,
                QvSocketFifoRecv(p.errors, p.client, buffer, sizeof buffer, nullptr));
      EXPECT_EQ(Status::kBadLength, QvSocketFifoRecvNC(p.errors, p.client, &data, nullptr));
    }
    EXPECT_EQ(static_cast<long>(c.wire.size()), p.bytesWaiting());
    EXPECT_EQ(0u, p.errors.count());
  }
}

TEST(SocketFifoTransfer, PeerThatClosesMidMessageIsALostConnection) {
  struct Case {
    const char* what;
    Bytes wire;
    Options options;
  };
  const Bytes whole = framed(pattern(100, 1));
  const Case cases[] = {
      {"half a payload, blocking", Bytes(whole.begin(), whole.begin() + 54), {}},
      {"half a payload, non-blocking",
       Bytes(whole.begin(), whole.begin() + 54),
       {.blocking = Option::kNonBlocking}},
      {"half a prefix", Bytes(whole.begin(), whole.begin() + 2), {}},
      {"prefix only", Bytes(whole.begin(), whole.begin() + 4), {}},
  };
  const int fdsBefore = countOpenFds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer p(c.options);
    ASSERT_NE(nullptr, p.client);
    ASSERT_TRUE(p.peer.sendAll(c.wire));
    p.peer.close();
    Bytes got(200);
    uint32_t received = 99;
    EXPECT_EQ(Status::kNotConnected, recvWhole(p.errors, p.client, got.data(), 200, &received));
    EXPECT_EQ(0u, received);
    EXPECT_EQ(-1, p.client->dataSocket);
    EXPECT_EQ(0u, p.client->recvProgress);
    EXPECT_EQ(Status::kNotConnected, QvSocketFifoCheck(p.errors, p.client));
    EXPECT_EQ(Status::kNotConnected,
              QvSocketFifoRecv(p.errors, p.client, got.data(), 200, nullptr));

    // A clean reset: the next connection starts with a fresh message.
    ASSERT_EQ(0, QvSocketFifoApplyFifoConfiguration(p.errors, p.client));
    p.peer = p.listener.accept();
    ASSERT_TRUE(p.peer.sendAll(whole));
    EXPECT_EQ(104, recvWhole(p.errors, p.client, got.data(), 200, &received));
    EXPECT_EQ(whole, Bytes(got.begin(), got.begin() + 104));
    EXPECT_EQ(0u, p.errors.count());
  }
  EXPECT_EQ(fdsBefore, countOpenFds());
}

TEST(SocketFifoTransfer, SilentPeerLeavesAPartialMessageUntilTheRest) {
  for (const uint32_t delivery : {Option::kDeliverWithPrefix, Option::kDeliverPayloadOnly}) {
    const bool withPrefix = delivery == Option::kDeliverWithPrefix;
    SCOPED_TRACE(withPrefix ? "prefix delivered" : "payload only");
    RawPeer p(Options{.delivery = delivery, .blocking = Option::kNonBlocking});
    ASSERT_NE(nullptr, p.client);
    const Bytes whole = framed(pattern(1000, 2));
    Bytes got(1004);
    uint32_t received = 0;

    // Two bytes of the prefix: not even a length yet.
    ASSERT_TRUE(p.peer.sendAll(Bytes(whole.begin(), whole.begin() + 2)));
    ASSERT_TRUE(waitUntil([&] { return p.bytesWaiting() == 2; }));
    EXPECT_EQ(Status::kNoPrefix, QvSocketFifoRecv(p.errors, p.client, got.data(), 1004, &received));
    EXPECT_EQ(0u, received);

    ASSERT_TRUE(p.peer.sendAll(Bytes(whole.begin() + 2, whole.begin() + 504)));
    // Bytes the handle read ahead count as waiting until a receive hands them out.
    ASSERT_TRUE(waitUntil([&] { return p.bytesWaiting() == 504; }));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Status::kTryAgain,
                QvSocketFifoRecv(p.errors, p.client, got.data(), 1004, &received));
      EXPECT_EQ(withPrefix ? 504u : 500u, received);
      EXPECT_EQ(504u, p.client->recvProgress);
    }
    ASSERT_TRUE(p.peer.sendAll(Bytes(whole.begin() + 504, whole.end())));
    const long expected = withPrefix ? 1004 : 1000;
    EXPECT_EQ(expected, recvWhole(p.errors, p.client, got.data(), 1004, &received));
    const Bytes delivered(got.begin(), got.begin() + expected);
    EXPECT_EQ(withPrefix ? whole : Bytes(whole.begin() + 4, whole.end()), delivered);
    EXPECT_EQ(0u, p.client->recvProgress);
    EXPECT_EQ(0u, p.errors.count());
  }
}

// A large message received into a caller's buffer goes straight into it
// once the prefix is known. A receive that stops in the middle keeps the
// message in the handle, so the next one may pass other memory or take it
// zero-copy; no read goes past the message's end.
TEST(SocketFifoTransfer, LargeMessageCutMidPayloadContinuesIntoAnyMemory) {
  const Bytes payload = pattern(300000, 5), next = pattern(10, 6);
  Bytes wire = framed(payload);
  const Bytes nextFramed = framed(next);
  wire.insert(wire.end(), nextFramed.begin(), nextFramed.end());
  constexpr uint32_t kCut = 80004;  // more than one read ahead takes
  for (const uint32_t delivery : {Option::kDeliverWithPrefix, Option::kDeliverPayloadOnly}) {
    const uint32_t pos = delivery == Option::kDeliverWithPrefix ? 0 : 4;
    const auto delivered = [pos](const Bytes& bytes) { return pos ? bytes : framed(bytes); };
    for (const Copy continuation : {Copy::kCopy, Copy::kZeroCopy}) {
      SCOPED_TRACE(testing::Message() << "pos " << pos << ", continued by a "
                                      << name(continuation) << " receive");
      RawPeer p(Options{.delivery = delivery, .blocking = Option::kNonBlocking});
      ASSERT_NE(nullptr, p.client);
      const uint32_t size = 300004 - pos;
      Bytes first(size), second(size);
      uint32_t received = 99;
      // Half a prefix, then the rest of it with part of the payload.
      ASSERT_TRUE(p.peer.sendAll(Bytes(wire.begin(), wire.begin() + 2)));
      ASSERT_TRUE(waitUntil([&] { return p.bytesWaiting() == 2; }));
      EXPECT_EQ(Status::kNoPrefix,
                QvSocketFifoRecv(p.errors, p.client, first.data(), size, &received));
      EXPECT_EQ(0u, received);
      ASSERT_TRUE(p.peer.sendAll(Bytes(wire.begin() + 2, wire.begin() + kCut)));
      ASSERT_TRUE(waitUntil([&] { return p.bytesWaiting() == kCut; }));
      EXPECT_EQ(Status::kTryAgain,
                QvSocketFifoRecv(p.errors, p.client, first.data(), size, &received));
      EXPECT_EQ(kCut - pos, received);
      EXPECT_EQ(kCut, p.client->recvProgress);
      EXPECT_EQ(static_cast<long>(kCut), p.bytesWaiting());
      std::fill(first.begin(), first.end(), 0xEE);

      ASSERT_TRUE(p.peer.sendAll(Bytes(wire.begin() + kCut, wire.end())));
      if (continuation == Copy::kCopy) {
        ASSERT_EQ(static_cast<long>(size),
                  recvWhole(p.errors, p.client, second.data(), size, &received));
        EXPECT_TRUE(second == delivered(payload));
      } else {
        uint8_t* data = nullptr;
        ASSERT_EQ(static_cast<long>(size), recvWholeNC(p.errors, p.client, &data, &received));
        EXPECT_TRUE(Bytes(data, data + size) == delivered(payload));
        EXPECT_EQ(0, QvSocketFifoAckRecvBuffer(p.errors, p.client));
      }
      EXPECT_EQ(0u, p.client->recvProgress);
      ASSERT_EQ(static_cast<long>(14 - pos),
                recvWhole(p.errors, p.client, second.data(), size, &received));
      EXPECT_EQ(delivered(next), Bytes(second.begin(), second.begin() + 14 - pos));
      EXPECT_EQ(0, p.bytesWaiting());
      EXPECT_EQ(0u, p.errors.count());
    }
  }
}

// A large message of the copying send goes out from the caller's bytes; a
// send that cannot finish keeps the rest itself, so the caller may reuse
// its memory at once.
TEST(SocketFifoTransfer, CopiedLargeSendLeftIncompleteNeedsNotTheCallersBytes) {
  RawPeer p(Options{.blocking = Option::kNonBlocking, .sendSocketBufferSize = 8192});
  ASSERT_NE(nullptr, p.client);
  const Bytes original = pattern(1024 * 1024, 7);
  Bytes bytes = original;
  // The peer does not read yet: far more than the connection holds.
  ASSERT_EQ(Status::kTryAgain, send(p.errors, p.client, bytes, Copy::kCopy));
  std::fill(bytes.begin(), bytes.end(), 0xEE);
  Bytes wire;
  long r = Status::kTryAgain;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (r == Status::kTryAgain && Clock::now() < end) {
    const Bytes part = p.peer.recvFor(milliseconds(5));
    wire.insert(wire.end(), part.begin(), part.end());
    r = send(p.errors, p.client, bytes, Copy::kCopy);
  }
  ASSERT_EQ(static_cast<long>(original.size()), r);
  const Bytes expect = framed(original);
  const Bytes rest = p.peer.recvExactly(expect.size() - wire.size());
  wire.insert(wire.end(), rest.begin(), rest.end());
  EXPECT_TRUE(wire == expect);
  EXPECT_EQ(0u, p.errors.count());
}

TEST(SocketFifoTransfer, TooSmallBufferKeepsTheMessageForTheNextReceive) {
  for (const uint32_t delivery : {Option::kDeliverWithPrefix, Option::kDeliverPayloadOnly}) {
    const bool withPrefix = delivery == Option::kDeliverWithPrefix;
    SCOPED_TRACE(withPrefix ? "prefix delivered" : "payload only");
    RawPeer p(Options{.delivery = delivery});
    const Bytes payload = pattern(100, 3);
    ASSERT_TRUE(p.peer.sendAll(framed(payload)));
    ASSERT_TRUE(p.peer.sendAll(framed(pattern(5, 4))));
    Bytes got(104);
    uint32_t received = 0;
    const uint32_t exact = withPrefix ? 104 : 100;
    EXPECT_EQ(Status::kBufferTooSmall,
              recvWhole(p.errors, p.client, got.data(), exact - 1, &received));
    EXPECT_EQ(104u, received);  // the message's total length
    EXPECT_EQ(std::vector<uint32_t>{QvSocketFifoError::kMessageTooLarge}, p.errors.codes());
    EXPECT_EQ("QvSocketFifoRecvInternal", p.errors.last().function);
    EXPECT_EQ(static_cast<long>(exact),
              recvWhole(p.errors, p.client, got.data(), exact, &received));
    EXPECT_EQ(withPrefix ? framed(payload) : payload, Bytes(got.begin(), got.begin() + exact));
    // The stream stays in step: the next message follows.
    EXPECT_EQ(withPrefix ? 9 : 5, recvWhole(p.errors, p.client, got.data(), 104, &received));
  }
}

TEST(SocketFifoTransfer, GrowsTheReceiveBufferOnlyForLongerMessages) {
  RawPeer p(Options{.messageBufferSize = 16});
  ASSERT_NE(nullptr, p.client);
  EXPECT_EQ(20u, p.client->recvBufferCapacity);
  Bytes got(5000);
  for (const uint32_t size : {10u, 4000u, 30u}) {
    ASSERT_TRUE(p.peer.sendAll(framed(pattern(size, size))));
    uint8_t* data = nullptr;
    uint32_t received = 0;
    ASSERT_EQ(static_cast<long>(size + 4), recvWholeNC(p.errors, p.client, &data, &received));
    EXPECT_EQ(framed(pattern(size, size)), Bytes(data, data + size + 4));
    QvSocketFifoAckRecvBuffer(p.errors, p.client);
  }
  EXPECT_EQ(4004u, p.client->recvBufferCapacity);  // exactly L, never shrunk
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Exit codes of the child below: 0 passed, kNoShortage when the capped
// address space still gave the memory (nothing to check), else the step.
constexpr int kNoShortage = 99;

// The prefix of a large message arrives in pieces (so it is taken from the
// socket), then growing the receive buffer fails; each later receive must
// fail the same way before any payload goes in, and the message arrives
// whole once memory is there again.
int receiveWithGrowthFailing(RawPeer& p, const Bytes& payload) {
  const auto length = static_cast<uint32_t>(payload.size() + 4);
  const Bytes prefix = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                        uint8_t(length)};
  uint8_t* data = nullptr;
  uint32_t received = 0;
  const auto recvNC = [&] { return QvSocketFifoRecvNC(p.errors, p.client, &data, &received); };
  if (!p.peer.sendAll(Bytes(prefix.begin(), prefix.begin() + 2))) return 1;
  if (!waitUntil([&] { return p.bytesWaiting() == 2; })) return 1;
  if (recvNC() != Status::kNoPrefix) return 2;
  constexpr size_t kEarly = 5000;  // more than the 20-byte buffer holds
  Bytes early(prefix.begin() + 2, prefix.end());
  early.insert(early.end(), payload.begin(), payload.begin() + kEarly);
  if (!p.peer.sendAll(early)) return 3;
  // The first two bytes of the prefix are read ahead, and still waiting.
  if (!waitUntil([&] { return p.bytesWaiting() == static_cast<long>(early.size() + 2); })) {
    return 3;
  }

  // Big blocks come from fresh mappings, which the cap refuses.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit original{};
  if (pages <= 0 || getrlimit(RLIMIT_AS, &original) != 0) return 4;
  rlimit capped = original;
  capped.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
  if (setrlimit(RLIMIT_AS, &capped) != 0) return 4;
  const long first = recvNC();
  const long second = recvNC();
  const uint32_t capacity = p.client->recvBufferCapacity;
  setrlimit(RLIMIT_AS, &original);
  if (first != Status::kNoMemory) return first == Status::kTryAgain ? kNoShortage : 5;
  if (second != Status::kNoMemory || capacity != 20) return 6;

  std::thread rest([&] { p.peer.sendAll(Bytes(payload.begin() + kEarly, payload.end())); });
  const long whole = recvWholeNC(p.errors, p.client, &data, &received);
  rest.join();
  if (whole != static_cast<long>(length) || Bytes(data, data + 4) != prefix) return 7;
  if (!std::equal(payload.begin(), payload.end(), data + 4)) return 8;
  return 0;
}
#endif

TEST(SocketFifoTransfer, FailedGrowthAfterAPrefixInPiecesKeepsTheMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the cap leaves";
#else
  const Bytes payload = pattern(2 << 20, 9);
  RawPeer p(Options{.blocking = Option::kNonBlocking, .messageBufferSize = 16});
  ASSERT_NE(nullptr, p.client);
  qvtest::ForkedChild child([&](qvtest::ForkedChild&) {
    alarm(30);
    return receiveWithGrowthFailing(p, payload);
  });
  ASSERT_TRUE(child.started());
  const int status = child.wait(35000);
  ASSERT_LT(status, 128) << "child ended by signal " << status - 128;
  if (status == kNoShortage) GTEST_SKIP() << "the cap did not cause a shortage";
  EXPECT_EQ(0, status);
#endif
}

TEST(SocketFifoTransfer, SendSizeLimits) {
  RawPeer p;
  ASSERT_NE(nullptr, p.client);
  const Bytes big(10485761, 1);
  for (const Copy mode : {Copy::kCopy, Copy::kZeroCopy}) {
    SCOPED_TRACE(name(mode));
    uint32_t sent = 9;
    EXPECT_EQ(Status::kBadLength, send(p.errors, p.client, Bytes{}, mode, &sent));
    EXPECT_EQ(0u, sent);
    const uint32_t size = 10485761;
    EXPECT_EQ(Status::kBadLength, mode == Copy::kCopy
                                 ? QvSocketFifoSend(p.errors, p.client, big.data(), size, &sent)
                                 : QvSocketFifoSendNC(p.errors, p.client, big.data(), size, &sent));
    EXPECT_EQ(Status::kNullArgument,
              mode == Copy::kCopy ? QvSocketFifoSend(p.errors, p.client, nullptr, 8, &sent)
                                  : QvSocketFifoSendNC(p.errors, p.client, nullptr, 20000, &sent));
  }
  EXPECT_TRUE(p.peer.recvFor(milliseconds(50)).empty());
  EXPECT_EQ((std::vector<uint32_t>{1024, 1024}), p.errors.codes());
}

TEST(SocketFifoTransfer, SendToAVanishedPeerDropsTheConnection) {
  RawPeer p;
  ASSERT_NE(nullptr, p.client);
  p.peer.close();
  const Bytes payload = pattern(1 << 20, 5);
  long r = 0;
  // The first sends may still land in the socket buffers; a broken pipe
  // must come back as a status, never as a signal.
  for (int i = 0; i < 50 && r >= 0; ++i) r = send(p.errors, p.client, payload, Copy::kZeroCopy);
  EXPECT_EQ(Status::kNotConnected, r);
  EXPECT_EQ(-1, p.client->dataSocket);
  EXPECT_EQ(0u, p.client->sendRemaining);
  EXPECT_EQ(Status::kNotConnected, send(p.errors, p.client, payload, Copy::kCopy));
}

// A client may send on one thread and receive on another; when the peer
// goes, each direction finds the loss on its own and forgets only its own
// state (ThreadSanitizer watches the rest).
TEST(SocketFifoTransfer, SendAndReceiveThreadsBothSeeTheLossOfTheirPeer) {
  RawPeer p;
  ASSERT_NE(nullptr, p.client);
  std::atomic<long> sendResult{0};
  std::atomic<long> receiveResult{0};
  std::thread sender([&] {
    Errors errors;
    const Bytes payload = pattern(64 << 10, 9);
    long r = 0;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (r >= 0 && Clock::now() < until) r = send(errors, p.client, payload, Copy::kCopy);
    sendResult = r;
  });
  std::thread receiver([&] {
    Errors errors;
    Bytes buffer(1 << 16);
    uint32_t received = 0;
    receiveResult = QvSocketFifoRecv(errors, p.client, buffer.data(),
                                     static_cast<uint32_t>(buffer.size()), &received);
  });
  std::this_thread::sleep_for(milliseconds(100));
  p.peer.close();
  sender.join();
  receiver.join();
  EXPECT_EQ(Status::kNotConnected, sendResult.load());
  EXPECT_EQ(Status::kNotConnected, receiveResult.load());
  EXPECT_EQ(-1, p.client->dataSocket);
  Bytes small = pattern(10, 1);
  EXPECT_EQ(Status::kNotConnected, send(p.errors, p.client, small, Copy::kCopy));
  EXPECT_EQ(0u, p.client->sendRemaining);
}

TEST(SocketFifoTransfer, WaitingVariants) {
  Pair pair;
  ASSERT_TRUE(pair.open());
  Errors& errors = pair.errors;
  Bytes got(64);
  uint8_t* data = nullptr;
  uint32_t received = 0;

  auto start = Clock::now();
  EXPECT_EQ(Status::kTimedOut,
            QvSocketFifoRecvTimeOut(errors, pair.client, got.data(), 64, &received, 0));
  EXPECT_LT(elapsedMs(start), 500);
  start = Clock::now();
  EXPECT_EQ(Status::kTimedOut,
            QvSocketFifoRecvTimeOutNC(errors, pair.client, &data, &received, 200000));
  EXPECT_GE(elapsedMs(start), 190);
  EXPECT_LT(elapsedMs(start), 3000);

  const Bytes payload = pattern(20, 6);
  // Taken before the sender starts its pause: the message cannot come
  // sooner than 100 ms after it, however the threads are scheduled.
  start = Clock::now();
  std::thread sender([&] {
    std::this_thread::sleep_for(milliseconds(100));
    QvSocketFifoSendNCTimeout(errors, pair.server, payload.data(), 20, nullptr, 0xFFFFFFFF);
  });
  EXPECT_EQ(24,
            QvSocketFifoRecvTimeOut(errors, pair.client, got.data(), 64, &received, 0xFFFFFFFF));
  EXPECT_GE(elapsedMs(start), 90);
  sender.join();
  EXPECT_EQ(framed(payload), Bytes(got.begin(), got.begin() + 24));

  EXPECT_EQ(20, QvSocketFifoSendNCTimeout(errors, pair.client, payload.data(), 20, nullptr, 0));
  EXPECT_EQ(24, QvSocketFifoRecvTimeOutNC(errors, pair.server, &data, &received, 2000000));
  EXPECT_EQ(framed(payload), Bytes(data, data + 24));
  QvSocketFifoAckRecvBuffer(errors, pair.server);
  EXPECT_EQ(0u, errors.count());

  // Ready, but no buffer to copy into.
  EXPECT_EQ(20, QvSocketFifoSend(errors, pair.server, payload.data(), 20, nullptr));
  EXPECT_EQ(Status::kNullArgument,
            QvSocketFifoRecvTimeOut(errors, pair.client, nullptr, 64, &received, 2000000));
  EXPECT_EQ("QvSocketFifoRecv", errors.last().function);
  EXPECT_EQ(24, QvSocketFifoRecvTimeOut(errors, pair.client, got.data(), 64, &received, 2000000));

  QvSocketFifoClearConnection(errors, pair.client);
  EXPECT_EQ(Status::kNotConnected,
            QvSocketFifoRecvTimeOut(errors, pair.client, got.data(), 64, &received, 0));
  EXPECT_EQ(Status::kNotConnected,
            QvSocketFifoRecvTimeOutNC(errors, pair.client, &data, &received, 0));
  EXPECT_EQ(Status::kNotConnected,
            QvSocketFifoSendNCTimeout(errors, pair.client, payload.data(), 20, nullptr, 0));
}

// A hostile peer sends part of a message and stays silent, or trickles it:
// a receive with a time-out returns when the time is up, in blocking mode
// too, with the partial message kept for the next receive.
TEST(SocketFifoTransfer, TimedReceivesEndOnAPeerThatStopsMidMessage) {
  const Bytes whole = framed(pattern(100, 7));
  for (const uint32_t blocking : {Option::kBlocking, Option::kNonBlocking}) {
    for (const Copy mode : {Copy::kCopy, Copy::kZeroCopy}) {
      SCOPED_TRACE(testing::Message()
                   << (blocking == Option::kBlocking ? "blocking " : "non-blocking ")
                   << name(mode));
      RawPeer p(Options{.blocking = blocking});
      ASSERT_NE(nullptr, p.client);
      Bytes buffer(128);
      uint8_t* data = nullptr;
      uint32_t received = 0;
      const auto receive = [&](uint32_t timeoutUs) {
        return mode == Copy::kCopy
                   ? QvSocketFifoRecvTimeOut(p.errors, p.client, buffer.data(), 128, &received,
                                             timeoutUs)
                   : QvSocketFifoRecvTimeOutNC(p.errors, p.client, &data, &received, timeoutUs);
      };

      ASSERT_TRUE(p.peer.sendAll(Bytes(whole.begin(), whole.begin() + 54)));
      auto start = Clock::now();
      EXPECT_EQ(Status::kTryAgain, receive(1000000));
      long held = elapsedMs(start);
      std::printf("silent peer held a 1 s receive for %ld ms\n", held);
      EXPECT_GE(held, 950);
      EXPECT_LT(held, 3000);
      EXPECT_EQ(54u, received);
      EXPECT_EQ(54u, p.client->recvProgress);
      // Nothing more within the time: a time-out, the partial message kept.
      EXPECT_EQ(Status::kTimedOut, receive(100000));

      // A trickle does not stretch the time-out either.
      std::atomic<bool> stop{false};
      std::thread trickle([&] {
        for (size_t i = 54; i < 80 && !stop; ++i) {
          p.peer.sendAll(Bytes{whole[i]});
          std::this_thread::sleep_for(milliseconds(100));
        }
      });
      start = Clock::now();
      EXPECT_EQ(Status::kTryAgain, receive(1000000));
      held = elapsedMs(start);
      std::printf("trickling peer held a 1 s receive for %ld ms\n", held);
      EXPECT_GE(held, 950);
      EXPECT_LT(held, 3000);
      stop = true;
      trickle.join();

      // The rest arrives: the message comes out whole, in step.
      const uint32_t have = p.client->recvProgress;
      ASSERT_GT(have, 54u);
      ASSERT_TRUE(p.peer.sendAll(Bytes(whole.begin() + have, whole.end())));
      ASSERT_EQ(104, receive(2000000));
      const uint8_t* got = mode == Copy::kCopy ? buffer.data() : data;
      EXPECT_EQ(whole, Bytes(got, got + 104));
      if (mode == Copy::kZeroCopy) QvSocketFifoAckRecvBuffer(p.errors, p.client);
      EXPECT_EQ(0u, p.errors.count());
    }
  }
}

}  // namespace
}  // namespace qvtest::fifo
