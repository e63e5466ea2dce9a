#include "ptp_master.h"

#include "os.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace qvtool {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kEventPort = 9929;
constexpr uint16_t kGeneralPort = 9930;
constexpr size_t kSyncLength = 124;  // also Delay_Req
constexpr size_t kFollowUpLength = 52;
constexpr size_t kDelayRespLength = 60;
constexpr uint8_t kControlDelayReq = 1;
constexpr uint8_t kFlagAssist = 0x08;  // two-step: a Follow_Up comes
const char kSubdomain[16] = "_DFLT";
const std::array<uint8_t, 6> kUuid = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
constexpr uint16_t kPortId = 1;

// Big-endian fields of one message.
class Writer {
 public:
  explicit Writer(size_t length) : bytes_(length, 0) {}
  Writer& u8(size_t at, uint8_t v) {
    bytes_.at(at) = v;
    return *this;
  }
  Writer& u16(size_t at, uint16_t v) {
    return u8(at, static_cast<uint8_t>(v >> 8)).u8(at + 1, static_cast<uint8_t>(v));
  }
  Writer& u32(size_t at, uint32_t v) {
    return u16(at, static_cast<uint16_t>(v >> 16)).u16(at + 2, static_cast<uint16_t>(v));
  }
  Writer& raw(size_t at, const void* data, size_t n) {
    bytes_.at(at + n - 1);  // bounds
    std::memcpy(bytes_.data() + at, data, n);
    return *this;
  }
  // Seconds, then nanoseconds with the sign in bit 31.
  Writer& time(size_t at, int64_t ns) {
    const uint64_t magnitude = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
    uint32_t nanos = static_cast<uint32_t>(magnitude % 1'000'000'000);
    if (ns < 0) nanos |= 0x80000000u;
    return u32(at, static_cast<uint32_t>(magnitude / 1'000'000'000)).u32(at + 4, nanos);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

uint16_t readU16(const uint8_t* b, size_t length, size_t at) {
  return at + 1 < length ? static_cast<uint16_t>(b[at] << 8 | b[at + 1]) : 0;
}

// The common header: version 1, subdomain, message type, the master's
// communication technology (1, Ethernet), UUID and port, sequence id,
// control and flags.
Writer header(size_t length, uint8_t type, uint8_t control, uint16_t sequenceId, uint8_t flags) {
  Writer w(length);
  w.u16(0, 1).u16(2, 1).raw(4, kSubdomain, sizeof kSubdomain);
  w.u8(20, type).u8(21, 1).raw(22, kUuid.data(), kUuid.size()).u16(28, kPortId);
  w.u16(30, sequenceId).u8(32, control).u8(35, flags);
  return w;
}

// A Sync whose body names this master as grandmaster and parent (stratum
// 4, "DFLT", variance -4000, Sync interval 2^0 s).
Bytes sync(uint16_t sequenceId, int64_t originNs) {
  Writer w = header(kSyncLength, 1, 0, sequenceId, kFlagAssist);
  w.time(40, originNs);
  w.u8(53, 1).raw(54, kUuid.data(), 6).u16(60, kPortId).u16(62, sequenceId);
  w.u8(67, 4).raw(68, "DFLT", 4).u16(74, static_cast<uint16_t>(-4000));
  w.u16(86, static_cast<uint16_t>(-4000)).u16(90, 0).u8(95, 4).raw(96, "DFLT", 4);
  w.u8(101, 1).raw(102, kUuid.data(), 6).u16(110, kPortId);
  return w.bytes();
}

Bytes followUp(uint16_t sequenceId, uint16_t associatedSequenceId, int64_t preciseNs) {
  Writer w = header(kFollowUpLength, 2, 2, sequenceId, kFlagAssist);
  w.u16(42, associatedSequenceId).time(44, preciseNs);
  return w.bytes();
}

// The answer to a Delay_Req received at receiptNs (the master's time): the
// receipt time and the requester's communication technology, UUID, port
// and sequence id.
Bytes delayResp(const uint8_t* request, size_t length, int64_t receiptNs) {
  const uint16_t sequence = readU16(request, length, 30);
  Writer w = header(kDelayRespLength, 2, 3, sequence, kFlagAssist);
  w.time(40, receiptNs);
  w.u8(49, request[21]).raw(50, &request[22], 6);
  w.u16(56, readU16(request, length, 28)).u16(58, sequence);
  return w.bytes();
}

}  // namespace

SimulatedMaster::SimulatedMaster(const Options& options) : options_(options) {
  if (options_.address == 0) options_.address = os::resolveHost("127.0.0.2", nullptr).value_or(0);
  event_ = os::udpSocket(options_.address, kEventPort, true);
  general_ = event_ >= 0 ? os::udpSocket(options_.address, kGeneralPort, true) : -1;
  if (!ok()) {
    failure_ = os::dotted(options_.address) + " ports " + std::to_string(kEventPort) + "/" +
               std::to_string(kGeneralPort) + " cannot be bound (" + std::strerror(errno) + ")";
  }
}

SimulatedMaster::~SimulatedMaster() {
  stop();
  os::closeSocket(event_);
  os::closeSocket(general_);
}

int64_t SimulatedMaster::hostNow() {
  const uint64_t ticks = QvRtosAbstractionTime_getTicks64();
  const uint64_t perSecond = QvRtosAbstractionTime_getTicksPerSec();
  if (perSecond == 1'000'000'000) return static_cast<int64_t>(ticks);
  return static_cast<int64_t>(ticks / perSecond * 1'000'000'000 +
                              ticks % perSecond * 1'000'000'000 / perSecond);
}

int64_t SimulatedMaster::trueTime(int64_t hostNs) const {
  return hostNs + options_.offsetNs + std::llround(static_cast<double>(hostNs) * options_.drift);
}

void SimulatedMaster::sendSync() {
  const uint16_t sequence = ++sequence_;
  const Bytes message = sync(sequence, trueTime(hostNow()));
  const uint32_t engine = os::loopback();
  if (!os::sendDatagram(event_, message.data(), message.size(), engine, kEventPort)) return;
  const int64_t departed = hostNow();
  const Bytes follow = followUp(sequence, sequence, trueTime(departed));
  os::sendDatagram(general_, follow.data(), follow.size(), engine, kGeneralPort);
  ++syncs_;
}

void SimulatedMaster::answerDelayRequests(int waitMs) {
  uint8_t request[512];
  for (long length; (length = os::receiveDatagram(event_, request, sizeof request, waitMs)) >= 0;
       waitMs = 0) {
    const int64_t arrived = hostNow();
    if (static_cast<size_t>(length) < kSyncLength || request[32] != kControlDelayReq) continue;
    const Bytes answer = delayResp(request, static_cast<size_t>(length), trueTime(arrived));
    if (os::sendDatagram(general_, answer.data(), answer.size(), os::loopback(), kGeneralPort)) {
      ++answered_;
    }
  }
}

void SimulatedMaster::start() {
  stop();
  stop_ = false;
  thread_ = std::thread([this] {
    const int64_t interval = int64_t{options_.intervalMs} * 1'000'000;
    int64_t next = hostNow();
    while (!stop_) {
      if (hostNow() >= next) {
        sendSync();
        next += interval;
      }
      const int64_t waitMs = (next - hostNow()) / 1'000'000;
      // Short waits, so that a stop takes effect soon.
      answerDelayRequests(static_cast<int>(waitMs < 0 ? 0 : waitMs > 20 ? 20 : waitMs));
    }
  });
}

void SimulatedMaster::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace qvtool
