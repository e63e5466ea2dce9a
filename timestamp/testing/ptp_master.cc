#include "timestamp/testing/ptp_master.h"

#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace qvtest {
namespace {

constexpr uint16_t kEventPort = 9929;
constexpr uint16_t kGeneralPort = 9930;
const char kSubdomain[16] = "_DFLT";

sockaddr_in to(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

int64_t nanosOf(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

int64_t clockNow(clockid_t id) {
  timespec t;
  clock_gettime(id, &t);
  return nanosOf(t);
}

// A kernel stamp (real-time clock) on the monotonic host clock.
int64_t hostAt(const timespec& stamp) {
  const int64_t real = clockNow(CLOCK_REALTIME);
  const int64_t host = clockNow(CLOCK_MONOTONIC);
  return host - (real - nanosOf(stamp));
}

int openSocket(uint32_t address, uint16_t port, bool stamps) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = to(address, port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  if (stamps) {
    const unsigned tx = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                        SOF_TIMESTAMPING_OPT_TSONLY;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &tx, sizeof tx);
  }
  return s;
}

bool transmitStamp(int s, int64_t& hostNs) {
  bool found = false;
  for (int i = 0; i < 8; ++i) {
    alignas(cmsghdr) uint8_t control[256];
    uint8_t data[64];
    iovec io{data, sizeof data};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(s, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
        hostNs = hostAt(*reinterpret_cast<const timespec*>(CMSG_DATA(c)));
        found = true;
      }
    }
  }
  return found;
}

bool receiveOn(int s, Bytes& out, int timeoutMs, int64_t* receivedHostNs) {
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return false;
  out.assign(512, 0);
  iovec io{out.data(), out.size()};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(s, &m, MSG_DONTWAIT);
  const int64_t after = PtpMaster::hostNow();
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  if (receivedHostNs) {
    *receivedHostNs = after;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        *receivedHostNs = hostAt(*reinterpret_cast<const timespec*>(CMSG_DATA(c)));
      }
    }
  }
  return true;
}

}  // namespace

PtpWriter& PtpWriter::u8(size_t at, uint8_t v) {
  bytes_.at(at) = v;
  return *this;
}
PtpWriter& PtpWriter::u16(size_t at, uint16_t v) {
  return u8(at, static_cast<uint8_t>(v >> 8)).u8(at + 1, static_cast<uint8_t>(v));
}
PtpWriter& PtpWriter::u32(size_t at, uint32_t v) {
  return u16(at, static_cast<uint16_t>(v >> 16)).u16(at + 2, static_cast<uint16_t>(v));
}
PtpWriter& PtpWriter::raw(size_t at, const void* data, size_t n) {
  if (n == 0) return *this;
  bytes_.at(at + n - 1);  // bounds
  std::memcpy(bytes_.data() + at, data, n);
  return *this;
}
PtpWriter& PtpWriter::time(size_t at, int64_t ns) {
  putTime(bytes_, at, ns);
  return *this;
}

void putTime(Bytes& b, size_t at, int64_t ns) {
  const uint64_t magnitude = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  uint32_t nanos = static_cast<uint32_t>(magnitude % 1'000'000'000);
  if (ns < 0) nanos |= 0x80000000u;
  const uint32_t seconds = static_cast<uint32_t>(magnitude / 1'000'000'000);
  for (size_t i = 0; i < 4; ++i) {
    b.at(at + i) = static_cast<uint8_t>(seconds >> (24 - 8 * i));
    b.at(at + 4 + i) = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  }
}

int udpSocketOn(uint32_t address, uint16_t port) { return openSocket(address, port, false); }

bool sendUdp(int socket, const Bytes& message, uint16_t port, uint32_t address) {
  const sockaddr_in a = to(address, port);
  return sendto(socket, message.data(), message.size(), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(message.size());
}

bool sendUdp(int socket, const Bytes& message, uint16_t port) {
  return sendUdp(socket, message, port, htonl(INADDR_LOOPBACK));
}

uint16_t readU16(const Bytes& b, size_t at) {
  return at + 1 < b.size() ? static_cast<uint16_t>(b[at] << 8 | b[at + 1]) : 0;
}

PtpMaster::PtpMaster(const Options& options) : options_(options) {
  address_ = inet_addr(options.address);
  engine_ = inet_addr(options.engine);
  event_ = openSocket(address_, kEventPort, options.kernelStamps);
  general_ = openSocket(address_, kGeneralPort, false);
}

PtpMaster::~PtpMaster() {
  stop();
  if (event_ >= 0) close(event_);
  if (general_ >= 0) close(general_);
}

int64_t PtpMaster::hostNow() { return clockNow(CLOCK_MONOTONIC); }

int64_t PtpMaster::trueTime(int64_t hostNs) const {
  const int64_t step = hostNs >= options_.stepAtHostNs ? options_.stepNs : 0;
  return hostNs + options_.offsetNs + step +
         std::llround(static_cast<double>(hostNs) * options_.drift);
}

int64_t PtpMaster::stampAt(int64_t hostNs) {
  if (options_.jitterNs <= 0) return trueTime(hostNs);
  // xorshift64: the same errors on every run.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 7;
  random_ ^= random_ << 17;
  const auto span = static_cast<uint64_t>(2 * options_.jitterNs + 1);
  return trueTime(hostNs) + static_cast<int64_t>(random_ % span) - options_.jitterNs;
}

namespace {

// Header of a message from a master with uuid and port id.
PtpWriter header(size_t length, uint8_t type, uint8_t control, uint16_t sequenceId,
                 const std::array<uint8_t, 6>& uuid, uint16_t portId, uint8_t flags) {
  PtpWriter w(length);
  w.u16(0, 1).u16(2, 1).raw(4, kSubdomain, sizeof kSubdomain);
  w.u8(20, type).u8(21, 1).raw(22, uuid.data(), uuid.size()).u16(28, portId);
  w.u16(30, sequenceId).u8(32, control).u8(35, flags);
  return w;
}

}  // namespace

Bytes PtpMaster::sync(uint16_t sequenceId, int64_t originNs, uint8_t extraFlags) const {
  const uint8_t flags = static_cast<uint8_t>((options_.twoStep ? 0x08 : 0) | extraFlags);
  PtpWriter w = header(124, 1, 0, sequenceId, options_.uuid, options_.portId, flags);
  w.time(40, originNs);
  w.u8(53, 1).raw(54, options_.uuid.data(), 6).u16(60, options_.portId).u16(62, sequenceId);
  w.u8(67, 4).raw(68, "DFLT", 4).u16(74, static_cast<uint16_t>(-4000));
  w.u16(86, static_cast<uint16_t>(-4000)).u16(90, 0).u8(95, 4).raw(96, "DFLT", 4);
  w.u8(101, 1).raw(102, options_.uuid.data(), 6).u16(110, options_.portId);
  return w.bytes();
}

Bytes PtpMaster::followUp(uint16_t sequenceId, uint16_t associatedSequenceId,
                          int64_t preciseNs) const {
  PtpWriter w = header(52, 2, 2, sequenceId, options_.uuid, options_.portId, 0x08);
  w.u16(42, associatedSequenceId).time(44, preciseNs);
  return w.bytes();
}

Bytes PtpMaster::delayResp(const Bytes& delayReq, int64_t receiptNs,
                           int requestingSequenceId) const {
  const uint16_t requested =
      requestingSequenceId < 0 ? readU16(delayReq, 30) : static_cast<uint16_t>(requestingSequenceId);
  PtpWriter w = header(60, 2, 3, readU16(delayReq, 30), options_.uuid, options_.portId, 0x08);
  w.time(40, receiptNs);
  w.u8(49, delayReq.size() > 21 ? delayReq[21] : 0);
  if (delayReq.size() >= 28) w.raw(50, &delayReq[22], 6);
  w.u16(56, readU16(delayReq, 28)).u16(58, requested);
  return w.bytes();
}

Bytes PtpMaster::management(uint8_t key, uint16_t targetPortId, uint16_t recordIndex,
                            size_t length) const {
  PtpWriter w = header(length, 2, 4, 7, options_.uuid, options_.portId, 0);
  w.u8(41, 1).u16(48, targetPortId).u16(50, 3).u16(52, 1).u8(55, key);
  if (length >= 64) w.u16(62, recordIndex);
  return w.bytes();
}

bool PtpMaster::sendEvent(const Bytes& message, int64_t* sentHostNs) {
  const sockaddr_in a = to(engine_, kEventPort);
  if (options_.kernelStamps) {
    int64_t stale;
    transmitStamp(event_, stale);
  }
  const ssize_t n = sendto(event_, message.data(), message.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (sentHostNs) {
    const int64_t after = hostNow();
    if (!(options_.kernelStamps && transmitStamp(event_, *sentHostNs))) *sentHostNs = after;
  } else if (options_.kernelStamps) {
    int64_t ignored;
    transmitStamp(event_, ignored);
  }
  return n == static_cast<ssize_t>(message.size());
}

bool PtpMaster::sendGeneral(const Bytes& message) {
  const sockaddr_in a = to(engine_, kGeneralPort);
  return sendto(general_, message.data(), message.size(), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(message.size());
}

bool PtpMaster::receiveEvent(Bytes& out, int timeoutMs, int64_t* receivedHostNs) {
  return receiveOn(event_, out, timeoutMs, receivedHostNs);
}

bool PtpMaster::receiveGeneral(Bytes& out, int timeoutMs) {
  return receiveOn(general_, out, timeoutMs, nullptr);
}

void PtpMaster::sendSyncNow() {
  const uint16_t seq = ++sequence_;
  const int64_t late = late_.exchange(0);
  int64_t sent = 0;
  if (options_.twoStep) {
    sendEvent(sync(seq, stampAt(hostNow())), &sent);
    sendGeneral(followUp(seq, seq, stampAt(sent - late)));
  } else {
    // The origin as close to the departure as user space gets: the message
    // is built and the stamp queue emptied first.
    Bytes message = sync(seq, 0);
    int64_t ignored;
    if (options_.kernelStamps) transmitStamp(event_, ignored);
    putTime(message, 40, stampAt(hostNow() - late));
    sendEvent(message);
  }
}

int PtpMaster::answerDelayRequests() {
  int answered = 0;
  Bytes request;
  int64_t arrived = 0;
  while (receiveEvent(request, 0, &arrived)) {
    if (request.size() < 124 || request[32] != 1) continue;
    sendGeneral(delayResp(request, stampAt(arrived)));
    ++answered;
  }
  answered_ += answered;
  return answered;
}

void PtpMaster::restart(const std::array<uint8_t, 6>& uuid, int64_t offsetNs) {
  const bool running = thread_.joinable();
  stop();
  options_.uuid = uuid;
  options_.offsetNs = offsetNs;
  sequence_ = 0;
  if (running) start(intervalMs_);
}

void PtpMaster::start(int intervalMs) {
  stop();
  stop_ = false;
  intervalMs_ = intervalMs;
  thread_ = std::thread([this, intervalMs] {
    int64_t next = hostNow();
    while (!stop_) {
      if (hostNow() >= next) {
        if (const size_t extra = extra_.exchange(0)) sendEvent(Bytes(extra, 0));
        sendSyncNow();
        next += int64_t{intervalMs} * 1'000'000;
      }
      const int64_t wait = (next - hostNow()) / 1'000'000;
      pollfd p{event_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(wait < 0 ? 0 : wait > 20 ? 20 : wait));
      answerDelayRequests();
    }
  });
}

void PtpMaster::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace qvtest
