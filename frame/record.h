// The one way the library's own families record an error: code, the line of
// the reporting statement, the reporting operation's name, a format and its
// arguments (one printf conversion per argument, or none).
//
//   const qv::frame::Reporter report(errors, "QvCFTPClient::doPassive");
//   report(E::kNoPassiveData, "%s", line);
//   report(QvEGenericError::kNullArgument);
//
// The line is taken where the code is named, so callers never write
// __LINE__. Recording never fails and never throws (a full list still
// counts the error).
#ifndef QV_FRAME_RECORD_H
#define QV_FRAME_RECORD_H

#include <QvErrorHandling/QvCErrorManager.h>

#include <cstdint>

// The line of the call site, as a default argument: QV_CALLER_LINE is taken
// where the function is called. Not std::source_location, whose libstdc++ 12
// header declares nothing under clang 14; GCC and clang both have this
// builtin, which std::source_location is built on elsewhere.
#define QV_CALLER_LINE __builtin_LINE()

namespace qv::frame {

// A code and the source line of the statement that names it.
struct Code {
  // Implicit on purpose: a code constant becomes a Code at the call site.
  Code(uint32_t code, uint32_t sourceLine = QV_CALLER_LINE) : value(code), line(sourceLine) {}
  uint32_t value;
  uint32_t line;
};

// Records into one list under one operation name. Cheap to make; holds
// references only, so it must not outlive the list or the name.
class Reporter {
 public:
  Reporter(QvCErrorListPool& errors, const char* function) : errors_(errors), function_(function) {}

  void operator()(Code code) const {
    errors_.getErrorList().setError(code.value, code.line, function_, nullptr);
  }
  template <typename... Args>
  void operator()(Code code, const char* format, Args... arguments) const {
    errors_.getErrorList().setError(code.value, code.line, function_, format, arguments...);
  }

  QvCErrorListPool& errors() const { return errors_; }
  const char* function() const { return function_; }

 private:
  QvCErrorListPool& errors_;
  const char* function_;
};

// One entry without a Reporter.
template <typename... Args>
void record(QvCErrorListPool& errors, const char* function, Code code, const char* format,
            Args... arguments) {
  Reporter(errors, function)(code, format, arguments...);
}
inline void record(QvCErrorListPool& errors, const char* function, Code code) {
  Reporter(errors, function)(code);
}

}  // namespace qv::frame

#endif
