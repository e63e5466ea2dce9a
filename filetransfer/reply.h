// FTP control-connection codec: reply lines, reply codes, the extended
// passive reply and command arguments. Bytes in, values out; no sockets.
#ifndef QV_FILETRANSFER_REPLY_H
#define QV_FILETRANSFER_REPLY_H

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::ft {

// Characters kept of one reply line (the transfer buffer less its zero).
constexpr size_t kMaxReplyLine = 65535;

// Collects one reply line. '\r' is dropped; '\n' ends the line and is not
// stored; a line also ends when it reaches kMaxReplyLine characters.
class ReplyLine {
 public:
  // Takes bytes up to and including the end of the line and returns how
  // many it took, so that bytes of a following reply stay in the socket.
  size_t feed(const char* data, size_t length);
  // Bytes of data that feed() would take: up to the first '\n' or until the
  // line is full. Lets a reader consume exactly that much after a peek.
  size_t wanted(const char* data, size_t length) const;
  bool complete() const { return complete_; }
  const std::string& text() const { return text_; }
  void clear();

 private:
  std::string text_;
  bool complete_ = false;
};

// The reply codes the engine tells apart (RFC 959, RFC 2428).
enum ReplyCode : int {
  kDataAlreadyOpen = 125,    // transfer starting on an open data connection
  kOpeningData = 150,        // file status okay; opening the data connection
  kCommandOk = 200,
  kServiceReady = 220,
  kClosingData = 226,        // transfer complete
  kExtendedPassive = 229,
  kLoggedIn = 230,
  kFileActionDone = 250,
  kPathCreated = 257,
  kNeedPassword = 331,
  kPendingFurtherInfo = 350,  // RNFR accepted, RNTO expected
  kServiceClosing = 421,
  kFileUnavailable = 550,     // not found or no access
  kStorageExceeded = 552,
  kNameNotAllowed = 553,
};

// The code a reply line ends its reply with, or 0 when the reply goes on:
// lines shorter than three characters, continuation lines ("220-...") and
// lines that do not start with three digits give 0.
int replyLineCode(std::string_view line);

// The port of an extended passive reply "229 ... (|||port|)".
struct PassivePort {
  enum Kind {
    kOk,
    kNoConnectionData,  // no "(...)" or no number inside
    kBadPort,           // a number outside 1..65535 (in port)
  };
  Kind kind;
  long port;
};
PassivePort parseExtendedPassive(std::string_view line);

// Longest argument of a command line; a longer one would be cut.
constexpr size_t kMaxArgument = kMaxReplyLine - 16;

// True when text may travel as a command argument: a CR or LF would end
// the command early and let the rest run as further commands, and a cut
// name would name another file.
bool isSafeArgument(std::string_view text);

// The command line "WORD arg\r\n", or "WORD\r\n" for an empty argument.
std::string formatCommand(std::string_view command, std::string_view argument);

}  // namespace qv::ft

#endif
