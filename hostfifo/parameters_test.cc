// Parameter ids and values: what reaches the socket FIFO, what comes back,
// and what is refused.
#include <QvONCRPC/frame.h>
#include <QvONCRPC/hostfifo.h>
#include <QvONCRPC/socketfifo.h>
#include <gtest/gtest.h>

#include "hostfifo/handle.h"
#include "hostfifo/testing/fixtures.h"

namespace qvtest::hostfifo {
namespace {

namespace E = QvHostFifoError;
namespace HostParam = QvHostFifoParam;

// Reaches behind the opaque handle, so that tests can check what the socket FIFO stored and not
// just what the getter reports.
QvSocketFifoSHandle* fifoOf(void* fifo) {
  return static_cast<qv::hostfifo::HostFifoHandle*>(fifo)->socketFifo;
}

// The handle is created but never applied here, which leaves its parameters open to change until a
// test applies it.
struct Server {
  Errors errors;
  void* fifo = nullptr;
  Server() { EXPECT_EQ(0, createFiFoServerHandle(errors, nullptr, 1, &fifo)); }
  ~Server() { EXPECT_EQ(0, deleteFiFoServerHandle(errors, fifo)); }
};

// All cases run on one handle, and each id is set to both of its values in turn. The second set
// therefore also shows that the first one's bit was cleared: kPayloadOnly 1 gives 0x20 under mask
// 0x30, and 0 must then give 0x10, not 0x30.
TEST(HostFifoParameters, ChoicesMapOntoTheSocketFifoOptions) {
  struct Case {
    unsigned long id;
    int32_t value;
    uint32_t mask;
    uint32_t flags;
  };
  const Case cases[] = {
      {HostParam::kPayloadOnly, 1, 0x30, 0x20},   {HostParam::kPayloadOnly, 0, 0x30, 0x10},
      {HostParam::kBlocking, 0, 0x0C, 0x04},      {HostParam::kBlocking, 1, 0x0C, 0x08},
      {HostParam::kNoDelay, 1, 0x300, 0x200},     {HostParam::kNoDelay, 0, 0x300, 0x100},
      {HostParam::kListenAll, 0, 0xC00, 0x400},   {HostParam::kListenAll, 1, 0xC00, 0x800},
      {HostParam::kConnectThread, 0, 0x40, 0x40}, {HostParam::kConnectThread, 1, 0x40, 0},
  };
  Server s;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " = " << c.value);
    EXPECT_EQ(0, setInt(s.errors, s.fifo, c.id, c.value));
    EXPECT_EQ(c.flags, fifoOf(s.fifo)->optionFlags & c.mask);
    // kConnectThread has no get direction. Reading it would return -12345 and record an error,
    // which would also break the final count of 0.
    if (c.id != HostParam::kConnectThread) {
      EXPECT_EQ(c.value, getInt(s.errors, s.fifo, c.id));
    }
  }
  EXPECT_EQ(0u, s.errors.count());
}

// The three buffer sizes differ from each other, so two rows with swapped FIFO ids would show up
// in the fields below.
TEST(HostFifoParameters, ValuesPassThroughUnderTheirSocketFifoIds) {
  Server s;
  EXPECT_EQ(0, setInt(s.errors, s.fifo, HostParam::kRecvSocketBufferSize, 20000));
  EXPECT_EQ(0, setInt(s.errors, s.fifo, HostParam::kSendSocketBufferSize, 30000));
  EXPECT_EQ(0, setInt(s.errors, s.fifo, HostParam::kMessageBufferSize, 40000));
  EXPECT_EQ(0, setInt(s.errors, s.fifo, HostParam::kCombineSmallMessages, 5));
  const QvSocketFifoSHandle* f = fifoOf(s.fifo);
  EXPECT_EQ(20000, f->recvSocketBufferSize);
  EXPECT_EQ(30000, f->sendSocketBufferSize);
  EXPECT_EQ(40000, f->messageBufferSize);
  // The 5 was accepted because this row is no choice and the host layer passes it on as is. The
  // socket FIFO keeps it as 1, and the getter returns that 1.
  EXPECT_EQ(1, f->combineSmallMessages);
  EXPECT_EQ(20000, getInt(s.errors, s.fifo, HostParam::kRecvSocketBufferSize));
  EXPECT_EQ(30000, getInt(s.errors, s.fifo, HostParam::kSendSocketBufferSize));
  EXPECT_EQ(40000, getInt(s.errors, s.fifo, HostParam::kMessageBufferSize));
  EXPECT_EQ(1, getInt(s.errors, s.fifo, HostParam::kCombineSmallMessages));
  EXPECT_EQ(0u, s.errors.count());

  // Bytes waiting is the socket FIFO's FIONREAD, which needs a connection.
  long status = 0;
  getInt(s.errors, s.fifo, HostParam::kBytesWaiting, &status);
  EXPECT_EQ(-1, status);
  // Just one code is expected: the socket FIFO records it, and the host layer only turns the
  // negative status into -1.
  EXPECT_EQ(Codes{QvSocketFifoError::kSocketMode}, s.errors.take());
}

TEST(HostFifoParameters, RefusalsAreRecorded) {
  Server s;
  const int32_t one = 1;
  // kFifoId has no row in the table and kBytesWaiting is get only, yet both must end in the same
  // error as ids that are not in the table.
  for (unsigned long id :
       {HostParam::kFifoId, HostParam::kBytesWaiting, 0x610000cul, 0x610000ful, 0x5000001ul}) {
    SCOPED_TRACE(testing::Message() << "set " << std::hex << id);
    EXPECT_EQ(-1, setFiFoParameter(s.errors, nullptr, s.fifo, id, &one, 4));
    EXPECT_EQ(Codes{E::kUnsupportedParameter}, s.errors.take());
  }
  for (unsigned long id : {HostParam::kConnectThread, 0x610000cul, 0x6100000ul}) {
    SCOPED_TRACE(testing::Message() << "get " << std::hex << id);
    long status = 0;
    // -12345 is the value getInt starts with, so seeing it again proves that the refused get wrote
    // nothing.
    EXPECT_EQ(-12345, getInt(s.errors, s.fifo, id, &status));
    EXPECT_EQ(-1, status);
    EXPECT_EQ(Codes{E::kUnsupportedParameter}, s.errors.take());
  }
  // 2 and -1 lie just outside the valid range. 16 is 0x10, the flag bit that host value 0 leads
  // to, so a raw flag must not pass as a host value.
  for (int32_t bad : {2, -1, 16}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(-1, setInt(s.errors, s.fifo, HostParam::kPayloadOnly, bad));
    EXPECT_EQ(Codes{E::kBadParameterValue}, s.errors.take());
  }
  // No set has succeeded so far, so these are the flags of a new handle. With the masks of the
  // first test, 0x919 holds 0x10 (payload only 0), 0x08 (blocking 1), 0x100 (no delay 0), 0x800
  // (listen all 1) and nothing under 0x40 (connect thread 1).
  EXPECT_EQ(0x919u, fifoOf(s.fifo)->optionFlags);

  // Wrong sizes: the socket FIFO refuses them (nothing recorded); a refused
  // get of a choice leaves no valid value, which is recorded here.
  EXPECT_EQ(-1, setFiFoParameter(s.errors, nullptr, s.fifo, HostParam::kNoDelay, &one, 8));
  EXPECT_EQ(-1,
            setFiFoParameter(s.errors, nullptr, s.fifo, HostParam::kMessageBufferSize, &one, 2));
  EXPECT_EQ(Codes{}, s.errors.take());
  long status = 0;
  EXPECT_EQ(-12345, getInt(s.errors, s.fifo, HostParam::kNoDelay, &status, 8));
  EXPECT_EQ(-1, status);
  EXPECT_EQ(Codes{E::kBadParameterValue}, s.errors.take());

  // Null values and sizes.
  uint64_t size = 4;
  int32_t value = 0;
  EXPECT_EQ(-1, setFiFoParameter(s.errors, nullptr, s.fifo, HostParam::kNoDelay, nullptr, 4));
  EXPECT_EQ(-1, getFiFoParameter(s.errors, nullptr, s.fifo, HostParam::kFifoId, nullptr, &size));
  EXPECT_EQ(-1, getFiFoParameter(s.errors, nullptr, s.fifo, HostParam::kFifoId, &value, nullptr));
  const uint32_t kNull = QvEGenericError::kNullArgument;
  EXPECT_EQ((Codes{kNull, kNull, kNull}), s.errors.take());
  // A plain row hands the null to the socket FIFO, so this code is recorded there and not by the
  // host layer's own check.
  EXPECT_EQ(-1,
            setFiFoParameter(s.errors, nullptr, s.fifo, HostParam::kMessageBufferSize, nullptr, 4));
  EXPECT_EQ(Codes{kNull}, s.errors.take());
}

// Applying the configuration freezes the no-delay and buffer size parameters, whose refusal gives
// -1 but records nothing. Combining small messages can still be changed, and reads go on working.
TEST(HostFifoParameters, MostAreLockedOnceApplied) {
  Server s;
  ASSERT_EQ(0, setInt(s.errors, s.fifo, HostParam::kListenAll, 0));
  ASSERT_EQ(0, applyFifoConfiguration(s.errors, nullptr, s.fifo));
  EXPECT_EQ(-1, setInt(s.errors, s.fifo, HostParam::kNoDelay, 1));
  EXPECT_EQ(-1, setInt(s.errors, s.fifo, HostParam::kRecvSocketBufferSize, 1));
  EXPECT_EQ(0, setInt(s.errors, s.fifo, HostParam::kCombineSmallMessages, 1));
  EXPECT_EQ(0u, s.errors.count());
  EXPECT_EQ(0, getInt(s.errors, s.fifo, HostParam::kListenAll));
}

}  // namespace
}  // namespace qvtest::hostfifo
