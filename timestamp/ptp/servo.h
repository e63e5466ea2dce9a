// The two parts of a device clock that turn received messages into target
// time: the foreign master table with the best master selection (whose
// Syncs the clock follows; slave-only, so it always ends in SLAVE), and the
// servo (offset from the master, one-way delay, and the time stamp pair it
// publishes into the shared table). The servo adjusts no clock. All of it
// runs on the engine's worker thread.
#ifndef QV_TIMESTAMP_PTP_SERVO_H
#define QV_TIMESTAMP_PTP_SERVO_H

#include "timestamp/ptp/clock_data.h"
#include "timestamp/ptp/engine.h"
#include "timestamp/ptp/messages.h"

#include <cstddef>
#include <cstdint>

namespace qv::ptp {

// ---- foreign master table and selection --------------------------------------
// Records the Sync in clock's receive buffer (header already decoded) in
// the foreign master table: a known master's sync count rises, a new one
// takes the next insertion slot (cyclically overwriting a full table, its
// sync count kept). Returns the entry's freshly decoded body.
const SyncBody& recordCandidate(const uint8_t* datagram, size_t length, const PtpHeader& header,
                                DeviceClock& clock);
// Picks the best entry (ties keep the lower index), adopts it as parent and
// returns SLAVE; with no entry in use, the clock's state unchanged.
PtpPortState selectBestMaster(DeviceClock& clock);
// Positive when a is better than b, negative when b is, 0 when undecided.
int compareCandidates(const MasterCandidate& a, const MasterCandidate& b,
                      const DeviceClock& clock);
// 1 "ATOM"/"GPS", 2 "NTP", 3 "HAND", 4 "INIT", 5 "DFLT", 6 anything else.
int identifierClass(const PtpIdentifier& identifier);
// Takes parent and grandmaster data from a master's Sync.
void adoptParent(const PtpHeader& header, const SyncBody& body, DeviceClock& clock);

// ---- servo -------------------------------------------------------------------
// The offset comes from a least-squares fit of the last Syncs' arrival
// minus origin over their host arrival times; its slope is the drift (used
// only within +-kPlausibleDrift). A Sync further than kStepNs off the fit is
// held: the next one confirms a step (the fit restarts from the two) or
// leaves it an outlier (dropped).
constexpr int64_t kStepNs = 1'000'000;
constexpr double kPlausibleDrift = 500e-6;
// The delay filter leaves out a sample further off the recent median than
// kDelayOutlierFloorNs or 4 times the recent spread, whichever is more.
constexpr int64_t kDelayOutlierFloorNs = 50'000;

// Clears the servo and its results: the filters start afresh.
void resetServo(DeviceClock& clock, EngineOptions& options);
void restartServo(DeviceClock& clock);
// Takes a Sync's origin and receive time.
void filterOffset(const PtpTime& origin, const PtpTime& syncReceiveTime, DeviceClock& clock);
// Takes a Delay_Req's send time and the master's receipt.
void filterDelay(const PtpTime& sendTime, const PtpTime& receiveTime, DeviceClock& clock,
                 const EngineOptions& options);
// The estimated offset from master (slave minus master, ns) at host time
// hostNs; the current data set's offset while no Sync has been taken.
int64_t offsetAt(const DeviceClock& clock, int64_t hostNs);
// The fit's drift of the target against the host ((dt - dh) / dt).
double servoDrift(const DeviceClock& clock);
// Writes (host time, target time = host time - offset, relative drift)
// into the clock's slot of the shared table. Table failures go to the
// master error list; the slot is then left as it was.
void publishTime(DeviceClock& clock);

}  // namespace qv::ptp

#endif
