// How the PTP layers report: code 0x1B001001 with the detail text as its one
// argument, into the calling thread's master error list (the engine runs on
// the worker thread, whose caller has no list of its own to hand it).
#ifndef QV_TIMESTAMP_PTP_ERRORS_H
#define QV_TIMESTAMP_PTP_ERRORS_H

#include "frame/record.h"

#include <cstdint>

namespace qv::ptp {

constexpr uint32_t kPtpInvalidRemoteIp = 0x1B001000;  // "%d": the address
constexpr uint32_t kPtpError = 0x1B001001;            // "%s": the detail

// Records kPtpError with text under function into the master error list,
// on the line of the call.
void recordPtpError(const char* function, const char* text, uint32_t line = QV_CALLER_LINE);

// A detail that carries values: printf-formatted, cut to 255 bytes.
struct PtpText {
  char text[256];
};
PtpText ptpText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qv::ptp

#endif
