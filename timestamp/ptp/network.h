// The two UDP sockets over which every clock talks to its target: event
// messages on port 9929, general messages on 9930. Runs on the engine's
// worker thread.
#ifndef QV_TIMESTAMP_PTP_NETWORK_H
#define QV_TIMESTAMP_PTP_NETWORK_H

#include "timestamp/ptp/time.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <cstddef>
#include <cstdint>

namespace qv::ptp {

struct ClockData;
struct EngineOptions;

// The network part of a clock. Device clocks hold copies of the template
// clock's socket handles; only the template's closeSockets closes them.
// A handle below 0 is none (a zero-filled record would name descriptor 0).
struct NetworkPart {
  QvSocket eventSocket = kQvInvalidSocket;
  QvSocket generalSocket = kQvInvalidSocket;
  uint32_t targetAddress = 0;      // IPv4, network byte order; 0 = none
  uint32_t lastSourceAddress = 0;  // sender of the last datagram read
  uint16_t lastSourcePort = 0;     // and its port (host byte order)
  bool kernelStamps = false;       // netInit turned the sockets' stamps on
  QvSocket wake = kQvInvalidSocket;  // a net::Wake; ends a waitForDatagram early
};

// Opens and binds both sockets (address reuse, non-blocking), sets the
// clock's port communication technology and port numbers, and takes the
// target address from the options' unicast address (empty: none). On
// failure records 0x1B001001 under "netInit" into the master error list and
// returns false, leaving no socket open.
bool netInit(NetworkPart& net, const EngineOptions& options, ClockData& clock);
// Closes both sockets and forgets the target address.
void closeSockets(NetworkPart& net);

// True when a datagram waits on either socket within timeout; a failed
// wait reads as nothing ready. interruptWait (from any thread) ends a wait
// under way, or the next one, at once.
bool waitForDatagram(const PtpTime& timeout, const NetworkPart& net);
void interruptWait(const NetworkPart& net);

// Reads one datagram of at most kPtpBufferSize bytes into buffer, remembers
// its sender and returns its length; 0 when none waits (or it was empty),
// kDatagramTooLong for a datagram longer than the buffer (discarded; its
// sender is remembered), another negative value on a socket error.
// receiveEvent stamps receiveTime with the moment the datagram arrived: the
// kernel's receive stamp where kernel stamps are on, else the host clock
// right after the read. A kernel stamp that cannot be the arrival (taken
// during the read: the datagram was queued before the host's receive
// stamping took effect; or the real-time clock stepped) gives {0, 0}, the
// arrival unknown.
constexpr long kDatagramTooLong = -2;
long receiveEvent(uint8_t* buffer, PtpTime& receiveTime, NetworkPart& net);
long receiveGeneral(uint8_t* buffer, NetworkPart& net);

// Sends to the target address (event port 9929 or general port 9930).
// Returns 0 without sending when there is no target, else the socket
// layer's result (bytes sent, or -1). With sendTime, sendEvent also gives
// the moment the datagram left: the kernel's transmit stamp where there is
// one, else the host clock right after the call.
long sendEvent(const uint8_t* buffer, size_t length, const NetworkPart& net,
               PtpTime* sendTime = nullptr);
long sendGeneral(const uint8_t* buffer, size_t length, const NetworkPart& net);

// Kernel (software) socket time stamps for Sync receipt and Delay_Req
// departure; on by default. Off, both are read from the host clock after
// the call. Takes effect for sockets opened afterwards; for measurements.
void useKernelTimestamps(bool on);
bool kernelTimestampsInUse();

}  // namespace qv::ptp

#endif
