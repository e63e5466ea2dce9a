// The PTP sockets. The generic socket steps go through the net/ seam; what
// stays here is PTP's own: the kernel's software time stamps (receive stamps
// as control messages, transmit stamps from the error queue).
#include "timestamp/ptp/network.h"

#include "frame/owners.h"
#include "net/socket.h"
#include "net/wake.h"
#include "timestamp/ptp/clock_data.h"
#include "timestamp/ptp/errors.h"
#include "timestamp/ptp/messages.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>

namespace qv::ptp {
namespace {

std::atomic<bool> g_kernelStamps{true};

// A stamp this much older than its read is not taken as the arrival: the
// real-time clock more likely stepped.
constexpr int64_t kMaxStampAgeNs = 10LL * kNanosPerSecond;

int64_t nanosOf(const timespec& t) { return int64_t{t.tv_sec} * kNanosPerSecond + t.tv_nsec; }

// The host clock at a kernel stamp (CLOCK_REALTIME): the stamp's age on the
// real-time clock taken off the host clock at the same moment. That moment
// is the real-time reading between two host readings, the closest pair of
// a few tries (a preemption between them would skew it). False for an age
// outside 0..kMaxStampAgeNs.
bool hostTimeAt(const timespec& stamp, PtpTime& at) {
  int64_t gap = INT64_MAX, real = 0, host = 0;
  for (int i = 0; i < 5 && gap > 2000; ++i) {
    timespec r;
    PtpTime before, after;
    readHostTime(before);
    clock_gettime(CLOCK_REALTIME, &r);
    readHostTime(after);
    const int64_t g = ptpTimeNanos(after) - ptpTimeNanos(before);
    if (g < gap) {
      gap = g;
      real = nanosOf(r);
      host = ptpTimeNanos(before) + g / 2;
    }
  }
  const int64_t age = real - nanosOf(stamp);
  if (age < 0 || age > kMaxStampAgeNs) return false;
  at = ptpTimeFromNanos(host - age);
  return true;
}

// One datagram from the event socket with its arrival: the kernel's receive
// stamp when there is one, else the host clock right after the read.
long receiveStamped(QvSocket s, uint8_t* buffer, NetworkPart& net, PtpTime& stamp) {
  sockaddr_in from;
  std::memset(&from, 0, sizeof from);
  iovec data{buffer, kPtpBufferSize};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
  msghdr message;
  std::memset(&message, 0, sizeof message);
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_TRUNC reports a datagram's full length, so one that did not fit is
  // seen as the error it is rather than as a cut message.
  // A stamp at or after this moment was taken by the read itself.
  timespec readStart;
  long n;
  do {
    clock_gettime(CLOCK_REALTIME, &readStart);
    n = ::recvmsg(static_cast<int>(s), &message, MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return net::isWouldBlock(errno) ? 0 : n;
  if (n == 0) return 0;
  net.lastSourceAddress = from.sin_addr.s_addr;
  net.lastSourcePort = ntohs(from.sin_port);
  if (n > static_cast<long>(kPtpBufferSize)) return kDatagramTooLong;
  bool stamped = false;
  timespec kernel;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      std::memcpy(&kernel, CMSG_DATA(c), sizeof kernel);
      stamped = true;
    }
  }
  if (!net.kernelStamps) {
    readHostTime(stamp);
  } else if (!stamped || nanosOf(kernel) >= nanosOf(readStart) || !hostTimeAt(kernel, stamp)) {
    stamp = {0, 0};
  }
  return n;
}

// The software transmit stamp of the latest send on s from its error queue,
// if the kernel has queued one; every queued entry is taken.
bool takeTransmitStamp(QvSocket s, timespec& out) {
  bool found = false;
  for (int i = 0; i < 8; ++i) {
    alignas(cmsghdr) uint8_t control[256];
    uint8_t ignored[64];
    iovec data{ignored, sizeof ignored};
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(static_cast<int>(s), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
        timespec software;  // the first of the three stamps
        std::memcpy(&software, CMSG_DATA(c), sizeof software);
        if (software.tv_sec != 0 || software.tv_nsec != 0) {
          out = software;
          found = true;
        }
      }
    }
  }
  return found;
}

// Receive stamps on both sockets, transmit stamps on the event socket.
bool enableKernelStamps(const NetworkPart& net) {
  return net::setOption(net.eventSocket, net::Option::kReceiveStamps, 1) == 0 &&
         net::setOption(net.eventSocket, net::Option::kTransmitStamps, 1) == 0;
}

// A handle below 0 is none (see NetworkPart).
QvSocket owned(QvSocket s) { return s < 0 ? kQvInvalidSocket : s; }

long sendTo(QvSocket s, uint16_t port, const uint8_t* buffer, size_t length,
            const NetworkPart& net) {
  if (net.targetAddress == 0) return 0;
  return net::sendTo(s, buffer, length, net::Endpoint{net.targetAddress, port});
}

}  // namespace

bool netInit(NetworkPart& net, const EngineOptions& options, ClockData& clock) {
  static constexpr const char* kName = "netInit";
  // Handed to net only once both are set up; a failure closes them.
  UniqueSocket event(net::open(net::Kind::kUdp));
  UniqueSocket general(net::open(net::Kind::kUdp));
  if (!event || !general) {
    recordPtpError(kName, "failed to initalize sockets");
    return false;
  }
  clock.port.portCommunicationTechnology = 1;

  if (net::setOption(event.get(), net::Option::kReuseAddress, 1) == 0) {
    net::setOption(general.get(), net::Option::kReuseAddress, 1);
  }
  if (net::bind(event.get(), {net::anyAddress(), kEventPort}) != 0) {
    recordPtpError(kName, "failed to bind event socket");
    return false;
  }
  if (net::bind(general.get(), {net::anyAddress(), kGeneralPort}) != 0) {
    recordPtpError(kName, "failed to bind general socket");
    return false;
  }
  clock.port.eventPortNumber = kEventPort;
  clock.port.generalPortNumber = kGeneralPort;

  char unicast[sizeof options.unicastAddress + 1] = {};
  std::memcpy(unicast, options.unicastAddress, sizeof options.unicastAddress);
  net.targetAddress = 0;
  if (unicast[0] != '\0') {
    uint32_t address = 0;
    if (net::parseAddress(unicast, &address) != 0 || address == 0) {
      recordPtpError(kName, ptpText("failed to encode uni-cast address: %s\n", unicast).text);
      return false;  // before the sockets are handed over: they close
    }
    net.targetAddress = address;
  }

  net::setBlocking(event.get(), false);
  net::setBlocking(general.get(), false);
  net.eventSocket = event.release();
  net.generalSocket = general.release();
  // Without it a wait just runs its time. closeSockets adopts it again.
  net.wake = net::Wake::make().release();
  // Without them the stamps come from the host clock; nothing fails.
  net.kernelStamps = g_kernelStamps.load() && enableKernelStamps(net);
  return true;
}

void closeSockets(NetworkPart& net) {
  net.targetAddress = 0;
  net.kernelStamps = false;
  // The handles go back to owners, which close them on leaving.
  const QvSocket event = std::exchange(net.eventSocket, kQvInvalidSocket);
  const QvSocket general = std::exchange(net.generalSocket, kQvInvalidSocket);
  const UniqueSocket eventOwner(owned(event));
  const UniqueSocket generalOwner(general != event ? owned(general) : kQvInvalidSocket);
  const net::Wake wakeOwner(owned(std::exchange(net.wake, kQvInvalidSocket)));
}

bool waitForDatagram(const PtpTime& timeout, const NetworkPart& net) {
  net::WaitEntry entries[3];
  size_t count = 0;
  if (net.eventSocket >= 0) entries[count++] = {net.eventSocket, true, false, false, false};
  if (net.generalSocket >= 0 && net.generalSocket != net.eventSocket) {
    entries[count++] = {net.generalSocket, true, false, false, false};
  }
  const size_t sockets = count;
  if (net.wake >= 0) entries[count++] = {net.wake, true, false, false, false};
  int64_t micros = int64_t{timeout.seconds} * 1000000 + timeout.nanoseconds / 1000;
  if (micros < 0) micros = 0;  // a negative wait would have no limit
  if (count == 0 || net::waitAny(entries, count, micros) <= 0) return false;
  if (count > sockets && entries[sockets].readable) net::drainWake(net.wake);
  for (size_t i = 0; i < sockets; ++i) {
    if (entries[i].readable) return true;
  }
  return false;
}

void interruptWait(const NetworkPart& net) {
  if (net.wake >= 0) net::signalWake(net.wake);
}

long receiveEvent(uint8_t* buffer, PtpTime& receiveTime, NetworkPart& net) {
  return receiveStamped(net.eventSocket, buffer, net, receiveTime);
}

long receiveGeneral(uint8_t* buffer, NetworkPart& net) {
  net::Endpoint from;
  const long n = net::receiveFrom(net.generalSocket, buffer, kPtpBufferSize, &from,
                                  net::kDontWait | net::kTruncated);
  if (n < 0) return net::isWouldBlock(net::lastError()) ? 0 : n;
  if (n == 0) return 0;
  net.lastSourceAddress = from.address;
  net.lastSourcePort = from.port;
  return n > static_cast<long>(kPtpBufferSize) ? kDatagramTooLong : n;
}

long sendEvent(const uint8_t* buffer, size_t length, const NetworkPart& net,
               PtpTime* sendTime) {
  timespec stamp;
  // Stale entries first, so that the one taken below is this send's. The
  // queue is always emptied: a waiting entry makes the socket poll ready.
  if (net.kernelStamps) takeTransmitStamp(net.eventSocket, stamp);
  const long result = sendTo(net.eventSocket, kEventPort, buffer, length, net);
  const bool stamped = net.kernelStamps && takeTransmitStamp(net.eventSocket, stamp);
  if (sendTime) {
    if (!(result > 0 && stamped && hostTimeAt(stamp, *sendTime))) readHostTime(*sendTime);
  }
  return result;
}

void useKernelTimestamps(bool on) { g_kernelStamps.store(on); }
bool kernelTimestampsInUse() { return g_kernelStamps.load(); }

long sendGeneral(const uint8_t* buffer, size_t length, const NetworkPart& net) {
  return sendTo(net.generalSocket, kGeneralPort, buffer, length, net);
}

}  // namespace qv::ptp
