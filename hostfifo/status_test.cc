// Socket FIFO statuses in host-interface terms, and the FIFO id layout.
#include <gtest/gtest.h>

#include "hostfifo/handle.h"

namespace qv::hostfifo {
namespace {

TEST(HostFifoStatus, TranslatesEverySocketFifoStatus) {
  struct Case {
    long fifo;
    long host;
  };
  const Case cases[] = {
      {-34, -18}, {-26, -16}, {-24, -15}, {-22, -13}, {-21, -14}, {-19, -11}, {-12, -12},
      {-8, -10},  {-2, -17},
      // everything else negative
      {-1, -1},   {-3, -1},   {-7, -1},   {-10, -1},  {-11, -1},  {-13, -1},  {-14, -1},
      {-15, -1},  {-16, -1},  {-17, -1},  {-18, -1},  {-20, -1},  {-31, -1},  {-35, -1},
      {-1000, -1},
      // counts pass unchanged
      {0, 0},     {1, 1},     {10485760, 10485760},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo);
    EXPECT_EQ(c.host, translateFifoStatus(c.fifo));
  }
}

TEST(HostFifoId, PortTravelsInNetworkOrderInTheLowBits) {
  EXPECT_EQ(0x01003412u, fifoIdForPort(4660));
  EXPECT_EQ(0x0100FFFFu, fifoIdForPort(0xFFFF));
  EXPECT_EQ(0x01000100u, fifoIdForPort(1));
  EXPECT_EQ(4660, portOfClientId(0x01003412));
  EXPECT_EQ(4660, portOfClientId(0x01AB3412));  // bits 16..23 are ignored
  EXPECT_EQ(1, portOfClientId(0x01000100));
}

}  // namespace
}  // namespace qv::hostfifo
