#include "timestamp/ptp/servo.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/timestamp_shm.h>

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
  const long sa = a.body.localStepsRemoved;
  const long sb = b.body.localStepsRemoved;
  if (std::labs(sa - sb) > 1) return lowerWins(sa, sb);
  if (sa == sb - 1) return isOwnPort(clock, b.header) ? 0 : 1;
  if (sa == sb + 1) return isOwnPort(clock, a.header) ? 0 : -1;
  if (int c = lowerUuidWins(a.header.sourceUuid, b.header.sourceUuid)) return c;
  if (int c = -lowerWins(a.body.grandmasterSequenceId, b.body.grandmasterSequenceId)) return c;
  return -lowerWins(a.header.sequenceId, b.header.sequenceId);
}

double seconds(const TSTime& t) { return t.seconds + t.nanoseconds * 1e-9; }

bool stamped(const TSTime& t) {
  return !(t.seconds == kQvETSNoTimestamp && t.nanoseconds == kQvETSNoTimestamp);
}

QvCErrorListPool& masterList() { return QvCErrorManager::getInstance().getMasterErrorList(); }

}  // namespace

int identifierClass(const PtpIdentifier& id) {
  auto is = [&id](const char* text, size_t n) { return std::memcmp(id.data(), text, n) == 0; };
  if (is("ATOM", 4) || is("GPS", 4)) return 1;  // "GPS" with its zero byte
  if (is("NTP", 4)) return 2;
  if (is("HAND", 4)) return 3;
  if (is("INIT", 4)) return 4;
  if (is("DFLT", 4)) return 5;
  return 6;
}

const SyncBody& recordCandidate(const uint8_t* datagram, size_t length, const PtpHeader& header,
                                DeviceClock& clock) {
  ClockData& d = clock.data;
  uint16_t& inUse = d.defaults.numberOfForeignRecords;
  MasterCandidate* table = d.foreignMasters;
  MasterCandidate* entry = nullptr;
  for (uint16_t k = 0; k < inUse && !entry; ++k) {
    MasterCandidate& m = table[(clock.bestForeignIndex + k) % inUse];
    if (m.communicationTechnology == header.sourceCommunicationTechnology &&
        m.portId == header.sourcePortId && m.uuid == header.sourceUuid) {
      ++m.syncCount;
      entry = &m;
    }
  }
  if (!entry) {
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
    const int variance = x.grandmasterVariance - y.grandmasterVariance;
    if (variance > 256 || variance < -256) {
      winner = lowerWins(x.grandmasterVariance, y.grandmasterVariance);
    } else if (x.grandmasterIsBoundaryClock != y.grandmasterIsBoundaryClock) {
      winner = x.grandmasterIsBoundaryClock ? 1 : -1;
    } else {
      winner = lowerUuidWins(x.grandmasterUuid, y.grandmasterUuid);
      if (winner == 0) winner = -1;
    }
  }
  // A preferred grandmaster beats any provisional winner that is not.
  const SyncBody& won = winner > 0 ? x : y;
  const SyncBody& lost = winner > 0 ? y : x;
  if (lost.grandmasterPreferred && !won.grandmasterPreferred) winner = -winner;
  return winner;
}

PtpPortState selectBestMaster(DeviceClock& clock) {
  ClockData& d = clock.data;
  const uint16_t inUse = d.defaults.numberOfForeignRecords;
  if (inUse == 0) return static_cast<PtpPortState>(d.port.portState);
  uint16_t best = 0;
  for (uint16_t i = 1; i < inUse; ++i) {
    if (compareCandidates(d.foreignMasters[i], d.foreignMasters[best], clock) > 0) best = i;
  }
  clock.bestForeignIndex = best;
  adoptParent(d.foreignMasters[best].header, d.foreignMasters[best].body, clock);
  return kStateSlave;
}

void adoptParent(const PtpHeader& header, const SyncBody& body, DeviceClock& clock) {
  ClockData& d = clock.data;
  ParentDataSet& p = d.parent;
  const uint8_t flags = header.flags[1];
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
  ServoState& s = clock.servo;
  s.masterToSlaveDelay = {0, 0};
  s.slaveToMasterDelay = {0, 0};
  clock.data.parent.observedVariance = 0;
  clock.data.parent.observedDrift = 0;
  s.delayExponent = 0;
  // Written only when set: clocks are reset on application threads too.
  if (options.halfEpoch) {
    clock.data.halfEpoch = true;
    options.halfEpoch = false;
  }
}

void filterOffset(const PtpTime& origin, const PtpTime& syncReceiveTime, DeviceClock& clock) {
  ServoState& s = clock.servo;
  PtpTime& offset = clock.data.current.offsetFromMaster;
  ptpTimeSub(s.masterToSlaveDelay, syncReceiveTime, origin);
  ptpTimeSub(offset, s.masterToSlaveDelay, clock.data.current.oneWayDelay);
  if (offset.seconds != 0) {
    s.offsetPrevious = 0;
    return;
  }
  s.offsetOutput = offset.nanoseconds / 2 + s.offsetPrevious / 2;
  s.offsetPrevious = offset.nanoseconds;
  offset.nanoseconds = s.offsetOutput;
}

void filterDelay(const PtpTime& sendTime, const PtpTime& receiveTime, DeviceClock& clock,
                 const EngineOptions& options) {
  ServoState& s = clock.servo;
  PtpTime& delay = clock.data.current.oneWayDelay;
  ptpTimeSub(s.slaveToMasterDelay, receiveTime, sendTime);
  ptpTimeAdd(delay, s.masterToSlaveDelay, s.slaveToMasterDelay);
  delay.seconds /= 2;
  delay.nanoseconds /= 2;
  if (delay.seconds != 0) {
    s.delayPrevious = 0;
    s.delayExponent = 0;
    return;
  }
  int32_t stiffness = options.delayFilterStiffness;
  const int64_t y = s.delayOutput;
  // Keeps (exponent - 1) * y within 32 bits.
  while (stiffness > 0 && ((y < 0 ? -y : y) >> (31 - stiffness)) != 0) --stiffness;
  const int32_t limit = stiffness >= 0 && stiffness < 31 ? int32_t{1} << stiffness : 1;
  if (s.delayExponent < 1) {
    s.delayExponent = 1;
  } else if (s.delayExponent < limit) {
    ++s.delayExponent;
  } else if (s.delayExponent > limit) {
    s.delayExponent = limit;
  }
  const int32_t e = s.delayExponent;
  s.delayOutput = (delay.nanoseconds / 2 + s.delayPrevious / 2) / e +
                  static_cast<int32_t>((e - 1) * y / e);
  s.delayPrevious = delay.nanoseconds;
  delay.nanoseconds = s.delayOutput;
}

void publishTime(DeviceClock& clock) {
  PtpTime now;
  readHostTime(now);
  PtpTime target;
  ptpTimeSub(target, now, clock.data.current.offsetFromMaster);
  QvCETSShmem& table = getETSShmem();
  QvCErrorListPool& errors = masterList();
  const uint32_t slot = table.getIndexByIP(errors, clock.net.targetAddress);
  if (slot == 0) return;
  PtpTime host;
  readHostTime(host);
  const TSTime hostTime{static_cast<uint32_t>(host.seconds), static_cast<uint32_t>(host.nanoseconds)};
  const TSTime targetTime{static_cast<uint32_t>(target.seconds),
                          static_cast<uint32_t>(target.nanoseconds)};
  TSTime previousHost{}, previousTarget{};
  double drift = 0.0;
  if (table.getTimestamp(errors, slot, previousHost, previousTarget, drift) &&
      stamped(previousHost) && stamped(previousTarget)) {
    const double dt = seconds(targetTime) - seconds(previousTarget);
    const double dh = seconds(hostTime) - seconds(previousHost);
    // Without target time passing the quotient is not finite: the previous
    // drift stands.
    if (dt != 0.0) drift = (dt - dh) / dt;
  } else {
    drift = 0.0;
  }
  table.setTimestamp(errors, slot, hostTime, targetTime, drift);
}

}  // namespace qv::ptp
