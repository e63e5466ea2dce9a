// A simulated PTP version 1 master for the demo, `qvtool ets simulate` and
// the tool's tests, built from the wire format: on its own loopback address
// it sends a two-step Sync (then a Follow_Up with the Sync's departure)
// every interval towards the time stamping engine at 127.0.0.1, ports 9929
// and 9930, and answers every Delay_Req with a Delay_Resp. Its clock is the
// host clock with a fixed offset and drift, so what the engine reports can
// be compared with the truth. Time stamps are taken in user space.
#ifndef QVTOOL_PTP_MASTER_H
#define QVTOOL_PTP_MASTER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qvtool {

class SimulatedMaster {
 public:
  struct Options {
    uint32_t address = 0;  // network byte order; 0: 127.0.0.2
    int64_t offsetNs = 0;  // the master's clock minus the host clock at host time 0
    double drift = 0.0;    // rate of the master's clock minus 1
    int intervalMs = 250;  // between Syncs
  };

  // Binds both ports on the address (address reuse, beside the engine's
  // sockets on every address); ok() tells whether that worked.
  explicit SimulatedMaster(const Options& options);
  ~SimulatedMaster();  // stops the thread, closes the sockets
  SimulatedMaster(const SimulatedMaster&) = delete;
  SimulatedMaster& operator=(const SimulatedMaster&) = delete;

  bool ok() const { return event_ >= 0 && general_ >= 0; }
  // Why the sockets could not be bound.
  const std::string& failure() const { return failure_; }
  uint32_t address() const { return options_.address; }

  // The host clock (ns, the engine's own) and the master's time at host time h.
  static int64_t hostNow();
  int64_t trueTime(int64_t hostNs) const;

  // Starts and stops the thread that sends the Syncs and answers.
  void start();
  void stop();
  int syncsSent() const { return syncs_.load(); }
  int delayRequestsAnswered() const { return answered_.load(); }

 private:
  void sendSync();
  void answerDelayRequests(int waitMs);

  Options options_;
  int event_ = -1;
  int general_ = -1;
  std::string failure_;
  uint16_t sequence_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> syncs_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace qvtool

#endif
