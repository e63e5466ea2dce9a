// qvtool ftp HOST ls|get|put|mkdir|rmdir|rm|mv ...: file transfer with a
// target's FTP server through the library's file transfer calls.
#include "cli.h"
#include "os.h"
#include "progress.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/filetransfer.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace qvtool {
namespace {

constexpr const char* kPasswordEnvironment = "QV_FTP_PASSWORD";
// "-" as a local file: standard input for put, standard output for get,
// which the library opens by these names.
constexpr const char* kStandardStream = "-";
constexpr const char* kStandardInputPath = "/dev/stdin";
constexpr const char* kStandardOutputPath = "/dev/stdout";

struct FtpOptions {
  std::string host;
  std::string port = "21";
  std::string user;
  // The chosen operation and its operands.
  std::string operation;
  std::vector<std::string> operands;
};

// A remote path as the calls take it: a directory and a name in it.
struct RemotePath {
  std::string directory;
  std::string name;
};

RemotePath splitRemote(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::wstring wide(const std::string& text) {
  std::wstring result(text.size() + 1, L'\0');
  const size_t length = std::mbstowcs(result.data(), text.c_str(), result.size());
  if (length == static_cast<size_t>(-1)) {
    throw UsageError{"ftp: '" + text + "' is not a valid file name in this locale"};
  }
  result.resize(length);
  return result;
}

// The connected handle, deleted at the end.
class Session {
 public:
  Session(QvCErrorListPool& errors, void* handle) : errors_(errors), handle_(handle) {}
  ~Session() { QvHIMNL_deleteFTClientHandle(errors_, handle_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  void* handle() const { return handle_; }

 private:
  QvCErrorListPool& errors_;
  void* handle_;
};

// The listing of a remote directory in the library's line format, or
// nullopt (recorded) on failure.
std::optional<std::string> listing(QvCErrorListPool& errors, void* handle,
                                   const std::string& path) {
  std::vector<char> buffer(64 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    unsigned long size = buffer.size();
    const uint32_t before = errors.getErrorCount();
    if (QvHIMNL_listDir(errors, nullptr, handle, path.c_str(), buffer.data(), &size) == 0) {
      return std::string(buffer.data());
    }
    // Nothing recorded: the listing needs size bytes.
    if (errors.getErrorCount() != before || size <= buffer.size()) return std::nullopt;
    buffer.resize(size);
  }
  return std::nullopt;
}

struct Entry {
  unsigned flags = 0;
  unsigned long long size = 0;
  std::string group, date, name;
};

std::vector<Entry> parseListing(const std::string& text) {
  std::vector<Entry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // flags|size|group|date|name; the name may itself hold '|'.
    std::vector<std::string> fields;
    size_t from = 0;
    for (int i = 0; i < 4; ++i) {
      const size_t bar = line.find('|', from);
      if (bar == std::string::npos) break;
      fields.push_back(line.substr(from, bar - from));
      from = bar + 1;
    }
    if (fields.size() != 4) continue;
    Entry entry;
    entry.flags = static_cast<unsigned>(std::strtoul(fields[0].c_str(), nullptr, 16));
    entry.size = std::strtoull(fields[1].c_str(), nullptr, 10);
    entry.group = fields[2];
    entry.date = fields[3];
    entry.name = line.substr(from);
    entries.push_back(entry);
  }
  return entries;
}

// The listing's date "HH:MM-MM-DD" (this year) or "YYYY-MM-DD" as
// "MM-DD HH:MM" or "YYYY-MM-DD"; another text as it is.
std::string dateText(const std::string& date) {
  const size_t dash = date.find('-');
  if (dash == std::string::npos) return date;
  const std::string first = date.substr(0, dash);
  if (first.find(':') == std::string::npos) return date;
  return date.substr(dash + 1) + " " + first;
}

char kindOf(unsigned flags) {
  switch (flags & ~1u) {
    case 0x4: return 'd';
    case 0x8: return '-';
    case 0xA: return 'l';
    default: return '?';
  }
}

// The size of a remote file from its directory's listing, or -1.
// Only the bar needs it: a failure is not the transfer's and is not shown.
long long remoteSize(void* handle, const RemotePath& path) {
  QvCErrorListPool scratch(0, 1, QvSErrorListLimits{20, 5, 300});
  const std::optional<std::string> text = listing(scratch, handle, path.directory);
  if (!text) return -1;
  for (const Entry& entry : parseListing(*text)) {
    if (entry.name == path.name && kindOf(entry.flags) == '-') {
      return static_cast<long long>(entry.size);
    }
  }
  return -1;
}

bool operation(QvCErrorListPool& errors, void* handle, uint32_t server, const FtpOptions& o) {
  const std::vector<std::string>& args = o.operands;
  if (o.operation == "ls") {
    const std::string path = args.empty() ? "." : args[0];
    const std::optional<std::string> text = listing(errors, handle, path);
    if (!text) return false;
    for (const Entry& entry : parseListing(*text)) {
      std::printf("%c%c %12llu  %-10s %-11s  %s\n", kindOf(entry.flags),
                  entry.flags & 1 ? 'r' : 'w', entry.size, entry.group.c_str(),
                  dateText(entry.date).c_str(), entry.name.c_str());
    }
    return true;
  }
  if (o.operation == "get") {
    const RemotePath remote = splitRemote(args[0]);
    const std::string local = args.size() > 1 ? args[1] : remote.name;
    const bool toOutput = local == kStandardStream;
    // What was printed before must not land in the file's bytes.
    if (toOutput) std::fflush(stdout);
    const std::wstring localWide = wide(toOutput ? kStandardOutputPath : local);
    long long moved = 0;
    {
      // The size costs a listing; only a bar on a terminal needs it.
      const bool bar = os::isTerminal(os::kStandardError);
      Progress progress(remote.name, bar ? remoteSize(handle, remote) : -1);
      moved = QvHIMNL_getFileU(errors, nullptr, handle, remote.directory.c_str(),
                               remote.name.c_str(), localWide.c_str(), Progress::callback,
                               &progress);
    }
    if (moved < 0) return false;
    // Standard output holds the file alone.
    std::fprintf(toOutput ? stderr : stdout, "%s: %lld bytes received into %s\n",
                 args[0].c_str(), moved, toOutput ? "standard output" : local.c_str());
    return true;
  }
  if (o.operation == "put") {
    const std::string& local = args[0];
    const bool fromInput = local == kStandardStream;
    std::string target = args.size() > 1 ? args[1] : baseName(local);
    if (target.empty() || target.back() == '/') target += baseName(local);
    const RemotePath remote = splitRemote(target);
    const std::wstring localWide = wide(fromInput ? kStandardInputPath : local);
    long long moved = 0;
    {
      // Until the server has them, bytes in the data connection's queue
      // have not moved: the queue holds megabytes.
      const auto controlPort = static_cast<uint16_t>(numberOf(o.port));
      Progress progress(remote.name, fromInput ? -1 : os::fileSize(local), [server, controlPort] {
        return os::unacknowledgedBytes(server, controlPort);
      });
      moved = QvHIMNL_putFileU(errors, nullptr, handle, localWide.c_str(),
                               remote.directory.c_str(), remote.name.c_str(), Progress::callback,
                               &progress);
    }
    if (moved < 0) return false;
    std::printf("%s: %lld bytes sent to %s\n", fromInput ? "standard input" : local.c_str(), moved,
                target.c_str());
    return true;
  }
  const RemotePath remote = splitRemote(args[0]);
  const char* directory = remote.directory.c_str();
  if (o.operation == "mkdir") {
    return QvHIMNL_makeDir(errors, nullptr, handle, directory, remote.name.c_str()) == 0;
  }
  if (o.operation == "rmdir") {
    return QvHIMNL_removeDir(errors, nullptr, handle, directory, remote.name.c_str()) == 0;
  }
  if (o.operation == "rm") {
    return QvHIMNL_deleteFile(errors, nullptr, handle, directory, remote.name.c_str()) == 0;
  }
  // mv: the new name is taken in the old one's directory unless it says
  // otherwise.
  return QvHIMNL_renameFile(errors, nullptr, handle, directory, remote.name.c_str(),
                            args[1].c_str()) == 0;
}

int ftp(const FtpOptions& o) {
  const std::optional<uint32_t> address = hostAddress("ftp", o.host);
  if (!address) return kExitFailed;
  std::string password;
  if (!o.user.empty()) {
    if (const char* given = std::getenv(kPasswordEnvironment)) {
      password = given;
    } else if (auto typed = os::readSecret(("password for " + o.user + "@" + o.host + ": ").c_str())) {
      password = *typed;
    } else {
      throw UsageError{"ftp: --user needs a password: set QV_FTP_PASSWORD or run on a terminal"};
    }
  }

  if (o.operation == "put" && o.operands[0] == kStandardStream) {
    const std::string target = o.operands.size() > 1 ? o.operands[1] : "";
    if (target.empty() || target == kStandardStream || target.back() == '/') {
      throw UsageError{"ftp: put from standard input ('-') needs a REMOTE file name"};
    }
  }
  // A local file that cannot be read is told in the tool's words, before
  // any traffic: the library's text for it speaks of a download.
  if (o.operation == "put" && o.operands[0] != kStandardStream) {
    if (!os::isReadable(o.operands[0])) {
      std::fprintf(stderr, "qvtool ftp: put failed: local file '%s' cannot be read (%s)\n",
                   o.operands[0].c_str(), os::lastErrorText().c_str());
      return kExitFailed;
    }
  }

  QvCErrorListPool& errors = commandErrors();
  std::string dotted = os::dotted(*address);
  void* handle = nullptr;
  if (QvHIMNL_createFTClientHandle(errors, dotted.data(), &handle,
                                   o.user.empty() ? nullptr : o.user.c_str(),
                                   o.user.empty() ? nullptr : password.c_str(),
                                   static_cast<unsigned short>(numberOf(o.port))) != 0) {
    std::fprintf(stderr, "qvtool ftp: no session with %s port %s:\n", o.host.c_str(),
                 o.port.c_str());
    printErrors(errors);
    return kExitFailed;
  }
  bool ok = false;
  {
    Session session(errors, handle);
    ok = operation(errors, session.handle(), *address, o);
    if (!ok) {
      std::fprintf(stderr, "qvtool ftp: %s failed:\n", o.operation.c_str());
      printErrors(errors);
    }
  }
  // A failed goodbye is worth a word, not a failed command.
  printErrors(errors);
  return ok ? kExitOk : kExitFailed;
}

}  // namespace

void addFtp(CLI::App& app, Command& run) {
  auto o = std::make_shared<FtpOptions>();
  CLI::App* command = addCommand(
      app, "ftp", "List, move and manage files on a target's FTP server",
      "Move files to and from a target's FTP server (binary transfers, passive mode). Remote "
      "paths are relative to the login directory unless they start with '/'. Transfers show a "
      "progress bar on standard error when it is a terminal.");
  addHost(command, o->host);
  addNumber(command, "-p,--port", o->port, "FTP control port", 65535, 1)->capture_default_str();
  command->add_option("-u,--user", o->user,
                      "Log in as USER; the password comes from the environment variable "
                      "QV_FTP_PASSWORD or is asked for on the terminal, never from the command "
                      "line. Without --user the library's default credentials are used.")
      ->type_name("USER");
  command->require_subcommand(1);

  struct Operation {
    const char* name;
    const char* help;
    std::vector<std::pair<const char*, const char*>> required;
    std::vector<std::pair<const char*, const char*>> optional;
  };
  const Operation operations[] = {
      {"ls", "List a remote directory", {}, {{"PATH", "Remote directory (default: login directory)"}}},
      {"get", "Download a file", {{"REMOTE", "Remote file"}}, {{"LOCAL", "Local file (default: the remote name; '-': standard output)"}}},
      {"put", "Upload a file", {{"LOCAL", "Local file ('-': standard input)"}}, {{"REMOTE", "Remote file or directory/ (default: the local name)"}}},
      {"mkdir", "Make a remote directory", {{"PATH", "Remote directory"}}, {}},
      {"rmdir", "Remove an empty remote directory", {{"PATH", "Remote directory"}}, {}},
      {"rm", "Delete a remote file", {{"PATH", "Remote file"}}, {}},
      {"mv", "Rename a remote file", {{"OLD", "Remote file"}, {"NEW", "New name"}}, {}},
  };
  for (const Operation& op : operations) {
    CLI::App* sub = command->add_subcommand(op.name, op.help);
    // Each operand goes to its own slot; the callback gathers them in order.
    auto slots = std::make_shared<std::vector<std::string>>(op.required.size() + op.optional.size());
    size_t i = 0;
    for (const auto& [name, help] : op.required) sub->add_option(name, (*slots)[i++], help)->required();
    for (const auto& [name, help] : op.optional) sub->add_option(name, (*slots)[i++], help);
    const std::string opName = op.name;
    sub->callback([o, slots, opName, &run] {
      o->operation = opName;
      o->operands.clear();
      for (const std::string& slot : *slots) {
        if (!slot.empty()) o->operands.push_back(slot);
      }
      run = [o] { return ftp(*o); };
    });
  }
}

}  // namespace qvtool
