// Hostile targets of a multi-target call (plain UDP sockets standing in for
// port mappers on loopback addresses 127.0.0.x, in a private network
// namespace): a target answers with the right xid but a reply that does
// not decode, or one that refuses the call, before its valid reply. The
// bad reply answers nothing: the valid one is delivered, the states and
// the early end see the target as answered only then, and a target that
// sends nothing but bad replies counts as silent. Through the engine,
// clnt_multicall and the multi-target client object.
#include "rpc/multicall/multicall.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/multicall.h>
#include <QvONCRPC/rpc_multicall_client.h>
#include <QvONCRPC/xdr.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kPort = 9923;
constexpr uint32_t kProgram = 0x20000999;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kProcedure = 1;
// The port a valid reply of target i returns.
constexpr uint32_t kServicePort = 4200;

struct Result {
  uint32_t index;
  uint32_t value;
};
int32_t xdrResult(XdrStream* stream, void* object, uint32_t) {
  auto* r = static_cast<Result*>(object);
  return xdr_u_int(stream, &r->index) && xdr_u_int(stream, &r->value);
}
int32_t xdrArgument(XdrStream* stream, void* object, uint32_t) {
  return xdr_u_int(stream, static_cast<uint32_t*>(object));
}

// What a fake target sends for one request, in order.
enum class Reply {
  kValid,
  kCutHeader,      // right xid, the verifier cut off: does not decode
  kCutResults,     // accepted with SUCCESS, call_result without its results
  kRpcMismatch,    // MSG_DENIED, RPC_MISMATCH
  kAuthError,      // MSG_DENIED, AUTH_ERROR
  kProgUnavail,    // accepted, PROG_UNAVAIL
  kProgMismatch,   // accepted, PROG_MISMATCH
  kProcUnavail,    // accepted, PROC_UNAVAIL
  kGarbageArgs,    // accepted, GARBAGE_ARGS
  kSystemError,    // accepted, SYSTEM_ERR
};
const char* name(Reply r) {
  static const char* const kNames[] = {"valid",         "cut header",    "cut results",
                                       "RPC_MISMATCH",  "AUTH_ERROR",    "PROG_UNAVAIL",
                                       "PROG_MISMATCH", "PROC_UNAVAIL",  "GARBAGE_ARGS",
                                       "SYSTEM_ERR"};
  return kNames[static_cast<int>(r)];
}
const Reply kBadReplies[] = {Reply::kCutHeader,    Reply::kCutResults,  Reply::kRpcMismatch,
                             Reply::kAuthError,    Reply::kProgUnavail, Reply::kProgMismatch,
                             Reply::kProcUnavail,  Reply::kGarbageArgs, Reply::kSystemError};

std::vector<uint32_t> encode(Reply kind, uint32_t xid, uint32_t index) {
  const uint32_t kReply = 1;
  const uint32_t kAccepted = 0;
  const uint32_t kDenied = 1;
  const std::vector<uint32_t> accepted = {xid, kReply, kAccepted, 0, 0};  // AUTH_NONE verifier
  auto with = [&](std::vector<uint32_t> tail) {
    std::vector<uint32_t> words = accepted;
    words.insert(words.end(), tail.begin(), tail.end());
    return words;
  };
  switch (kind) {
    case Reply::kValid:
      return with({0, kServicePort + index, 8, index, 0xC0FFEEu});
    case Reply::kCutHeader:
      return {xid, kReply, kAccepted, 0};
    case Reply::kCutResults:
      return with({0, kServicePort + index});
    case Reply::kRpcMismatch:
      return {xid, kReply, kDenied, 0, 2, 2};
    case Reply::kAuthError:
      return {xid, kReply, kDenied, 1, 1};
    case Reply::kProgUnavail:
      return with({1});
    case Reply::kProgMismatch:
      return with({2, 1, 1});
    case Reply::kProcUnavail:
      return with({3});
    case Reply::kGarbageArgs:
      return with({4});
    case Reply::kSystemError:
      return with({5});
  }
  return {};
}

uint32_t targetAddress(int index) { return htonl(0x7F00000Au + static_cast<uint32_t>(index)); }

// Port mappers that answer every request with their script: one UDP socket
// per target at 127.0.0.(10 + index):kPort, served by one thread.
class FakeTargets {
 public:
  bool start(const std::vector<std::vector<Reply>>& scripts, std::string* why) {
    scripts_ = scripts;
    for (size_t i = 0; i < scripts.size(); ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kPort);
      address.sin_addr.s_addr = targetAddress(static_cast<int>(i));
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *why = "binding fake target " + std::to_string(i);
        if (fd >= 0) ::close(fd);
        return false;
      }
      sockets_.push_back(fd);
    }
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~FakeTargets() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : sockets_) ::close(fd);
  }

 private:
  void serve() {
    std::vector<pollfd> watched;
    for (int fd : sockets_) watched.push_back({fd, POLLIN, 0});
    while (!stop_) {
      if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
      for (size_t i = 0; i < watched.size(); ++i) {
        if ((watched[i].revents & POLLIN) == 0) continue;
        unsigned char request[2048];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(watched[i].fd, request, sizeof request, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 4) continue;
        uint32_t xid;
        std::memcpy(&xid, request, 4);
        for (Reply kind : scripts_[i]) {
          std::vector<uint32_t> words = encode(kind, ntohl(xid), static_cast<uint32_t>(i));
          for (uint32_t& w : words) w = htonl(w);
          ::sendto(watched[i].fd, words.data(), words.size() * 4, 0,
                   reinterpret_cast<sockaddr*>(&from), fromLength);
        }
      }
    }
  }

  std::vector<std::vector<Reply>> scripts_;
  std::vector<int> sockets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Delivery {
  uint32_t index;
  uint32_t value;
  uint32_t from;
  uint16_t port;
};
std::vector<Delivery> g_deliveries;
int32_t collect(void* results, sockaddr_in* sender) {
  const Result* r = static_cast<Result*>(results);
  g_deliveries.push_back({r->index, r->value, sender->sin_addr.s_addr, ntohs(sender->sin_port)});
  return 0;
}

// The application's own class.
class Finder : public QvCRpcMultiCallClient {
 public:
  using QvCRpcMultiCallClient::QvCRpcMultiCallClient;
};

void* untyped(XdrFilter f) { return reinterpret_cast<void*>(f); }

// How a call reaches the engine.
enum class Entry { kStates, kPlainArray, kObjectWithStates, kObjectPlainArray };
const char* name(Entry e) {
  static const char* const kNames[] = {"qv_clnt_multicall", "clnt_multicall",
                                       "object with address data", "object with an array"};
  return kNames[static_cast<int>(e)];
}

class MulticallBadReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!qvtest::enterPrivateNetworkNamespace(&why)) GTEST_SKIP() << why;
    g_deliveries.clear();
  }
  bool targets(const std::vector<std::vector<Reply>>& scripts) {
    std::string why;
    const bool started = fakes_.start(scripts, &why);
    EXPECT_TRUE(started) << why;
    count_ = static_cast<int32_t>(scripts.size());
    return started;
  }
  QvCRpcAddressData addressData() const {
    QvCRpcAddressData data(count_);
    for (int32_t i = 0; i < count_; ++i) data.addresses[i] = targetAddress(i);
    return data;
  }
  // One call through entry over data's targets (its states for the entries
  // that keep them); the result as the entry gives it, its time in *ms.
  long call(Entry entry, QvCRpcAddressData& data, uint32_t timeoutMs, long* ms) {
    g_deliveries.clear();
    uint32_t argument = 7;
    Result result{};
    const auto start = Clock::now();
    long status = 0;
    switch (entry) {
      case Entry::kStates:
        status = qv_clnt_multicall(kPort, &data, kProgram, kVersion, kProcedure, xdrArgument,
                                   &argument, xdrResult, &result, collect, timeoutMs, 0);
        break;
      case Entry::kPlainArray:
        status = clnt_multicall(kPort, data.count, data.addresses, kProgram, kVersion,
                                kProcedure, xdrArgument, &argument, xdrResult, &result, collect,
                                timeoutMs);
        break;
      case Entry::kObjectWithStates:
      case Entry::kObjectPlainArray: {
        QvCErrorListPool list(0, 1, QvSErrorListLimits{20, 5, 300});
        Finder finder(list, nullptr);
        EXPECT_EQ(finder.setParameter(list, QV_RPC_PARAM_PROGRAM, kProgram), 0);
        const bool withStates = entry == Entry::kObjectWithStates;
        status = finder.clntCall(list, static_cast<uint32_t>(data.count), data.addresses,
                                 kProcedure, untyped(xdrArgument), &argument, untyped(xdrResult),
                                 &result, reinterpret_cast<void*>(collect), timeoutMs * 1000, 0,
                                 withStates ? &data : nullptr);
        EXPECT_EQ(list.getErrorList().getEntryCount(), 0u);
        break;
      }
    }
    *ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return status;
  }
  // Deliveries per target, each checked against its target's valid reply.
  std::vector<int> deliveredPerTarget() const {
    std::vector<int> per(count_, 0);
    for (const Delivery& d : g_deliveries) {
      EXPECT_LT(d.index, static_cast<uint32_t>(count_));
      if (d.index >= static_cast<uint32_t>(count_)) continue;
      ++per[d.index];
      EXPECT_EQ(d.from, targetAddress(static_cast<int>(d.index)));
      EXPECT_EQ(d.port, kServicePort + d.index);
      EXPECT_EQ(d.value, 0xC0FFEEu);
    }
    return per;
  }
  static std::vector<int32_t> states(const QvCRpcAddressData& data) {
    return std::vector<int32_t>(data.targetState, data.targetState + data.count);
  }
  static bool keepsStates(Entry e) { return e == Entry::kStates || e == Entry::kObjectWithStates; }

  FakeTargets fakes_;
  int32_t count_ = 0;
};

const Entry kEntries[] = {Entry::kStates, Entry::kPlainArray, Entry::kObjectWithStates,
                          Entry::kObjectPlainArray};

TEST_F(MulticallBadReplies, ABadReplyFirstLeavesItsTargetWaitingForTheValidOne) {
  // Target i sends bad reply i, then its valid reply; the last target only
  // a valid one.
  std::vector<std::vector<Reply>> scripts;
  for (Reply bad : kBadReplies) scripts.push_back({bad, Reply::kValid});
  scripts.push_back({Reply::kValid});
  if (!targets(scripts)) return;
  constexpr uint32_t kTimeoutMs = 20000;
  for (Entry entry : kEntries) {
    SCOPED_TRACE(name(entry));
    QvCRpcAddressData data = addressData();
    for (const std::vector<int32_t>& want : {std::vector<int32_t>(count_, 1),
                                            std::vector<int32_t>(count_, 3)}) {
      long ms = 0;
      EXPECT_EQ(call(entry, data, kTimeoutMs, &ms), 0);
      const std::vector<int> per = deliveredPerTarget();
      for (int32_t i = 0; i < count_; ++i) {
        EXPECT_EQ(per[i], 1) << "target " << i << " after " << name(scripts[i][0]);
      }
      // Ended once every target had sent its valid reply, long before the
      // time was up.
      EXPECT_LT(ms, kTimeoutMs / 2);
      if (keepsStates(entry)) {
        EXPECT_EQ(states(data), want);
      }
      std::printf("[ figures  ] %s: %zu deliveries from %d targets (%zu sent a bad reply "
                  "first) in %ld ms\n",
                  name(entry), g_deliveries.size(), count_, std::size(kBadReplies), ms);
      if (!keepsStates(entry)) break;
    }
  }
}

TEST_F(MulticallBadReplies, ATargetWithOnlyBadRepliesCountsAsSilent) {
  // Target 0 answers; 1 and 2 send only bad replies.
  if (!targets({{Reply::kValid},
                {Reply::kRpcMismatch},
                {Reply::kCutResults, Reply::kProgUnavail, Reply::kCutHeader}})) {
    return;
  }
  constexpr uint32_t kTimeoutMs = 300;
  for (Entry entry : kEntries) {
    SCOPED_TRACE(name(entry));
    QvCRpcAddressData data = addressData();
    const std::vector<std::vector<int32_t>> want = {{1, -4, -4}, {3, -3, -3}};
    for (const std::vector<int32_t>& afterCall : want) {
      long ms = 0;
      EXPECT_EQ(call(entry, data, kTimeoutMs, &ms), 0);
      EXPECT_EQ(deliveredPerTarget(), (std::vector<int>{1, 0, 0}));
      // The silent targets were waited for to the end.
      EXPECT_GE(ms, static_cast<long>(kTimeoutMs));
      if (keepsStates(entry)) {
        EXPECT_EQ(states(data), afterCall);
      }
      if (!keepsStates(entry)) break;
    }

    // Only the bad targets: no valid reply at all, which the object takes
    // as nobody having answered.
    QvCRpcAddressData bad(2);
    bad.addresses[0] = targetAddress(1);
    bad.addresses[1] = targetAddress(2);
    long ms = 0;
    const bool object = entry == Entry::kObjectWithStates || entry == Entry::kObjectPlainArray;
    EXPECT_EQ(call(entry, bad, kTimeoutMs, &ms), object ? 0 : RpcCantReceive);
    EXPECT_TRUE(g_deliveries.empty());
    if (keepsStates(entry)) {
      EXPECT_EQ(states(bad), (std::vector<int32_t>{-4, -4}));
    }
  }
}

}  // namespace
