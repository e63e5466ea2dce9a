// The engine's sockets on their fixed ports, each case in a network
// namespace of its own. The target is a peer on 127.0.0.2 with sockets on
// the same two ports.
#include "timestamp/ptp/network.h"

#include "timestamp/ptp/clock_data.h"
#include "timestamp/ptp/errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fds.h"
#include "tests/support/netns.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qv::ptp {
namespace {

const uint32_t kPeer = inet_addr("127.0.0.2");
const uint32_t kHost = inet_addr("127.0.0.1");

sockaddr_in address(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  return a;
}

// A UDP socket bound to ip:port, sharing the port with the engine's
// wildcard socket (both ask for address reuse).
int peerSocket(uint32_t ip, uint16_t port, bool reuse = true) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = address(ip, port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void sendFrom(int s, uint16_t toPort, size_t length) {
  const std::vector<uint8_t> data(length, 0x42);
  const sockaddr_in to = address(kHost, toPort);
  ASSERT_EQ(sendto(s, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to),
            static_cast<ssize_t>(length));
}

// Bytes of the next datagram on s within 2 s; -1 when none came.
long receiveOn(int s, int timeoutMs = 2000) {
  pollfd fd{s, POLLIN, 0};
  if (poll(&fd, 1, timeoutMs) != 1) return -1;
  uint8_t buffer[512];
  return recv(s, buffer, sizeof buffer, 0);
}

const QvSErrorEntry lastMasterEntry() {
  const QvCErrorList& list = QvCErrorManager::getInstance().getMasterErrorList().getErrorList();
  return list.getEntry(list.getEntryCount() ? list.getEntryCount() - 1 : 0);
}

class PtpNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!qvtest::enterPrivateNetworkNamespace(&why)) GTEST_SKIP() << why;
    QvCErrorManager::getInstance().getMasterErrorList().clear();
  }
  void TearDown() override { closeSockets(net); }
  NetworkPart net;
  EngineOptions options;
  ClockData clock{};
};

TEST_F(PtpNetwork, InitBindsBothPortsAndTakesTheUnicastTarget) {
  std::strcpy(options.unicastAddress, "127.0.0.2");
  ASSERT_TRUE(netInit(net, options, clock));
  EXPECT_EQ(clock.port.portCommunicationTechnology, 1);
  EXPECT_EQ(clock.port.eventPortNumber, kEventPort);
  EXPECT_EQ(clock.port.generalPortNumber, kGeneralPort);
  EXPECT_EQ(net.targetAddress, kPeer);
  for (QvSocket s : {net.eventSocket, net.generalSocket}) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(bound.sin_port), s == net.eventSocket ? kEventPort : kGeneralPort);
  }
  // Non-blocking: nothing waiting reads as 0 at once.
  uint8_t buffer[kPtpBufferSize];
  PtpTime when{-1, -1};
  EXPECT_EQ(receiveEvent(buffer, when, net), 0);
  EXPECT_EQ(receiveGeneral(buffer, net), 0);
  EXPECT_EQ(when, (PtpTime{-1, -1}));
  EXPECT_EQ(QvCErrorManager::getInstance().getMasterErrorList().getErrorCount(), 0u);

  closeSockets(net);
  options.unicastAddress[0] = '\0';
  ASSERT_TRUE(netInit(net, options, clock));
  EXPECT_EQ(net.targetAddress, 0u);  // no default destination
}

TEST_F(PtpNetwork, ReceivesStampsAndRemembersTheSender) {
  useKernelTimestamps(false);  // the host clock read after the receive
  ASSERT_TRUE(netInit(net, options, clock));
  useKernelTimestamps(true);
  EXPECT_FALSE(net.kernelStamps);
  const int event = peerSocket(kPeer, kEventPort);
  const int general = peerSocket(kPeer, kGeneralPort);
  ASSERT_GE(event, 0);
  ASSERT_GE(general, 0);
  uint8_t buffer[kPtpBufferSize];

  sendFrom(event, kEventPort, 40);
  ASSERT_TRUE(waitForDatagram({2, 0}, net));
  {
    qvtest::FakeClock fake;
    fake.advanceMicros(6250000);  // the host clock reads 7.25 s
    PtpTime when{};
    EXPECT_EQ(receiveEvent(buffer, when, net), 40);
    EXPECT_EQ(when, (PtpTime{7, 250000000}));
  }
  EXPECT_EQ(net.lastSourceAddress, kPeer);
  EXPECT_EQ(buffer[0], 0x42);

  // An empty datagram is nothing; one longer than the buffer is an error
  // and is gone afterwards.
  PtpTime untouched{-1, -1};
  sendFrom(event, kEventPort, 0);
  ASSERT_TRUE(waitForDatagram({2, 0}, net));
  EXPECT_EQ(receiveEvent(buffer, untouched, net), 0);
  EXPECT_EQ(untouched, (PtpTime{-1, -1}));
  sendFrom(event, kEventPort, kPtpBufferSize + 1);
  ASSERT_TRUE(waitForDatagram({2, 0}, net));
  EXPECT_LT(receiveEvent(buffer, untouched, net), 0);
  EXPECT_EQ(untouched, (PtpTime{-1, -1}));  // an error read is not stamped
  EXPECT_EQ(receiveEvent(buffer, untouched, net), 0);
  sendFrom(event, kEventPort, kPtpBufferSize);
  ASSERT_TRUE(waitForDatagram({2, 0}, net));
  EXPECT_EQ(receiveEvent(buffer, untouched, net), static_cast<long>(kPtpBufferSize));

  const int stranger = peerSocket(inet_addr("127.0.0.9"), 0);
  sendFrom(stranger, kGeneralPort, 64);
  ASSERT_TRUE(waitForDatagram({2, 0}, net));
  EXPECT_EQ(receiveEvent(buffer, untouched, net), 0);
  EXPECT_EQ(receiveGeneral(buffer, net), 64);
  EXPECT_EQ(net.lastSourceAddress, inet_addr("127.0.0.9"));
  close(stranger);
  close(event);
  close(general);
}

int64_t ns(const PtpTime& t) { return ptpTimeNanos(t); }

// The kernel stamp is moved onto the host clock by reading both clocks: a
// little slack (a read time would be 50 ms off).
constexpr int64_t kSlackNs = 1000000;

// A datagram sent at sent and seen waiting at ready (then whenSeen runs),
// read 50 ms later: its receive time is its arrival, between the two, or
// unknown ({0, 0}), never the read. Returns whether it was known.
bool receivedLate(int peer, NetworkPart& net, const std::function<void()>& whenSeen = {}) {
  uint8_t buffer[kPtpBufferSize];
  PtpTime sent{}, ready{}, arrived{-1, -1};
  readHostTime(sent);
  sendFrom(peer, kEventPort, 124);
  EXPECT_TRUE(waitForDatagram({5, 0}, net));
  readHostTime(ready);
  if (whenSeen) whenSeen();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(receiveEvent(buffer, arrived, net), 124);
  if (arrived == PtpTime{0, 0}) return false;
  EXPECT_GE(ns(arrived), ns(sent) - kSlackNs);
  EXPECT_LE(ns(arrived), ns(ready) + kSlackNs);
  return true;
}

// With kernel stamps a Sync's receive time is its arrival, however late it
// is read, and a Delay_Req's send time its departure. The host turns
// receive stamping on a moment after the first socket asks (deferred
// work): a datagram queued before then is stamped at its read, and that
// is not given as its arrival.
TEST_F(PtpNetwork, KernelStampsGiveArrivalAndDeparture) {
  ASSERT_TRUE(netInit(net, options, clock));
  ASSERT_TRUE(net.kernelStamps);
  const int event = peerSocket(kPeer, kEventPort);
  ASSERT_GE(event, 0);
  int known = 0;
  for (int i = 0; i < 200 && known < 3; ++i) known += receivedLate(event, net) ? 1 : 0;
  EXPECT_EQ(known, 3);

  net.targetAddress = kPeer;
  uint8_t message[kPtpBufferSize] = {1};
  PtpTime before{}, departed{}, after{};
  for (int i = 0; i < 3; ++i) {  // also with the previous send's stamp gone
    readHostTime(before);
    EXPECT_EQ(sendEvent(message, 124, net, &departed), 124);
    readHostTime(after);
    PtpTime d{};
    ptpTimeSub(d, departed, before);
    EXPECT_TRUE(d.seconds == 0 && d.nanoseconds >= 0) << d.nanoseconds;
    ptpTimeSub(d, after, departed);
    EXPECT_TRUE(d.seconds == 0 && d.nanoseconds >= 0) << d.nanoseconds;
    EXPECT_EQ(receiveOn(event), 124);
  }
  // The error queue is left empty: nothing reads as waiting.
  EXPECT_FALSE(waitForDatagram({0, 20000000}, net));
  close(event);
}

// A datagram that waited before the socket asked for stamps: its receive
// time is its arrival (the host stamped it for another socket) or unknown.
TEST_F(PtpNetwork, ADatagramQueuedBeforeStampingIsNotGivenItsReadAsArrival) {
  useKernelTimestamps(false);
  ASSERT_TRUE(netInit(net, options, clock));
  useKernelTimestamps(true);
  const int event = peerSocket(kPeer, kEventPort);
  ASSERT_GE(event, 0);
  receivedLate(event, net, [this] {
    const int on = 1;
    ASSERT_EQ(setsockopt(static_cast<int>(net.eventSocket), SOL_SOCKET, SO_TIMESTAMPNS, &on,
                         sizeof on),
              0);
    net.kernelStamps = true;
  });
  close(event);
}

TEST_F(PtpNetwork, WaitGivesUpAtItsTimeout) {
  ASSERT_TRUE(netInit(net, options, clock));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForDatagram({0, 50000000}, net));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_FALSE(waitForDatagram({-1, 0}, net));  // a negative wait is no wait, not forever

  // An interrupt ends the wait at once (here: the next one), once.
  interruptWait(net);
  const auto interrupted = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForDatagram({5, 0}, net));
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(2));
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForDatagram({0, 50000000}, net));
  EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(45));
}

TEST_F(PtpNetwork, SendsToTheTargetOnEachPort) {
  ASSERT_TRUE(netInit(net, options, clock));
  const int event = peerSocket(kPeer, kEventPort);
  const int general = peerSocket(kPeer, kGeneralPort);
  ASSERT_GE(event, 0);
  ASSERT_GE(general, 0);
  uint8_t message[kPtpBufferSize] = {1};

  EXPECT_EQ(sendEvent(message, 124, net), 0);  // no target yet
  EXPECT_EQ(receiveOn(event, 50), -1);

  net.targetAddress = kPeer;
  EXPECT_EQ(sendEvent(message, 124, net), 124);
  EXPECT_EQ(sendGeneral(message, 88, net), 88);
  EXPECT_EQ(receiveOn(event), 124);
  EXPECT_EQ(receiveOn(general), 88);
  close(event);
  close(general);
}

TEST_F(PtpNetwork, InitFailuresAreRecordedAndLeaveNoSocketOpen) {
  const int baseline = qvtest::countOpenFds();
  struct Case {
    const char* what;
    uint16_t blockedPort;  // bound by someone else without address reuse
    const char* unicast;
    const char* text;
  };
  const Case cases[] = {
      {"event port taken", kEventPort, "", "failed to bind event socket"},
      {"general port taken", kGeneralPort, "", "failed to bind general socket"},
      {"bad unicast address", 0, "10.0.0", "failed to encode uni-cast address: 10.0.0\n"},
      {"unicast address 0", 0, "0.0.0.0", "failed to encode uni-cast address: 0.0.0.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int blocker = c.blockedPort ? peerSocket(kHost, c.blockedPort, false) : -1;
    std::strcpy(options.unicastAddress, c.unicast);
    EXPECT_FALSE(netInit(net, options, clock));
    const QvSErrorEntry e = lastMasterEntry();
    EXPECT_EQ(e.code, kPtpError);
    EXPECT_EQ(e.function, "netInit");
    ASSERT_EQ(e.arguments.size(), 1u);
    EXPECT_EQ(e.arguments[0].text, c.text);
    closeSockets(net);
    EXPECT_EQ(net.eventSocket, kQvInvalidSocket);
    EXPECT_EQ(net.generalSocket, kQvInvalidSocket);
    if (blocker >= 0) close(blocker);
    EXPECT_EQ(qvtest::countOpenFds(), baseline);
  }
}

}  // namespace
}  // namespace qv::ptp
