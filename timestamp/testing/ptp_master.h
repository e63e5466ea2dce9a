// A PTP version 1 master for tests and measurements, written from the wire
// formats alone (it shares no code with the engine): it binds the PTP ports
// on its own address (a loopback one, or a second host's in a namespace of
// its own), sends Syncs (one-step, or two-step with Follow_Ups) carrying its
// true clock, answers Delay_Reqs and sends management requests. Its true
// clock is the host's monotonic clock with a known offset, drift and
// optional step, so a test can compare the engine's target time with the
// truth; it can also jitter its stamps, send a Sync late and restart as
// another master. Run it inside a private network namespace (fixed ports).
#ifndef QV_TIMESTAMP_TESTING_PTP_MASTER_H
#define QV_TIMESTAMP_TESTING_PTP_MASTER_H

#include "tests/support/bytes.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace qvtest {

// Big-endian writer of one PTP message.
class PtpWriter {
 public:
  explicit PtpWriter(size_t length) : bytes_(length, 0) {}
  PtpWriter& u8(size_t at, uint8_t v);
  PtpWriter& u16(size_t at, uint16_t v);
  PtpWriter& u32(size_t at, uint32_t v);
  PtpWriter& raw(size_t at, const void* data, size_t n);
  // Seconds, then nanoseconds with the sign in bit 31.
  PtpWriter& time(size_t at, int64_t nanoseconds);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

uint16_t readU16(const Bytes& b, size_t at);
// A wire time stamp (seconds, nanoseconds with the sign in bit 31) at at.
void putTime(Bytes& b, size_t at, int64_t nanoseconds);

// A plain UDP socket bound to address:port (address reuse on), -1 on
// failure; and a send of message from it to to:port (network byte order;
// without it 127.0.0.1).
int udpSocketOn(uint32_t address, uint16_t port);
bool sendUdp(int socket, const Bytes& message, uint16_t port, uint32_t to);
bool sendUdp(int socket, const Bytes& message, uint16_t port);

class PtpMaster {
 public:
  struct Options {
    const char* address = "127.0.0.2";
    std::array<uint8_t, 6> uuid = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
    uint16_t portId = 1;
    bool twoStep = false;
    int64_t offsetNs = 100'000'000'000;  // true clock minus host clock at host time 0
    double drift = 0.0;                  // rate of the true clock minus 1
    bool kernelStamps = true;            // its own send and receive stamps
    const char* engine = "127.0.0.1";    // where the engine listens
    // The true clock steps by stepNs at host time stepAtHostNs.
    int64_t stepAtHostNs = std::numeric_limits<int64_t>::max();
    int64_t stepNs = 0;
    // Every time stamp it sends (origins, receipts) off by a uniform error
    // within +-jitterNs.
    int64_t jitterNs = 0;
  };

  explicit PtpMaster(const Options& options);
  ~PtpMaster();  // stops the thread, closes the sockets
  PtpMaster(const PtpMaster&) = delete;
  PtpMaster& operator=(const PtpMaster&) = delete;
  bool ok() const { return event_ >= 0 && general_ >= 0; }
  uint32_t address() const { return address_; }  // network byte order

  // The host's monotonic clock (ns) and the master's true time at host time h.
  static int64_t hostNow();
  int64_t trueTime(int64_t hostNs) const;
  // A time stamp of the true clock as this master sends it (with its jitter).
  int64_t stampAt(int64_t hostNs);

  // ---- messages (the header filled in from the options) ----
  Bytes sync(uint16_t sequenceId, int64_t originNs, uint8_t extraFlags = 0) const;
  Bytes followUp(uint16_t sequenceId, uint16_t associatedSequenceId, int64_t preciseNs) const;
  // The answer to a Delay_Req datagram received at receiptNs (true time).
  Bytes delayResp(const Bytes& delayReq, int64_t receiptNs,
                  int requestingSequenceId = -1) const;
  // A management request to the engine's clock (comm. tech. 1, UUID 0).
  Bytes management(uint8_t key, uint16_t targetPortId = 0, uint16_t recordIndex = 0,
                   size_t length = 64) const;

  // ---- raw traffic with the engine at 127.0.0.1 ----
  bool sendEvent(const Bytes& message, int64_t* sentHostNs = nullptr);
  bool sendGeneral(const Bytes& message);
  // The next datagram from the engine on the event (or general) port within
  // timeoutMs; receivedHostNs is its arrival on the host clock.
  bool receiveEvent(Bytes& out, int timeoutMs, int64_t* receivedHostNs = nullptr);
  bool receiveGeneral(Bytes& out, int timeoutMs);

  // ---- as a running master ----
  // One Sync (one-step: origin read just before the send; two-step: a
  // Follow_Up with the Sync's departure) with the next sequence id.
  void sendSyncNow();
  // Answers every waiting Delay_Req with its true receipt time.
  int answerDelayRequests();
  // A thread that sends a Sync every intervalMs and answers Delay_Reqs.
  void start(int intervalMs);
  void stop();
  // As a master that restarts: stops, takes a new identity and offset,
  // counts its sequence ids afresh and runs on (when it ran).
  void restart(const std::array<uint8_t, 6>& uuid, int64_t offsetNs);
  // The next Sync leaves lateNs after the moment its origin stamp gives
  // (as one read late looks to the engine).
  void delayNextSync(int64_t lateNs) { late_ = lateNs; }
  // Before its next Sync the running master sends a datagram of that many
  // zero bytes from its event port.
  void sendBeforeNextSync(size_t bytes) { extra_ = bytes; }
  int delayRequestsAnswered() const { return answered_.load(); }
  uint16_t lastSequenceId() const { return sequence_; }

 private:
  Options options_;
  uint32_t address_ = 0;
  uint32_t engine_ = 0;
  int event_ = -1;
  int general_ = -1;
  uint16_t sequence_ = 0;
  int intervalMs_ = 0;
  uint64_t random_ = 0x2545F4914F6CDD1Dull;
  std::atomic<int64_t> late_{0};
  std::atomic<size_t> extra_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace qvtest

#endif
