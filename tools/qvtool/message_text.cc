#include "message_text.h"

#include <cmath>
#include <cstdio>

namespace qvtool {
namespace {

void appendHexByte(std::string& out, uint8_t byte, const char* prefix) {
  char text[8];
  std::snprintf(text, sizeof text, "%s%02x", prefix, byte);
  out += text;
}

// The escapes every escaping format shares; false for a byte to keep.
bool appendEscape(std::string& out, uint8_t byte) {
  switch (byte) {
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: break;
  }
  if (byte < 0x20 || byte == 0x7f) {
    appendHexByte(out, byte, "\\x");
    return true;
  }
  return false;
}

}  // namespace

std::optional<MessageFormat> parseMessageFormat(std::string_view name) {
  if (name == "line") return MessageFormat::kLine;
  if (name == "quoted") return MessageFormat::kQuoted;
  if (name == "hex") return MessageFormat::kHex;
  if (name == "raw") return MessageFormat::kRaw;
  return std::nullopt;
}

std::string formatMessage(const uint8_t* bytes, size_t size, MessageFormat format) {
  std::string out;
  switch (format) {
    case MessageFormat::kRaw:
      out.assign(reinterpret_cast<const char*>(bytes), size);
      return out;
    case MessageFormat::kHex:
      for (size_t i = 0; i < size; ++i) appendHexByte(out, bytes[i], i == 0 ? "" : " ");
      break;
    case MessageFormat::kLine:
      for (size_t i = 0; i < size; ++i) {
        if (!appendEscape(out, bytes[i])) out.push_back(static_cast<char>(bytes[i]));
      }
      break;
    case MessageFormat::kQuoted:
      out.push_back('"');
      for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = bytes[i];
        if (appendEscape(out, byte)) continue;
        if (byte == '"') {
          out += "\\\"";
        } else if (byte >= 0x80) {
          appendHexByte(out, byte, "\\x");
        } else {
          out.push_back(static_cast<char>(byte));
        }
      }
      out.push_back('"');
      break;
  }
  out.push_back('\n');
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

JsonObject& JsonObject::member(const char* key, const std::string& json) {
  if (body_.size() > 1) body_ += ",";
  body_ += jsonString(key) + ":" + json;
  return *this;
}

JsonObject& JsonObject::text(const char* key, std::string_view value) {
  return member(key, jsonString(value));
}
JsonObject& JsonObject::number(const char* key, int64_t value) {
  return member(key, std::to_string(value));
}
JsonObject& JsonObject::unsignedNumber(const char* key, uint64_t value) {
  return member(key, std::to_string(value));
}
JsonObject& JsonObject::real(const char* key, double value, int decimals) {
  if (!std::isfinite(value)) return null(key);
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return member(key, text);
}
JsonObject& JsonObject::boolean(const char* key, bool value) {
  return member(key, value ? "true" : "false");
}
JsonObject& JsonObject::null(const char* key) { return member(key, "null"); }
JsonObject& JsonObject::object(const char* key, const JsonObject& value) {
  return member(key, value.str());
}

void JsonObject::line() const {
  const std::string text = str() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qvtool
