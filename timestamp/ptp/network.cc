#include "timestamp/ptp/network.h"

#include "timestamp/ptp/clock_data.h"
#include "timestamp/ptp/errors.h"
#include "timestamp/ptp/messages.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qv::ptp {
namespace {

sockaddr_in ipv4(uint32_t address, uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

bool bindAny(QvSocket s, uint16_t port) {
  const sockaddr_in a = ipv4(htonl(INADDR_ANY), port);
  return QvNRtosAbstraction::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

long receive(QvSocket s, uint8_t* buffer, NetworkPart& net, PtpTime* stamp) {
  sockaddr_in from;
  std::memset(&from, 0, sizeof from);
  uint32_t fromLength = sizeof from;
  // MSG_TRUNC reports a datagram's full length, so one that did not fit is
  // seen as the error it is rather than as a cut message.
  const long n = QvNRtosAbstraction::recvfrom(s, buffer, kPtpBufferSize, MSG_TRUNC,
                                              reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) {
    const int error = QvNRtosAbstraction::getErrorNo();
    return error == EAGAIN || error == EWOULDBLOCK ? 0 : n;
  }
  if (n > static_cast<long>(kPtpBufferSize)) return -1;
  if (stamp && n > 0) readHostTime(*stamp);
  if (n > 0) net.lastSourceAddress = from.sin_addr.s_addr;
  return n;
}

long sendTo(QvSocket s, uint16_t port, const uint8_t* buffer, size_t length,
            const NetworkPart& net) {
  if (net.targetAddress == 0) return 0;
  const sockaddr_in to = ipv4(net.targetAddress, port);
  return QvNRtosAbstraction::sendto(s, buffer, length, 0, reinterpret_cast<const sockaddr*>(&to),
                                    sizeof to);
}

}  // namespace

bool netInit(NetworkPart& net, const EngineOptions& options, ClockData& clock) {
  static constexpr const char* kName = "netInit";
  net.eventSocket = QvNRtosAbstraction::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  net.generalSocket = QvNRtosAbstraction::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (net.eventSocket < 0 || net.generalSocket < 0) {
    recordPtpError(__LINE__, kName, "failed to initalize sockets");
    return false;
  }
  clock.port.portCommunicationTechnology = 1;

  const int on = 1;
  if (QvNRtosAbstraction::setsockopt(net.eventSocket, SOL_SOCKET, SO_REUSEADDR, &on,
                                     sizeof on) == 0) {
    QvNRtosAbstraction::setsockopt(net.generalSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (!bindAny(net.eventSocket, kEventPort)) {
    recordPtpError(__LINE__, kName, "failed to bind event socket");
    return false;
  }
  if (!bindAny(net.generalSocket, kGeneralPort)) {
    recordPtpError(__LINE__, kName, "failed to bind general socket");
    return false;
  }
  clock.port.eventPortNumber = kEventPort;
  clock.port.generalPortNumber = kGeneralPort;

  char unicast[sizeof options.unicastAddress + 1] = {};
  std::memcpy(unicast, options.unicastAddress, sizeof options.unicastAddress);
  net.targetAddress = 0;
  if (unicast[0] != '\0') {
    // The conversion's own record would double ours; it goes to a scratch list.
    QvCErrorListPool scratch(0, 1, {20, 5, 300});
    const unsigned long address = QvNRtosAbstraction::stringToIpV4(scratch, unicast);
    if (address == 0 || scratch.getErrorCount() != 0) {
      recordPtpError(__LINE__, kName, "failed to encode uni-cast address: %s\n", unicast);
      return false;
    }
    net.targetAddress = static_cast<uint32_t>(address);
  }

  QvNRtosAbstraction::setSocketMode(net.eventSocket, false);
  QvNRtosAbstraction::setSocketMode(net.generalSocket, false);
  return true;
}

void closeSockets(NetworkPart& net) {
  net.targetAddress = 0;
  if (net.eventSocket >= 0) QvNRtosAbstraction::closesocket(net.eventSocket);
  if (net.generalSocket >= 0 && net.generalSocket != net.eventSocket) {
    QvNRtosAbstraction::closesocket(net.generalSocket);
  }
  net.eventSocket = kQvInvalidSocket;
  net.generalSocket = kQvInvalidSocket;
}

bool waitForDatagram(const PtpTime& timeout, const NetworkPart& net) {
  QvFdSet readSet;
  QvNRtosAbstraction::fdZero(&readSet);
  if (net.eventSocket >= 0) QvNRtosAbstraction::fdSet(net.eventSocket, &readSet);
  if (net.generalSocket >= 0 && net.generalSocket != net.eventSocket) {
    QvNRtosAbstraction::fdSet(net.generalSocket, &readSet);
  }
  long micros = static_cast<long>(timeout.seconds) * 1000000 + timeout.nanoseconds / 1000;
  if (micros < 0) micros = 0;  // -1 would mean no limit
  return QvNRtosAbstraction::select(&readSet, nullptr, nullptr, micros) > 0;
}

long receiveEvent(uint8_t* buffer, PtpTime& receiveTime, NetworkPart& net) {
  return receive(net.eventSocket, buffer, net, &receiveTime);
}

long receiveGeneral(uint8_t* buffer, NetworkPart& net) {
  return receive(net.generalSocket, buffer, net, nullptr);
}

long sendEvent(const uint8_t* buffer, size_t length, const NetworkPart& net) {
  return sendTo(net.eventSocket, kEventPort, buffer, length, net);
}

long sendGeneral(const uint8_t* buffer, size_t length, const NetworkPart& net) {
  return sendTo(net.generalSocket, kGeneralPort, buffer, length, net);
}

}  // namespace qv::ptp
