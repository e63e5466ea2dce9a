// The packed messages as an independent dissector reads them: Debian's
// tshark decodes a capture file written here. Skipped where tshark is not
// installed.
#include "timestamp/ptp/clock_data.h"
#include "timestamp/ptp/messages.h"
#include "timestamp/ptp/testing/sample_clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qv::ptp {
namespace {

using qvtest::Bytes;

// A pcap file of raw IPv4 packets (link type 101), one UDP datagram each,
// 127.0.0.1 to 127.0.0.2.
class Capture {
 public:
  // Puts the 24-byte pcap file header at the front of data_ before any packet can be added: magic
  // number, format version 2.4, two zero words, the largest packet length, then the link type.
  // With link type 101 a record starts straight at the IPv4 header, so add() writes no Ethernet
  // framing.
  Capture() {
    put32(0xA1B2C3D4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);
  }
  // Appends one record: a 16-byte pcap header, the 20-byte IPv4 header, the 8-byte UDP header and
  // the payload. The payload is copied, so the caller may reuse its buffer at once. The IPv4 and
  // UDP fields are big-endian and are therefore set byte by byte, while put16 and put32 serve only
  // the pcap fields.
  void add(const uint8_t* payload, size_t length, uint16_t port) {
    Bytes ip = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 2};
    // The IPv4 total length counts both headers: a 100-byte payload gives 128, stored as 0x00
    // 0x80. The field has 16 bits, so length must stay at or below 65507.
    const size_t total = 20 + 8 + length;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    // The IPv4 header checksum is the inverted ones' complement sum of the ten 16-bit words, taken
    // while bytes 10 and 11 are still zero. For a 100-byte payload the words add up to 0x18395,
    // the carry folds back in to give 0x8396, and the inverse 0x7C69 is stored as 7C 69.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += ip[i] << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    const uint16_t udpLength = static_cast<uint16_t>(8 + length);
    // The source port is fixed at 0x9C40 (40000), and only the destination port varies. The UDP
    // length includes its own 8 bytes. A zero UDP checksum over IPv4 means that none was computed,
    // so the payload needs no summing.
    const Bytes udp = {0x9C, 0x40, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                       static_cast<uint8_t>(udpLength >> 8), static_cast<uint8_t>(udpLength),
                       0, 0};
    // The packet's number doubles as its capture time in seconds, with zero microseconds, so
    // records are in time order and the file comes out the same on each run.
    put32(++packets_);
    put32(0);
    // Captured length and original length are equal because no packet is cut short.
    put32(static_cast<uint32_t>(total));
    put32(static_cast<uint32_t>(total));
    data_.insert(data_.end(), ip.begin(), ip.end());
    data_.insert(data_.end(), udp.begin(), udp.end());
    data_.insert(data_.end(), payload, payload + length);
  }
  bool write(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data_.data(), 1, data_.size(), f) == data_.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, since buffered data may fail to reach the disk only at that point.
    return std::fclose(f) == 0 && ok;
  }

 private:
  // Low byte first, whatever the host's byte order. The magic number thus lands as D4 C3 B2 A1,
  // from which a pcap reader knows that the file's own fields are little-endian.
  void put16(uint16_t v) {
    data_.push_back(static_cast<uint8_t>(v));
    data_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void put32(uint32_t v) {
    put16(static_cast<uint16_t>(v));
    put16(static_cast<uint16_t>(v >> 16));
  }
  Bytes data_;
  uint32_t packets_ = 0;
};

// What tshark shows for one field of one packet.
struct Expect {
  // tshark's frame number, which starts at 1 and follows the order of the Capture::add calls.
  int packet;
  const char* field;
  // Compared as text, so it must match tshark's own formatting: decimal, hex with a prefix, or
  // bare hex bytes, depending on the field.
  std::string value;
};

// tshark -T fields: one line per packet, one tab-separated column per field.
std::map<int, std::map<std::string, std::string>> dissect(const std::string& path,
                                                          const std::vector<std::string>& fields) {
  // The -d options have both UDP ports decoded as PTP. occurrence=f keeps just the first value of
  // a field that appears more than once in a packet, so a column holds one value. frame.number is
  // asked for first and becomes column 0, ahead of the caller's fields.
  std::string command = "tshark -r " + path +
                        " -d udp.port==9929,ptp -d udp.port==9930,ptp -T fields"
                        " -E separator=/t -E occurrence=f -e frame.number";
  for (const std::string& f : fields) command += " -e " + f;
  command += " 2>/dev/null";
  std::map<int, std::map<std::string, std::string>> out;
  FILE* pipe = popen(command.c_str(), "r");
  // An empty map stands for failure here, and also when tshark prints nothing; the caller notices
  // by counting packets.
  if (!pipe) return out;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    // The newline has to go, or it would become part of the last column's value.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<std::string> columns;
    std::stringstream stream(text);
    std::string column;
    while (std::getline(stream, column, '\t')) columns.push_back(column);
    if (columns.empty()) continue;
    const int packet = std::atoi(columns[0].c_str());
    for (size_t i = 0; i < fields.size(); ++i) {
      // Column 0 is the frame number, hence the shift by one. getline yields no final empty
      // column, so a row "3, tab, 8, tab, tab" splits into "3", "8" and "", and a third field
      // finds no column. It is stored as "" all the same, which gives each requested field an
      // entry in a packet that was read.
      out[packet][fields[i]] = i + 1 < columns.size() ? columns[i + 1] : "";
    }
  }
  // Waits for tshark to finish, so the caller can delete the capture file once dissect returns.
  pclose(pipe);
  return out;
}

// The shell's exit status is 0 only if it finds the command; its output is discarded to keep the
// test log quiet.
bool haveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

TEST(PtpTshark, DissectsDelayReqAndManagementResponses) {
  if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
  qvtest::FakeClock fake;
  // Packet 7, the global time data set, is expected to show this reading as 3 seconds and
  // 500000000 nanoseconds.
  fake.advanceMicros(2500000);  // the host clock reads 3.5 s

  const ClockData clock = test::sampleClock();
  Capture capture;
  uint8_t buffer[kPtpBufferSize] = {};
  packHeaderTemplate(buffer, clock);
  // The time 7 s 9 ns differs from the host clock's 3.5 s, so the expected origin timestamp can
  // only match if the time passed in is the one packed.
  packDelayReq(buffer, false, WireTime{7, 9}, clock);
  capture.add(buffer, kDelayReqLength, kEventPort);

  // The identity of the node that asks. The responses are expected to name it as their target,
  // with port 4, while their source stays the sample clock's own identity.
  PtpHeader request{};
  request.sourceCommunicationTechnology = 1;
  request.sourceUuid = {0x00, 0x1B, 0x21, 0x01, 0x02, 0x03};
  request.sourcePortId = 4;
  // The order fixes the packet numbers: the first key becomes packet 2 and the last packet 8. A
  // change here must be carried into the expected packet numbers, the loop over the common fields
  // and the final packet count.
  const uint8_t keys[] = {kMmObtainIdentity,    kMmGetDefaultDataSet, kMmGetCurrentDataSet,
                          kMmGetParentDataSet,  kMmGetPortDataSet,    kMmGetGlobalTimeDataSet,
                          kMmGetForeignDataSet};
  for (uint8_t key : keys) {
    ManagementMessage m{};
    m.key = key;
    // Neither hop count is expected back unchanged: the responses should show 32767 starting hops
    // and 4 boundary hops, which matches 5 - 2 + 1.
    m.startingBoundaryHops = 5;
    m.boundaryHops = 2;
    m.recordIndex = 2;
    const size_t length = packManagementResponse(buffer, request, m, clock);
    // Stops before an empty datagram is captured under this key's packet number. The cast makes
    // the key print as a number instead of a character.
    ASSERT_GT(length, 0u) << int(key);
    capture.add(buffer, length, kGeneralPort);
  }
  char path[] = "/tmp/qv_ptp_XXXXXX.pcap";
  // mkstemps replaces the X's in place, so path must be a writable array, and 5 is the length of
  // the ".pcap" suffix. The descriptor is closed unused because write() reopens the file by name.
  const int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(capture.write(path));

  const std::string uuid = "02:11:22:33:44:55";
  // Several numbers have two different bytes, so a swapped byte order would show: port 772 is
  // 0x0304 and would read 1027. Where tshark shows a signed 16-bit value as unsigned, 65536 is
  // added: -4000 in packet 1 is 61536 in packet 3. The manufacturer text's 13 bytes make 26 hex
  // digits, and 70 zeros fill up the 96 digits of 48 bytes.
  std::vector<Expect> expects = {
      // Delay_Req
      {1, "ptp.versionptp", "1"},
      {1, "ptp.versionnetwork", "1"},
      {1, "ptp.subdomain", "_DFLT"},
      {1, "ptp.messagetype", "1"},
      {1, "ptp.sourcecommunicationtechnology", "1"},
      {1, "ptp.sourceuuid", uuid},
      {1, "ptp.sourceportid", "1"},
      {1, "ptp.sequenceid", "4369"},
      {1, "ptp.controlfield", "1"},
      {1, "ptp.flags", "0x0028"},
      {1, "ptp.sdr.origintimestamp_seconds", "7"},
      {1, "ptp.sdr.origintimestamp_nanoseconds", "9"},
      {1, "ptp.sdr.epochnumber", "1800"},
      {1, "ptp.sdr.currentutcoffset", "-37"},
      {1, "ptp.sdr.grandmastercommunicationtechnology", "1"},
      {1, "ptp.sdr.grandmasterclockuuid", "a1:a2:a3:a4:a5:a6"},
      {1, "ptp.sdr.grandmasterportid", "772"},
      {1, "ptp.sdr.grandmastersequenceid", "1286"},
      {1, "ptp.sdr.grandmasterclockstratum", "3"},
      {1, "ptp.sdr.grandmasterclockidentifier", "GPS"},
      {1, "ptp.sdr.grandmasterclockvariance", "-1000"},
      {1, "ptp.sdr.grandmasterpreferred", "1"},
      {1, "ptp.sdr.grandmasterisboundaryclock", "0"},
      {1, "ptp.sdr.syncinterval", "-2"},
      {1, "ptp.sdr.localclockvariance", "-4000"},
      {1, "ptp.sdr.localstepsremoved", "3"},
      {1, "ptp.sdr.localclockstratum", "255"},
      {1, "ptp.sdr.localclockidentifier", "DFLT"},
      {1, "ptp.sdr.parentcommunicationtechnology", "1"},
      {1, "ptp.sdr.parentuuid", "0a:0b:0c:0d:0e:0f"},
      {1, "ptp.sdr.parentportfield", "515"},
      {1, "ptp.sdr.estimatedmastervariance", "-55"},
      {1, "ptp.sdr.estimatedmasterdrift", "-123456"},
      {1, "ptp.sdr.utcreasonable", "1"},
      // obtain identity
      {2, "ptp.mm.managementmessagekey", "2"},
      {2, "ptp.mm.parameterlength", "64"},
      {2, "ptp.mm.clock.identity.clockcommunicationtechnology", "1"},
      {2, "ptp.mm.clock.identity.clockuuidfield", uuid},
      {2, "ptp.mm.clock.identity.clockportfield", "258"},
      {2, "ptp.mm.clock.identity.manufactureridentity",
       "5661726e6f74683b312e302e30" + std::string(70, '0')},  // "Varnoth;1.0.0", 48 bytes
      // default data set; tshark reads follow-up capable from byte 89, not from
      // byte 91 where the 4-byte field layout puts it, so that one is left out
      {3, "ptp.mm.managementmessagekey", "8"},
      {3, "ptp.mm.parameterlength", "76"},
      {3, "ptp.mm.default.data.set.clockcommunicationtechnology", "1"},
      {3, "ptp.mm.default.data.set.clockuuidfield", uuid},
      {3, "ptp.mm.default.data.set.clockportfield", "258"},
      {3, "ptp.mm.default.data.set.clockstratum", "255"},
      {3, "ptp.mm.default.data.set.clockidentifier", "44464c54"},  // shown as bytes
      {3, "ptp.mm.default.data.set.clockvariance", "61536"},  // shown unsigned
      {3, "ptp.mm.default.data.set.preferred", "0"},
      {3, "ptp.mm.default.data.set.initializable", "1"},
      {3, "ptp.mm.default.data.set.externaltiming", "0"},
      {3, "ptp.mm.default.data.set.isboundaryclock", "0"},
      {3, "ptp.mm.default.data.set.syncinterval", "-2"},
      {3, "ptp.mm.default.data.set.subdomainname", "_DFLT"},
      {3, "ptp.mm.default.data.set.numberports", "1"},
      {3, "ptp.mm.default.data.set.numberforeignrecords", "2"},
      // current data set
      {4, "ptp.mm.managementmessagekey", "11"},
      {4, "ptp.mm.parameterlength", "20"},
      {4, "ptp.mm.current.data.set.stepsremoved", "3"},
      {4, "ptp.mm.current.data.set.offsetfrommasterseconds", "0"},
      {4, "ptp.mm.current.data.set.offsetfrommasternanoseconds", "1500"},
      {4, "ptp.mm.current.data.set.onewaydelayseconds", "0"},
      {4, "ptp.mm.current.data.set.onewaydelaynanoseconds", "250000"},
      // parent data set
      {5, "ptp.mm.managementmessagekey", "13"},
      {5, "ptp.mm.parameterlength", "90"},
      {5, "ptp.mm.parent.data.set.parentcommunicationtechnology", "1"},
      {5, "ptp.mm.parent.data.set.parentuuid", "0a:0b:0c:0d:0e:0f"},
      {5, "ptp.mm.parent.data.set.parentportid", "515"},
      {5, "ptp.mm.parent.data.set.parentlastsyncsequencenumber", "1029"},
      {5, "ptp.mm.parent.data.set.parentfollowupcapable", "1"},
      {5, "ptp.mm.parent.data.set.parentexternaltiming", "0"},
      {5, "ptp.mm.parent.data.set.parentvariance", "62536"},
      {5, "ptp.mm.parent.data.set.parentstats", "1"},
      {5, "ptp.mm.parent.data.set.observedvariance", "-55"},
      {5, "ptp.mm.parent.data.set.observeddrift", "-123456"},
      {5, "ptp.mm.parent.data.set.utcreasonable", "1"},
      {5, "ptp.mm.parent.data.set.grandmastercommunicationtechnology", "1"},
      {5, "ptp.mm.parent.data.set.grandmasteruuidfield", "a1:a2:a3:a4:a5:a6"},
      {5, "ptp.mm.parent.data.set.grandmasterportidfield", "772"},
      {5, "ptp.mm.parent.data.set.grandmasterstratum", "3"},
      {5, "ptp.mm.parent.data.set.grandmasteridentifier", "47505300"},
      {5, "ptp.mm.parent.data.set.grandmastervariance", "-1000"},
      {5, "ptp.mm.parent.data.set.grandmasterpreferred", "1"},
      {5, "ptp.mm.parent.data.set.grandmasterisboundaryclock", "0"},
      {5, "ptp.mm.parent.data.set.grandmastersequencenumber", "1286"},
      // port data set
      {6, "ptp.mm.managementmessagekey", "15"},
      {6, "ptp.mm.parameterlength", "52"},
      {6, "ptp.mm.port.data.set.returnedportnumber", "1"},
      {6, "ptp.mm.port.data.set.portstate", "8"},
      {6, "ptp.mm.port.data.set.lastsynceventsequencenumber", "4369"},
      {6, "ptp.mm.port.data.set.lastgeneraleventsequencenumber", "8738"},
      {6, "ptp.mm.port.data.set.portcommunicationtechnology", "1"},
      {6, "ptp.mm.port.data.set.portuuidfield", uuid},
      {6, "ptp.mm.port.data.set.portidfield", "1"},
      {6, "ptp.mm.port.data.set.burstenabled", "0"},
      {6, "ptp.mm.port.data.set.subdomainaddressoctets", "4"},
      {6, "ptp.mm.port.data.set.eventportaddressoctets", "2"},
      {6, "ptp.mm.port.data.set.generalportaddressoctets", "2"},
      {6, "ptp.mm.port.data.set.eventportaddress", "26c9"},  // 9929, big-endian
      {6, "ptp.mm.port.data.set.generalportaddress", "26ca"},
      // global time data set
      {7, "ptp.mm.managementmessagekey", "17"},
      {7, "ptp.mm.parameterlength", "24"},
      {7, "ptp.mm.global.time.data.set.localtimeseconds", "3"},
      {7, "ptp.mm.global.time.data.set.localtimenanoseconds", "500000000"},
      {7, "ptp.mm.global.time.data.set.currentutcoffset", "-37"},
      {7, "ptp.mm.global.time.data.set.leap59", "1"},
      {7, "ptp.mm.global.time.data.set.leap61", "0"},
      {7, "ptp.mm.global.time.data.set.epochnumber", "1800"},
      // foreign data set, record 2
      {8, "ptp.mm.managementmessagekey", "21"},
      {8, "ptp.mm.parameterlength", "28"},
      {8, "ptp.mm.foreign.data.set.returnedportnumber", "1"},
      {8, "ptp.mm.foreign.data.set.returnedrecordnumber", "1"},
      {8, "ptp.mm.foreign.data.set.foreignmastercommunicationtechnology", "1"},
      {8, "ptp.mm.foreign.data.set.foreignmasteruuidfield", "c1:c2:c3:c4:c5:c6"},
      {8, "ptp.mm.foreign.data.set.foreignmasterportidfield", "8"},
      {8, "ptp.mm.foreign.data.set.foreignmastersyncs", "40"},
  };
  // Every management response carries the same header and addressing.
  for (int packet = 2; packet <= 8; ++packet) {
    // Sequence id 8738 is the same number that packet 6 reports as its last general event sequence
    // number; the Delay_Req uses the event number, 4369.
    const std::vector<Expect> common = {
        {packet, "ptp.messagetype", "2"},
        {packet, "ptp.controlfield", "4"},
        {packet, "ptp.sequenceid", "8738"},
        {packet, "ptp.sourceuuid", uuid},
        {packet, "ptp.flags", "0x0008"},
        {packet, "ptp.mm.targetcommunicationtechnology", "1"},
        {packet, "ptp.mm.targetuuid", "00:1b:21:01:02:03"},
        {packet, "ptp.mm.targetportid", "4"},
        {packet, "ptp.mm.startingboundaryhops", "32767"},
        {packet, "ptp.mm.boundaryhops", "4"},
    };
    expects.insert(expects.end(), common.begin(), common.end());
  }

  std::vector<std::string> fields;
  for (const Expect& e : expects) {
    // Many fields are expected in several packets, such as ptp.sequenceid in all eight, but each
    // needs only one column. The comparison is by content, as fields holds strings.
    if (std::find(fields.begin(), fields.end(), e.field) == fields.end()) fields.push_back(e.field);
  }
  const auto seen = dissect(path, fields);
  // Deleted before the checks below, so a failed assertion there leaves no file behind.
  unlink(path);
  // One Delay_Req plus seven management responses.
  ASSERT_EQ(seen.size(), 8u) << "tshark read no packets";
  for (const Expect& e : expects) {
    const auto packet = seen.find(e.packet);
    // A missing packet ends the test, since the iterator could not be dereferenced. A wrong value
    // only records a failure, so one run lists all the mismatches.
    ASSERT_NE(packet, seen.end()) << "packet " << e.packet;
    // at() finds each field because dissect stores an entry for every one requested; a field that
    // tshark did not show compares as an empty string.
    EXPECT_EQ(packet->second.at(e.field), e.value) << "packet " << e.packet << " " << e.field;
  }
}

}  // namespace
}  // namespace qv::ptp
