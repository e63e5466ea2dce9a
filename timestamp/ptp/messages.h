// PTP version 1 (IEEE 1588-2002) messages as the engine reads and writes
// them: decoders from received bytes into host-order records, and packers
// that build the engine's own messages into a send buffer. Nothing here
// touches a socket.
//
// Decoders take the datagram and its length; bytes at or past the length
// read as 0, so a short datagram never exposes stale buffer contents. The
// caller checks the minimum length of each message kind before acting on it.
#ifndef QV_TIMESTAMP_PTP_MESSAGES_H
#define QV_TIMESTAMP_PTP_MESSAGES_H

#include "timestamp/ptp/time.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv::ptp {

using PtpUuid = std::array<uint8_t, 6>;
using PtpSubdomain = std::array<uint8_t, 16>;
using PtpIdentifier = std::array<uint8_t, 4>;

// Sizes of the send and receive buffers and of each message kind.
constexpr size_t kPtpBufferSize = 300;
constexpr size_t kHeaderLength = 40;
constexpr size_t kSyncLength = 124;  // Sync and Delay_Req
constexpr size_t kDelayReqLength = 124;
constexpr size_t kFollowUpLength = 52;
constexpr size_t kDelayRespLength = 60;
constexpr size_t kManagementLength = 60;  // before the payload

// Control field values.
enum PtpControl : uint8_t {
  kControlSync = 0,
  kControlDelayReq = 1,
  kControlFollowUp = 2,
  kControlDelayResp = 3,
  kControlManagement = 4,
};

// Bits of the second flags byte (offset 35).
constexpr uint8_t kFlagLeap61 = 0x01;
constexpr uint8_t kFlagLeap59 = 0x02;
constexpr uint8_t kFlagBoundaryClock = 0x04;
constexpr uint8_t kFlagAssist = 0x08;
constexpr uint8_t kFlagExternalTiming = 0x10;
constexpr uint8_t kFlagParentStats = 0x20;
constexpr uint8_t kFlagSyncBurst = 0x40;

// Management message keys.
enum PtpManagementKey : uint8_t {
  kMmNull = 0,
  kMmObtainIdentity = 1,
  kMmClockIdentity = 2,
  kMmInitializeClock = 3,
  kMmSetSubdomain = 4,
  kMmClearDesignatedPreferredMaster = 5,
  kMmSetDesignatedPreferredMaster = 6,
  kMmGetDefaultDataSet = 7,
  kMmDefaultDataSet = 8,
  kMmUpdateDefaultDataSet = 9,
  kMmGetCurrentDataSet = 10,
  kMmCurrentDataSet = 11,
  kMmGetParentDataSet = 12,
  kMmParentDataSet = 13,
  kMmGetPortDataSet = 14,
  kMmPortDataSet = 15,
  kMmGetGlobalTimeDataSet = 16,
  kMmGlobalTimeDataSet = 17,
  kMmUpdateGlobalTimeProperties = 18,
  kMmGotoFaultyState = 19,
  kMmGetForeignDataSet = 20,
  kMmForeignDataSet = 21,
  kMmSetSyncInterval = 22,
  kMmDisablePort = 23,
  kMmEnablePort = 24,
  kMmDisableBurst = 25,
  kMmEnableBurst = 26,
  kMmSetTime = 27,
};

// "Varnoth;1.0.0", zero padded, in the identity response.
constexpr size_t kManufacturerIdentityLength = 48;
extern const char kManufacturerIdentity[];

struct PtpHeader {
  uint16_t versionPtp;
  uint16_t versionNetwork;
  PtpSubdomain subdomain;
  uint8_t messageType;
  uint8_t sourceCommunicationTechnology;
  PtpUuid sourceUuid;
  uint16_t sourcePortId;
  uint16_t sequenceId;
  uint8_t control;
  std::array<uint8_t, 2> flags;  // as received; flags[1] holds the kFlag bits
};

// Body of Sync and Delay_Req.
struct SyncBody {
  WireTime originTimestamp;
  uint16_t epochNumber;
  int16_t currentUtcOffset;
  uint8_t grandmasterCommunicationTechnology;
  PtpUuid grandmasterUuid;
  uint16_t grandmasterPortId;
  uint16_t grandmasterSequenceId;
  uint8_t grandmasterStratum;
  PtpIdentifier grandmasterIdentifier;
  int16_t grandmasterVariance;
  bool grandmasterPreferred;
  bool grandmasterIsBoundaryClock;
  int8_t syncInterval;
  int16_t localClockVariance;
  uint16_t localStepsRemoved;
  uint8_t localClockStratum;
  PtpIdentifier localClockIdentifier;
  uint8_t parentCommunicationTechnology;
  PtpUuid parentUuid;
  uint16_t parentPortId;
  int16_t estimatedMasterVariance;
  int32_t estimatedMasterDrift;
  bool utcReasonable;
};

struct FollowUpBody {
  uint16_t associatedSequenceId;
  WireTime preciseOriginTimestamp;
};

struct DelayRespBody {
  WireTime delayReceiptTimestamp;
  uint8_t requestingSourceCommunicationTechnology;
  PtpUuid requestingSourceUuid;
  uint16_t requestingSourcePortId;
  uint16_t requestingSourceSequenceId;
};

struct ManagementMessage {
  uint8_t targetCommunicationTechnology;
  PtpUuid targetUuid;
  uint16_t targetPortId;
  int16_t startingBoundaryHops;
  int16_t boundaryHops;
  uint8_t key;
  uint16_t parameterLength;
  uint16_t recordIndex;  // read only for kMmGetForeignDataSet, else 0
};

void decodeHeader(const uint8_t* data, size_t length, PtpHeader& out);
void decodeSync(const uint8_t* data, size_t length, SyncBody& out);
void decodeFollowUp(const uint8_t* data, size_t length, FollowUpBody& out);
void decodeDelayResp(const uint8_t* data, size_t length, DelayRespBody& out);
void decodeManagement(const uint8_t* data, size_t length, ManagementMessage& out);

struct ClockData;

// The packers write into a send buffer of kPtpBufferSize bytes.
//
// Header template: bytes 0-27 and the flags of byte 35 from the clock. The
// other packers keep those bytes and write everything else of their message,
// reserved bytes as 0.
void packHeaderTemplate(uint8_t* buffer, const ClockData& clock);
// A Delay_Req (kDelayReqLength bytes) carrying origin; its sequence id is the
// clock's last sync sequence number. burst sets the burst flag (the engine,
// with bursts off, passes false); the parent-stats flag follows the clock.
void packDelayReq(uint8_t* buffer, bool burst, const WireTime& origin,
                  const ClockData& clock);
// The response to a management request; its sequence id is the clock's last
// general sequence number. Returns its length in bytes, or 0 when the
// request gets no response (unknown key, wrong port, record out of range).
size_t packManagementResponse(uint8_t* buffer, const PtpHeader& requestHeader,
                              const ManagementMessage& request, const ClockData& clock);

}  // namespace qv::ptp

#endif
