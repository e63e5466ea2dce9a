// Bytes of a message as text: the output formats of `fifo`, and JSON
// strings for the commands' --json records.
#ifndef QVTOOL_MESSAGE_TEXT_H
#define QVTOOL_MESSAGE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvtool {

// line: one line per message, '\\', '\n', '\r' and other control bytes
// escaped (so a line holds exactly one message); quoted: one line, in
// double quotes, all but printable ASCII escaped; hex: one line of hex
// bytes; raw: the bytes alone.
enum class MessageFormat { kLine, kQuoted, kHex, kRaw };

std::optional<MessageFormat> parseMessageFormat(std::string_view name);
// The message in the format, with its line end where the format has one.
std::string formatMessage(const uint8_t* bytes, size_t size, MessageFormat format);

// text as a JSON string, quotes included. Bytes that are not UTF-8 text
// are the caller's to avoid: every byte >= 0x80 passes unchanged.
std::string jsonString(std::string_view text);

// One JSON object, built member by member; line() ends it with a newline
// (a JSON lines record). Keys are the caller's plain words.
class JsonObject {
 public:
  JsonObject& text(const char* key, std::string_view value);
  JsonObject& number(const char* key, int64_t value);
  JsonObject& unsignedNumber(const char* key, uint64_t value);
  JsonObject& real(const char* key, double value, int decimals);
  JsonObject& boolean(const char* key, bool value);
  JsonObject& null(const char* key);
  JsonObject& object(const char* key, const JsonObject& value);
  // A member whose value is JSON text already (an array).
  JsonObject& raw(const char* key, const std::string& json) { return member(key, json); }
  std::string str() const { return body_ + "}"; }
  // Writes the object and a newline to standard output and flushes it.
  void line() const;

 private:
  JsonObject& member(const char* key, const std::string& json);
  std::string body_ = "{";
};

}  // namespace qvtool

#endif
