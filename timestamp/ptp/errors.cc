#include "timestamp/ptp/errors.h"

#include "frame/record.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <cstdarg>
#include <cstdio>

namespace qv::ptp {

void recordPtpError(uint32_t line, const char* function, const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  frame::record(QvCErrorManager::getInstance().getMasterErrorList(), function,
                frame::Code(kPtpError, line), "%s", text);
}

}  // namespace qv::ptp
