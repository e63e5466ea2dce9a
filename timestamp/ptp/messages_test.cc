/*
 * Checks the message code in two directions. Hand-written hex datagrams go through the decoders
 * and are compared field by field; packed messages are read back through those decoders or as raw
 * bytes. Packing tests mostly start from the sample clock and a buffer filled with 0xEE or holding
 * an earlier message, so a byte that is neither written nor cleared shows up. Expected numbers are
 * mostly literals that match the sample clock's contents, so a change to that clock means changing
 * them here too.
 */
#include "timestamp/ptp/messages.h"

#include "timestamp/ptp/clock_data.h"
#include "timestamp/ptp/testing/sample_clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qv::ptp {
namespace {

using qvtest::Bytes;

// Skips whatever is not a hex digit, so the literals can be spaced by field. high holds the first
// digit of a pair, with -1 meaning none is waiting: "3C" stores 3, then pushes 3 << 4 | 12 = 0x3C.
// A lone last digit is dropped, which the size assertions on the decoded messages would reveal.
Bytes hex(const char* text) {
  Bytes out;
  int high = -1;
  for (const char* p = text; *p; ++p) {
    if (!std::isxdigit(static_cast<unsigned char>(*p))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
                                                               : std::tolower(*p) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Reads the raw buffer without using the decoders, so a packed offset can be checked even if
// packer and decoder agreed on a wrong one.
uint16_t be16(const uint8_t* b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(const uint8_t* b, size_t at) {
  return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

// Header of the hand-made messages; control byte (32) and flags follow.
constexpr const char* kHeader =
    "0001 0001 5F44464C54 0000000000000000000000"  // versions, "_DFLT"
    "01 01 001B213C4D5E 0001 1234";                   // type, tech, UUID, port, sequence

TEST(PtpDecode, HandMadeMessagesYieldTheirFields) {
  // kHeader supplies bytes 0-31, so each appended literal starts at byte 32 with the control
  // field. The number in each row's comment is the offset of its first byte.
  const Bytes sync = hex(std::string(kHeader).append(
      "00 00 00 0A 00000000"                   // 32 control 0, flags 0x000A
      "00000005 80000007 0003 FFFE"            // 40 origin -5 s -7 ns, epoch, UTC -2
      "00 01 0A0B0C0D0E0F 0002 004D"           // 52 grandmaster tech, UUID, port, sequence
      "000000 04 44464C54 0000 F060 00 01 00 01"  // 64 stratum, "DFLT", variance, pref, bc
      "0000 FFFF 0000 F448 0000 0002"          // 80 sync interval, local variance, steps
      "000000 FF 47505300 00 01 090807060504"  // 92 stratum, "GPS", parent tech, UUID
      "0000 0003 0000 FFFB FFFE1DC0 000000 01"  // 108 parent port, variance, drift, UTC
      ).c_str());
  // A digit too many or too few would shift the fields behind it, so the test stops here before
  // reporting a string of misleading mismatches.
  ASSERT_EQ(sync.size(), kSyncLength);

  PtpHeader h;
  decodeHeader(sync.data(), sync.size(), h);
  EXPECT_EQ(h.versionPtp, 1);
  EXPECT_EQ(h.versionNetwork, 1);
  EXPECT_EQ(h.subdomain, (PtpSubdomain{'_', 'D', 'F', 'L', 'T'}));
  EXPECT_EQ(h.messageType, 1);
  EXPECT_EQ(h.sourceCommunicationTechnology, 1);
  EXPECT_EQ(h.sourceUuid, (PtpUuid{0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E}));
  EXPECT_EQ(h.sourcePortId, 1);
  EXPECT_EQ(h.sequenceId, 0x1234);
  EXPECT_EQ(h.control, kControlSync);
  EXPECT_EQ(h.flags[0], 0x00);
  // Flags byte 0x0A is 0x08 for assist plus 0x02 for leap 59.
  EXPECT_EQ(h.flags[1], kFlagAssist | kFlagLeap59);

  SyncBody s;
  decodeSync(sync.data(), sync.size(), s);
  // The decoder keeps the wire form: seconds as a magnitude and the sign in the top bit of the
  // nanoseconds, so -7 ns still reads 0x80000007.
  EXPECT_EQ(s.originTimestamp, (WireTime{5, 0x80000007u}));
  EXPECT_EQ(s.epochNumber, 3);
  EXPECT_EQ(s.currentUtcOffset, -2);
  EXPECT_EQ(s.grandmasterCommunicationTechnology, 1);
  EXPECT_EQ(s.grandmasterUuid, (PtpUuid{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
  EXPECT_EQ(s.grandmasterPortId, 2);
  EXPECT_EQ(s.grandmasterSequenceId, 77);
  EXPECT_EQ(s.grandmasterStratum, 4);
  EXPECT_EQ(s.grandmasterIdentifier, (PtpIdentifier{'D', 'F', 'L', 'T'}));
  // Bytes F0 60 are 61536 unsigned, and less 65536 that is -4000; this fails if the field is read
  // without its sign.
  EXPECT_EQ(s.grandmasterVariance, -4000);
  EXPECT_TRUE(s.grandmasterPreferred);
  EXPECT_TRUE(s.grandmasterIsBoundaryClock);
  // Comes from the second FF of the pair at 82, since the decoder takes byte 83 alone.
  EXPECT_EQ(s.syncInterval, -1);
  EXPECT_EQ(s.localClockVariance, -3000);
  EXPECT_EQ(s.localStepsRemoved, 2);
  EXPECT_EQ(s.localClockStratum, 255);
  EXPECT_EQ(s.localClockIdentifier, (PtpIdentifier{'G', 'P', 'S', 0}));
  EXPECT_EQ(s.parentCommunicationTechnology, 1);
  EXPECT_EQ(s.parentUuid, (PtpUuid{9, 8, 7, 6, 5, 4}));
  EXPECT_EQ(s.parentPortId, 3);
  EXPECT_EQ(s.estimatedMasterVariance, -5);
  // 0xFFFE1DC0 is the two's complement of 123456 (0x1E240), so all four bytes must be joined
  // before the sign applies.
  EXPECT_EQ(s.estimatedMasterDrift, -123456);
  EXPECT_TRUE(s.utcReasonable);

  const Bytes followUp = hex(std::string(kHeader).append(
      "02 00 00 08 00000000"     // control 2, flags assist
      "0000 1234 0000000A 1DCD6500"  // associated sequence, 10.5 s
      ).c_str());
  ASSERT_EQ(followUp.size(), kFollowUpLength);
  FollowUpBody f;
  decodeFollowUp(followUp.data(), followUp.size(), f);
  EXPECT_EQ(f.associatedSequenceId, 0x1234);
  // 0x1DCD6500 is 500,000,000 ns, the half second of 10.5 s.
  EXPECT_EQ(f.preciseOriginTimestamp, (WireTime{10, 500000000}));

  const Bytes delayResp = hex(std::string(kHeader).append(
      "03 00 00 08 00000000"
      "00000064 000003E8 00 01 001B21AABBCC 0001 002A"  // 100 s 1000 ns, requester
      ).c_str());
  ASSERT_EQ(delayResp.size(), kDelayRespLength);
  DelayRespBody d;
  decodeDelayResp(delayResp.data(), delayResp.size(), d);
  EXPECT_EQ(d.delayReceiptTimestamp, (WireTime{100, 1000}));
  EXPECT_EQ(d.requestingSourceCommunicationTechnology, 1);
  EXPECT_EQ(d.requestingSourceUuid, (PtpUuid{0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(d.requestingSourcePortId, 1);
  EXPECT_EQ(d.requestingSourceSequenceId, 42);

  // The record index is read only for the foreign data set request.
  struct Case {
    const char* what;
    const char* key;
    uint16_t recordIndex;
  };
  // The keys are hex text: "14" is 20, kMmGetForeignDataSet. Both messages carry 2 at offset 62,
  // so the 0 expected for the second shows that the key decides, not the missing bytes.
  const Case managementCases[] = {{"get foreign data set", "14", 2},
                                  {"get default data set", "07", 0}};
  for (const Case& c : managementCases) {
    SCOPED_TRACE(c.what);
    const Bytes mm = hex(std::string(kHeader).append("04 00 00 08 00000000")
                             .append("00 FF 000000000000 0003 0005 0002 00")
                             .append(c.key)
                             .append("0000 0004 0000 0002")
                             .c_str());
    // 60 bytes before the payload plus 4 of parameters, with the record index in the last two.
    ASSERT_EQ(mm.size(), 64u);
    ManagementMessage m;
    decodeManagement(mm.data(), mm.size(), m);
    EXPECT_EQ(m.targetCommunicationTechnology, 255);
    EXPECT_EQ(m.targetUuid, (PtpUuid{}));
    EXPECT_EQ(m.targetPortId, 3);
    EXPECT_EQ(m.startingBoundaryHops, 5);
    EXPECT_EQ(m.boundaryHops, 2);
    EXPECT_EQ(m.parameterLength, 4);
    EXPECT_EQ(m.recordIndex, c.recordIndex);
  }
}

TEST(PtpDecode, BytesPastTheDatagramReadAsZero) {
  // A buffer still full of an earlier message: a 40-byte datagram must not
  // pick up its old body.
  uint8_t buffer[kPtpBufferSize];
  std::memset(buffer, 0x5A, sizeof buffer);
  SyncBody s;
  // The buffer really holds 0x5A past byte 40, so the zeros expected below can only come from the
  // length check.
  decodeSync(buffer, kHeaderLength, s);
  EXPECT_EQ(s.originTimestamp, (WireTime{0, 0}));
  EXPECT_EQ(s.grandmasterUuid, (PtpUuid{}));
  EXPECT_FALSE(s.utcReasonable);
  ManagementMessage m;
  decodeManagement(buffer, kHeaderLength, m);
  EXPECT_EQ(m.key, 0);
  EXPECT_EQ(m.targetPortId, 0);

  PtpHeader h;
  // Length 30 leaves the port id at 28-29 as the last readable field; the sequence id starts at 30
  // and reads 0.
  decodeHeader(buffer, 30, h);  // cut inside the sequence id
  EXPECT_EQ(h.sourcePortId, 0x5A5A);
  EXPECT_EQ(h.sequenceId, 0);
  EXPECT_EQ(h.control, 0);
  // The version in h was 0x5A5A from the call before, so 0 shows that null data with a nonzero
  // length still overwrites the record.
  decodeHeader(nullptr, 40, h);
  EXPECT_EQ(h.versionPtp, 0);
}

TEST(PtpPack, HeaderTemplateCarriesClockIdentityAndFlags) {
  ClockData clock = test::sampleClock();
  uint8_t buffer[kPtpBufferSize];
  // The template leaves bytes 28-34 alone, so the zeros expected there come from this fill.
  std::memset(buffer, 0, sizeof buffer);
  packHeaderTemplate(buffer, clock);
  const Bytes expected = hex(
      "0001 0001 5F44464C54 0000000000000000000000"
      "00 01 021122334455 0000 0000 00 00 00 08");
  // Stops after the flags byte, the last one the template writes.
  EXPECT_EQ(Bytes(buffer, buffer + 36), expected);

  struct Case {
    bool externalTiming, followUpCapable, boundaryClock;
    uint8_t flags;
  };
  // Each flag alone, none, and then all three, where 0x10 | 0x08 | 0x04 = 0x1C.
  const Case cases[] = {{false, false, false, 0x00}, {false, true, false, 0x08},
                        {true, false, false, 0x10},  {false, false, true, 0x04},
                        {true, true, true, 0x1C}};
  for (const Case& c : cases) {
    clock.defaults.externalTiming = c.externalTiming;
    clock.defaults.followUpCapable = c.followUpCapable;
    clock.defaults.boundaryClock = c.boundaryClock;
    // Packs over the previous case's buffer, so the step from 0x08 to 0x10 also shows that old
    // flags are replaced and not merged.
    packHeaderTemplate(buffer, clock);
    EXPECT_EQ(buffer[35], c.flags) << c.externalTiming << c.followUpCapable << c.boundaryClock;
  }
}

// (offset, size) of every field a message writes after the header.
using Fields = std::vector<std::pair<size_t, size_t>>;

// Bytes 40..length-1 outside fields must be 0.
void expectReservedZero(const uint8_t* buffer, size_t length, const Fields& fields) {
  // One mark per byte of the message. A field that a packer writes but the list leaves out is
  // reported as a reserved byte if its value is not 0, so the list has to follow the packer.
  std::vector<bool> used(length, false);
  for (auto [at, size] : fields) {
    // The second bound keeps a field that reaches past the message from marking outside the
    // vector.
    for (size_t i = at; i < at + size && i < length; ++i) used[i] = true;
  }
  for (size_t i = kHeaderLength; i < length; ++i) {
    if (!used[i]) {
      EXPECT_EQ(buffer[i], 0) << "reserved byte " << i;
    }
  }
}

TEST(PtpPack, DelayReqFromTheClockDataSets) {
  ClockData clock = test::sampleClock();
  uint8_t buffer[kPtpBufferSize];
  std::memset(buffer, 0xEE, sizeof buffer);  // left over from an earlier message
  packHeaderTemplate(buffer, clock);
  // Stands in for a burst message sent before from this buffer. Packing with burst false has to
  // turn 0x48 into 0x28: burst removed, the sample clock's parent stats added, assist kept.
  buffer[35] |= kFlagSyncBurst;
  packDelayReq(buffer, false, WireTime{7, 0x80000009u}, clock);

  PtpHeader h;
  decodeHeader(buffer, kDelayReqLength, h);
  EXPECT_EQ(h.messageType, 1);
  EXPECT_EQ(h.control, kControlDelayReq);
  EXPECT_EQ(h.sourcePortId, 1);
  EXPECT_EQ(h.sequenceId, 0x1111);  // the last sync sequence number
  EXPECT_EQ(buffer[33], 0);
  EXPECT_EQ(h.flags[0], 0);
  EXPECT_EQ(h.flags[1], kFlagAssist | kFlagParentStats);  // burst cleared, stats set

  SyncBody s;
  // decodeSync serves here because Delay_Req has the same body as Sync, so this checks the packer
  // and the decoder against each other.
  decodeSync(buffer, kDelayReqLength, s);
  EXPECT_EQ(s.originTimestamp, (WireTime{7, 0x80000009u}));
  EXPECT_EQ(s.epochNumber, 0x0708);
  EXPECT_EQ(s.currentUtcOffset, -37);
  EXPECT_EQ(s.grandmasterCommunicationTechnology, 1);
  EXPECT_EQ(s.grandmasterUuid, clock.parent.grandmasterUuid);
  EXPECT_EQ(s.grandmasterPortId, 0x0304);
  EXPECT_EQ(s.grandmasterSequenceId, 0x0506);
  EXPECT_EQ(s.grandmasterStratum, 3);
  EXPECT_EQ(s.grandmasterIdentifier, clock.parent.grandmasterIdentifier);
  EXPECT_EQ(s.grandmasterVariance, -1000);
  EXPECT_TRUE(s.grandmasterPreferred);
  EXPECT_FALSE(s.grandmasterIsBoundaryClock);
  EXPECT_EQ(s.syncInterval, -2);
  EXPECT_EQ(buffer[82], 0xFF);  // sign extension of the sync interval
  EXPECT_EQ(s.localClockVariance, -4000);
  EXPECT_EQ(s.localStepsRemoved, 3);
  EXPECT_EQ(s.localClockStratum, 255);
  EXPECT_EQ(s.localClockIdentifier, clock.defaults.identifier);
  EXPECT_EQ(s.parentCommunicationTechnology, 1);
  EXPECT_EQ(s.parentUuid, clock.parent.parentUuid);
  EXPECT_EQ(s.parentPortId, 0x0203);
  EXPECT_EQ(s.estimatedMasterVariance, -55);
  EXPECT_EQ(s.estimatedMasterDrift, -123456);
  EXPECT_TRUE(s.utcReasonable);
  // The entry {82, 2} includes the sign byte of the sync interval, which is 0xFF here and would
  // otherwise count as a reserved byte that is not 0.
  expectReservedZero(buffer, kDelayReqLength,
                     {{40, 8}, {48, 2}, {50, 2}, {53, 1}, {54, 6}, {60, 2}, {62, 2}, {67, 1},
                      {68, 4}, {74, 2}, {77, 1}, {79, 1}, {82, 2}, {86, 2}, {90, 2}, {95, 1},
                      {96, 4}, {101, 1}, {102, 6}, {110, 2}, {114, 2}, {116, 4}, {123, 1}});

  // The template is not packed again, so this also shows that its bits outlast a message: 0x28
  // loses parent stats and keeps assist, 0x08.
  clock.parent.parentStats = false;
  packDelayReq(buffer, false, WireTime{0, 0}, clock);
  EXPECT_EQ(buffer[35], kFlagAssist);
}

TEST(PtpPack, ManagementResponsesByRequestKey) {
  struct Case {
    const char* what;
    uint8_t key;
    uint16_t targetPort;
    uint16_t record;
    size_t length;  // 0: no response
    uint8_t responseKey;
    uint16_t parameterLength;
    Fields fields;  // after the management fields (41-59)
  };
  // The identity field runs to byte 123 but only its 13 characters are listed, so the padding
  // behind them is checked to be 0.
  const Fields identity = {{63, 1}, {64, 6}, {74, 2}, {76, 13}};
  const Fields defaults = {{63, 1}, {64, 6},  {74, 2},  {79, 1},   {80, 4},  {86, 2},
                           {91, 1}, {95, 1},  {99, 1},  {103, 1},  {107, 1}, {111, 1},
                           {112, 16}, {130, 2}, {134, 2}};
  const Fields current = {{62, 2}, {64, 8}, {72, 8}};
  const Fields parent = {{63, 1},  {64, 6},  {74, 2},  {78, 2},  {83, 1},  {87, 1},  {90, 2},
                         {95, 1},  {98, 2},  {100, 4}, {107, 1}, {111, 1}, {112, 6}, {122, 2},
                         {127, 1}, {128, 4}, {134, 2}, {139, 1}, {143, 1}, {146, 2}};
  const Fields port = {{62, 2}, {67, 1}, {70, 2}, {74, 2},  {79, 1},  {80, 6}, {90, 2},
                       {95, 1}, {97, 1}, {98, 1}, {99, 1},  {100, 4}, {106, 2}, {110, 2}};
  const Fields global = {{60, 8}, {70, 2}, {75, 1}, {79, 1}, {82, 2}};
  const Fields foreign = {{62, 2}, {66, 2}, {71, 1}, {72, 6}, {82, 2}, {86, 2}};
  // Keys and lengths are plain numbers here, so a wrong constant in the header would show. A
  // response key is the request key plus one. The rows without a response cover a wrong port, a
  // record out of range and keys that have no answer.
  const Case cases[] = {
      {"obtain identity", 1, 0, 0, 124, 2, 64, identity},
      {"default data set", 7, 0, 0, 136, 8, 76, defaults},
      {"current data set", 10, 0, 0, 80, 11, 20, current},
      {"parent data set", 12, 0, 0, 148, 13, 90, parent},
      {"port data set, any port", 14, 0, 0, 112, 15, 52, port},
      {"port data set, our port", 14, 1, 0, 112, 15, 52, port},
      {"port data set, other port", 14, 2, 0, 0, 0, 0, {}},
      {"global time data set", 16, 0, 0, 84, 17, 24, global},
      {"foreign record 1", 20, 0, 1, 88, 21, 28, foreign},
      {"foreign record 2, our port", 20, 1, 2, 88, 21, 28, foreign},
      {"foreign record 0", 20, 0, 0, 0, 0, 0, {}},
      {"foreign record past those in use", 20, 0, 3, 0, 0, 0, {}},
      {"foreign record, other port", 20, 2, 1, 0, 0, 0, {}},
      {"a command, not a request", 3, 0, 0, 0, 0, 0, {}},
      {"unknown key", 99, 0, 0, 0, 0, 0, {}},
  };
  // Record 2 is answered and record 3 refused, so these rows depend on the sample clock offering
  // exactly two foreign records.
  const ClockData clock = test::sampleClock();
  PtpHeader request{};
  request.sourceCommunicationTechnology = 1;
  request.sourceUuid = {0x00, 0x1B, 0x21, 0x01, 0x02, 0x03};
  request.sourcePortId = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagementMessage m{};
    m.key = c.key;
    m.targetPortId = c.targetPort;
    m.recordIndex = c.record;
    m.startingBoundaryHops = 5;
    m.boundaryHops = 2;
    uint8_t buffer[kPtpBufferSize];
    // Filled anew for each case, so a row cannot pass thanks to bytes left by the one before.
    std::memset(buffer, 0xEE, sizeof buffer);
    packHeaderTemplate(buffer, clock);
    // Both bits are put in by hand because a response has to drop them; the flags check below
    // expects assist alone, although this clock does have parent stats.
    buffer[35] |= kFlagSyncBurst | kFlagParentStats;
    const size_t length = packManagementResponse(buffer, request, m, clock);
    EXPECT_EQ(length, c.length);
    // Checked before the early continue: a request without a response still gets key 0 and
    // parameter length 0 in the buffer.
    EXPECT_EQ(buffer[55], c.responseKey);
    EXPECT_EQ(be16(buffer, 58), c.parameterLength);
    if (c.length == 0) continue;

    EXPECT_EQ(buffer[20], 2);
    EXPECT_EQ(buffer[32], kControlManagement);
    EXPECT_EQ(be16(buffer, 28), 1);       // port id
    EXPECT_EQ(be16(buffer, 30), 0x2222);  // last general sequence number
    EXPECT_EQ(buffer[35], kFlagAssist);   // stats and burst cleared
    EXPECT_EQ(buffer[41], 1);
    // The response's target is the requester's own UUID, taken from the request header and not
    // from the request's target fields.
    EXPECT_EQ(Bytes(buffer + 42, buffer + 48), hex("001B21010203"));
    EXPECT_EQ(be16(buffer, 48), 4);
    EXPECT_EQ(be16(buffer, 50), 0x7FFF);
    EXPECT_EQ(be16(buffer, 52), 4);  // 5 - 2 + 1
    // The management fields shared by the responses; the payload fields of the case are added to
    // them.
    Fields all = {{41, 1}, {42, 6}, {48, 2}, {50, 2}, {52, 2}, {55, 1}, {58, 2}};
    all.insert(all.end(), c.fields.begin(), c.fields.end());
    expectReservedZero(buffer, length, all);
  }
}

TEST(PtpPack, ManagementPayloadValues) {
  ClockData clock = test::sampleClock();
  const PtpHeader request{};
  uint8_t b[kPtpBufferSize];
  ManagementMessage m{};

  m.key = kMmObtainIdentity;
  packManagementResponse(b, request, m, clock);
  // Building the string stops at the first zero byte, so this also needs the padding right after
  // the text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 76)), "Varnoth;1.0.0");
  EXPECT_EQ(be16(b, 74), 0x0102);

  // The default data set's booleans sit in the last byte of 4-byte words.
  m.key = kMmGetDefaultDataSet;
  clock.defaults.externalTiming = true;
  packManagementResponse(b, request, m, clock);
  // Five words from byte 88: follow-up capable, preferred, initializable, external timing and
  // boundary clock. The fourth is 1 because of the line that sets external timing above.
  EXPECT_EQ(Bytes(b + 88, b + 108), hex("00000001 00000000 00000001 00000001 00000000"));
  EXPECT_EQ(b[111], 0xFE);  // sync interval -2

  m.key = kMmGetPortDataSet;
  packManagementResponse(b, request, m, clock);
  // 9929 is 0x26 * 256 + 0xC9; a little-endian write would give C9 26.
  EXPECT_EQ(Bytes(b + 106, b + 108), hex("26C9"));  // 9929, big-endian
  EXPECT_EQ(Bytes(b + 110, b + 112), hex("26CA"));  // 9930
  EXPECT_EQ(b[67], kStateSlave);
  EXPECT_EQ(be16(b, 70), 0x1111);
  EXPECT_EQ(be16(b, 74), 0x2222);

  m.key = kMmGetCurrentDataSet;
  // Both parts of a negative time are negative here. On the wire they become the magnitudes 1 and
  // 5 with the top bit of the nanoseconds set, hence 0x80000005.
  clock.current.offsetFromMaster = {-1, -5};
  packManagementResponse(b, request, m, clock);
  EXPECT_EQ(be16(b, 62), 3);
  EXPECT_EQ(be32(b, 64), 1u);
  EXPECT_EQ(be32(b, 68), 0x80000005u);
  // The one-way delay starts at 72, so its nanoseconds are at 76.
  EXPECT_EQ(be32(b, 76), 250000u);

  m.key = kMmGetForeignDataSet;
  m.recordIndex = 2;
  packManagementResponse(b, request, m, clock);
  EXPECT_EQ(be16(b, 66), 1);  // n - 1
  EXPECT_EQ(Bytes(b + 72, b + 78), hex("C1C2C3C4C5C6"));
  EXPECT_EQ(be16(b, 82), 8);
  EXPECT_EQ(be16(b, 86), 40);
  // Record 2 was answered just above; with room for one entry the same request gets length 0.
  clock.foreignCapacity = 1;  // never past the table, whatever the count says
  EXPECT_EQ(packManagementResponse(b, request, m, clock), 0u);

  // The global time is the host clock now, with the clock's half epoch.
  qvtest::FakeClock fake;
  // The result of 3.5 s means the fake clock starts at 1 s before this advance of 2.5 s.
  fake.advanceMicros(2500000);  // 3.5 s
  m.key = kMmGetGlobalTimeDataSet;
  packManagementResponse(b, request, m, clock);
  EXPECT_EQ(be32(b, 60), 3u);
  EXPECT_EQ(be32(b, 64), 500000000u);
  // be16 returns an unsigned value, so the expected -37 is cast to match: 65499.
  EXPECT_EQ(be16(b, 70), static_cast<uint16_t>(-37));
  EXPECT_EQ(b[75], 1);
  EXPECT_EQ(b[79], 0);
  EXPECT_EQ(be16(b, 82), 0x0708);
  clock.halfEpoch = true;
  packManagementResponse(b, request, m, clock);
  // The half epoch adds 0x7FFFFFFF to the seconds, giving 0x80000002. That is past the signed
  // range, so the sum is done in unsigned numbers.
  EXPECT_EQ(be32(b, 60), 3u + 0x7FFFFFFFu);
}

}  // namespace
}  // namespace qv::ptp
