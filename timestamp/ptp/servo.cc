/*
 * Chooses the best master among the Sync senders on record and estimates how far the host clock is
 * from it. recordCandidate stores a sender's latest Sync, selectBestMaster ranks the records and
 * copies the winner into the parent data, and a change of master clears the servo. filterOffset
 * then fits a line through (host time, host minus origin) samples, and filterDelay uses that line
 * to average the path delay. offsetAt subtracts the delay from the line, and publishTime writes
 * the resulting host and target pair to the shared table. The state lives in the DeviceClock
 * passed in; nothing here locks it.
 */
#include "timestamp/ptp/servo.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/timestamp_shm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qv::ptp {
namespace {

// Positive when a wins, negative when b wins.
int lowerWins(long a, long b) { return a < b ? 1 : a > b ? -1 : 0; }

// Unsigned byte by byte, first byte first: positive when a is lower.
int lowerUuidWins(const PtpUuid& a, const PtpUuid& b) {
  const int c = std::memcmp(a.data(), b.data(), a.size());
  return c < 0 ? 1 : c > 0 ? -1 : 0;
}

bool isOwnPort(const DeviceClock& clock, const PtpHeader& header) {
  return clock.data.port.portUuid == header.sourceUuid &&
         clock.data.port.portId == header.sourcePortId;
}

// Same grandmaster (or equal preference at stratum 2 or lower): the path.
int compareBySteps(const MasterCandidate& a, const MasterCandidate& b, const DeviceClock& clock) {
  // More than one step apart, the shorter path wins outright: 2 against 5 goes to a. Exactly one
  // step apart, the shorter still wins, unless the longer one was sent by this clock's own port,
  // which gives 0. Equal steps fall to the lower sender UUID, then to the higher grandmaster and
  // Sync sequence ids, as the negated lowerWins calls show.
  const long sa = a.body.localStepsRemoved;
  const long sb = b.body.localStepsRemoved;
  if (std::labs(sa - sb) > 1) return lowerWins(sa, sb);
  if (sa == sb - 1) return isOwnPort(clock, b.header) ? 0 : 1;
  if (sa == sb + 1) return isOwnPort(clock, a.header) ? 0 : -1;
  if (int c = lowerUuidWins(a.header.sourceUuid, b.header.sourceUuid)) return c;
  if (int c = -lowerWins(a.body.grandmasterSequenceId, b.body.grandmasterSequenceId)) return c;
  return -lowerWins(a.header.sequenceId, b.header.sequenceId);
}

QvCErrorListPool& masterList() { return QvCErrorManager::getInstance().getMasterErrorList(); }

}  // namespace

// Ranks a clock source for compareCandidates, where the lower class wins. Four bytes are compared,
// so id must hold at least that many; an unknown identifier ranks last as 6.
int identifierClass(const PtpIdentifier& id) {
  auto is = [&id](const char* text, size_t n) { return std::memcmp(id.data(), text, n) == 0; };
  if (is("ATOM", 4) || is("GPS", 4)) return 1;  // "GPS" with its zero byte
  if (is("NTP", 4)) return 2;
  if (is("HAND", 4)) return 3;
  if (is("INIT", 4)) return 4;
  if (is("DFLT", 4)) return 5;
  return 6;
}

// Finds the sender's record by technology, port id and UUID, or takes a slot for it, then decodes
// the datagram into that slot. The returned reference points into the table, so a later call can
// change what it shows. foreignCapacity must be above 0, since the slot index is taken modulo it.
const SyncBody& recordCandidate(const uint8_t* datagram, size_t length, const PtpHeader& header,
                                DeviceClock& clock) {
  ClockData& d = clock.data;
  uint16_t& inUse = d.defaults.numberOfForeignRecords;
  MasterCandidate* table = d.foreignMasters;
  MasterCandidate* entry = nullptr;
  // The search starts at the current best master and wraps round. With no records the loop body is
  // skipped, so the modulo by inUse cannot divide by zero.
  for (uint16_t k = 0; k < inUse && !entry; ++k) {
    MasterCandidate& m = table[(clock.bestForeignIndex + k) % inUse];
    if (m.communicationTechnology == header.sourceCommunicationTechnology &&
        m.portId == header.sourcePortId && m.uuid == header.sourceUuid) {
      ++m.syncCount;
      entry = &m;
    }
  }
  if (!entry) {
    // inUse is a reference, so this updates the data set itself. Once the table is full the count
    // stays put and slots are reused in turn: with capacity 5 and next index 4, slot 4 is
    // overwritten and the index returns to 0.
    if (inUse < d.foreignCapacity) ++inUse;
    entry = &table[clock.nextForeignIndex];
    entry->communicationTechnology = header.sourceCommunicationTechnology;
    entry->portId = header.sourcePortId;
    entry->uuid = header.sourceUuid;
    clock.nextForeignIndex = static_cast<uint16_t>((clock.nextForeignIndex + 1) % d.foreignCapacity);
  }
  decodeHeader(datagram, length, entry->header);
  decodeSync(datagram, length, entry->body);
  return entry->body;
}

// Positive when a wins, negative when b wins, 0 for a tie, which can only come from
// compareBySteps. Different grandmasters are ranked by stratum, then identifier class, then by the
// rules for their stratum.
int compareCandidates(const MasterCandidate& a, const MasterCandidate& b,
                      const DeviceClock& clock) {
  const SyncBody& x = a.body;
  const SyncBody& y = b.body;
  if (x.grandmasterPortId == y.grandmasterPortId && x.grandmasterUuid == y.grandmasterUuid) {
    return compareBySteps(a, b, clock);
  }
  int winner = lowerWins(x.grandmasterStratum, y.grandmasterStratum);
  if (winner == 0) {
    winner = lowerWins(identifierClass(x.grandmasterIdentifier),
                       identifierClass(y.grandmasterIdentifier));
  }
  if (winner == 0) {
    if (x.grandmasterStratum <= 2) {
      if (x.grandmasterPreferred == y.grandmasterPreferred) return compareBySteps(a, b, clock);
      return x.grandmasterPreferred ? 1 : -1;
    }
    // Variances within 256 of each other count as equal: 1000 against 1256 goes on to the boundary
    // clock flag, while 1000 against 1257 is won by the 1000.
    const int variance = x.grandmasterVariance - y.grandmasterVariance;
    if (variance > 256 || variance < -256) {
      winner = lowerWins(x.grandmasterVariance, y.grandmasterVariance);
    } else if (x.grandmasterIsBoundaryClock != y.grandmasterIsBoundaryClock) {
      winner = x.grandmasterIsBoundaryClock ? 1 : -1;
    } else {
      winner = lowerUuidWins(x.grandmasterUuid, y.grandmasterUuid);
      // Reached when the UUIDs match but the port ids differ. Answering for b keeps the best so
      // far in selectBestMaster, which passes it as b.
      if (winner == 0) winner = -1;
    }
  }
  // A preferred grandmaster beats any provisional winner that is not.
  const SyncBody& won = winner > 0 ? x : y;
  const SyncBody& lost = winner > 0 ? y : x;
  // For example, a at stratum 1 without the flag wins provisionally over a preferred b at stratum
  // 3, and the sign is flipped here so that b wins.
  if (lost.grandmasterPreferred && !won.grandmasterPreferred) winner = -winner;
  return winner;
}

// Ranks the records and adopts the winner as parent. With no records the port state is returned
// unchanged; otherwise the result is the slave state.
PtpPortState selectBestMaster(DeviceClock& clock) {
  ClockData& d = clock.data;
  const uint16_t inUse = d.defaults.numberOfForeignRecords;
  if (inUse == 0) return static_cast<PtpPortState>(d.port.portState);
  uint16_t best = 0;
  for (uint16_t i = 1; i < inUse; ++i) {
    // Strictly greater, so a tie leaves the earlier record in place.
    if (compareCandidates(d.foreignMasters[i], d.foreignMasters[best], clock) > 0) best = i;
  }
  clock.bestForeignIndex = best;
  const PtpHeader& chosen = d.foreignMasters[best].header;
  const ParentDataSet& p = d.parent;
  // This comparison has to come before adoptParent, which overwrites the parent fields it reads.
  if (chosen.sourceCommunicationTechnology != p.parentCommunicationTechnology ||
      chosen.sourceUuid != p.parentUuid || chosen.sourcePortId != p.parentPortId) {
    // Another master: nothing measured against the last one carries over,
    // and its delay is asked for at once.
    restartServo(clock);
    clock.waitingForFollowUp = false;
    clock.waitingForDelayResp = false;
    clock.delayReqCountdown = 1;
  }
  adoptParent(chosen, d.foreignMasters[best].body, clock);
  return kStateSlave;
}

void adoptParent(const PtpHeader& header, const SyncBody& body, DeviceClock& clock) {
  ClockData& d = clock.data;
  ParentDataSet& p = d.parent;
  const uint8_t flags = header.flags[1];
  // This clock is one step further from the grandmaster than its master: a master reporting 0
  // gives 1 here.
  d.current.stepsRemoved = static_cast<uint16_t>(body.localStepsRemoved + 1);
  p.parentCommunicationTechnology = header.sourceCommunicationTechnology;
  p.parentUuid = header.sourceUuid;
  p.parentPortId = header.sourcePortId;
  p.parentLastSyncSequenceNumber = header.sequenceId;
  p.parentFollowUpCapable = (flags & kFlagAssist) != 0;
  p.parentExternalTiming = (flags & kFlagExternalTiming) != 0;
  p.parentVariance = body.localClockVariance;
  p.grandmasterCommunicationTechnology = body.grandmasterCommunicationTechnology;
  p.grandmasterUuid = body.grandmasterUuid;
  p.grandmasterPortId = body.grandmasterPortId;
  p.grandmasterStratum = body.grandmasterStratum;
  p.grandmasterIdentifier = body.grandmasterIdentifier;
  p.grandmasterVariance = body.grandmasterVariance;
  p.grandmasterPreferred = body.grandmasterPreferred;
  p.grandmasterIsBoundaryClock = body.grandmasterIsBoundaryClock;
  p.grandmasterSequenceNumber = body.grandmasterSequenceId;
  d.globalTime.currentUtcOffset = body.currentUtcOffset;
  d.globalTime.leap59 = (flags & kFlagLeap59) != 0;
  d.globalTime.leap61 = (flags & kFlagLeap61) != 0;
  d.globalTime.epochNumber = body.epochNumber;
}

void resetServo(DeviceClock& clock, EngineOptions& options) {
  restartServo(clock);
  clock.data.parent.observedVariance = 0;
  clock.data.parent.observedDrift = 0;
  // Written only when set: clocks are reset on application threads too.
  if (options.halfEpoch) {
    // The request moves from the options to this clock, so one reset takes it and later ones leave
    // halfEpoch alone until it is set again.
    clock.data.halfEpoch = true;
    options.halfEpoch = false;
  }
}

// Drops the fit, any held sample and the delay filter together. The stored offset must be zeroed
// as well, because offsetAt falls back on it while there are no samples.
void restartServo(DeviceClock& clock) {
  clock.servo = ServoState{};
  clock.data.current.offsetFromMaster = {0, 0};
  clock.data.current.oneWayDelay = {0, 0};
}

namespace {

int64_t predict(const ServoState& s, int64_t hostNs) {
  return s.fitValue + std::llround(s.fitSlope * static_cast<double>(hostNs - s.fitHost));
}

// Ring buffer: first is the oldest sample and samples the count. When full from first 0, first
// moves to 1, the count drops by one and the new sample lands in slot 0, over the oldest.
void addSample(ServoState& s, int64_t host, int64_t value) {
  if (s.samples == kOffsetWindow) {
    s.first = (s.first + 1) % kOffsetWindow;
    --s.samples;
  }
  const int32_t at = (s.first + s.samples) % kOffsetWindow;
  s.sampleHost[at] = host;
  s.sampleValue[at] = value;
  ++s.samples;
}

// Least squares over the samples, relative to the newest (doubles keep
// nanoseconds exactly there). Under three samples the slope stays as it
// was (0 after a restart, the old drift after a step); a slope no clock
// has is 0.
void fitSamples(ServoState& s) {
  // Needs at least one sample; with none, the index and the division by n below would be invalid.
  const int32_t newest = (s.first + s.samples - 1) % kOffsetWindow;
  const int64_t h0 = s.sampleHost[newest];
  const int64_t v0 = s.sampleValue[newest];
  double sx = 0, sy = 0;
  for (int32_t k = 0; k < s.samples; ++k) {
    const int32_t i = (s.first + k) % kOffsetWindow;
    sx += static_cast<double>(s.sampleHost[i] - h0);
    sy += static_cast<double>(s.sampleValue[i] - v0);
  }
  const double n = s.samples;
  const double mx = sx / n, my = sy / n;
  double sxx = 0, sxy = 0;
  for (int32_t k = 0; k < s.samples; ++k) {
    const int32_t i = (s.first + k) % kOffsetWindow;
    const double dx = static_cast<double>(s.sampleHost[i] - h0) - mx;
    sxx += dx * dx;
    sxy += dx * (static_cast<double>(s.sampleValue[i] - v0) - my);
  }
  // Three samples 1 s apart whose values rise by 10000 ns each give sxx 2e18 and sxy 2e13, so a
  // slope of 0.00001. Equal host times make sxx 0 and keep the old slope. The negated comparison
  // below also catches a NaN.
  double slope = s.samples >= 3 && sxx > 0 ? sxy / sxx : s.fitSlope;
  if (!(std::fabs(slope) <= kPlausibleDrift)) slope = 0.0;
  s.fitSlope = slope;
  s.fitHost = h0;
  // The line is stored at the newest host time, so fitValue is the smoothed value there and not
  // the raw sample.
  s.fitValue = v0 + std::llround(my - slope * mx);
}

// Median of n values (n >= 1), reordering them.
int64_t median(int64_t* v, int32_t n) {
  // For an even n this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  std::nth_element(v, v + n / 2, v + n);
  return v[n / 2];
}

// True when sample lies far outside the recent delay samples.
bool delayOutlier(const ServoState& s, int64_t sample) {
  if (s.delayCount < 4) return false;
  int64_t v[kDelayWindow];
  std::copy(s.delaySamples, s.delaySamples + s.delayCount, v);
  const int64_t m = median(v, s.delayCount);
  // v was reordered by median, so the deviations are computed from the stored samples again.
  // Delays of 100, 102, 104 and 110 us have median 104 and deviations 4, 2, 0 and 6, whose median
  // is 4; a sample more than 16 us from 104 is then an outlier, unless the floor is larger.
  for (int32_t i = 0; i < s.delayCount; ++i) v[i] = std::llabs(s.delaySamples[i] - m);
  const int64_t spread = median(v, s.delayCount);
  return std::llabs(sample - m) > std::max(kDelayOutlierFloorNs, 4 * spread);
}

}  // namespace

// Takes one Sync. The value is host receive time minus master origin time, that is, clock offset
// plus path delay. One far from the line is held back and changes no output until a second one
// agrees with it.
void filterOffset(const PtpTime& origin, const PtpTime& syncReceiveTime, DeviceClock& clock) {
  ServoState& s = clock.servo;
  const int64_t host = ptpTimeNanos(syncReceiveTime);
  const int64_t value = host - ptpTimeNanos(origin);
  if (s.samples > 0 && std::llabs(value - predict(s, host)) > kStepNs) {
    if (!s.held || std::llabs(value - s.heldValue) > kStepNs) {
      s.held = true;
      s.heldHost = host;
      s.heldValue = value;
      return;
    }
    // Two in a row agree: the master stepped (or, when the fit had fewer
    // than three samples, those were the strays, and a delay measured
    // against them goes too). A delay exchange under way straddles the
    // step and is dropped.
    if (s.samples < 3) {
      s.delayCount = 0;
      s.delayNext = 0;
      s.delayOutput = 0;
      s.delayExponent = 0;
      clock.data.current.oneWayDelay = {0, 0};
    }
    const int64_t heldHost = s.heldHost, heldValue = s.heldValue;
    s.samples = 0;
    s.first = 0;
    addSample(s, heldHost, heldValue);
    s.delayReqSendTime = {0, 0};
    s.delayReqReceiveTime = {0, 0};
  }
  // A sample that fits the line also discards a held stray, so two strays with a good sample
  // between them do not count as a step.
  s.held = false;
  addSample(s, host, value);
  fitSamples(s);
  s.masterToSlave = value;
  clock.data.current.offsetFromMaster = ptpTimeFromNanos(offsetAt(clock, host));
}

// Averages the two directions so that the clock offset cancels. With the host 500 us ahead and a
// 100 us path, master to slave reads 600, slave to master reads -400, and half the sum is 100.
void filterDelay(const PtpTime& sendTime, const PtpTime& receiveTime, DeviceClock& clock,
                 const EngineOptions& options) {
  ServoState& s = clock.servo;
  const int64_t send = ptpTimeNanos(sendTime);
  const int64_t slaveToMaster = ptpTimeNanos(receiveTime) - send;
  // Master to slave at the moment of the request, from the fit.
  const int64_t masterToSlave = s.samples > 0 ? predict(s, send) : s.masterToSlave;
  const int64_t sample = (masterToSlave + slaveToMaster) / 2;
  if (std::llabs(sample) >= kNanosPerSecond) return;  // no path: a step straddled
  // Before the fit knows the drift a sample is provisional: taken only
  // while there is no better one, and replaced by the next.
  const bool provisional = s.samples < 3;
  if (provisional && s.delayExponent > 0) return;
  // The test runs before the sample is stored, so it is judged against earlier ones. An outlier
  // still enters the window without touching the average; if the path has really changed, the
  // median follows and the new delays become accepted.
  const bool outlier = !provisional && delayOutlier(s, sample);
  s.delaySamples[s.delayNext] = sample;
  s.delayNext = (s.delayNext + 1) % kDelayWindow;
  if (s.delayCount < kDelayWindow) ++s.delayCount;
  if (outlier) return;
  // The clamp to 30 keeps the shift within int32_t.
  const int32_t stiffness = std::clamp(options.delayFilterStiffness, 0, 30);
  const int32_t limit = int32_t{1} << stiffness;
  // The divisor grows by one per accepted sample up to limit, so the output starts as a running
  // mean and then becomes a smoothing with fixed weight: output 100 at divisor 1, then sample 120,
  // gives 110.
  s.delayExponent = std::clamp(s.delayExponent + 1, 1, limit);
  s.delayOutput += (sample - s.delayOutput) / s.delayExponent;
  // Back at 0, the divisor is 1 for the next accepted sample, which therefore replaces this one
  // completely.
  if (provisional) s.delayExponent = 0;
  clock.data.current.oneWayDelay = ptpTimeFromNanos(s.delayOutput);
  if (s.samples > 0) {
    // The offset includes the delay, so it is worked out again for the host time of the last fit.
    clock.data.current.offsetFromMaster = ptpTimeFromNanos(offsetAt(clock, s.fitHost));
  }
}

// Host time minus master time at hostNs, positive when the host is ahead.
int64_t offsetAt(const DeviceClock& clock, int64_t hostNs) {
  const ServoState& s = clock.servo;
  if (s.samples == 0) return ptpTimeNanos(clock.data.current.offsetFromMaster);
  return predict(s, hostNs) - s.delayOutput;
}

double servoDrift(const DeviceClock& clock) {
  // target = host - offset: dt/dh = 1 - slope.
  const double slope = clock.servo.samples > 0 ? clock.servo.fitSlope : 0.0;
  // Rate difference between target and host, per unit of target time. A slope of 0.00001, the host
  // gaining 10 us a second, gives about -0.0000100001.
  return -slope / (1.0 - slope);
}

void publishTime(DeviceClock& clock) {
  QvCETSShmem& table = getETSShmem();
  QvCErrorListPool& errors = masterList();
  const uint32_t slot = table.getIndexByIP(errors, clock.net.targetAddress);
  // Index 0 means there is no slot for this target, so nothing is published.
  if (slot == 0) return;
  PtpTime now;
  readHostTime(now);
  const int64_t host = ptpTimeNanos(now);
  // Both times come from the single host reading above, so the published pair describes one
  // instant.
  const PtpTime target = ptpTimeFromNanos(host - offsetAt(clock, host));
  const TSTime hostTime{static_cast<uint32_t>(now.seconds), static_cast<uint32_t>(now.nanoseconds)};
  const TSTime targetTime{static_cast<uint32_t>(target.seconds),
                          static_cast<uint32_t>(target.nanoseconds)};
  table.setTimestamp(errors, slot, hostTime, targetTime, servoDrift(clock));
}

}  // namespace qv::ptp
