/*
 * Translates between PTP version 1 datagrams and host-order records, with byte offsets written out
 * as constants on both sides. Decoding goes through Reader, which checks each byte against the
 * datagram's length; building goes through Writer, which relies on those constants staying inside
 * the send buffer. A send buffer first gets packHeaderTemplate, after which packDelayReq or
 * packManagementResponse can reuse it for one message after another. Both start with beginMessage,
 * which completes the header and clears the body, so the payload writers store only their fields
 * and leave the gaps alone.
 */
#include "timestamp/ptp/messages.h"

#include "timestamp/ptp/clock_data.h"

#include <cstring>

namespace qv::ptp {

const char kManufacturerIdentity[] = "Varnoth;1.0.0";
// The size counts the terminating zero, 14 bytes here, so the text and at least one zero byte fit
// in the 48-byte field that packIdentity fills.
static_assert(sizeof kManufacturerIdentity <= kManufacturerIdentityLength);

namespace {

// Big-endian reads from a datagram; offsets past its end read as 0.
class Reader {
 public:
  // A null pointer gets length 0 whatever length came with it, so each read yields 0 and the
  // pointer is not dereferenced.
  Reader(const uint8_t* data, size_t length) : data_(data), length_(data ? length : 0) {}
  uint8_t u8(size_t at) const { return at < length_ ? data_[at] : 0; }
  // Each byte is checked on its own, so a field cut by the end keeps its first byte: with length
  // 31, bytes 12 34 at offset 30 read as 0x1200.
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(u8(at) << 8 | u8(at + 1)); }
  uint32_t u32(size_t at) const {
    // The cast comes before the shift because a uint16_t is promoted to int, and shifting a value
    // of 0x8000 or more by 16 would not fit a signed int.
    return static_cast<uint32_t>(u16(at)) << 16 | u16(at + 2);
  }
  int8_t i8(size_t at) const { return static_cast<int8_t>(u8(at)); }
  int16_t i16(size_t at) const { return static_cast<int16_t>(u16(at)); }
  int32_t i32(size_t at) const { return static_cast<int32_t>(u32(at)); }
  bool boolean(size_t at) const { return u8(at) != 0; }
  // Both words are passed on raw. A negative time keeps its sign in the top bit of the
  // nanoseconds, so 0x80000007 is not converted here.
  WireTime time(size_t at) const { return {u32(at), u32(at + 4)}; }
  template <size_t N>
  std::array<uint8_t, N> bytes(size_t at) const {
    std::array<uint8_t, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = u8(at + i);
    return out;
  }

 private:
  const uint8_t* data_;
  size_t length_;
};

// Big-endian writes into a send buffer of kPtpBufferSize bytes; every offset
// used below is a constant inside it.
class Writer {
 public:
  // Holds only a pointer to the caller's buffer and checks no offset, so a new field must be kept
  // below kPtpBufferSize by whoever adds it.
  explicit Writer(uint8_t* buffer) : buffer_(buffer) {}
  uint8_t get(size_t at) const { return buffer_[at]; }
  void u8(size_t at, uint8_t v) { buffer_[at] = v; }
  void u16(size_t at, uint16_t v) {
    buffer_[at] = static_cast<uint8_t>(v >> 8);
    buffer_[at + 1] = static_cast<uint8_t>(v);
  }
  void u32(size_t at, uint32_t v) {
    u16(at, static_cast<uint16_t>(v >> 16));
    u16(at + 2, static_cast<uint16_t>(v));
  }
  void i8(size_t at, int8_t v) { u8(at, static_cast<uint8_t>(v)); }
  void i16(size_t at, int16_t v) { u16(at, static_cast<uint16_t>(v)); }
  void i32(size_t at, int32_t v) { u32(at, static_cast<uint32_t>(v)); }
  void boolean(size_t at, bool v) { buffer_[at] = v ? 1 : 0; }
  void time(size_t at, const WireTime& t) {
    u32(at, t.seconds);
    u32(at + 4, t.nanoseconds);
  }
  template <size_t N>
  void bytes(size_t at, const std::array<uint8_t, N>& v) {
    std::memcpy(buffer_ + at, v.data(), N);
  }
  void raw(size_t at, const void* v, size_t n) { std::memcpy(buffer_ + at, v, n); }
  // Clears from up to but not including to. from must not exceed to, or the unsigned difference
  // wraps to a huge size.
  void zero(size_t from, size_t to) { std::memset(buffer_ + from, 0, to - from); }

 private:
  uint8_t* buffer_;
};

constexpr uint8_t kMessageTypeEvent = 1;
constexpr uint8_t kMessageTypeGeneral = 2;

// Header bytes 20 and 28-35 of one of the engine's messages, and its body
// cleared up to end: bytes 0-27 and the template's flag bits stay as
// packHeaderTemplate left them, so a message never carries bytes of the
// previous one sent from the same buffer.
void beginMessage(Writer& w, uint8_t type, uint8_t control, uint16_t sequenceId,
                  uint8_t clearFlags, uint8_t setFlags, size_t end, const ClockData& clock) {
  w.u8(20, type);
  // The port id sits just past the bytes the template fills, so it is written again for each
  // message.
  w.u16(28, clock.port.portId);
  w.u16(30, sequenceId);
  w.u8(32, control);
  w.u8(33, 0);
  w.u8(34, 0);
  // Clearing comes before setting, so a bit named in both masks ends up set. With 0x48 in the
  // buffer, clear mask 0x60 and set mask 0x20 the result is 0x28: burst gone, parent stats set,
  // assist kept.
  w.u8(35, static_cast<uint8_t>((w.get(35) & ~clearFlags) | setFlags));
  // This has to run before any payload field is written, since it would wipe them. The payload
  // writers count on it for their reserved bytes and padding.
  w.zero(kHeaderLength, end);
}

// Each payload writer returns the message length.
size_t packIdentity(Writer& w, const ClockData& c) {
  w.u8(63, c.defaults.communicationTechnology);
  w.bytes(64, c.defaults.uuid);
  w.u16(74, c.defaults.portField);
  // Copies the 13 characters without their terminator; the zeros up to byte 123 come from
  // beginMessage.
  w.raw(76, kManufacturerIdentity, sizeof kManufacturerIdentity - 1);
  // The length covers the whole 48-byte identity field, 76 + 48, and not just the text in it.
  return 124;
}

size_t packDefaultDataSet(Writer& w, const ClockData& c) {
  const DefaultDataSet& d = c.defaults;
  w.u8(63, d.communicationTechnology);
  w.bytes(64, d.uuid);
  w.u16(74, d.portField);
  w.u8(79, d.stratum);
  w.bytes(80, d.identifier);
  w.i16(86, d.variance);
  // A boolean takes the last byte of a 4-byte word, here 88-91, and the three bytes before it stay
  // 0.
  w.boolean(91, d.followUpCapable);
  w.boolean(95, d.preferred);
  w.boolean(99, d.initializable);
  w.boolean(103, d.externalTiming);
  w.boolean(107, d.boundaryClock);
  // Only the low byte is stored, so -2 gives 0xFE at 111 with zeros before it. packDelayReq, in
  // contrast, extends the sign over two bytes.
  w.i8(111, d.syncInterval);
  w.bytes(112, d.subdomainName);
  w.u16(130, d.numberOfPorts);
  w.u16(134, d.numberOfForeignRecords);
  return 136;
}

size_t packCurrentDataSet(Writer& w, const ClockData& c) {
  WireTime offset;
  WireTime delay;
  // Offset and delay are differences between times, so the half-epoch argument is false whatever
  // the clock's setting; only an absolute time such as the one in packGlobalTimeDataSet uses it.
  toWireTime(c.current.offsetFromMaster, offset, false);
  toWireTime(c.current.oneWayDelay, delay, false);
  w.u16(62, c.current.stepsRemoved);
  w.time(64, offset);
  w.time(72, delay);
  return 80;
}

size_t packParentDataSet(Writer& w, const ClockData& c) {
  const ParentDataSet& p = c.parent;
  w.u8(63, p.parentCommunicationTechnology);
  w.bytes(64, p.parentUuid);
  w.u16(74, p.parentPortId);
  w.u16(78, p.parentLastSyncSequenceNumber);
  w.boolean(83, p.parentFollowUpCapable);
  w.boolean(87, p.parentExternalTiming);
  w.i16(90, p.parentVariance);
  w.boolean(95, p.parentStats);
  w.i16(98, p.observedVariance);
  w.i32(100, p.observedDrift);
  w.boolean(107, p.utcReasonable);
  w.u8(111, p.grandmasterCommunicationTechnology);
  w.bytes(112, p.grandmasterUuid);
  w.u16(122, p.grandmasterPortId);
  w.u8(127, p.grandmasterStratum);
  w.bytes(128, p.grandmasterIdentifier);
  w.i16(134, p.grandmasterVariance);
  w.boolean(139, p.grandmasterPreferred);
  w.boolean(143, p.grandmasterIsBoundaryClock);
  w.u16(146, p.grandmasterSequenceNumber);
  return 148;
}

size_t packPortDataSet(Writer& w, const ClockData& c) {
  const PortConfiguration& p = c.port;
  w.u16(62, p.portId);
  w.u8(67, p.portState);
  w.u16(70, p.lastSyncSequenceNumber);
  w.u16(74, p.lastGeneralSequenceNumber);
  w.u8(79, p.portCommunicationTechnology);
  w.bytes(80, p.portUuid);
  w.u16(90, p.portId);
  w.boolean(95, p.burstEnabled);
  w.u8(97, 4);
  w.u8(98, 2);
  w.u8(99, 2);
  w.bytes(100, p.subdomainAddress);
  // Big-endian like every other field of the message.
  w.u16(106, p.eventPortNumber);
  w.u16(110, p.generalPortNumber);
  return 112;
}

size_t packGlobalTimeDataSet(Writer& w, const ClockData& c) {
  PtpTime now;
  // The time is taken while the response is being packed, so it is the one payload that does not
  // come from ClockData alone.
  readHostTime(now);
  WireTime wire;
  toWireTime(now, wire, c.halfEpoch);
  w.time(60, wire);
  w.i16(70, c.globalTime.currentUtcOffset);
  w.boolean(75, c.globalTime.leap59);
  w.boolean(79, c.globalTime.leap61);
  w.u16(82, c.globalTime.epochNumber);
  return 84;
}

// record is 1-based and already checked against the entries in use.
size_t packForeignDataSet(Writer& w, const ClockData& c, uint16_t record) {
  // The subtraction needs record to be at least 1. A request for record 2 reads entry 1, and the
  // index sent back below is the 0-based 1.
  const MasterCandidate& m = c.foreignMasters[record - 1];
  w.u16(62, c.port.portId);
  w.u16(66, static_cast<uint16_t>(record - 1));
  w.u8(71, m.communicationTechnology);
  w.bytes(72, m.uuid);
  w.u16(82, m.portId);
  w.u16(86, m.syncCount);
  return 88;
}

bool addressedToPort(const ManagementMessage& request, const ClockData& c) {
  // Target port 0 addresses any port, so it matches whatever id this clock has.
  return request.targetPortId == 0 || request.targetPortId == c.port.portId;
}

}  // namespace

void decodeHeader(const uint8_t* data, size_t length, PtpHeader& out) {
  // The checks in Reader let every field be assigned even from a short datagram, so nothing from
  // an earlier use of out survives.
  const Reader r(data, length);
  out.versionPtp = r.u16(0);
  out.versionNetwork = r.u16(2);
  out.subdomain = r.bytes<16>(4);
  out.messageType = r.u8(20);
  out.sourceCommunicationTechnology = r.u8(21);
  out.sourceUuid = r.bytes<6>(22);
  out.sourcePortId = r.u16(28);
  out.sequenceId = r.u16(30);
  out.control = r.u8(32);
  out.flags = {r.u8(34), r.u8(35)};
}

void decodeSync(const uint8_t* data, size_t length, SyncBody& out) {
  const Reader r(data, length);
  out.originTimestamp = r.time(40);
  out.epochNumber = r.u16(48);
  out.currentUtcOffset = r.i16(50);
  out.grandmasterCommunicationTechnology = r.u8(53);
  out.grandmasterUuid = r.bytes<6>(54);
  out.grandmasterPortId = r.u16(60);
  out.grandmasterSequenceId = r.u16(62);
  out.grandmasterStratum = r.u8(67);
  out.grandmasterIdentifier = r.bytes<4>(68);
  out.grandmasterVariance = r.i16(74);
  out.grandmasterPreferred = r.boolean(77);
  out.grandmasterIsBoundaryClock = r.boolean(79);
  // Reads the low byte of the 16-bit value that packDelayReq stores at 82; the sign survives
  // because the byte itself is signed.
  out.syncInterval = r.i8(83);
  out.localClockVariance = r.i16(86);
  out.localStepsRemoved = r.u16(90);
  out.localClockStratum = r.u8(95);
  out.localClockIdentifier = r.bytes<4>(96);
  out.parentCommunicationTechnology = r.u8(101);
  out.parentUuid = r.bytes<6>(102);
  out.parentPortId = r.u16(110);
  out.estimatedMasterVariance = r.i16(114);
  out.estimatedMasterDrift = r.i32(116);
  out.utcReasonable = r.boolean(123);
}

void decodeFollowUp(const uint8_t* data, size_t length, FollowUpBody& out) {
  const Reader r(data, length);
  out.associatedSequenceId = r.u16(42);
  out.preciseOriginTimestamp = r.time(44);
}

void decodeDelayResp(const uint8_t* data, size_t length, DelayRespBody& out) {
  const Reader r(data, length);
  out.delayReceiptTimestamp = r.time(40);
  out.requestingSourceCommunicationTechnology = r.u8(49);
  out.requestingSourceUuid = r.bytes<6>(50);
  out.requestingSourcePortId = r.u16(56);
  out.requestingSourceSequenceId = r.u16(58);
}

void decodeManagement(const uint8_t* data, size_t length, ManagementMessage& out) {
  const Reader r(data, length);
  out.targetCommunicationTechnology = r.u8(41);
  out.targetUuid = r.bytes<6>(42);
  out.targetPortId = r.u16(48);
  out.startingBoundaryHops = r.i16(50);
  out.boundaryHops = r.i16(52);
  out.key = r.u8(55);
  out.parameterLength = r.u16(58);
  // Uses out.key, so the key has to be decoded first. For other requests the bytes at 62 are
  // ignored even when the datagram has them.
  out.recordIndex = out.key == kMmGetForeignDataSet ? r.u16(62) : 0;
}

void packHeaderTemplate(uint8_t* buffer, const ClockData& clock) {
  // Has to run before the first message is packed into a buffer, and again when the clock's
  // identity or one of these three flags changes, because the other packers keep what it wrote.
  Writer w(buffer);
  w.u16(0, 1);  // PTP version
  w.u16(2, 1);  // network version
  w.bytes(4, clock.defaults.subdomainName);
  // Holds the place of the message type, which beginMessage fills in.
  w.u8(20, 0);
  w.u8(21, clock.port.portCommunicationTechnology);
  w.bytes(22, clock.port.portUuid);
  uint8_t flags = 0;
  if (clock.defaults.externalTiming) flags |= kFlagExternalTiming;
  if (clock.defaults.followUpCapable) flags |= kFlagAssist;
  if (clock.defaults.boundaryClock) flags |= kFlagBoundaryClock;
  // Stores the whole byte instead of merging, so burst and parent-stats bits left by an earlier
  // message go too. All three clock flags together give 0x10 | 0x08 | 0x04 = 0x1C.
  w.u8(35, flags);
}

void packDelayReq(uint8_t* buffer, bool burst, const WireTime& origin,
                  const ClockData& clock) {
  Writer w(buffer);
  const ParentDataSet& p = clock.parent;
  const uint8_t setFlags = static_cast<uint8_t>((burst ? kFlagSyncBurst : 0) |
                                                (p.parentStats ? kFlagParentStats : 0));
  // Both variable flags are in the clear mask, so a burst or parent-stats bit set for the previous
  // message cannot carry over into this one.
  beginMessage(w, kMessageTypeEvent, kControlDelayReq, clock.port.lastSyncSequenceNumber,
               kFlagSyncBurst | kFlagParentStats, setFlags, kDelayReqLength, clock);
  w.time(40, origin);
  w.u16(48, clock.globalTime.epochNumber);
  w.i16(50, clock.globalTime.currentUtcOffset);
  // From here on the offsets mirror those in decodeSync, as both messages share one body layout; a
  // change on one side needs the same change on the other.
  w.u8(53, p.grandmasterCommunicationTechnology);
  w.bytes(54, p.grandmasterUuid);
  w.u16(60, p.grandmasterPortId);
  w.u16(62, p.grandmasterSequenceNumber);
  w.u8(67, p.grandmasterStratum);
  w.bytes(68, p.grandmasterIdentifier);
  w.i16(74, p.grandmasterVariance);
  w.boolean(77, p.grandmasterPreferred);
  w.boolean(79, p.grandmasterIsBoundaryClock);
  // The sync interval is a signed byte; byte 82 carries its sign extension.
  w.i16(82, clock.defaults.syncInterval);
  w.i16(86, clock.defaults.variance);
  w.u16(90, clock.current.stepsRemoved);
  w.u8(95, clock.defaults.stratum);
  w.bytes(96, clock.defaults.identifier);
  w.u8(101, p.parentCommunicationTechnology);
  w.bytes(102, p.parentUuid);
  w.u16(110, p.parentPortId);
  w.i16(114, p.observedVariance);
  w.i32(116, p.observedDrift);
  w.boolean(123, p.utcReasonable);
}

size_t packManagementResponse(uint8_t* buffer, const PtpHeader& requestHeader,
                              const ManagementMessage& request, const ClockData& clock) {
  Writer w(buffer);
  // The payload's size is not known yet, so the rest of the buffer is cleared. Parent stats and
  // burst are removed and no flag is added, whatever the clock's parent data set says.
  beginMessage(w, kMessageTypeGeneral, kControlManagement,
               clock.port.lastGeneralSequenceNumber, kFlagSyncBurst | kFlagParentStats, 0,
               kPtpBufferSize, clock);
  // The requester's source fields become the target, which sends the response back to the clock
  // that asked.
  w.u8(41, requestHeader.sourceCommunicationTechnology);
  w.bytes(42, requestHeader.sourceUuid);
  w.u16(48, requestHeader.sourcePortId);
  w.i16(50, 0x7FFF);
  // Hops the request has used, plus one: a start of 5 with 2 left gives 5 - 2 + 1 = 4. The sum is
  // done in int and then narrowed to the field.
  w.i16(52, static_cast<int16_t>(request.startingBoundaryHops - request.boundaryHops + 1));

  // Response key and parameter length per request; the parent data set
  // states 90 for its 88-byte payload, as peers know it.
  uint8_t key = kMmNull;
  uint16_t parameterLength = 0;
  size_t length = 0;
  // A case that answers sets key, parameter length and length together; one that does not leaves
  // all three at 0. Apart from the parent data set, the parameter length is the message length
  // less the 60 bytes before the payload, as in 136 - 60 = 76.
  switch (request.key) {
    case kMmObtainIdentity:
      key = kMmClockIdentity;
      parameterLength = 64;
      length = packIdentity(w, clock);
      break;
    case kMmGetDefaultDataSet:
      key = kMmDefaultDataSet;
      parameterLength = 76;
      length = packDefaultDataSet(w, clock);
      break;
    case kMmGetCurrentDataSet:
      key = kMmCurrentDataSet;
      parameterLength = 20;
      length = packCurrentDataSet(w, clock);
      break;
    case kMmGetParentDataSet:
      key = kMmParentDataSet;
      parameterLength = 90;
      length = packParentDataSet(w, clock);
      break;
    case kMmGetPortDataSet:
      if (addressedToPort(request, clock)) {
        key = kMmPortDataSet;
        parameterLength = 52;
        length = packPortDataSet(w, clock);
      }
      break;
    case kMmGetGlobalTimeDataSet:
      key = kMmGlobalTimeDataSet;
      parameterLength = 24;
      length = packGlobalTimeDataSet(w, clock);
      break;
    case kMmGetForeignDataSet: {
      uint16_t inUse = clock.defaults.numberOfForeignRecords;
      // The count is capped by the size of the table, so a count of 2 with capacity 1 allows
      // record 1 only.
      if (inUse > clock.foreignCapacity) inUse = clock.foreignCapacity;
      const uint16_t record = request.recordIndex;
      // The null test and the range test both guard the array access in packForeignDataSet; record
      // 0 would index before its start.
      if (addressedToPort(request, clock) && clock.foreignMasters && record >= 1 &&
          record <= inUse) {
        key = kMmForeignDataSet;
        parameterLength = 28;
        length = packForeignDataSet(w, clock, record);
      }
      break;
    }
    default:
      break;
  }
  // Written even when there is no response, after the header has changed too, so the caller has to
  // go by the returned length and not by the buffer.
  w.u8(55, key);
  w.u16(58, parameterLength);
  return length;
}

}  // namespace qv::ptp
