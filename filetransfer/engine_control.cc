// The control connection: opening, logging in, commands and their replies.
#include "filetransfer/engine.h"

#include "filetransfer/credentials.h"

#include <QvErrorHandling/QvCErrorManager.h>

#include <cctype>

namespace qv::ft {
namespace {

namespace E = QvEFileTransferError;

// A whole reply, however many lines it has.
constexpr int kReplyLimitSeconds = 15;

const char* skipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

bool fitsCommand(const char* text) { return isSafeArgument(text ? text : ""); }

// A name for CWD, DELE, MKD, RMD, RNFR, RNTO: present and not blank, too.
bool usableName(const char* name) { return name && *skipBlanks(name) && fitsCommand(name); }

bool mentions(const std::string& lower, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// What a 550 reply says in its own words: the entry's code stays "access
// denied", so the reason travels as its last argument.
std::string refusalReason(const std::string& reply) {
  std::string lower(reply);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (mentions(lower, {"no such file", "not found", "does not exist", "doesn't exist",
                       "not exist"})) {
    return "does not exist; server replied: " + reply;
  }
  if (mentions(lower, {"denied", "permission", "privilege", "not permitted", "not allowed"})) {
    return "access denied; server replied: " + reply;
  }
  return "server replied: " + reply;
}

}  // namespace

FtpEngine::FtpEngine() : buffer_(new char[kBufferSize]()) {}

FtpEngine::~FtpEngine() {
  if (control_) closeConnection(QvCErrorManager::getInstance().getMasterErrorList());
}

bool FtpEngine::connected(const frame::Reporter& report) const {
  if (control_) return true;
  report(E::kNotConnected);
  return false;
}

long FtpEngine::sendCommand(QvCErrorListPool& list, const std::string& line) {
  const long sent = sendData(list, control_.get(), line.data(), line.size());
  if (sent < 0) control_.reset();
  return sent;
}

int FtpEngine::getLine(QvCErrorListPool& list, const net::Deadline& deadline) {
  const frame::Reporter report(list, "QvCFTPClient::getLine");
  line_.clear();
  while (!line_.complete()) {
    // Each read is bounded, but a server that keeps a reply going (endless
    // continuation lines, or a line trickled in) would hold us forever.
    // Mid-reply the connection is out of step, so it goes.
    if (deadline.passed()) {
      control_.reset();
      report(E::kTimedOut, "%i", kReplyLimitSeconds);
      return -1;
    }
    // Peek, then take exactly the line: the next reply or the data that
    // follows must stay in the socket.
    long seen = recvData(list, control_.get(), buffer_.get(), kBufferSize, true);
    if (seen > 0) {
      const size_t wanted = line_.wanted(buffer_.get(), static_cast<size_t>(seen));
      seen = recvData(list, control_.get(), buffer_.get(), wanted, false);
      if (seen > 0) line_.feed(buffer_.get(), static_cast<size_t>(seen));
    }
    if (seen < 0) {
      control_.reset();
      return -1;
    }
    if (seen == 0) {
      // The server closed the control connection: nothing more will come.
      control_.reset();
      report(E::kConnectionBroken, "%i", net::closedByPeerError());
      return -1;
    }
  }
  return 0;
}

int FtpEngine::getReply(QvCErrorListPool& list) {
  const net::Deadline deadline = net::Deadline::after(int64_t{kReplyLimitSeconds} * 1'000'000);
  for (;;) {
    if (getLine(list, deadline) != 0) return -1;
    const int code = replyLineCode(line_.text());
    if (code >= 1) return code;
  }
}

int FtpEngine::commandAndReply(QvCErrorListPool& list, const char* command, const char* argument,
                               int expected) {
  const frame::Reporter report(list, "QvCFTPClient::commandAndReply");
  const char* path = argument ? argument : "";
  if (!fitsCommand(path)) {
    report(E::kBadName);
    return -1;
  }
  if (sendCommand(list, formatCommand(command, path)) < 0) return -1;
  const int reply = getReply(list);
  if (reply < 0) return -1;
  // The other preliminary reply a transfer command may get: the data
  // connection was already open when the command came.
  if (reply == expected || (expected == kOpeningData && reply == kDataAlreadyOpen)) return 0;
  switch (reply) {
    case kFileUnavailable:
      report(E::kAccessDenied, "%s%s%s", command, path, refusalReason(line_.text()).c_str());
      break;
    case kNameNotAllowed:
      report(E::kNotWritable, "%s%s", command, path);
      break;
    case kServiceClosing:
      // The server is closing the connection; it is of no further use.
      report(E::kConnectionExpired, "%s%s", command, path);
      control_.reset();
      return -1;
    default:
      break;
  }
  report(E::kUnexpectedReply, "%i%i%s%s", reply, expected, command, path);
  return -1;
}

int FtpEngine::doOpen(QvCErrorListPool& list, const char* host, unsigned short port) {
  const frame::Reporter report(list, "QvCFTPClient::doOpen");
  if (control_) {
    report(E::kAlreadyConnected);
    return -1;
  }
  host_ = host ? host : "";
  control_ = connectToServer(list, host, port, 0, 0);
  if (!control_) return -1;
  const int greeting = getReply(list);
  if (greeting < 0) {
    control_.reset();
    report(E::kConnectFailed);
  }
  if (greeting != kServiceReady) {
    closeConnection(list);
    report(E::kGreetingRefused, "%i", greeting);
    return -1;
  }
  return 0;
}

int FtpEngine::doLogin(QvCErrorListPool& list, const char* user, const char* password) {
  const frame::Reporter report(list, "QvCFTPClient::doLogin");
  if (!user || !*user) {
    report(E::kNoUserName);
    return -1;
  }
  if (!connected(report)) return -1;
  // A line break would end USER or PASS early and send the rest as commands.
  if (!fitsCommand(user) || !fitsCommand(password)) {
    report(E::kLoginFailed);
    return -1;
  }
  int reply = -1;
  if (sendCommand(list, formatCommand("USER", user)) >= 0) reply = getReply(list);
  if (reply < 0) {
    report(E::kLoginFailed);
    return -1;
  }
  if (reply == kNeedPassword) {
    if (!password || !*password) {
      report(E::kPasswordRequired);
      return -1;
    }
    std::string line = formatCommand("PASS", password);
    const long sent = sendCommand(list, line);
    wipe(&line);
    reply = sent < 0 ? -1 : getReply(list);
    if (reply < 0) {
      report(E::kLoginFailed);
      return -1;
    }
  }
  if (reply != kLoggedIn) {
    report(E::kLoginRejected, "%i", reply);
    return -1;
  }
  return 0;
}

int FtpEngine::doBinary(QvCErrorListPool& list) {
  if (!connected(frame::Reporter(list, "QvCFTPClient::doBinary"))) return -1;
  if (commandAndReply(list, "TYPE I", nullptr, kCommandOk) != 0) return -1;
  binary_ = true;
  return 0;
}

int FtpEngine::simpleCommand(QvCErrorListPool& list, const char* function, const char* command,
                             const char* argument, int expected) {
  const frame::Reporter report(list, function);
  if (!connected(report)) return -1;
  if (!usableName(argument)) {
    report(E::kBadName);
    return -1;
  }
  return commandAndReply(list, command, skipBlanks(argument), expected);
}

int FtpEngine::doCD(QvCErrorListPool& list, const char* path) {
  return simpleCommand(list, "QvCFTPClient::doCD", "CWD", path, kFileActionDone);
}

int FtpEngine::doDelete(QvCErrorListPool& list, const char* name) {
  return simpleCommand(list, "QvCFTPClient::doDelete", "DELE", name, kFileActionDone);
}

int FtpEngine::doMkDir(QvCErrorListPool& list, const char* name) {
  return simpleCommand(list, "QvCFTPClient::doMkDir", "MKD", name, kPathCreated);
}

int FtpEngine::doRmDir(QvCErrorListPool& list, const char* name) {
  return simpleCommand(list, "QvCFTPClient::doRmDir", "RMD", name, kFileActionDone);
}

int FtpEngine::doRename(QvCErrorListPool& list, const char* oldName, const char* newName) {
  const frame::Reporter report(list, "QvCFTPClient::doRename");
  if (!connected(report)) return -1;
  if (!usableName(oldName) || !usableName(newName)) {
    report(E::kBadName);
    return -1;
  }
  if (commandAndReply(list, "RNFR", skipBlanks(oldName), kPendingFurtherInfo) != 0) return -1;
  return commandAndReply(list, "RNTO", skipBlanks(newName), kFileActionDone);
}

int FtpEngine::closeConnection(QvCErrorListPool& list) {
  if (!control_) return 0;
  if (sendCommand(list, "QUIT\r\n") >= 0) getReply(list);
  control_.reset();
  return 0;
}

}  // namespace qv::ft
