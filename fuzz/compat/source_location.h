// Included ahead of every file of the fuzz build. clang 14 lacks the
// builtin that GCC 12's <source_location> is built on, so the header
// declares nothing there; this supplies the same interface from the
// builtins clang 14 has. Only the fuzz build sees it.
#ifndef QV_FUZZ_COMPAT_SOURCE_LOCATION_H
#define QV_FUZZ_COMPAT_SOURCE_LOCATION_H
#ifdef __cplusplus
#include <source_location>
#ifndef __cpp_lib_source_location
#include <cstdint>
namespace std {
struct source_location {
  static constexpr source_location current(std::uint_least32_t line = __builtin_LINE(),
                                           const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION()) noexcept {
    source_location here;
    here.line_ = line;
    here.file_ = file;
    here.function_ = function;
    return here;
  }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  std::uint_least32_t line_ = 0;
  const char* file_ = "";
  const char* function_ = "";
};
}  // namespace std
#endif
#endif
#endif
