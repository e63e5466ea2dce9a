// The steps of qvtool demo; each prints what it does and returns false
// when it failed (the reason is printed).
#ifndef QVTOOL_DEMO_H
#define QVTOOL_DEMO_H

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

}  // namespace qvtool

#endif
