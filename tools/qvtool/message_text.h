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

}  // namespace qvtool

#endif
