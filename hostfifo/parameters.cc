// Parameters of host-interface FIFOs: each host id names a socket FIFO id,
// and the two-way choices read and write as 0 and 1 here.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/hostfifo.h>
#include <QvONCRPC/socketfifo.h>

#include <cstring>

#include "hostfifo/handle.h"

#include "frame/record.h"

using namespace qv::hostfifo;

namespace {

namespace HostParam = QvHostFifoParam;
namespace FifoParam = QvSocketFifoParam;
namespace FifoOption = QvSocketFifoOption;

// A row serves one host id. Where choice is set, the host's value is the index into values on the
// way in, and the matching index is the host's value on the way out. get and set are separate
// because some ids work one way only: kBytesWaiting can only be read, kConnectThread only be set.
struct Mapping {
  unsigned long hostId;
  unsigned long fifoId;
  bool get;
  bool set;
  bool choice;        // two-way: host 0 and 1 stand for the values below
  int32_t values[2];  // the socket FIFO's value for host 0 and for host 1
};

// kFifoId is the handle's own field, not a socket FIFO parameter.
constexpr Mapping kMappings[] = {
    {HostParam::kRecvSocketBufferSize, FifoParam::kRecvSocketBufferSize, true, true, false, {}},
    {HostParam::kSendSocketBufferSize, FifoParam::kSendSocketBufferSize, true, true, false, {}},
    {HostParam::kMessageBufferSize, FifoParam::kMessageBufferSize, true, true, false, {}},
    {HostParam::kPayloadOnly, FifoParam::kDelivery, true, true, true,
     {FifoOption::kDeliverWithPrefix, FifoOption::kDeliverPayloadOnly}},
    {HostParam::kBlocking, FifoParam::kBlocking, true, true, true,
     {FifoOption::kNonBlocking, FifoOption::kBlocking}},
    {HostParam::kBytesWaiting, FifoParam::kBytesWaiting, true, false, false, {}},
    {HostParam::kNoDelay, FifoParam::kNoDelay, true, true, true,
     {FifoOption::kNoDelayOff, FifoOption::kNoDelayOn}},
    {HostParam::kCombineSmallMessages, FifoParam::kCombineSmallMessages, true, true, false, {}},
    {HostParam::kListenAll, FifoParam::kListenInterfaces, true, true, true,
     {FifoOption::kListenLoopback, FifoOption::kListenAll}},
    {HostParam::kConnectThread, FifoParam::kAcceptMode, false, true, true,
     {FifoOption::kManualAccept, 0}},
};

// Null stands both for an id without a row and for a row that lacks the wanted direction, so
// callers report the two alike. The result points into the static table and needs no release.
const Mapping* find(unsigned long id, bool forSet) {
  for (const Mapping& m : kMappings) {
    if (m.hostId == id) return (forSet ? m.set : m.get) ? &m : nullptr;
  }
  return nullptr;
}

}  // namespace

QV_EXPORT long getFiFoParameter(QvCErrorListPool& errors, void*, void* fifo, unsigned long id,
                                void* value, uint64_t* size) {
  static constexpr const char* kName = "getFiFoParameter";
  HostFifoHandle* h = tcpRecord(errors, fifo, kName);
  if (!h) return QvHostFifoStatus::kFailed;
  if (!value || !size) {
    qv::frame::record(errors, kName, QvEGenericError::kNullArgument);
    return QvHostFifoStatus::kFailed;
  }
  // Answered from the handle before the lookup, because the table has no row for this id. For the
  // same reason a set of it ends as unsupported.
  if (id == HostParam::kFifoId) {
    if (*size != 4) {
      qv::frame::record(errors, kName, QvHostFifoError::kBadParameterSize);
      return QvHostFifoStatus::kFailed;
    }
    std::memcpy(value, &h->fifoId, sizeof h->fifoId);
    return 0;
  }
  const Mapping* m = find(id, false);
  if (!m) {
    qv::frame::record(errors, kName, QvHostFifoError::kUnsupportedParameter);
    return QvHostFifoStatus::kFailed;
  }
  // The socket FIFO takes the size through an unsigned long pointer, the caller holds a uint64_t.
  // The local bridges the two, and its final content goes back to the caller even when the get
  // fails.
  unsigned long fifoSize = static_cast<unsigned long>(*size);
  long status;
  if (!m->choice) {
    status = QvSocketFifoGetParameter(errors, h->socketFifo, m->fifoId, value, &fifoSize);
  } else {
    // A failed get leaves 0, which no choice uses: it is refused as well.
    int32_t fifoValue = 0;
    status = QvSocketFifoGetParameter(errors, h->socketFifo, m->fifoId, &fifoValue, &fifoSize);
    // kConnectThread has 0 among its values, but it is set only, so find keeps it from reaching
    // this test. A successful get of some third value is refused here too, and the caller's value
    // then stays untouched.
    if (fifoValue == m->values[0] || fifoValue == m->values[1]) {
      // For kPayloadOnly, a stored kDeliverPayloadOnly equals values[1] and reads as 1, while
      // kDeliverWithPrefix reads as 0.
      const int32_t choice = fifoValue == m->values[1] ? 1 : 0;
      std::memcpy(value, &choice, sizeof choice);
    } else {
      qv::frame::record(errors, kName, QvHostFifoError::kBadParameterValue);
      status = QvHostFifoStatus::kFailed;
    }
  }
  *size = fifoSize;
  return status < 0 ? QvHostFifoStatus::kFailed : 0;
}

QV_EXPORT long setFiFoParameter(QvCErrorListPool& errors, void*, void* fifo, unsigned long id,
                                const void* value, uint64_t size) {
  static constexpr const char* kName = "setFiFoParameter";
  HostFifoHandle* h = tcpRecord(errors, fifo, kName);
  if (!h) return QvHostFifoStatus::kFailed;
  // The lookup comes before the null check, so an unsupported id is reported as such even with a
  // null value. Plain rows pass a null on and leave its refusal to the socket FIFO.
  const Mapping* m = find(id, true);
  if (!m) {
    qv::frame::record(errors, kName, QvHostFifoError::kUnsupportedParameter);
    return QvHostFifoStatus::kFailed;
  }
  int32_t fifoValue = 0;
  const void* passed = value;
  if (m->choice) {
    if (!value) {
      qv::frame::record(errors, kName, QvEGenericError::kNullArgument);
      return QvHostFifoStatus::kFailed;
    }
    int32_t choice;
    std::memcpy(&choice, value, sizeof choice);
    // This must precede the indexing below: 2 or -1 would read outside the two-element array.
    if (choice != 0 && choice != 1) {
      qv::frame::record(errors, kName, QvHostFifoError::kBadParameterValue);
      return QvHostFifoStatus::kFailed;
    }
    // For kConnectThread, host 0 becomes kManualAccept and host 1 becomes 0.
    fifoValue = m->values[choice];
    passed = &fifoValue;
  }
  // The caller's size goes along unchanged for choices too, so a wrong size is refused by the
  // socket FIFO, not here.
  const long status = QvSocketFifoSetParameter(errors, h->socketFifo, m->fifoId, passed,
                                               static_cast<unsigned long>(size));
  return status < 0 ? QvHostFifoStatus::kFailed : 0;
}
