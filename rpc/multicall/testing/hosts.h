// Separate hosts for multi-target tests: network namespaces on one bridge
// (a switch namespace of its own), a calling host that the test process
// enters, and target hosts that each run our embedded port mapper on UDP
// ports 111 and 9923 and a small UDP service registered with it, each in a
// process of its own. Everything (namespaces, processes) is removed by the
// destructor; namespaces left behind by a test that was killed are removed
// by the next one. Needs root.
#ifndef QV_RPC_MULTICALL_TESTING_HOSTS_H
#define QV_RPC_MULTICALL_TESTING_HOSTS_H

#include <QvONCRPC/xdr.h>

#include "tests/support/forked_child.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest::multicall {

constexpr uint32_t kProgram = 0x20000999;
constexpr uint32_t kVersion = 1;
// (a, b, c: u_int) -> (target index, a, b, c), after the target's delay.
constexpr uint32_t kEcho = 1;
constexpr uint16_t kOtherPort = 9923;
constexpr int kMaxTargets = 21;
constexpr int kMaxArrivals = 32;

struct EchoArgs {
  uint32_t a;
  uint32_t b;
  uint32_t c;
};
struct EchoResult {
  uint32_t index;
  EchoArgs echo;
};
int32_t xdrEchoArgs(XdrStream* stream, void* object, uint32_t bound);
int32_t xdrEchoResult(XdrStream* stream, void* object, uint32_t bound);

// The argument object of a limited broadcast: the call writes the xid and
// its local port into the first two fields.
struct BroadcastArgs {
  uint32_t xid;
  uint16_t port;
  uint32_t token;
};
int32_t xdrBroadcastArgs(XdrStream* stream, void* object, uint32_t bound);

// What the targets record, in memory shared with the test process.
struct TargetRecord {
  std::atomic<uint32_t> requests;
  std::atomic<uint32_t> delayMs;
  std::atomic<int64_t> arrivalNs[kMaxArrivals];  // CLOCK_MONOTONIC
};

class TestNetwork {
 public:
  // false (why set) when the network cannot be built; the test then skips
  // (not root) or fails. The last onSecondLink targets sit on a second
  // bridge and subnet (10.78.0.0/24), which the caller reaches through a
  // second adapter; the others on 10.77.0.0/24.
  bool build(int targets, std::string* why, int onSecondLink = 0);
  ~TestNetwork();

  // Network order.
  uint32_t targetAddress(int index) const;
  static uint32_t callerAddress();
  static uint32_t subnetBroadcast();

  TargetRecord& record(int index) { return shared_[index]; }
  // Brings the target's link down or up.
  bool setLink(int index, bool up);
  // Replaces the target's port mapper on 9923 by one that answers every
  // request with an empty datagram and a reply to another xid before the
  // right reply (index, 0, 0, 0; port 4242).
  bool answerWithJunkFirst(int index);
  // Gives the target a second address on its link (network order); it
  // still answers from its first.
  bool addAddress(int index, uint32_t address);
  // Drops all but every third request arriving at the target's ports.
  bool dropTwoOfThree(int index);

 private:
  bool run(const std::string& script, std::string* why);
  std::string name(const std::string& host) const;
  std::unique_ptr<ForkedChild> startPortMapper(int index);
  std::unique_ptr<ForkedChild> startService(int index);
  bool enter(const std::string& host);

  std::string prefix_;
  int targets_ = 0;
  int firstOnSecond_ = kMaxTargets;
  std::vector<std::string> namespaces_;
  std::vector<std::unique_ptr<ForkedChild>> processes_;
  TargetRecord* shared_ = nullptr;
};

}  // namespace qvtest::multicall

#endif
