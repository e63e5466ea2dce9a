// A clock whose every field holds a distinct value, so that a field written
// at the wrong offset or from the wrong data set shows in the bytes.
#ifndef QV_TIMESTAMP_PTP_TESTING_SAMPLE_CLOCK_H
#define QV_TIMESTAMP_PTP_TESTING_SAMPLE_CLOCK_H

#include "timestamp/ptp/clock_data.h"

namespace qv::ptp::test {

inline MasterCandidate g_sampleForeign[5];

inline ClockData sampleClock() {
  ClockData c{};
  c.defaults = {1, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x0102, 255, {'D', 'F', 'L', 'T'},
                -4000, true, false, true, false, false, -2,
                {'_', 'D', 'F', 'L', 'T'}, 1, 2};
  c.current = {3, {0, 1500}, {0, 250000}};
  c.parent = {1, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, 0x0203, 0x0405, true, false, -3000,
              true, -55, -123456, true, 1, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}, 0x0304, 3,
              {'G', 'P', 'S', 0}, -1000, true, false, 0x0506};
  c.globalTime = {-37, true, false, 0x0708};
  c.port = {8, 0x1111, 0x2222, {0, 0, 0, 0}, kEventPort, kGeneralPort, 1,
            {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 1, false};
  g_sampleForeign[0] = {1, {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}, 7, 9, {}, {}};
  g_sampleForeign[1] = {1, {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6}, 8, 40, {}, {}};
  c.foreignMasters = g_sampleForeign;
  c.foreignCapacity = 5;
  c.halfEpoch = false;
  return c;
}

}  // namespace qv::ptp::test

#endif
