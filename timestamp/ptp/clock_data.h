// The data sets of a PTP clock as the message packers read them, the
// foreign master table entries, and the engine's options. A device clock
// embeds one ClockData; it is plain data, copied byte for byte from the
// template clock.
#ifndef QV_TIMESTAMP_PTP_CLOCK_DATA_H
#define QV_TIMESTAMP_PTP_CLOCK_DATA_H

#include "timestamp/ptp/messages.h"
#include "timestamp/ptp/time.h"

#include <cstdint>

namespace qv::ptp {

constexpr uint16_t kEventPort = 9929;
constexpr uint16_t kGeneralPort = 9930;

// Port states, numbered as in IEEE 1588-2002.
enum PtpPortState : uint8_t {
  kStateInitializing = 0,
  kStateFaulty = 1,
  kStateDisabled = 2,
  kStateListening = 3,
  kStatePreMaster = 4,
  kStateMaster = 5,
  kStatePassive = 6,
  kStateUncalibrated = 7,
  kStateSlave = 8,
};

struct DefaultDataSet {
  uint8_t communicationTechnology;
  PtpUuid uuid;
  uint16_t portField;
  uint8_t stratum;
  PtpIdentifier identifier;
  int16_t variance;
  bool followUpCapable;
  bool preferred;
  bool initializable;
  bool externalTiming;
  bool boundaryClock;
  int8_t syncInterval;
  PtpSubdomain subdomainName;
  uint16_t numberOfPorts;
  uint16_t numberOfForeignRecords;  // foreign master entries in use
};

struct CurrentDataSet {
  uint16_t stepsRemoved;
  PtpTime offsetFromMaster;
  PtpTime oneWayDelay;
};

struct ParentDataSet {
  uint8_t parentCommunicationTechnology;
  PtpUuid parentUuid;
  uint16_t parentPortId;
  uint16_t parentLastSyncSequenceNumber;
  bool parentFollowUpCapable;
  bool parentExternalTiming;
  int16_t parentVariance;
  bool parentStats;
  int16_t observedVariance;
  int32_t observedDrift;
  bool utcReasonable;
  uint8_t grandmasterCommunicationTechnology;
  PtpUuid grandmasterUuid;
  uint16_t grandmasterPortId;
  uint8_t grandmasterStratum;
  PtpIdentifier grandmasterIdentifier;
  int16_t grandmasterVariance;
  bool grandmasterPreferred;
  bool grandmasterIsBoundaryClock;
  uint16_t grandmasterSequenceNumber;
};

struct GlobalTimeDataSet {
  int16_t currentUtcOffset;
  bool leap59;
  bool leap61;
  uint16_t epochNumber;
};

struct PortConfiguration {
  uint8_t portState;  // PtpPortState
  uint16_t lastSyncSequenceNumber;     // counts sent event messages
  uint16_t lastGeneralSequenceNumber;  // counts sent general messages
  std::array<uint8_t, 4> subdomainAddress;
  uint16_t eventPortNumber;
  uint16_t generalPortNumber;
  uint8_t portCommunicationTechnology;
  PtpUuid portUuid;
  uint16_t portId;
  bool burstEnabled;
};

// One entry of a clock's foreign master table.
struct MasterCandidate {
  uint8_t communicationTechnology;
  PtpUuid uuid;
  uint16_t portId;
  uint16_t syncCount;
  PtpHeader header;  // of the latest recorded Sync
  SyncBody body;
};

struct ClockData {
  DefaultDataSet defaults;
  CurrentDataSet current;
  ParentDataSet parent;
  GlobalTimeDataSet globalTime;
  PortConfiguration port;
  // The clock's foreign master table: foreignCapacity entries, of which
  // defaults.numberOfForeignRecords are in use. Owned by the clock.
  MasterCandidate* foreignMasters;
  uint16_t foreignCapacity;
  bool halfEpoch;
};

// Options shared by all clocks of the process; the values are the engine's
// fixed configuration.
struct EngineOptions {
  int8_t syncInterval = 0;  // log2 seconds
  PtpSubdomain subdomainName = {'_', 'D', 'F', 'L', 'T'};
  PtpIdentifier clockIdentifier = {'D', 'F', 'L', 'T'};
  int16_t clockVariance = -4000;
  uint8_t clockStratum = 4;  // forced to 255: the engine is slave-only
  bool preferred = false;
  int16_t currentUtcOffset = 0;
  uint16_t epochNumber = 0;
  char unicastAddress[16] = {};  // dotted IPv4 text; empty = no default target
  int32_t delayFilterStiffness = 6;
  PtpTime inboundLatency = {0, 0};
  PtpTime outboundLatency = {0, 0};
  uint16_t maxForeignRecords = 5;
  bool slaveOnly = true;
  bool halfEpoch = false;
};

}  // namespace qv::ptp

#endif
