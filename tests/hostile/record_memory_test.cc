// Hostile peers (plain sockets) against the memory a TCP service spends on
// records: many peers each holding a nearly complete large record, a large
// record trickled a byte at a time, and a record of empty strings whose
// decode would cost many times its bytes. The server runs svc_run on a
// thread of this process, whose resident figures (VmRSS, VmHWM) are the
// server's: the peers send from a small shared buffer. Legitimate clients
// are served during and after; the figures are printed. QV_LOAD_FULL=1
// runs the full form (200 peers of 64 MiB against the default budget).
#include <QvONCRPC/svc.h>
#include <QvONCRPC/xdr.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/server/testing/fixtures.h"
#include "tests/load/load_support.h"
#include "xdr/decode_budget.h"
#include "xdr/record_stream.h"

namespace {

using namespace qvtest::svc;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kProgram = 0x20000889;
enum : uint32_t { kIncrementProc = 1, kStrings = 10 };

// Increments an int; counts a string<>[] (GARBAGE_ARGS when it does not
// decode, as rpcgen's template answers).
void service(svc_req* request, SVCXPRT* transport) {
  if (request->procedure == kIncrementProc) {
    int32_t value = 0;
    if (!transport->ops->getArgs(transport, asXdrFilter(xdr_int), &value)) {
      svcerr_decode(transport);
      return;
    }
    ++value;
    svc_sendreply(transport, asXdrFilter(xdr_int), &value);
    return;
  }
  if (request->procedure != kStrings) {
    svcerr_noproc(transport);
    return;
  }
  Strings strings{};
  if (!transport->ops->getArgs(transport, xdrStrings, &strings)) {
    svcerr_decode(transport);
    return;
  }
  uint32_t count = strings.count;
  svc_sendreply(transport, asXdrFilter(xdr_u_int), &count);
  transport->ops->freeArgs(transport, xdrStrings, &strings);
}

Bytes call(uint32_t xid, uint32_t procedure, const Bytes& arguments) {
  return encodeCall({.xid = xid, .program = kProgram, .version = 1, .procedure = procedure,
                     .arguments = arguments});
}

Bytes incrementCall(uint32_t xid) { return call(xid, kIncrementProc, units({xid})); }

// Sanitizers keep freed memory and answer slower: memory figures are
// printed, not compared, and answers may take longer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryComparable = false;
constexpr int kAnswerWaitMs = 60000;
#else
constexpr bool kMemoryComparable = true;
constexpr int kAnswerWaitMs = 20000;
#endif

double statusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}
double residentMiB() { return statusMiB("VmRSS:"); }
double peakMiB() { return statusMiB("VmHWM:"); }
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sends a record of `total` bytes (one fragment; its header first) from a
// shared buffer of zeros, stopping `short_` bytes before its end; false
// when the server closed the connection first. `body` is sent right after
// the header, the zeros after it.
bool sendLargeRecord(int fd, uint64_t total, uint64_t shortBy, const Bytes& body = {}) {
  static const std::vector<unsigned char> zeros(256 << 10);
  Bytes head = units({0x80000000u | static_cast<uint32_t>(total - 4)});
  head.insert(head.end(), body.begin(), body.end());
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    return false;
  }
  for (uint64_t left = total - head.size() - shortBy; left > 0;) {
    const ssize_t n = ::send(fd, zeros.data(), std::min<uint64_t>(left, zeros.size()), MSG_NOSIGNAL);
    if (n <= 0) return false;
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

bool answered(TcpPeer* peer, uint32_t xid, uint32_t value) {
  const std::optional<Bytes> reply = peer->readRecord(kAnswerWaitMs);
  if (!reply) return false;
  const Reply r = decodeReply(*reply);
  return r.decoded && r.xid == xid && r.accepted == SUCCESS &&
         r.results == std::vector<uint32_t>{value};
}

class RecordMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = svctcp_create(-1, 0, 0);
    ASSERT_NE(listener_, nullptr);
    ASSERT_EQ(svc_register(listener_, kProgram, 1, service, 0), 1);
    serving_ = std::make_unique<qvtest::load::ServingThread>();
  }
  void TearDown() override {
    serving_.reset();
    if (listener_ != nullptr) listener_->ops->destroy(listener_);
    xdrrec_set_max_buffered(0);
  }
  // One legitimate call on a fresh connection; its round trip in seconds,
  // or -1 when it was not answered.
  double legitimateCall(uint32_t xid) {
    const auto start = Clock::now();
    TcpPeer peer(listener_->port);
    if (!peer.sendRecord(incrementCall(xid)) || !answered(&peer, xid, xid + 1)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  SVCXPRT* listener_ = nullptr;
  std::unique_ptr<qvtest::load::ServingThread> serving_;
};

// Peers each send all but 1 KiB of a large record and stop. The server's
// memory stays within the budget plus one record; a peer with half a small
// call is never the one closed, and legitimate calls are served during and
// after.
TEST_F(RecordMemory, NearlyCompleteRecordsStayWithinTheBudget) {
  const bool full = qvtest::load::fullForm();
  const int peers = full ? 200 : 40;
  const uint64_t recordBytes = uint64_t{full ? 64u : 8u} << 20;
  const uint64_t budget = full ? 256u << 20 : 32u << 20;
  xdrrec_set_max_buffered(full ? 0 : static_cast<uint32_t>(budget));
  ASSERT_TRUE(qvtest::load::raiseFileLimit(2 * peers + 100) >= 2 * peers + 100);

  TcpPeer small(listener_->port);
  const Bytes smallCall = TcpPeer::record(incrementCall(7));
  ASSERT_TRUE(small.sendRaw(Bytes(smallCall.begin(), smallCall.begin() + 20)));

  const double before = residentMiB();
  resetPeak();
  std::vector<std::unique_ptr<TcpPeer>> holders;
  for (int i = 0; i < peers; ++i) holders.push_back(std::make_unique<TcpPeer>(listener_->port));
  std::atomic<int> finished{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  const auto start = Clock::now();
  for (int i = 0; i < peers; ++i) {
    senders.emplace_back([&, i] {
      if (!sendLargeRecord(holders[i]->fd(), recordBytes, 1024)) ++refused;
      ++finished;
    });
  }
  int legitimate = 0;
  int served = 0;
  double longest = 0;
  while (finished < peers) {
    const double trip = legitimateCall(static_cast<uint32_t>(100 + legitimate));
    ++legitimate;
    if (trip >= 0) ++served;
    longest = std::max(longest, trip);
  }
  for (std::thread& t : senders) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Let the server take in what the last peers sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double peak = peakMiB() - before;
  const double held = static_cast<double>(qv::xdr::heldInputTotal()) / (1 << 20);
  int closed = 0;
  for (auto& holder : holders) closed += holder->closedByServer(50) ? 1 : 0;

  // The small call completes.
  ASSERT_TRUE(small.sendRaw(Bytes(smallCall.begin() + 20, smallCall.end())));
  const bool smallAnswered = answered(&small, 7, 8);
  holders.clear();
  const bool servedAfter = legitimateCall(9000) >= 0;
  const double budgetMiB = static_cast<double>(budget) / (1 << 20);
  const double recordMiB = static_cast<double>(recordBytes) / (1 << 20);
  std::printf("%d peers x %.0f MiB nearly complete records in %.1f s, budget %.0f MiB: peak "
              "+%.1f MiB resident (budget + record = %.0f MiB), %.1f MiB held at the end, "
              "%d closed (%d saw it while sending); half a small call answered: %s; "
              "legitimate calls during %d/%d (longest %.3f s), after: %s\n",
              peers, recordMiB, seconds, budgetMiB, peak, budgetMiB + recordMiB, held, closed,
              refused.load(), smallAnswered ? "yes" : "no", served, legitimate, longest,
              servedAfter ? "served" : "not served");
  EXPECT_LE(held, budgetMiB);
  if (kMemoryComparable) {
    EXPECT_GE(peak, 0.0);
    EXPECT_LT(peak, budgetMiB + recordMiB + 16);
  }
  EXPECT_GT(closed, 0);
  EXPECT_TRUE(smallAnswered);
  EXPECT_EQ(served, legitimate);
  EXPECT_TRUE(servedAfter);
}

// A 4 MiB record sent but for its last bytes, then a byte every 2 s: the
// record falls below the minimum rate and its connection is closed; it
// holds its memory for seconds, not as long as it likes.
TEST_F(RecordMemory, TrickledLargeRecordIsClosedForItsRate) {
  TcpPeer trickler(listener_->port);
  ASSERT_TRUE(sendLargeRecord(trickler.fd(), 4u << 20, 64));
  const auto start = Clock::now();
  bool closed = false;
  int trickled = 0;
  int served = 0;
  while (!closed && Clock::now() - start < std::chrono::seconds(40)) {
    const unsigned char byte = 0;
    if (::send(trickler.fd(), &byte, 1, MSG_NOSIGNAL) == 1) ++trickled;
    if (legitimateCall(static_cast<uint32_t>(200 + trickled)) >= 0) ++served;
    closed = trickler.closedByServer(2000);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("4 MiB record trickled a byte every 2 s: %s after %.1f s (%d bytes); legitimate "
              "calls meanwhile %d/%d\n",
              closed ? "closed" : "still open", seconds, trickled, served, trickled);
  EXPECT_TRUE(closed);
  EXPECT_EQ(served, trickled);
  EXPECT_GE(legitimateCall(300), 0.0);
}

// A 60 MiB record (under the 64 MiB maximum) of empty strings as a
// string<>[]: the decode fails as bad arguments once it has allocated
// kDecodeMultiple times the record, and the peak stays within that and the
// record itself. A string<>[] of ordinary strings still decodes.
TEST_F(RecordMemory, RecordOfEmptyStringsDecodesWithinItsMultiple) {
  constexpr uint64_t kRecord = 60u << 20;
  const uint32_t strings = static_cast<uint32_t>((kRecord - 4 - 40 - 4) / 4);
  const Bytes header = call(1, kStrings, units({strings}));
  ASSERT_EQ(header.size(), 44u);
  const double before = residentMiB();
  resetPeak();
  TcpPeer attacker(listener_->port);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(sendLargeRecord(attacker.fd(), kRecord, 0, header));
    sent = true;
  });
  int legitimate = 0;
  int served = 0;
  while (!sent) {
    ++legitimate;
    if (legitimateCall(static_cast<uint32_t>(100 + legitimate)) >= 0) ++served;
  }
  sender.join();
  const std::optional<Bytes> reply = attacker.readRecord(kAnswerWaitMs);
  const double peak = peakMiB() - before;
  ASSERT_TRUE(reply.has_value());
  const bool garbage = decodeReply(*reply).accepted == GARBAGE_ARGS;
  const double recordMiB = static_cast<double>(kRecord) / (1 << 20);

  // 1 Mi strings of 8 characters (12 MiB): within the multiple, decoded.
  Bytes ordinary = units({1u << 20});
  for (uint32_t i = 0; i < (1u << 20); ++i) appendString(&ordinary, "ordinary");
  TcpPeer client(listener_->port);
  ASSERT_TRUE(client.sendRecord(call(2, kStrings, ordinary)));
  const bool ordinaryDecoded = answered(&client, 2, 1u << 20);
  const bool servedAfter = legitimateCall(9000) >= 0;
  std::printf("%.0f MiB record of %u empty strings as string<>[]: %s, peak +%.1f MiB "
              "resident (%.1fx the record; decode budget %llux plus the record); 12 MiB of "
              "ordinary strings decoded: %s; legitimate calls during %d/%d, after: %s\n",
              recordMiB, strings, garbage ? "GARBAGE_ARGS" : "decoded", peak, peak / recordMiB,
              static_cast<unsigned long long>(qv::xdr::kDecodeMultiple),
              ordinaryDecoded ? "yes" : "no", served, legitimate,
              servedAfter ? "served" : "not served");
  EXPECT_TRUE(garbage);
  if (kMemoryComparable) {
    EXPECT_GE(peak, 0.0);
    EXPECT_LT(peak, static_cast<double>(qv::xdr::kDecodeMultiple + 1) * recordMiB + 16);
  }
  EXPECT_TRUE(ordinaryDecoded);
  EXPECT_EQ(served, legitimate);
  EXPECT_TRUE(servedAfter);
}

}  // namespace
