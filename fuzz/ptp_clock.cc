// A device clock's message handling: one input is a run of datagrams from
// its target, each handled by a clock whose port state the input also
// picks, with the best master chosen again now and then. The clock's tables
// must stay within their bounds whatever arrives. No sockets: the Delay_Req
// a Sync asks for fails to send, quietly.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "timestamp/ptp/engine.h"
#include "timestamp/ptp/servo.h"

#include <QvErrorHandling/QvCErrorManager.h>

namespace ptp = qv::ptp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint16_t kForeign = 5;
  ptp::MasterCandidate foreign[kForeign] = {};
  ptp::DeviceClock clock{};
  clock.data.foreignMasters = foreign;
  clock.data.foreignCapacity = kForeign;
  clock.data.defaults.subdomainName = {'_', 'D', 'F', 'L', 'T'};
  clock.data.defaults.communicationTechnology = 1;
  clock.data.port.portCommunicationTechnology = 1;
  clock.data.port.portId = 1;
  clock.net.targetAddress = inet_addr("127.0.0.2");
  clock.delayReqCountdown = 1;
  // Each datagram: a state byte (its low bits the port state, bit 7 asking
  // for a best-master pass afterwards), a length byte, that many bytes.
  size_t at = 0;
  int32_t seconds = 0;
  while (at + 2 <= size) {
    const uint8_t control = data[at];
    const size_t length = std::min<size_t>(data[at + 1] * 2u, size - at - 2);
    at += 2;
    clock.data.port.portState = static_cast<uint8_t>((control & 0x0F) % 9);
    clock.receivedLength = static_cast<long>(std::min<size_t>(length, ptp::kPtpBufferSize));
    std::memcpy(clock.receiveBuffer, data + at, static_cast<size_t>(clock.receivedLength));
    at += length;
    clock.receiveTime = {++seconds, static_cast<int32_t>(control) * 1000};
    ptp::handleMessage(clock);
    QV_FUZZ_CHECK(clock.data.defaults.numberOfForeignRecords <= kForeign);
    QV_FUZZ_CHECK(clock.nextForeignIndex < kForeign);
    QV_FUZZ_CHECK(clock.bestForeignIndex < kForeign);
    QV_FUZZ_CHECK(clock.data.port.portState <= ptp::kStateSlave);
    if ((control & 0x80) && (clock.data.port.portState == ptp::kStateListening ||
                             clock.data.port.portState == ptp::kStateSlave)) {
      ptp::selectBestMaster(clock);
    }
  }
  QvCErrorManager::getInstance().getMasterErrorList().clear();
  return 0;
}
