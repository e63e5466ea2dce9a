// The multi-target call: one request to a list of targets or to broadcast
// addresses, replies collected by polling non-blocking sockets in turn, and
// for unicast lists a reply state per target kept across calls.
#include "rpc/multicall/multicall.h"

#include "frame/owners.h"
#include "net/host.h"
#include "net/ipv4.h"
#include "net/socket.h"

#include <cstdio>

namespace {

namespace mc = qv::rpc::multicall;
namespace net = qv::net;

// The engine's texts on stderr carry this name.
constexpr const char* kEngine = "do_clnt_multicall";
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;
// Directed broadcast addresses compared with the targets.
constexpr int kMaxSubnets = 32;
constexpr int64_t kMicrosPerMilli = 1000;
// Between polling rounds: replies that arrive end the wait early.
constexpr int64_t kRoundPauseUs = 10 * kMicrosPerMilli;
constexpr unsigned long kTransientPauseUs = 1000;

// A target's reply state across calls (QvCRpcAddressData::targetState): the
// values are what applications read.
enum TargetState : int32_t {
  kNoAnswer = 0,
  kAnsweredFirst = 1,   // now, not in the three calls before (or never)
  kAnsweredBefore = 2,  // in the previous call; held only while a call runs
  kAnsweredAgain = 3,   // now and in at least one of the three calls before
  kSilentOnce = -4,     // no answer now, after kNoAnswer or kAnsweredBefore
  kSilentTwice = -3,
  kSilentThrice = -2,
  kSilentLong = -1,     // three or more calls without one
};

bool answeredNow(int32_t state) { return state == kAnsweredFirst || state == kAnsweredAgain; }

// The state of a target that answered in this call.
int32_t answered(int32_t state) {
  if (state >= kAnsweredFirst) return kAnsweredAgain;  // kAnsweredBefore
  if (state <= kSilentTwice) return kAnsweredAgain;    // silent in fewer than three calls
  return kAnsweredFirst;                               // kNoAnswer, kSilentThrice, kSilentLong
}

// The state of a target that did not answer in this call.
int32_t silent(int32_t state) {
  switch (state) {
    case kNoAnswer:
    case kAnsweredBefore: return kSilentOnce;
    case kSilentOnce: return kSilentTwice;
    case kSilentTwice: return kSilentThrice;
    case kSilentThrice: return kSilentLong;
    default: return state;
  }
}

int targetIndex(const uint32_t* addresses, int32_t count, uint32_t address) {
  for (int32_t i = 0; i < count; ++i) {
    if (addresses[i] == address) return i;
  }
  return -1;
}

// The targets of one call fit its socket's bookkeeping; more are refused
// with the message of qv_clnt_multicall before anything is allocated.
bool tooManyTargets(int32_t count) {
  if (count <= MULTICALL_MAX_TARGETS) return false;
  std::fprintf(stderr, "%s: Too many addresses (got %d, max %d)\n", "qv_clnt_multicall", count,
               MULTICALL_MAX_TARGETS);
  return true;
}

// What one call asks and where its replies go.
struct Request {
  uint32_t program;
  uint32_t version;
  uint32_t procedure;
  XdrFilter argumentFilter;
  void* arguments;
  XdrFilter resultFilter;
  void* results;
  MulticallResultFn callback;
};

// Where one call goes: the targets (at most MULTICALL_MAX_TARGETS) at port,
// their states (null: none kept), and the sockets it sends through: one, or
// one bound to each of localAddresses (socketCount of them).
struct Targets {
  uint16_t port;
  int32_t count;
  const uint32_t* addresses;
  int32_t* states;
  bool broadcast;
  int32_t socketCount;
  const uint32_t* localAddresses;  // null: sockets left unbound
};

// One multi-target call: owns its sockets and its time. open(), send(),
// then collect() and settle() when replies are awaited.
class Round {
 public:
  // In unicast the request goes again to every target each resendMs (0:
  // never) while a whole interval still fits into the call's time.
  Round(const Targets& targets, const Request& request, uint32_t resendMs)
      : targets_(targets),
        request_(request),
        unicast_(!targets.broadcast && targets.states),
        resendUs_(int64_t{resendMs} * kMicrosPerMilli) {
    for (int32_t i = 0; i < targets.count; ++i) addresses_[i] = targets.addresses[i];
  }

  // Makes and sets up the sockets; prepares the states for this call.
  RpcStatus open() {
    for (int32_t i = 0; i < targets_.socketCount; ++i) {
      const RpcStatus opened = mc::openCallSocket(kEngine, &sockets_[i]);
      if (opened != RpcSuccess) return opened;
    }
    for (int32_t i = 0; targets_.states != nullptr && i < targets_.count; ++i) {
      int32_t& state = targets_.states[i];
      if (targets_.broadcast) {
        state = kNoAnswer;
      } else if (state >= kAnsweredFirst) {
        state = kAnsweredBefore;
      }
    }
    return RpcSuccess;
  }

  // Encodes the request and sends it through every socket to every target.
  RpcStatus send(RpcAuth* credential) {
    xid_ = net::processId() ^ net::calendarMillis() ^ net::calendarSeconds();
    length_ = mc::encodeRequest(message_, xid_, credential, request_.program, request_.version,
                                request_.procedure, request_.argumentFilter, request_.arguments);
    if (length_ == 0) return RpcCantEncodeArgs;
    for (int32_t i = 0; i < targets_.socketCount; ++i) {
      if (targets_.localAddresses != nullptr &&
          net::bind(sockets_[i].get(), net::Endpoint{targets_.localAddresses[i], 0}) != 0) {
        mc::printFailure(kEngine, "Cannot bind socket for broadcast rpc");
        return RpcCantSend;
      }
      if (!sendToAll(sockets_[i].get())) return RpcCantSend;
    }
    resendAt_ = net::Deadline::after(resendUs_);
    return RpcSuccess;
  }

  // Hands replies to the callback until it stops, every unicast target has
  // answered, or timeoutMs has passed.
  void collect(uint32_t timeoutMs) {
    const net::Deadline deadline = net::Deadline::after(int64_t{timeoutMs} * kMicrosPerMilli);
    wait();
    for (int32_t i = 0; !stopped_;) {
      const int32_t next = (i + 1) % targets_.socketCount;
      size_t received = 0;
      sockaddr_in sender{};
      const mc::Receive outcome =
          mc::receiveNow(sockets_[i].get(), datagram_, sizeof datagram_, &received, &sender);
      if (outcome == mc::Receive::kTransient) {
        QvNRtosAbstraction::usleep(kTransientPauseUs);
        i = next;
        continue;
      }
      if (outcome != mc::Receive::kDatagram) {
        lastWouldBlock_ = outcome == mc::Receive::kWouldBlock;
        if (unicast_ && accounted_ == targets_.count) break;
        if (next != 0) {
          i = next;
          continue;
        }
        if (deadline.passed()) break;
        if (unicast_ && resendUs_ != 0 && resendAt_.passed() &&
            deadline.leftMicros() > resendUs_) {
          if (!sendToAll(sockets_[i].get())) {
            failed_ = true;
            return;
          }
          resendAt_ = net::Deadline::after(resendUs_);
        }
        wait();
        i = 0;
        continue;
      }
      take(received, sender);
    }
  }

  // The states of the targets that stayed silent, and the call's result.
  RpcStatus settle() {
    if (failed_) return RpcCantSend;
    if (unicast_ && accounted_ != targets_.count) {
      for (int32_t i = 0; i < targets_.count; ++i) {
        int32_t& state = targets_.states[i];
        if (!answeredNow(state)) state = silent(state);
      }
    }
    if (stopped_) return RpcSuccess;
    return lastWouldBlock_ && delivered_ > 0 ? RpcSuccess : RpcCantReceive;
  }

  // Without a callback nothing is collected: every state reads kNoAnswer.
  void forgetStates() {
    for (int32_t i = 0; targets_.states != nullptr && i < targets_.count; ++i) {
      targets_.states[i] = kNoAnswer;
    }
  }

 private:
  bool sendToAll(QvSocket socket) {
    for (int32_t i = 0; i < targets_.count; ++i) {
      if (!mc::sendDatagram(socket, message_, length_, addresses_[i], targets_.port)) {
        mc::printFailure(kEngine, "Cannot send broadcast packet");
        return false;
      }
    }
    return true;
  }

  void wait() {
    net::WaitEntry entries[MULTICALL_MAX_TARGETS];
    for (int32_t i = 0; i < targets_.socketCount; ++i) {
      entries[i] = net::WaitEntry{sockets_[i].get(), true, false, false, false};
    }
    // A failed wait ends early: the sockets are polled anyway.
    net::waitAny(entries, static_cast<size_t>(targets_.socketCount), kRoundPauseUs);
  }

  // One datagram from sender.
  void take(size_t received, sockaddr_in& sender) {
    // An empty or short datagram, or one that answers another request,
    // says nothing about this call: it neither accounts a target nor ends
    // the collection.
    if (received < 4 || mc::datagramXid(datagram_) != xid_) return;
    int target = -1;
    if (unicast_) {
      target = targetIndex(addresses_, targets_.count, sender.sin_addr.s_addr);
      // Only the listed targets may answer a unicast call, each once.
      if (target < 0 || answeredNow(targets_.states[target])) return;
    }
    int32_t stop = 0;
    // A reply that does not decode, or that refuses the call, answers
    // nothing: its target stays waiting for a valid one within the time.
    if (!mc::deliverReply(datagram_, static_cast<uint32_t>(received), xid_, request_.resultFilter,
                          request_.results, request_.callback, &sender, &stop)) {
      return;
    }
    ++delivered_;
    if (unicast_) {
      targets_.states[target] = answered(targets_.states[target]);
      ++accounted_;
    }
    stopped_ = stop != 0;
  }

  const Targets targets_;
  const Request request_;
  const bool unicast_;
  const int64_t resendUs_;
  uint32_t addresses_[MULTICALL_MAX_TARGETS];
  qv::UniqueSocket sockets_[MULTICALL_MAX_TARGETS];
  uint32_t xid_ = 0;
  char message_[MULTICALL_SEND_BUFSIZE];
  uint32_t length_ = 0;
  char datagram_[MULTICALL_RECV_BUFSIZE];
  net::Deadline resendAt_ = net::Deadline::never();
  int32_t accounted_ = 0;
  int32_t delivered_ = 0;
  bool lastWouldBlock_ = true;
  bool stopped_ = false;
  bool failed_ = false;
};

RpcStatus runRound(const Targets& targets, const Request& request, uint32_t timeoutMs,
                   uint32_t resendMs, RpcAuth* credential) {
  if (targets.count < 0 || targets.count > MULTICALL_MAX_TARGETS || targets.socketCount < 1 ||
      targets.socketCount > MULTICALL_MAX_TARGETS ||
      (targets.count > 0 && targets.addresses == nullptr) || credential == nullptr) {
    return RpcCantSend;
  }
  Round round(targets, request, resendMs);
  if (const RpcStatus opened = round.open(); opened != RpcSuccess) return opened;
  if (const RpcStatus sent = round.send(credential); sent != RpcSuccess) return sent;
  if (request.callback == nullptr) {
    round.forgetStates();
    return RpcSuccess;
  }
  round.collect(timeoutMs);
  return round.settle();
}

}  // namespace

RpcStatus qv_clnt_multicall(uint16_t port, QvCRpcAddressData* addressData, uint32_t program,
                            uint32_t version, uint32_t procedure, XdrFilter argumentFilter,
                            void* arguments, XdrFilter resultFilter, void* results,
                            MulticallResultFn callback, uint32_t timeoutMs, uint32_t resendMs) {
  qv::rpc::multicall::Credential credential;
  if (addressData == nullptr) {
    std::fprintf(stderr, "%s: pAddressData parameter NULL\n", "qv_clnt_multicall");
    return RpcCantSend;
  }
  const int32_t count = addressData->count;
  if (tooManyTargets(count)) return RpcCantSend;

  net::InterfaceAddress adapters[kMaxSubnets];
  const int adapterCount = net::interfaceAddresses(adapters, kMaxSubnets);
  uint32_t localAddresses[MULTICALL_MAX_TARGETS];
  int32_t socketCount = 1;
  bool broadcast = true;
  bool bindPerAdapter = false;
  if (count == 1 && addressData->addresses[0] == kLimitedBroadcast) {
    // One socket per adapter, so the broadcast leaves through each of them
    // (the first MULTICALL_MAX_TARGETS adapters).
    if (adapterCount > 1) {
      socketCount = adapterCount < MULTICALL_MAX_TARGETS ? adapterCount : MULTICALL_MAX_TARGETS;
      for (int32_t i = 0; i < socketCount; ++i) localAddresses[i] = adapters[i].address;
      bindPerAdapter = true;
    }
  } else if (adapterCount >= 0) {
    broadcast = false;
    for (int a = 0; a < adapterCount && !broadcast; ++a) {
      const uint32_t subnetBroadcast = adapters[a].address | ~adapters[a].mask;
      broadcast = targetIndex(addressData->addresses, count, subnetBroadcast) >= 0;
    }
  }

  const Targets targets{port,      count,       addressData->addresses, addressData->targetState,
                        broadcast, socketCount, bindPerAdapter ? localAddresses : nullptr};
  const Request request{program, version,       procedure, argumentFilter,
                        arguments, resultFilter, results,  callback};
  return runRound(targets, request, timeoutMs, resendMs, credential.get());
}

extern "C" QV_EXPORT RpcStatus clnt_multicall(uint16_t port, int32_t count,
                                              const uint32_t* addresses, uint32_t program,
                                              uint32_t version, uint32_t procedure,
                                              XdrFilter argumentFilter, void* arguments,
                                              XdrFilter resultFilter, void* results,
                                              MulticallResultFn callback, uint32_t timeoutMs) {
  if (tooManyTargets(count)) return RpcCantSend;
  if (count < 0 || (count > 0 && addresses == nullptr)) return RpcCantSend;
  QvCRpcAddressData data(count);
  if (count > 0 && data.count != count) return RpcCantSend;
  for (int32_t i = 0; i < data.count; ++i) data.addresses[i] = addresses[i];
  return qv_clnt_multicall(port, &data, program, version, procedure, argumentFilter, arguments,
                           resultFilter, results, callback, timeoutMs, 0);
}
