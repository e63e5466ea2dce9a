#include "cli.h"

#include "os.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/filetransfer.h>
#include <QvONCRPC/frame.h>

#include <charconv>
#include <cstring>

namespace qvtool {

std::optional<uint64_t> parseNumber(std::string_view text, uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign, but a second "0x" or an empty rest must fail.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

CLI::Validator number(uint64_t max, uint64_t min) {
  return CLI::Validator(
      [max, min](std::string& text) -> std::string {
        const auto value = parseNumber(text, max);
        if (value && *value >= min) return {};
        return "'" + text + "' is not a number from " + std::to_string(min) + " to " +
               std::to_string(max);
      },
      "");
}

CLI::Option* addNumber(CLI::App* app, const std::string& name, std::string& value,
                       const std::string& help, uint64_t max, uint64_t min) {
  return app->add_option(name, value, help)->check(number(max, min))->type_name("NUMBER");
}

CLI::App* addCommand(CLI::App& parent, const std::string& name, const std::string& summary,
                     const std::string& details) {
  CLI::App* command = parent.add_subcommand(name, summary);
  if (!details.empty()) command->footer("\n" + details + "\n");
  return command;
}

CLI::Option* addHost(CLI::App* app, std::string& host) {
  return app->add_option("HOST", host, "Host name or IPv4 address")->required();
}

std::optional<uint32_t> hostAddress(const char* command, const std::string& host) {
  std::string problem;
  const std::optional<uint32_t> address = os::resolveHost(host, &problem);
  if (!address) std::fprintf(stderr, "qvtool %s: %s\n", command, problem.c_str());
  return address;
}

CLI::Option* addJsonFlag(CLI::App* app, bool& json, const std::string& records) {
  return app->add_flag("--json", json,
                       "Write JSON lines to standard output: " + records + ", nothing else");
}

uint64_t numberOf(const std::string& text) { return parseNumber(text, UINT64_MAX).value_or(0); }

const char* codeText(uint32_t code) {
  // The library registers no texts for the generic codes; the tool names them.
  switch (code) {
    case QvEGenericError::kNullArgument: return "A required argument is missing or invalid.";
    case QvEGenericError::kOutOfMemory: return "Out of memory.";
    case QvEGenericError::kMutexNotObtained: return "A mutex could not be obtained.";
    case QvEGenericError::kMutexNotReleased: return "A mutex could not be released.";
    default: return QvCErrorManager::getInstance().findMessage(code);
  }
}

namespace {

// Library texts that show a system error by its number alone ("Network
// error 111"): the code and which of its arguments is the error number.
struct NumberedError {
  uint32_t code;
  size_t argument;
};
constexpr NumberedError kNumberedErrors[] = {
    {QvEFileTransferError::kConnectRefused, 2},
    {QvEFileTransferError::kConnectionBroken, 0},
    {QvEFileTransferError::kSocketMode, 0},
};

// The text with the system's words after it where the library gives only
// a number, and on one line: an argument's own line end ("...network\n")
// is dropped, any other becomes a blank.
std::string displayText(const QvSErrorEntry& entry, std::string text) {
  for (const NumberedError& numbered : kNumberedErrors) {
    if (entry.code != numbered.code || numbered.argument >= entry.arguments.size()) continue;
    const int64_t number = entry.arguments[numbered.argument].number;
    if (number > 0 && number < 4096) text += std::string(" (") + std::strerror(static_cast<int>(number)) + ")";
  }
  std::string flat;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      flat.push_back(text[i]);
    } else if (i + 1 < text.size() && std::strchr(").,;", text[i + 1]) == nullptr) {
      flat.push_back(' ');
    }
  }
  return flat;
}

}  // namespace

void printErrors(QvCErrorListPool& errors, std::FILE* stream, const char* indent) {
  QvCErrorList& list = errors.getErrorList();
  for (size_t i = 0; i < list.getEntryCount(); ++i) {
    const QvSErrorEntry entry = list.getEntry(i);
    const char* generic = entry.code < 0x10000 ? codeText(entry.code) : nullptr;
    const std::string text = displayText(entry, generic != nullptr ? generic : list.getText(i));
    std::fprintf(stream, "%s0x%08X in %s: %s\n", indent, entry.code, entry.function.c_str(),
                 text.c_str());
  }
  errors.clear();
}

QvCErrorListPool& commandErrors() {
  static QvCErrorListPool errors(0, 1, QvSErrorListLimits{20, 5, 300});
  return errors;
}

}  // namespace qvtool
