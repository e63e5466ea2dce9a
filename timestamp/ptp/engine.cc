/*
 * Runs a slave-only PTP version 1 engine that follows several masters at once, with one device
 * clock per target address and one set of sockets for them all. QVPTP_init builds a template
 * clock, which QVPTP_addClock copies into each new clock of a linked list. Each QVPTP_run charges
 * timers, moves clocks between port states and then handles at most one datagram, read through the
 * head clock and passed to the clock of its sender. Syncs and follow-ups yield the offset, delay
 * requests and responses the path delay. Removing a clock deletes it at once, so no pass may be
 * walking the list then.
 */
#include "timestamp/ptp/engine.h"

#include "timestamp/ptp/errors.h"
#include "timestamp/ptp/random.h"
#include "timestamp/ptp/servo.h"

#include "frame/record.h"
#include "net/socket.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/frame.h>

#include <cstring>
#include <new>

namespace qv::ptp {
namespace {

// The engine of this process: its options, the template clock (owns the
// sockets) and the device clocks in order of addition. The worker reads the
// links while an application thread appends, so they are atomic.
struct Engine {
  // Management messages handled in a pass change these for the whole process. QVPTP_init puts the
  // defaults back.
  EngineOptions options;
  std::unique_ptr<DeviceClock> templ;
  // The list owns its clocks through plain pointers. QVPTP_removeClock and QVPTP_deinit are where
  // they are deleted.
  std::atomic<DeviceClock*> head{nullptr};
};
Engine g_engine;

// A pass waits at most this long for a datagram, so that a timer that ran
// out is acted on within it even when no master talks.
constexpr PtpTime kDatagramWait = {0, 100000000};  // 100 ms
// QVETS_reconnectRequired's promise: silence longer than this.
constexpr int32_t kReconnectSeconds = 300;

// The states in which a pass chooses a best master. A receipt time-out also acts in these, and in
// INITIALIZING.
bool isLive(uint8_t state) { return state == kStateListening || state == kStateSlave; }

PtpPortState stateOf(const DeviceClock& c) { return static_cast<PtpPortState>(c.data.port.portState); }

// All three parts of the source identity must match. Technology and UUID alone would let another
// port of the same device pass as the parent.
bool fromParent(const DeviceClock& c, const PtpHeader& h) {
  const ParentDataSet& p = c.data.parent;
  return h.sourceCommunicationTechnology == p.parentCommunicationTechnology &&
         h.sourcePortId == p.parentPortId && h.sourceUuid == p.parentUuid;
}

// initDataSets leaves burstEnabled false, so a slave ignores Syncs and follow-ups with the burst
// flag.
bool burstRefused(const DeviceClock& c) {
  return (c.header.flags[1] & kFlagSyncBurst) != 0 && !c.data.port.burstEnabled;
}

// Relaxed order is enough because the seconds stand alone: QVPTP_reconnectRequired, which may run
// on another thread, reads nothing else that this store would have to publish.
void touchContact(DeviceClock& c) {
  PtpTime now;
  readHostTime(now);
  c.lastContactSeconds.store(now.seconds, std::memory_order_relaxed);
}

// The clock's receive buffer as big-endian fields; bytes past the datagram
// read as 0.
struct Payload {
  const DeviceClock& c;
  uint8_t u8(size_t at) const {
    return at < static_cast<size_t>(c.receivedLength) ? c.receiveBuffer[at] : 0;
  }
  // The high byte comes first: 0x01 followed by 0x02 gives 258.
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(u8(at) << 8 | u8(at + 1)); }
  template <size_t N>
  std::array<uint8_t, N> bytes(size_t at) const {
    std::array<uint8_t, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = u8(at + i);
    return out;
  }
};

std::unique_ptr<MasterCandidate[]> newForeignTable(uint16_t entries) {
  // The trailing parentheses zero the entries. Without memory the result is null instead of an
  // exception, so callers must check it.
  return std::unique_ptr<MasterCandidate[]>(new (std::nothrow) MasterCandidate[entries]());
}

// Reads the port's technology and UUID but does not set them. They must be in place already, which
// is why doInit calls this after netInit.
void initDataSets(DeviceClock& c, const EngineOptions& o) {
  ClockData& d = c.data;
  d.defaults.communicationTechnology = d.port.portCommunicationTechnology;
  d.defaults.uuid = d.port.portUuid;
  d.port.lastSyncSequenceNumber = 0;
  d.port.lastGeneralSequenceNumber = 0;
  // The enable and disable keys in handleManagement act only on this port number.
  d.port.portId = 1;
  d.port.burstEnabled = false;
  d.defaults.portField = 0;
  d.defaults.stratum = 255;  // slave-only, whatever the option says
  d.defaults.identifier = o.clockIdentifier;
  d.defaults.syncInterval = o.syncInterval;
  d.defaults.variance = o.clockVariance;
  d.defaults.preferred = o.preferred;
  d.defaults.subdomainName = o.subdomainName;
  // Must equal the number of entries allocated for the table. QVPTP_init sizes the template's
  // table from the same option, and QVPTP_addClock sizes each copy from this field.
  d.foreignCapacity = o.maxForeignRecords;
  d.globalTime.currentUtcOffset = o.currentUtcOffset;
  d.globalTime.epochNumber = o.epochNumber;
  d.defaults.followUpCapable = true;
  d.defaults.initializable = true;
  d.defaults.externalTiming = false;
  d.defaults.boundaryClock = false;
  d.defaults.numberOfPorts = 1;
  d.defaults.numberOfForeignRecords = 0;
  c.randomSeed = static_cast<int8_t>(d.port.portUuid[5]);
}

// Makes the clock its own parent and grandmaster until a real master is adopted. It copies from
// the defaults, so initDataSets has to run first.
void becomeOwnMaster(DeviceClock& c) {
  ClockData& d = c.data;
  ParentDataSet& p = d.parent;
  p.parentCommunicationTechnology = d.defaults.communicationTechnology;
  p.parentUuid = d.defaults.uuid;
  p.parentPortId = d.defaults.portField;
  p.grandmasterCommunicationTechnology = d.defaults.communicationTechnology;
  p.grandmasterUuid = d.defaults.uuid;
  p.grandmasterPortId = d.defaults.portField;
  p.grandmasterStratum = d.defaults.stratum;
  p.grandmasterIdentifier = d.defaults.identifier;
  p.grandmasterPreferred = d.defaults.preferred;
  p.grandmasterIsBoundaryClock = d.defaults.boundaryClock;
  p.parentVariance = d.defaults.variance;
  p.grandmasterVariance = d.defaults.variance;
  p.parentFollowUpCapable = d.defaults.followUpCapable;
  p.parentExternalTiming = d.defaults.externalTiming;
  p.grandmasterSequenceNumber = d.port.lastSyncSequenceNumber;
  // handleSync takes only ids above this one, so from 0 any id from 1 on is accepted.
  p.parentLastSyncSequenceNumber = 0;
  d.current.stepsRemoved = 0;
  d.current.offsetFromMaster = {0, 0};
  d.current.oneWayDelay = {0, 0};
}

// The order matters: the data sets need what netInit is given to fill, becomeOwnMaster copies the
// defaults, and the header template is packed from the finished data sets. On failure the clock is
// left FAULTY and the caller discards it.
bool doInit(DeviceClock& c) {
  closeSockets(c.net);
  if (!netInit(c.net, g_engine.options, c.data)) {
    recordPtpError("doInit", "failed to initialize network\n");
    enterState(c, kStateFaulty);
    return false;
  }
  initDataSets(c, g_engine.options);
  startEngineTicks();
  resetServo(c, g_engine.options);
  becomeOwnMaster(c);
  packHeaderTemplate(c.sendBuffer, c.data);
  enterState(c, kStateListening);
  return true;
}

void sendDelayReq(DeviceClock& c) {
  PortConfiguration& port = c.data.port;
  ++port.lastSyncSequenceNumber;
  // Kept so that handleDelayResp can tell the answer to this request from one to an earlier
  // request.
  c.awaitedDelayReqSequenceId = port.lastSyncSequenceNumber;
  c.waitingForDelayResp = true;
  PtpTime now;
  readHostTime(now);
  WireTime origin;
  toWireTime(now, origin, c.data.halfEpoch);
  packDelayReq(c.sendBuffer, false, origin, c.data);
  PtpTime sent;
  // The origin packed above was read before sending. The time that counts for the delay is the one
  // sendEvent reports, or else the arrival of our own message in handleDelayReq. A return of 0
  // means the send failed.
  if (sendEvent(c.sendBuffer, kDelayReqLength, c.net, &sent) == 0) {
    enterState(c, kStateFaulty);
    return;
  }
  ptpTimeAdd(c.servo.delayReqSendTime, sent, g_engine.options.outboundLatency);
}

// Does two jobs. In SLAVE a newer Sync from the parent steers the time; outside that branch, Syncs
// from other clocks are recorded as candidates for the next choice of master.
void handleSync(DeviceClock& c, bool fromSelf) {
  if (c.receivedLength < static_cast<long>(kSyncLength)) {
    recordPtpError("handleSync", "short sync message\n");
    enterState(c, kStateFaulty);
    return;
  }
  const uint8_t state = c.data.port.portState;
  if (state == kStateInitializing || state == kStateFaulty || state == kStateDisabled) return;
  const PtpHeader& h = c.header;
  const auto length = static_cast<size_t>(c.receivedLength);
  if (state == kStateSlave) {
    if (fromSelf || burstRefused(c)) return;
    // Only an id above the last one counts, so a repeated or late Sync is not measured twice.
    if (h.sequenceId > c.data.parent.parentLastSyncSequenceNumber && fromParent(c, h)) {
      c.recordUpdate = true;
      const SyncBody& body = recordCandidate(c.receiveBuffer, length, h, c);
      c.servo.syncReceiveTime = c.receiveTime;
      touchContact(c);
      // Without its arrival (not stamped, or a stamp taken at the read) the
      // Sync measures nothing.
      const bool arrivalKnown = c.receiveTime.seconds > 0;
      if (!arrivalKnown) {
        c.waitingForFollowUp = false;
      } else if (h.flags[1] & kFlagAssist) {
        // The exact origin time comes later, in a follow-up. The arrival time stored above waits
        // for it, and handleFollowUp does the filtering.
        c.waitingForFollowUp = true;
      } else {
        c.waitingForFollowUp = false;
        PtpTime origin;
        uint32_t halfEpoch;
        fromWireTime(origin, body.originTimestamp, halfEpoch);
        filterOffset(origin, c.servo.syncReceiveTime, c);
        publishTime(c);
      }
      adoptParent(h, body, c);
      // The countdown starts at 1 on entering SLAVE, so the first accepted Sync already sends a
      // request.
      if (--c.delayReqCountdown == 0) {
        sendDelayReq(c);
        // The next request 2..29 Syncs on: slaves of one master that ask at
        // random moments do not all load it with the same Sync.
        c.delayReqCountdown = static_cast<uint16_t>(2 + engineRandom(c.randomSeed) % 28);
      }
      // Each accepted Sync restarts the time-out. If the parent falls silent, the timer runs out
      // and QVPTP_run returns the clock to LISTENING.
      armTimer(kSyncReceiptTimer, syncReceiptTicks(c), c.timers);
    }
  }
  const uint8_t own = c.data.defaults.communicationTechnology;
  // 255 on either side matches any technology.
  if (h.sourceCommunicationTechnology != own && h.sourceCommunicationTechnology != 255 &&
      own != 255) {
    return;
  }
  if (!fromSelf) {
    // Tells the next pass to run selectBestMaster. In SLAVE a Sync from another master gets here
    // too, so a better one can be found.
    c.recordUpdate = true;
    recordCandidate(c.receiveBuffer, length, h, c);
  }
}

void handleFollowUp(DeviceClock& c, bool fromSelf) {
  if (c.receivedLength < static_cast<long>(kFollowUpLength)) {
    recordPtpError("handleFollowUp", "short folow up message\n");
    enterState(c, kStateFaulty);
    return;
  }
  if (c.data.port.portState != kStateSlave || fromSelf || burstRefused(c)) return;
  FollowUpBody f;
  decodeFollowUp(c.receiveBuffer, static_cast<size_t>(c.receivedLength), f);
  // The follow-up must belong to the Sync whose arrival time is stored. Pairing it with another
  // Sync would put the gap between the two into the offset.
  if (!c.waitingForFollowUp ||
      f.associatedSequenceId != c.data.parent.parentLastSyncSequenceNumber ||
      !fromParent(c, c.header)) {
    return;
  }
  // A duplicate of this follow-up now fails the check above and is not filtered again.
  c.waitingForFollowUp = false;
  touchContact(c);
  PtpTime origin;
  uint32_t halfEpoch;
  fromWireTime(origin, f.preciseOriginTimestamp, halfEpoch);
  filterOffset(origin, c.servo.syncReceiveTime, c);
  publishTime(c);
}

// Acts only on the clock's own request coming back to it: its arrival stamp serves as the send
// time. Requests from others are ignored, as a slave does not answer them.
void handleDelayReq(DeviceClock& c, bool fromSelf) {
  if (c.receivedLength < static_cast<long>(kDelayReqLength)) {
    recordPtpError("handleDelayReq", "short delay request message\n");
    enterState(c, kStateFaulty);
    return;
  }
  if (c.data.port.portState != kStateSlave || !fromSelf) return;
  ServoState& s = c.servo;
  ptpTimeAdd(s.delayReqSendTime, c.receiveTime, g_engine.options.outboundLatency);
  // The response may arrive before or after our own message. Whichever handler finds the other
  // time present filters the delay and clears both, so one exchange is used once. Seconds of 0
  // mean that a time is not known yet.
  if (s.delayReqReceiveTime.seconds > 0) {
    filterDelay(s.delayReqSendTime, s.delayReqReceiveTime, c, g_engine.options);
    s.delayReqSendTime = {0, 0};
    s.delayReqReceiveTime = {0, 0};
  }
}

void handleDelayResp(DeviceClock& c, bool fromSelf) {
  if (c.receivedLength < static_cast<long>(kDelayRespLength)) {
    recordPtpError("handleDelayResp", "short delay response message\n");
    enterState(c, kStateFaulty);
    return;
  }
  if (c.data.port.portState != kStateSlave || fromSelf) return;
  DelayRespBody r;
  decodeDelayResp(c.receiveBuffer, static_cast<size_t>(c.receivedLength), r);
  const PortConfiguration& port = c.data.port;
  // The response must answer the latest request, name this very port as the requester and come
  // from the parent. Responses to other slaves of the same master fail here.
  if (!c.waitingForDelayResp || r.requestingSourceSequenceId != c.awaitedDelayReqSequenceId ||
      r.requestingSourceCommunicationTechnology != port.portCommunicationTechnology ||
      r.requestingSourceUuid != port.portUuid || r.requestingSourcePortId != port.portId ||
      !fromParent(c, c.header)) {
    return;
  }
  c.waitingForDelayResp = false;
  touchContact(c);
  ServoState& s = c.servo;
  uint32_t halfEpoch;
  fromWireTime(s.delayReqReceiveTime, r.delayReceiptTimestamp, halfEpoch);
  // If the send time is still unknown, the receive time stays stored and handleDelayReq finishes
  // the exchange.
  if (s.delayReqSendTime.seconds > 0) {
    filterDelay(s.delayReqSendTime, s.delayReqReceiveTime, c, g_engine.options);
    s.delayReqSendTime = {0, 0};
    s.delayReqReceiveTime = {0, 0};
  }
}

// Separates the keys that are answered with a data set from those that change the clock or the
// options.
bool isRequestKey(uint8_t key) {
  switch (key) {
    case kMmObtainIdentity:
    case kMmGetDefaultDataSet:
    case kMmGetCurrentDataSet:
    case kMmGetParentDataSet:
    case kMmGetPortDataSet:
    case kMmGetGlobalTimeDataSet:
    case kMmGetForeignDataSet:
      return true;
    default:
      return false;
  }
}

// A message is obeyed if it names this clock's technology and UUID, or the wildcard UUID together
// with this technology or 255. Others are dropped without an answer.
void handleManagement(DeviceClock& c) {
  const uint8_t state = c.data.port.portState;
  if (state == kStateInitializing) return;
  ManagementMessage m;
  decodeManagement(c.receiveBuffer, static_cast<size_t>(c.receivedLength), m);
  const DefaultDataSet& own = c.data.defaults;
  static constexpr PtpUuid kAnyUuid{};
  const bool addressed =
      (m.targetCommunicationTechnology == own.communicationTechnology && m.targetUuid == own.uuid) ||
      ((m.targetCommunicationTechnology == 255 ||
        m.targetCommunicationTechnology == own.communicationTechnology) &&
       m.targetUuid == kAnyUuid);
  if (!addressed) return;

  if (isRequestKey(m.key)) {
    ++c.data.port.lastGeneralSequenceNumber;
    const size_t length = packManagementResponse(c.sendBuffer, c.header, m, c.data);
    // A packed length of 0 means there is nothing to send and is no fault. A send that returns 0
    // is one, and makes the clock FAULTY.
    if (length != 0 && sendGeneral(c.sendBuffer, length, c.net) == 0) {
      enterState(c, kStateFaulty);
    }
    return;
  }
  c.recordUpdate = true;
  EngineOptions& o = g_engine.options;
  // Offsets count from the start of the message. Fields beyond the end of a short one read as 0.
  const Payload p{c};
  auto next = static_cast<PtpPortState>(state);
  switch (m.key) {
    case kMmInitializeClock:
      if (own.initializable) next = kStateInitializing;
      break;
    case kMmSetSubdomain:
      o.subdomainName = p.bytes<16>(60);
      break;
    case kMmClearDesignatedPreferredMaster:
      o.preferred = false;
      break;
    case kMmSetDesignatedPreferredMaster:
      o.preferred = true;
      break;
    case kMmUpdateDefaultDataSet:
      o.clockIdentifier = p.bytes<4>(64);
      o.clockVariance = static_cast<int16_t>(p.u16(70));
      o.preferred = p.u8(75) != 0;
      o.syncInterval = static_cast<int8_t>(p.u8(79));
      o.subdomainName = p.bytes<16>(80);
      break;
    case kMmUpdateGlobalTimeProperties:
      // Unlike the keys that write to the shared options, this one changes the addressed clock
      // alone.
      c.data.globalTime.currentUtcOffset = static_cast<int16_t>(p.u16(62));
      c.data.globalTime.leap59 = p.u8(67) != 0;
      c.data.globalTime.leap61 = p.u8(71) != 0;
      c.data.globalTime.epochNumber = p.u16(74);
      break;
    case kMmGotoFaultyState:
      next = kStateFaulty;
      break;
    case kMmSetSyncInterval:
      o.syncInterval = static_cast<int8_t>(p.u8(63));
      break;
    case kMmDisablePort:
      if (m.targetPortId == 1) next = kStateDisabled;
      break;
    case kMmEnablePort:
      // Enabling goes through INITIALIZING, whose time-out then leads to LISTENING. DISABLED has
      // no running timer, so this is a way out of it.
      if (m.targetPortId == 1) next = kStateInitializing;
      break;
    default:  // kMmSetTime's payload time is not used
      break;
  }
  // Compared first because entering a state again would rearm its timer and, for SLAVE, reset the
  // servo.
  if (next != state) enterState(c, next);
}

// Returns the first clock with this address, or null. The acquire loads pair with the release
// stores in QVPTP_addClock, so a clock found here is fully built.
DeviceClock* clockOf(uint32_t address) {
  for (DeviceClock* c = g_engine.head.load(std::memory_order_acquire); c;
       c = c->next.load(std::memory_order_acquire)) {
    if (c->net.targetAddress == address) return c;
  }
  return nullptr;
}

}  // namespace

DeviceClock* headClock() { return g_engine.head.load(std::memory_order_acquire); }
DeviceClock* templateClock() { return g_engine.templ.get(); }
const EngineOptions& engineOptions() { return g_engine.options; }
EngineOptions& mutableEngineOptions() { return g_engine.options; }

// 10 ticks times two to the power of the Sync interval: 10 for interval 0, 20 for 1, 80 for 3.
// Negative intervals count as 0. The result fits its 16 bits up to interval 12, which gives
// 40,960.
uint16_t syncReceiptTicks(const DeviceClock& c) {
  const int8_t si = c.data.defaults.syncInterval;
  return static_cast<uint16_t>(10u << (si > 0 ? si : 0));
}

void enterState(DeviceClock& c, PtpPortState state) {
  c.active = true;
  // Compares with the old state, which is why the new one is stored only at the end. Leaving SLAVE
  // drops the servo's values, so they do not carry over to the next master.
  if (c.data.port.portState == kStateSlave && state != kStateSlave) {
    resetServo(c, g_engine.options);
  }
  switch (state) {
    case kStateInitializing:
    case kStateFaulty:
      // Its time-out brings the clock back to LISTENING (QVPTP_run).
      armTimer(kSyncReceiptTimer, syncReceiptTicks(c), c.timers);
      break;
    case kStateDisabled:
      // Without this the time-out could stay pending while the port is disabled.
      disarmTimer(kSyncReceiptTimer, c.timers);
      break;
    case kStateListening:
      armTimer(kSyncReceiptTimer, syncReceiptTicks(c), c.timers);
      break;
    case kStateSlave:
      resetServo(c, g_engine.options);
      c.waitingForFollowUp = false;
      c.servo.delayReqSendTime = {0, 0};
      c.servo.delayReqReceiveTime = {0, 0};
      c.delayReqCountdown = 1;
      armTimer(kSyncReceiptTimer, syncReceiptTicks(c), c.timers);
      break;
    default:
      break;
  }
  c.data.port.portState = state;
}

void handleMessage(DeviceClock& c) {
  c.active = true;
  if (c.receivedLength < static_cast<long>(kHeaderLength)) {
    recordPtpError("handle", "message shorter than header length\n");
    enterState(c, kStateFaulty);
    return;
  }
  decodeHeader(c.receiveBuffer, static_cast<size_t>(c.receivedLength), c.header);
  const PtpHeader& h = c.header;
  if (h.versionPtp != 1 || h.subdomain != c.data.defaults.subdomainName) return;
  const PortConfiguration& port = c.data.port;
  // A multicast message can come back to its sender. The handlers need to know, because our own
  // request carries the send time while our own Sync must not count as a master.
  const bool fromSelf = h.sourceCommunicationTechnology == port.portCommunicationTechnology &&
                        h.sourcePortId == port.portId && h.sourceUuid == port.portUuid;
  // The latency applies to messages from others only. Seconds of 0 mark an unknown arrival and
  // must stay 0, since the handlers test for that.
  if (!fromSelf && c.receiveTime.seconds > 0) {
    ptpTimeSub(c.receiveTime, c.receiveTime, g_engine.options.inboundLatency);
  }
  switch (h.control) {
    case kControlSync:
      handleSync(c, fromSelf);
      break;
    case kControlDelayReq:
      handleDelayReq(c, fromSelf);
      break;
    case kControlFollowUp:
      handleFollowUp(c, fromSelf);
      break;
    case kControlDelayResp:
      handleDelayResp(c, fromSelf);
      break;
    case kControlManagement:
      handleManagement(c);
      break;
    default:
      break;
  }
}

void handle() {
  DeviceClock* head = headClock();
  if (!head) return;
  // The head is active here if it changed state in this pass. Then the sockets are read at once;
  // otherwise a wait without a datagram ends the pass.
  if (!head->active && !waitForDatagram(kDatagramWait, head->net)) return;
  long n = receiveEvent(head->receiveBuffer, head->receiveTime, head->net);
  const char* failure = "failed to receive on the event socket";
  uint16_t port = kEventPort;
  // The general socket is read only when the event socket is empty, so time-critical messages go
  // first. General messages get no arrival time.
  if (n == 0) {
    n = receiveGeneral(head->receiveBuffer, head->net);
    head->receiveTime = {0, 0};
    failure = "failed to receive on the general socket";
    port = kGeneralPort;
  }
  // A datagram too long for any PTP message is dropped, whoever sent it.
  if (n == kDatagramTooLong) return;
  if (n < 0) {
    recordPtpError("handle", failure);
    enterState(*head, kStateFaulty);
    return;
  }
  if (n == 0) return;
  // A target talks from its own PTP port of the kind: anything else from
  // its address is not its clock.
  if (head->net.lastSourcePort != port) return;
  // Messages from addresses without a registered clock are dropped.
  DeviceClock* c = clockOf(head->net.lastSourceAddress);
  if (!c) return;
  // Every clock talks through the same sockets, read through the head: the
  // datagram moves to the clock of its sender.
  if (c != head) {
    std::memcpy(c->receiveBuffer, head->receiveBuffer, static_cast<size_t>(n));
    c->receiveTime = head->receiveTime;
  }
  c->receivedLength = n;
  handleMessage(*c);
}

int QVPTP_init(QvCErrorListPool& errors) {
  const frame::Reporter report(errors, "QVPTP_init");
  // A second init starts afresh: this also deletes all device clocks, not only the template.
  if (g_engine.templ) QVPTP_deinit(errors);
  QvCErrorListPool ignored(0, 1, {20, 5, 300});
  net::startSockets(ignored);
  // Must come before the table is allocated and doInit runs, since both read the options.
  g_engine.options = EngineOptions{};
  std::unique_ptr<DeviceClock> t(new (std::nothrow) DeviceClock());
  if (!t) {
    report(QvEGenericError::kOutOfMemory);
    return -1;
  }
  t->foreignTable = newForeignTable(g_engine.options.maxForeignRecords);
  if (!t->foreignTable) {
    report(QvEGenericError::kOutOfMemory);
    return -1;
  }
  t->data.foreignMasters = t->foreignTable.get();
  if (!doInit(*t)) {
    closeSockets(t->net);
    return -1;
  }
  // The template is installed only after every step has succeeded. After a failure there is none,
  // and QVPTP_addClock returns -1.
  g_engine.templ = std::move(t);
  return 0;
}

// Needs the template and does not look for an existing clock of the same address. Lookups would
// find only the earlier one, so callers must register each address once.
int QVPTP_addClock(QvCErrorListPool& errors, uint32_t target) {
  const frame::Reporter report(errors, "QVPTP_addClock");
  const DeviceClock* t = g_engine.templ.get();
  if (!t) return -1;
  std::unique_ptr<DeviceClock> c(new (std::nothrow) DeviceClock());
  if (!c) {
    report(QvEGenericError::kOutOfMemory);
    return -1;
  }
  // Copies only the ClockState part. The foreign table and the list link belong to each clock and
  // are set up separately.
  static_cast<ClockState&>(*c) = *t;
  c->net.targetAddress = target;
  c->foreignTable = newForeignTable(t->data.foreignCapacity);
  if (!c->foreignTable) {
    report(QvEGenericError::kOutOfMemory);
    return -1;
  }
  // The copied pointer named the template's table. Left as it was, clocks would write their
  // candidates into one shared table.
  c->data.foreignMasters = c->foreignTable.get();
  resetServo(*c, g_engine.options);
  c->delayReqCountdown = 1;
  c->waitingForFollowUp = false;
  c->servo.delayReqSendTime = {0, 0};
  c->servo.delayReqReceiveTime = {0, 0};
  armTimer(kSyncReceiptTimer, syncReceiptTicks(*c), c->timers);
  // Starts in SLAVE without passing through LISTENING. The steps above do by hand what enterState
  // does for that state.
  c->data.port.portState = kStateSlave;
  // Silence is counted from the registration on.
  touchContact(*c);

  DeviceClock* added = c.release();
  // Appending walks to the tail and then stores, which is two steps. Callers must not add from two
  // threads at once, or one clock would overwrite the other's link.
  DeviceClock* tail = headClock();
  if (!tail) {
    g_engine.head.store(added, std::memory_order_release);
    return 0;
  }
  while (DeviceClock* next = tail->next.load(std::memory_order_acquire)) tail = next;
  tail->next.store(added, std::memory_order_release);
  return 0;
}

// An empty list is recorded as an error, but an address missing from a filled list still returns
// 0.
int QVPTP_removeClock(QvCErrorListPool& errors, uint32_t target) {
  std::atomic<DeviceClock*>* link = &g_engine.head;
  if (!link->load()) {
    frame::record(errors, "QVPTP_removeClock", kPtpInvalidRemoteIp, "%d", static_cast<int>(target));
    return -1;
  }
  // link is the pointer that leads to c, either the head or the previous clock's next, so the
  // first clock needs no case of its own.
  for (DeviceClock* c = link->load(); c; link = &c->next, c = link->load()) {
    if (c->net.targetAddress == target) {
      link->store(c->next.load());
      delete c;
      return 0;
    }
  }
  return 0;
}

int QVPTP_run() {
  DeviceClock* head = headClock();
  if (!head) return 0;
  // One take of the pending ticks, charged to every clock's own timers.
  const int32_t ticks = takePendingTicks();
  for (DeviceClock* c = head; c; c = c->next.load(std::memory_order_acquire)) {
    chargeTicks(ticks, c->timers);
  }
  for (DeviceClock* c = head; c; c = c->next.load(std::memory_order_acquire)) {
    // Cleared before the steps below, which set it again through enterState.
    c->active = false;
    if (isLive(c->data.port.portState) && c->recordUpdate) {
      c->recordUpdate = false;
      const PtpPortState next = selectBestMaster(*c);
      if (next != stateOf(*c)) enterState(*c, next);
    }
    // A clock found FAULTY ends the pass before any datagram is read. Clocks after it keep their
    // pending updates and fired timers for the next pass.
    if (c->data.port.portState == kStateFaulty) {
      enterState(*c, kStateInitializing);
      return 0;
    }
    const uint8_t state = c->data.port.portState;
    // The timer is taken before the state is tested, so a time-out in a state that ignores it is
    // used up and does not act later.
    if (takeFired(kSyncReceiptTimer, c->timers) &&
        (isLive(state) || state == kStateInitializing)) {
      // A time-out means the master fell silent. The candidates are forgotten with it, so the next
      // choice rests on Syncs received from now on.
      c->data.defaults.numberOfForeignRecords = 0;
      c->nextForeignIndex = 0;
      if (state != kStateListening) enterState(*c, kStateListening);
    }
  }
  handle();
  return 0;
}

int QVPTP_deinit(QvCErrorListPool& /*errors*/) {
  if (g_engine.templ) {
    // The device clocks use the template's sockets, so closing them here is enough for all. No
    // pass may still be running.
    closeSockets(g_engine.templ->net);
    g_engine.templ.reset();
  }
  // The list is taken off in one step, and each link is read before its clock is deleted.
  DeviceClock* c = g_engine.head.exchange(nullptr);
  while (c) {
    DeviceClock* next = c->next.load();
    delete c;
    c = next;
  }
  return 0;
}

// Meant for ending the wait of a pass on another thread, so it has to come before QVPTP_deinit.
// Without a template it does nothing.
void QVPTP_interrupt() {
  if (const DeviceClock* t = g_engine.templ.get()) interruptWait(t->net);
}

bool QVPTP_reconnectRequired(uint32_t target) {
  const DeviceClock* c = clockOf(target);
  if (!c) return false;
  PtpTime now;
  readHostTime(now);
  // The limit itself does not count yet: after a last contact at second 1000 the result turns true
  // at 1301. An address without a clock gives false.
  return now.seconds > c->lastContactSeconds.load(std::memory_order_relaxed) + kReconnectSeconds;
}

}  // namespace qv::ptp
