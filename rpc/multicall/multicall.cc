// The multi-target call: one request to a list of targets or to broadcast
// addresses, replies collected by polling non-blocking sockets in turn, and
// for unicast lists a reply state per target kept across calls.
#include "rpc/multicall/multicall.h"
#include "rpc/multicall/multicall_net.h"

#include <cstdio>

namespace {

namespace net = qv::rpc::multicall::net;
using qv::rpc::multicall::datagramXid;
using qv::rpc::multicall::deliverReply;
using qv::rpc::multicall::encodeRequest;

constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;
// Directed broadcast addresses compared with the targets.
constexpr int kMaxSubnets = 32;
// Between polling rounds: replies that arrive end the wait early.
constexpr int kRoundPauseMs = 10;
constexpr unsigned long kTransientPauseUs = 1000;

// Every socket the call made, closed when it returns.
class SocketSlots {
 public:
  SocketSlots() {
    for (QvSocket& slot : slots_) slot = kQvInvalidSocket;
  }
  ~SocketSlots() {
    for (QvSocket slot : slots_) {
      if (slot != kQvInvalidSocket) QvNRtosAbstraction::closesocket(slot);
    }
  }
  SocketSlots(const SocketSlots&) = delete;
  SocketSlots& operator=(const SocketSlots&) = delete;
  QvSocket* get() { return slots_; }

 private:
  QvSocket slots_[MULTICALL_MAX_TARGETS];
};


// The state of a target that answered in this call.
int32_t answered(int32_t state) {
  if (state >= 1) return 3;  // 2: answered in the previous call
  if (state <= -3) return 3;  // silent in fewer than three calls before
  return 1;                   // 0, -1, -2
}

// The state of a target that did not answer in this call.
int32_t silent(int32_t state) {
  switch (state) {
    case 0:
    case 2:
      return -4;
    case -4:
      return -3;
    case -3:
      return -2;
    case -2:
      return -1;
    default:
      return state;
  }
}

int targetIndex(const uint32_t* addresses, int32_t count, uint32_t address) {
  for (int32_t i = 0; i < count; ++i) {
    if (addresses[i] == address) return i;
  }
  return -1;
}

bool sendToAll(QvSocket socket, const char* request, uint32_t length, const uint32_t* addresses,
               int32_t count, uint16_t port) {
  for (int32_t i = 0; i < count; ++i) {
    if (!net::sendTo(socket, request, length, addresses[i], port)) {
      std::fprintf(stderr, "%s: Cannot send broadcast packet: %s\n", "do_clnt_multicall",
                   net::systemText());
      return false;
    }
  }
  return true;
}

// The targets of one call fit its socket's bookkeeping; more are refused
// with the message of qv_clnt_multicall before anything is allocated.
bool tooManyTargets(int32_t count) {
  if (count <= MULTICALL_MAX_TARGETS) return false;
  std::fprintf(stderr, "%s: Too many addresses (got %d, max %d)\n", "qv_clnt_multicall", count,
               MULTICALL_MAX_TARGETS);
  return true;
}

uint64_t elapsedMs(uint64_t since, uint64_t ticksPerMs) {
  return (QvRtosAbstractionTime_getTicks64() - since) / ticksPerMs;
}

}  // namespace

RpcStatus do_clnt_multicall(uint16_t port, int32_t count, const uint32_t* addresses,
                            int32_t* states, uint32_t program, uint32_t version,
                            uint32_t procedure, XdrFilter argumentFilter, void* arguments,
                            XdrFilter resultFilter, void* results, MulticallResultFn callback,
                            uint32_t timeoutMs, uint32_t resendMs, RpcAuth* credential,
                            int32_t socketCount, QvSocket* slots, const uint32_t* localAddresses,
                            bool broadcast, bool bindPerAdapter) {
  const uint64_t ticksPerMs = QvRtosAbstractionTime_getTicksPerSec() / 1000;
  if (ticksPerMs == 0) {
    std::fprintf(stderr, "%s: Tics per second < 1000\n", "do_clnt_multicall");
    return RpcCantSend;
  }
  if (count < 0 || count > MULTICALL_MAX_TARGETS || socketCount < 1 ||
      socketCount > MULTICALL_MAX_TARGETS || (count > 0 && addresses == nullptr) ||
      credential == nullptr || (bindPerAdapter && localAddresses == nullptr)) {
    return RpcCantSend;
  }
  for (int32_t i = 0; i < socketCount; ++i) {
    const QvSocket socket = net::udpSocket();
    if (socket == kQvInvalidSocket) {
      std::fprintf(stderr, "%s: Cannot create socket for broadcast rpc: %s\n",
                   "do_clnt_multicall", net::systemText());
      return RpcCantSend;
    }
    slots[i] = socket;
    if (net::setReceiveBuffer(socket, MULTICALL_RCVBUF) != 0) {
      std::perror("Cannot set socket option SO_RCVBUF");
      return RpcCantSend;
    }
    if (net::setNonBlocking(socket) != 0) return RpcCantReceive;
    if (net::setBroadcast(socket) != 0) {
      std::fprintf(stderr, "%s: Cannot set socket option SO_BROADCAST: %s\n",
                   "do_clnt_multicall", net::systemText());
      return RpcCantSend;
    }
  }

  uint32_t targets[MULTICALL_MAX_TARGETS];
  for (int32_t i = 0; i < count; ++i) {
    targets[i] = addresses[i];
    if (states != nullptr) {
      if (broadcast) {
        states[i] = 0;
      } else if (states[i] >= 1) {
        states[i] = 2;
      }
    }
  }
  const bool unicast = !broadcast && states != nullptr;

  const uint32_t xid = net::processId() ^ net::calendarMillis() ^ net::calendarSeconds();
  char request[MULTICALL_SEND_BUFSIZE];
  const uint32_t length = encodeRequest(request, xid, credential, program, version, procedure,
                                        argumentFilter, arguments);
  if (length == 0) return RpcCantEncodeArgs;

  for (int32_t i = 0; i < socketCount; ++i) {
    if (bindPerAdapter && net::bindTo(slots[i], localAddresses[i]) != 0) {
      std::fprintf(stderr, "%s: Cannot bind socket for broadcast rpc: %s\n",
                   "do_clnt_multicall", net::systemText());
      return RpcCantSend;
    }
    if (!sendToAll(slots[i], request, length, targets, count, port)) return RpcCantSend;
  }
  uint64_t lastSend = QvRtosAbstractionTime_getTicks64();
  if (callback == nullptr) {
    for (int32_t i = 0; states != nullptr && i < count; ++i) states[i] = 0;
    return RpcSuccess;
  }

  const uint64_t start = QvRtosAbstractionTime_getTicks64();
  net::waitReadable(slots, socketCount, kRoundPauseMs);
  char datagram[MULTICALL_RECV_BUFSIZE];
  int32_t accounted = 0;
  int32_t delivered = 0;
  bool lastWouldBlock = true;
  bool stopped = false;
  for (int32_t i = 0; !stopped;) {
    const int32_t next = (i + 1) % socketCount;
    size_t received = 0;
    sockaddr_in sender{};
    const net::Receive outcome = net::receiveNow(slots[i], datagram, sizeof datagram, &received,
                                                 &sender);
    if (outcome == net::Receive::kTransient) {
      QvNRtosAbstraction::usleep(kTransientPauseUs);
      i = next;
      continue;
    }
    if (outcome != net::Receive::kDatagram) {
      lastWouldBlock = outcome == net::Receive::kWouldBlock;
      if (unicast && accounted == count) break;
      if (next != 0) {
        i = next;
        continue;
      }
      const uint64_t elapsed = elapsedMs(start, ticksPerMs);
      if (elapsed >= timeoutMs) break;
      if (unicast && resendMs != 0 && elapsedMs(lastSend, ticksPerMs) >= resendMs &&
          elapsed + resendMs < timeoutMs) {
        if (!sendToAll(slots[i], request, length, targets, count, port)) return RpcCantSend;
        lastSend = QvRtosAbstractionTime_getTicks64();
      }
      net::waitReadable(slots, socketCount, kRoundPauseMs);
      i = 0;
      continue;
    }
    // An empty or short datagram, or one that answers another request,
    // says nothing about this call: it neither accounts a target nor ends
    // the collection.
    if (received < 4 || datagramXid(datagram) != xid) continue;
    int target = -1;
    if (unicast) {
      target = targetIndex(targets, count, sender.sin_addr.s_addr);
      // Only the listed targets may answer a unicast call.
      if (target < 0) continue;
      if (states[target] == 1 || states[target] == 3) continue;
    }
    int32_t stop = 0;
    // A reply that does not decode, or that refuses the call, answers
    // nothing: its target stays waiting for a valid one within the time.
    if (!deliverReply(datagram, static_cast<uint32_t>(received), xid, resultFilter, results,
                      callback, &sender, &stop)) {
      continue;
    }
    ++delivered;
    if (unicast) {
      states[target] = answered(states[target]);
      ++accounted;
    }
    stopped = stop != 0;
  }

  if (unicast && accounted != count) {
    // Targets that answered hold 1 or 3 by now; the others fall back.
    for (int32_t i = 0; i < count; ++i) {
      if (states[i] != 1 && states[i] != 3) states[i] = silent(states[i]);
    }
  }
  if (stopped) return RpcSuccess;
  return lastWouldBlock && delivered > 0 ? RpcSuccess : RpcCantReceive;
}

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

  net::Adapter adapters[kMaxSubnets];
  const int adapterCount = net::adapters(adapters, kMaxSubnets);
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

  SocketSlots slots;
  return do_clnt_multicall(port, count, addressData->addresses, addressData->targetState, program,
                           version, procedure, argumentFilter, arguments, resultFilter, results,
                           callback, timeoutMs, resendMs, credential.get(), socketCount,
                           slots.get(), localAddresses, broadcast, bindPerAdapter);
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
