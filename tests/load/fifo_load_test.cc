// Socket FIFOs under load: a hundred members of one multi-handle under
// traffic, and a long run of messages over one connection with descriptors
// and resident memory compared at the start and the end (QV_LOAD_FULL=1: a
// million messages; default: CI's short form).
#include <QvONCRPC/socketfifo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "socketfifo/testing/fifo.h"
#include "tests/load/load_support.h"

namespace {

using namespace qvtest::fifo;
using qvtest::load::Figures;
namespace Status = QvSocketFifoStatus;

// A message naming its member and sequence number, padded to size.
Bytes message(uint32_t member, uint32_t sequence, uint32_t size) {
  // The padding follows from member and sequence, so a receiver can rebuild the whole message from
  // its first eight bytes and its length, and a single changed byte shows. size must be at least
  // 8, as the two copies below write that far.
  Bytes bytes = pattern(size, member ^ sequence);
  std::memcpy(bytes.data(), &member, 4);
  std::memcpy(bytes.data() + 4, &sequence, 4);
  return bytes;
}

TEST(FifoLoad, HundredMembersOfOneMultiHandleUnderTraffic) {
  constexpr uint32_t kMembers = 100;
  const uint32_t rounds = static_cast<uint32_t>(qvtest::load::count(200, 5000));
  // 1024 descriptors are asked for, but the test goes on with 4 * 100 + 50 = 450 if the hard limit
  // is low.
  ASSERT_GE(qvtest::load::raiseFileLimit(1024), 4 * kMembers + 50);
  Options receiving;
  // The drain loop below ends on a failed receive, so an empty member must return at once instead
  // of holding up the others.
  receiving.blocking = QvSocketFifoOption::kNonBlocking;
  receiving.delivery = QvSocketFifoOption::kDeliverPayloadOnly;
  Options sending;
  sending.delivery = QvSocketFifoOption::kDeliverPayloadOnly;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (uint32_t i = 0; i < kMembers; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_TRUE(pairs.back()->open(receiving, sending)) << "member " << i;
  }
  Errors errors;
  QvSSocketFIFOMulti* multi = nullptr;
  ASSERT_EQ(QvSocketFifoCreateMultiHandle(errors, &multi), 0);
  for (auto& p : pairs) ASSERT_EQ(QvSocketFifoMultiAddHandle(errors, multi, p->server), 0);
  // Taken with the connections and the multi-handle already open; the end figures come before the
  // handle is deleted, so the descriptor counts must match exactly.
  const Figures start = Figures::now();

  // The sender keeps an error list of its own because the receiving loop uses errors at the same
  // time. A failed send ends it early, which shows as received staying below expected.
  std::thread sender([&pairs, rounds] {
    Errors own;
    for (uint32_t r = 0; r < rounds; ++r) {
      for (uint32_t i = 0; i < kMembers; ++i) {
        // Sizes run from 64 to 263 bytes, within the receive buffer of 512: round 3 for member 5
        // gives 64 + 26 = 90.
        const Bytes m = message(i, r, 64 + (r * 7 + i) % 200);
        uint32_t sent = 0;
        if (QvSocketFifoSend(own, pairs[i]->client, m.data(), static_cast<uint32_t>(m.size()),
                             &sent) < 0) {
          return;
        }
      }
    }
  });

  std::vector<uint32_t> next(kMembers, 0);
  uint64_t received = 0;
  uint64_t outOfOrder = 0;
  uint64_t selects = 0;
  const uint64_t expected = uint64_t{kMembers} * rounds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  uint8_t buffer[512];
  // The deadline turns a lost message into a failed count below instead of an endless loop.
  while (received < expected && std::chrono::steady_clock::now() < deadline) {
    const QvFifoSocketMultiReturn ready = QvSocketFifoSelect(errors, multi, 100000, 0);
    ++selects;
    // A select may time out while a busy host keeps the sender from running.
    ASSERT_TRUE(ready.status >= 0 || ready.status == Status::kTimedOut) << ready.status;
    for (uint32_t i = 0; i < kMembers; ++i) {
      // A member the select did not name may still hold messages it read
      // ahead; those are taken on the rounds that time out.
      if (ready.status > 0 && QvSocketFifoCheckHandleState(errors, multi, pairs[i]->server) != 1) {
        continue;
      }
      for (;;) {
        uint32_t got = 0;
        const long r = QvSocketFifoRecv(errors, pairs[i]->server, buffer, sizeof buffer, &got);
        if (r < 0) break;
        uint32_t member = 0;
        uint32_t sequence = 0;
        std::memcpy(&member, buffer, 4);
        std::memcpy(&sequence, buffer + 4, 4);
        // got is the message's own length here, since only the payload is delivered, so it serves
        // to rebuild the expected bytes.
        if (member != i || sequence != next[i] || Bytes(buffer, buffer + got) !=
                                                      message(member, sequence, got)) {
          ++outOfOrder;
        }
        // Counting resumes from what arrived, so one gap is one error: if 5 comes when 4 was
        // expected, outOfOrder rises by one and 6 is expected next.
        next[i] = sequence + 1;
        ++received;
      }
    }
    errors.clear();
  }
  sender.join();
  const Figures end = Figures::now();
  std::printf("100 members: %llu of %llu messages received through %llu selects, %llu out of "
              "order\n",
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(expected),
              static_cast<unsigned long long>(selects), static_cast<unsigned long long>(outOfOrder));
  start.print("  at the start:");
  end.print("  at the end:");
  EXPECT_EQ(received, expected);
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_EQ(end.descriptors, start.descriptors);
  ASSERT_EQ(QvSocketFifoDeleteMultiHandle(errors, &multi), 0);
}

TEST(FifoLoad, ManyMessagesKeepDescriptorsAndMemory) {
  const uint32_t messages = static_cast<uint32_t>(qvtest::load::count(100000, 1000000));
  // 5100 messages in the short form (100000 / 20 + 100), 50100 in the full one.
  const uint32_t warmUp = messages / 20 + 100;
  Pair pair;
  ASSERT_TRUE(pair.open());
  std::thread sender([&pair, messages, warmUp] {
    Errors own;
    for (uint32_t i = 0; i < messages + warmUp; ++i) {
      const Bytes m = message(0, i, 100);
      uint32_t sent = 0;
      if (QvSocketFifoSend(own, pair.client, m.data(), 100, &sent) < 0) return;
    }
  });
  uint8_t buffer[256];
  uint64_t wrong = 0;
  // The index is also the sequence number expected, so a lost, repeated or swapped message counts
  // as wrong just as a damaged one does.
  const auto receive = [&](uint32_t i) {
    uint32_t got = 0;
    const long r = recvWhole(pair.errors, pair.server, buffer, sizeof buffer, &got);
    // With the prefix delivered: 4 bytes of length, then the payload.
    if (r != 104 || Bytes(buffer + 4, buffer + 104) != message(0, i, 100)) ++wrong;
  };
  for (uint32_t i = 0; i < warmUp; ++i) receive(i);
  const Figures before = Figures::now();
  const auto started = std::chrono::steady_clock::now();
  // The index goes on from warmUp because the sender numbers both phases in one run.
  for (uint32_t i = warmUp; i < warmUp + messages; ++i) receive(i);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sender.join();
  const Figures after = Figures::now();
  std::printf("socket FIFO: %u messages in %.1f s (%.0f messages/s), %llu wrong\n", messages,
              seconds, messages / seconds, static_cast<unsigned long long>(wrong));
  before.print("  after the warm-up:");
  after.print("  at the end:");
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(after.descriptors, before.descriptors);
  // The bound catches small growth per message: 11 bytes kept for each of 100000 messages would be
  // about 1074 KiB.
  if (qvtest::load::kMemoryComparable) {
    EXPECT_LT(after.residentKiB - before.residentKiB, 1024);
  }
}

}  // namespace
