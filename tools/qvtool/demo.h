// The steps of qvtool demo; each prints what it does and returns false
// when it failed (the reason is printed).
#ifndef QVTOOL_DEMO_H
#define QVTOOL_DEMO_H

#include <string>

class QvCErrorListPool;

namespace qvtool {

bool rpcRoundTrip();
bool socketFifoExchange(QvCErrorListPool& errors);
bool hostFifoExchange(QvCErrorListPool& errors);

// The port mapper the objects find each other through: one that answers
// already, else the embedded one in a child process (on a port of its own
// when port 111 needs root). Stopped by the destructor.
class DemoPortMapper {
 public:
  DemoPortMapper();
  ~DemoPortMapper();
  DemoPortMapper(const DemoPortMapper&) = delete;
  DemoPortMapper& operator=(const DemoPortMapper&) = delete;
  bool ready() const { return ready_; }

 private:
  int child_ = -1;
  bool ready_ = false;
};

bool rpcObjects(QvCErrorListPool& errors);

// The targets of the multi-target call: embedded port mappers on
// 127.0.0.2-4, UDP port 9923, and the service they forward to, in a child
// process (started before any thread runs). Stopped by the destructor.
class MulticallTargets {
 public:
  static constexpr int kCount = 3;
  MulticallTargets();
  ~MulticallTargets();
  MulticallTargets(const MulticallTargets&) = delete;
  MulticallTargets& operator=(const MulticallTargets&) = delete;
  bool ready() const { return child_ > 0; }
  const std::string& failure() const { return failure_; }

 private:
  int child_ = -1;
  std::string failure_;
};

bool multiTargetCall(QvCErrorListPool& errors, const MulticallTargets& targets);

// A short time stamping run against a simulated PTP master on 127.0.0.2.
bool timeStampingRun(QvCErrorListPool& errors);

}  // namespace qvtool

#endif
