// How the PTP layers report: code 0x1B001001 with the detail text as its one
// argument, into the calling thread's master error list.
#ifndef QV_TIMESTAMP_PTP_ERRORS_H
#define QV_TIMESTAMP_PTP_ERRORS_H

#include <cstdint>

namespace qv::ptp {

constexpr uint32_t kPtpInvalidRemoteIp = 0x1B001000;  // "%d": the address
constexpr uint32_t kPtpError = 0x1B001001;            // "%s": the detail

// Records kPtpError with text (printf-formatted into 256 bytes first, as the
// texts may carry values) under function into the master error list.
void recordPtpError(uint32_t line, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace qv::ptp

#endif
