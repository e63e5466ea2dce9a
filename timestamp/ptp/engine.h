// The PTP slave engine: one clock per registered target, all talking over
// the template clock's two sockets. Runs one pass at a time on the time
// stamping worker thread (QVPTP_run); QVPTP_addClock, QVPTP_removeClock and
// QVPTP_reconnectRequired are called from application threads under the
// rules stated with each.
//
// Protocol and network failures are recorded under 0x1B001001 into the
// calling thread's master error list; allocation failures (1025) and
// 0x1B001000 into the caller's list.
#ifndef QV_TIMESTAMP_PTP_ENGINE_H
#define QV_TIMESTAMP_PTP_ENGINE_H

#include "timestamp/ptp/clock_data.h"
#include "timestamp/ptp/messages.h"
#include "timestamp/ptp/network.h"
#include "timestamp/ptp/tick_timer.h"
#include "timestamp/ptp/time.h"

#include <atomic>
#include <cstdint>
#include <memory>

class QvCErrorListPool;

namespace qv::ptp {

// Servo state of one clock; the results live in its current data set.
// Offsets and delays are signed nanoseconds throughout.
constexpr int kOffsetWindow = 16;  // Sync samples the offset and drift fit uses
constexpr int kDelayWindow = 9;    // delay samples the outlier test looks at
struct ServoState {
  // The Syncs taken: host time of arrival and arrival minus origin, oldest
  // first from index `first` on, `samples` of them.
  int64_t sampleHost[kOffsetWindow];
  int64_t sampleValue[kOffsetWindow];
  int32_t samples;
  int32_t first;
  // A Sync far off the fit, waiting for the next one to confirm a step.
  bool held;
  int64_t heldHost;
  int64_t heldValue;
  int64_t masterToSlave;  // of the latest Sync taken
  // The fit: value at fitHost and slope (ns per ns); fitSlope 0 while the
  // samples do not give a plausible one.
  int64_t fitHost;
  int64_t fitValue;
  double fitSlope;
  PtpTime syncReceiveTime;
  PtpTime delayReqSendTime;
  PtpTime delayReqReceiveTime;
  // Delay: the latest raw samples and the filter's output.
  int64_t delaySamples[kDelayWindow];
  int32_t delayCount;
  int32_t delayNext;
  int64_t delayOutput;
  int32_t delayExponent;
};

// Everything of a clock that a new device clock copies from the template,
// byte for byte (plain data; the foreign master table is the clock's own).
struct ClockState {
  ClockData data;
  uint16_t nextForeignIndex;
  uint16_t bestForeignIndex;
  bool recordUpdate;
  int32_t randomSeed;
  PtpHeader header;  // of the message being handled
  SyncBody syncBody;
  uint8_t sendBuffer[kPtpBufferSize];
  uint8_t receiveBuffer[kPtpBufferSize];
  long receivedLength;
  PtpTime receiveTime;
  ServoState servo;
  uint16_t delayReqCountdown;
  uint16_t awaitedDelayReqSequenceId;
  bool waitingForDelayResp;
  bool waitingForFollowUp;
  bool active;  // handled something this pass
  TickTimers timers;
  NetworkPart net;
};

struct DeviceClock : ClockState {
  // Whole seconds of the host clock when the clock last accepted a message
  // from its parent; read by QVPTP_reconnectRequired on other threads.
  std::atomic<int32_t> lastContactSeconds{0};
  std::unique_ptr<MasterCandidate[]> foreignTable;  // data.foreignMasters
  std::atomic<DeviceClock*> next{nullptr};
};

// ---- the engine's operations -------------------------------------------------
// Opens the network, starts the tick thread and builds the template clock.
// 0, or -1 with the failure recorded.
int QVPTP_init(QvCErrorListPool& errors);
// Adds a clock for target (IPv4, network byte order), complete before it is
// linked at the tail, so a pass running meanwhile sees it whole or not at
// all. Callers serialise addClock, removeClock and reconnectRequired.
int QVPTP_addClock(QvCErrorListPool& errors, uint32_t target);
// Unlinks and frees the first clock of target (0 also when none has it);
// -1 with 0x1B001000 when there is no clock at all. Only while no pass runs.
int QVPTP_removeClock(QvCErrorListPool& errors, uint32_t target);
// One pass over all clocks, handling at most one datagram (waits up to
// 100 ms for one). Returns 0.
int QVPTP_run();
// Closes the network and frees every clock. Returns 0. The tick thread
// runs on.
int QVPTP_deinit(QvCErrorListPool& errors);
// Ends the datagram wait of a pass under way (or of the next one) at once;
// any thread, between QVPTP_init and QVPTP_deinit.
void QVPTP_interrupt();
// True when the clock of target has heard nothing from its parent for more
// than 300 s (a clock that never heard from it counts from its creation).
bool QVPTP_reconnectRequired(uint32_t target);

// ---- steps, for the engine's own tests ---------------------------------------
// The head clock and the template (null outside QVPTP_init..QVPTP_deinit).
DeviceClock* headClock();
DeviceClock* templateClock();
const EngineOptions& engineOptions();
EngineOptions& mutableEngineOptions();

void enterState(DeviceClock& clock, PtpPortState state);
// Reads at most one datagram and hands it to the clock of its sender.
void handle();
// Dispatch of one datagram already in clock's receive buffer.
void handleMessage(DeviceClock& clock);

// Ticks: 10 * 2^max(syncInterval, 0) in 16 bits.
uint16_t syncReceiptTicks(const DeviceClock& clock);

}  // namespace qv::ptp

#endif
