/*
 * Formats PTP detail text and files it under kPtpError, with the line passed by the caller.
 */
#include "timestamp/ptp/errors.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <cstdarg>
#include <cstdio>

namespace qv::ptp {

void recordPtpError(const char* function, const char* text, uint32_t line) {
  frame::record(QvCErrorManager::getInstance().getMasterErrorList(), function,
                frame::Code(kPtpError, line), "%s", text);
}

PtpText ptpText(const char* format, ...) {
  PtpText out;
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf counts the terminating zero in the size, so longer text is cut.
  std::vsnprintf(out.text, sizeof out.text, format, arguments);
  va_end(arguments);
  return out;
}

}  // namespace qv::ptp
