/*
 * Turns the bytes of an FTP control connection into lines, codes and port numbers, and builds the
 * commands going out. A reader passes each chunk to ReplyLine until complete(), gives text() to
 * replyLineCode, and calls clear() before the next line; a 229 line then goes to
 * parseExtendedPassive. isSafeArgument has to be asked before formatCommand, which checks nothing
 * itself.
 */
#include "filetransfer/reply.h"

#include <climits>

namespace qv::ft {

size_t ReplyLine::wanted(const char* data, size_t length) const {
  if (complete_) return 0;
  size_t room = kMaxReplyLine - text_.size();
  size_t taken = 0;
  while (taken < length) {
    char c = data[taken++];
    if (c == '\n') break;
    // Carriage returns use up no room. room starts above zero, because feed() marks a full line
    // complete, so the decrement cannot wrap.
    if (c != '\r' && --room == 0) break;
  }
  return taken;
}

size_t ReplyLine::feed(const char* data, size_t length) {
  size_t taken = wanted(data, length);
  for (size_t i = 0; i < taken; ++i) {
    char c = data[i];
    if (c == '\n') {
      complete_ = true;
    } else if (c != '\r') {
      text_.push_back(c);
      if (text_.size() == kMaxReplyLine) complete_ = true;
    }
  }
  return taken;
}

void ReplyLine::clear() {
  text_.clear();
  complete_ = false;
}

int replyLineCode(std::string_view line) {
  // A bare "220" is final too. Only three digits are read, so "4210" gives 421.
  if (line.size() < 3 || (line.size() > 3 && line[3] == '-')) return 0;
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

PassivePort parseExtendedPassive(std::string_view line) {
  // The first ')' bounds the search, so a '(' after it does not count.
  size_t close = line.find(')');
  if (close == std::string_view::npos) return {PassivePort::kNoConnectionData, 0};
  std::string_view inner = line.substr(0, close);
  size_t open = inner.find('(');
  if (open == std::string_view::npos) return {PassivePort::kNoConnectionData, 0};
  inner.remove_prefix(open + 1);
  // Bars are optional up to three: "(990)" parses, while a fourth bar stands where a sign or digit
  // must be and fails below.
  for (int i = 0; i < 3 && !inner.empty() && inner.front() == '|'; ++i) inner.remove_prefix(1);

  bool negative = false;
  if (!inner.empty() && (inner.front() == '-' || inner.front() == '+')) {
    negative = inner.front() == '-';
    inner.remove_prefix(1);
  }
  if (inner.empty() || inner.front() < '0' || inner.front() > '9') {
    return {PassivePort::kNoConnectionData, 0};
  }
  long value = 0;
  while (!inner.empty() && inner.front() >= '0' && inner.front() <= '9') {
    // Saturates: anything this large is out of range anyway.
    if (value < INT_MAX / 10) value = value * 10 + (inner.front() - '0');
    else value = INT_MAX;
    inner.remove_prefix(1);
  }
  if (negative) value = -value;
  if (value < 1 || value > 65535) return {PassivePort::kBadPort, value};
  return {PassivePort::kOk, value};
}

bool isSafeArgument(std::string_view text) {
  return text.size() <= kMaxArgument && text.find_first_of("\r\n") == std::string_view::npos;
}

std::string formatCommand(std::string_view command, std::string_view argument) {
  std::string line(command);
  if (!argument.empty()) {
    line.push_back(' ');
    line.append(argument);
  }
  line.append("\r\n");
  return line;
}

}  // namespace qv::ft
