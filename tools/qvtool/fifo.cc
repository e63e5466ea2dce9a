// qvtool fifo listen PORT | connect HOST PORT: a cat for the socket FIFO
// framing. Each line of standard input (or the --data text, or the --file
// contents) goes out as one message; each message received is written to
// standard output in the chosen format. After the end of the input it ends
// once every message sent has had its answer (or --count messages came), or
// when --wait passes; also when the peer closes, or on SIGINT/SIGTERM.
#include "cli.h"
#include "message_text.h"
#include "os.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/socketfifo.h>

#include <atomic>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qvtool {
namespace {

constexpr uint32_t kMaxPayload = 10485760;
// How long a receive waits before input read meanwhile is sent.
constexpr uint32_t kStepUs = 20000;
constexpr int32_t kConnectTimeoutMs = 5000;

struct FifoOptions {
  bool listen = false;
  std::string host;
  std::string port;
  bool loopback = false;
  std::string format = "line";
  std::string count;        // empty: no limit
  std::string recvTimeout;  // empty: none
  std::string waitMs = "1000";
  std::string data;
  std::string file;
};

bool setParameter(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo, unsigned long id,
                  int32_t value) {
  return QvSocketFifoSetParameter(errors, fifo, id, &value, sizeof value) == 0;
}

// The words for a receive's or send's status; the library records no entry
// for some of them (a length prefix out of range among them).
const char* statusWords(long status) {
  namespace Status = QvSocketFifoStatus;
  switch (status) {
    case Status::kBadLength: return "the peer sent a length prefix out of range (a message is 1 to 10485760 bytes)";
    case Status::kBufferTooSmall: return "a message larger than the receive buffer";
    case Status::kNoMemory: return "out of memory";
    case Status::kSelectFailed: return "waiting on the socket failed";
    case Status::kNotConnected: return "not connected";
    default: return "the library reported a failure";
  }
}

// What goes out, read on a thread of its own so that a peer that closes
// ends the command while input is still awaited. Every FIFO call stays on
// the command's thread: a handle's receive may drop a lost connection, and
// with it the state of a send in progress.
class Input {
 public:
  // Lines of standard input.
  Input() : state_(std::make_shared<State>()) {
    // The thread owns the state with this object: a detached reader may
    // outlive it.
    reader_ = std::thread([state = state_] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;  // a message holds at least one byte
        std::lock_guard<std::mutex> hold(state->mutex);
        state->messages.push_back(std::move(line));
      }
      state->done = true;
    });
  }
  // One message known from the start.
  explicit Input(std::string message) : state_(std::make_shared<State>()) {
    state_->messages.push_back(std::move(message));
    state_->done = true;
  }
  ~Input() {
    if (!reader_.joinable()) return;
    // Still blocked in a read of standard input: nothing of it is needed now.
    if (state_->done) {
      reader_.join();
    } else {
      reader_.detach();
    }
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // The messages read so far; ended once the input is over and all of it
  // was taken.
  std::deque<std::string> take(bool* ended) {
    // done is read before the lines: a line read before the end is never
    // left behind.
    const bool done = state_->done;
    std::lock_guard<std::mutex> hold(state_->mutex);
    *ended = done;
    return std::exchange(state_->messages, {});
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::string> messages;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
  std::thread reader_;
};

uint64_t nowMs() {
  return QvRtosAbstractionTime_getTicks64() * 1000 / QvRtosAbstractionTime_getTicksPerSec();
}

enum class End { kDone, kStopped, kClosed, kSendFailed, kReceiveFailed, kQuiet };

struct Limits {
  MessageFormat format;
  uint64_t count = 0;        // 0: no limit
  uint64_t recvTimeoutMs = 0;  // 0: none
  uint64_t waitMs = 0;         // 0: until the peer closes
};

struct Outcome {
  End end;
  long status = 0;
};

// Sends the input and prints what arrives until the work is done, the peer
// closes, a transfer fails or stop is set. Entries the library records stay
// in errors for the caller to show.
Outcome exchange(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo, Input& input,
                 const Limits& limits, const std::atomic<bool>& stop) {
  std::vector<uint8_t> buffer(kMaxPayload);
  uint64_t sent = 0, received = 0;
  bool inputEnded = false;
  uint64_t endedAt = 0;
  uint64_t lastHeard = nowMs();
  while (!stop) {
    bool ended = false;
    for (const std::string& message : input.take(&ended)) {
      long result = QvSocketFifoStatus::kTryAgain;
      while (result == QvSocketFifoStatus::kTryAgain && !stop) {
        result = QvSocketFifoSend(errors, fifo, reinterpret_cast<const uint8_t*>(message.data()),
                                  static_cast<uint32_t>(message.size()), nullptr);
        if (result == QvSocketFifoStatus::kTryAgain) QvNRtosAbstraction::usleep(1000);
      }
      if (stop) return {End::kStopped};
      if (result < 0) return {End::kSendFailed, result};
      ++sent;
    }
    if (ended && !inputEnded) {
      inputEnded = true;
      endedAt = nowMs();
    }
    uint32_t length = 0;
    const long result =
        QvSocketFifoRecvTimeOut(errors, fifo, buffer.data(), kMaxPayload, &length, kStepUs);
    if (result > 0) {
      const std::string text =
          formatMessage(buffer.data(), static_cast<size_t>(result), limits.format);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      ++received;
      lastHeard = nowMs();
      if (limits.count != 0 && received >= limits.count) return {End::kDone};
    } else if (result == QvSocketFifoStatus::kNotConnected) {
      return {End::kClosed};
    } else if (result != QvSocketFifoStatus::kTryAgain &&
               result != QvSocketFifoStatus::kTimedOut &&
               result != QvSocketFifoStatus::kNoPrefix) {
      return {End::kReceiveFailed, result};
    }
    const uint64_t now = nowMs();
    if (limits.recvTimeoutMs != 0 && now - lastHeard >= limits.recvTimeoutMs) {
      return {End::kQuiet};
    }
    // With --count the count alone says when the work is done.
    if (inputEnded && limits.count == 0) {
      if (received >= sent) return {End::kDone};
      if (limits.waitMs != 0 && now - endedAt >= limits.waitMs) return {End::kDone};
    }
  }
  return {End::kStopped};
}

// A whole file (standard input for "-") as one message.
std::string readMessageFile(const std::string& path) {
  std::string content;
  if (!os::readFile(path, &content)) {
    throw UsageError{"fifo: --file '" + path + "' cannot be read (" + os::lastErrorText() + ")"};
  }
  if (content.empty() || content.size() > kMaxPayload) {
    throw UsageError{"fifo: --file '" + path + "' holds " + std::to_string(content.size()) +
                     " bytes; a message is 1 to 10485760 bytes"};
  }
  return content;
}

int fifo(const FifoOptions& o) {
  Limits limits;
  limits.format = *parseMessageFormat(o.format);
  limits.count = o.count.empty() ? 0 : numberOf(o.count);
  limits.recvTimeoutMs = o.recvTimeout.empty() ? 0 : numberOf(o.recvTimeout);
  limits.waitMs = numberOf(o.waitMs);
  std::unique_ptr<Input> input;
  if (!o.data.empty()) {
    input = std::make_unique<Input>(o.data);
  } else if (!o.file.empty()) {
    input = std::make_unique<Input>(readMessageFile(o.file));
  }

  QvCErrorListPool& errors = commandErrors();
  const auto port = static_cast<uint32_t>(numberOf(o.port));
  QvSocketFifoSHandle* handle = nullptr;
  std::atomic<bool> stop{false};
  os::SignalWatch watch([&stop] { stop = true; });

  bool ready = false;
  if (o.listen) {
    ready = QvSocketFifoCreateServer(errors, &handle) == 0 &&
            setParameter(errors, handle, QvSocketFifoParam::kDelivery,
                         QvSocketFifoOption::kDeliverPayloadOnly) &&
            setParameter(errors, handle, QvSocketFifoParam::kLocalPort, static_cast<int32_t>(port)) &&
            setParameter(errors, handle, QvSocketFifoParam::kListenInterfaces,
                         o.loopback ? QvSocketFifoOption::kListenLoopback
                                    : QvSocketFifoOption::kListenAll) &&
            QvSocketFifoApplyFifoConfiguration(errors, handle) == 0;
    if (ready) {
      std::fprintf(stderr, "listening on port %u\n", handle->port);
      // The connect thread takes the one connection; until then the check
      // says "not connected" and records nothing.
      while (!stop && QvSocketFifoCheck(errors, handle) == QvSocketFifoStatus::kNotConnected) {
        QvNRtosAbstraction::usleep(10000);
      }
    }
  } else {
    const std::optional<uint32_t> address = hostAddress("fifo", o.host);
    if (!address) return kExitFailed;
    ready = QvSocketFifoCreateClient(errors, *address, port, &handle) == 0 &&
            setParameter(errors, handle, QvSocketFifoParam::kDelivery,
                         QvSocketFifoOption::kDeliverPayloadOnly) &&
            setParameter(errors, handle, QvSocketFifoParam::kConnectTimeoutMs, kConnectTimeoutMs) &&
            QvSocketFifoApplyFifoConfiguration(errors, handle) == 0;
  }
  if (!ready) {
    std::fprintf(stderr, "qvtool fifo: no connection:\n");
    printErrors(errors);
    if (handle) {
      o.listen ? QvSocketFifoCloseServer(errors, handle) : QvSocketFifoCloseClient(errors, handle);
    }
    return kExitFailed;
  }
  bool ok = true;
  if (!stop) {
    std::fprintf(stderr, "connected\n");
    if (!input) input = std::make_unique<Input>();
    const Outcome outcome = exchange(errors, handle, *input, limits, stop);
    switch (outcome.end) {
      case End::kSendFailed:
      case End::kReceiveFailed:
        std::fprintf(stderr, "qvtool fifo: %s failed: %s (status %ld)\n",
                     outcome.end == End::kSendFailed ? "send" : "receive",
                     statusWords(outcome.status), outcome.status);
        ok = false;
        break;
      case End::kQuiet:
        std::fprintf(stderr, "qvtool fifo: nothing received for %s ms\n", o.recvTimeout.c_str());
        ok = false;
        break;
      case End::kClosed:
        std::fprintf(stderr, "connection closed\n");
        break;
      case End::kDone:
      case End::kStopped:
        break;
    }
  }
  // Whatever the library recorded shows, whatever the end.
  printErrors(errors);
  QvCErrorListPool closing(0, 1, QvSErrorListLimits{20, 5, 300});
  o.listen ? QvSocketFifoCloseServer(closing, handle) : QvSocketFifoCloseClient(closing, handle);
  return ok ? kExitOk : kExitFailed;
}

}  // namespace

void addFifo(CLI::App& app, Command& run) {
  auto o = std::make_shared<FifoOptions>();
  CLI::App* command = addCommand(
      app, "fifo", "Send lines and print messages over a socket FIFO, like cat",
      "Talk over a socket FIFO (messages with a 4-byte big-endian length in front): each line "
      "of standard input is sent as one message (empty lines are skipped: a message holds at "
      "least one byte), or the one message of --data or --file; each message received is "
      "printed in the --format chosen. After the end of the input it ends once as many "
      "messages came as were sent (with --count: once that many came), or when --wait "
      "passes. It also ends when the peer closes the connection or on Ctrl-C. Formats: line "
      "(one line per message; backslash, newline, carriage return and other control bytes "
      "written as \\\\, \\n, \\r, \\t, \\xHH), quoted (one line per message in double quotes, every "
      "byte outside printable ASCII as \\xHH, \\\" and \\\\), hex (one line of two-digit hex "
      "bytes per message) and raw (the bytes alone, nothing between messages).");
  command->require_subcommand(1);
  const auto common = [o](CLI::App* sub) {
    sub->add_option("-f,--format", o->format, "Output format: line, quoted, hex or raw")
        ->check(CLI::IsMember({"line", "quoted", "hex", "raw"}))
        ->type_name("FORMAT")
        ->capture_default_str();
    addNumber(sub, "-c,--count", o->count, "End once this many messages were received",
              UINT32_MAX, 1);
    addNumber(sub, "--recv-timeout", o->recvTimeout,
              "Fail (exit 1) when no message arrives for this many milliseconds", 86400000, 1);
    addNumber(sub, "-w,--wait", o->waitMs,
              "After the end of the input, milliseconds to wait for the answers (0: until the "
              "peer closes)",
              86400000)
        ->capture_default_str();
    CLI::Option* data =
        sub->add_option("-d,--data", o->data, "Send TEXT as the one message instead of reading "
                                              "standard input")
            ->type_name("TEXT")
            ->check(CLI::Validator(
                [](std::string& text) {
                  return text.empty() ? std::string("a message holds at least one byte")
                                      : std::string();
                },
                ""));
    sub->add_option("-F,--file", o->file,
                    "Send the contents of FILE ('-': standard input) as the one message")
        ->type_name("FILE")
        ->excludes(data);
  };
  CLI::App* listen = command->add_subcommand("listen", "Wait for one peer on PORT");
  addNumber(listen, "PORT", o->port, "Local port (0: one the system chooses, shown)", 65535)
      ->required();
  listen->add_flag("--loopback", o->loopback, "Listen on 127.0.0.1 only");
  common(listen);
  listen->callback([o, &run] {
    o->listen = true;
    run = [o] { return fifo(*o); };
  });
  CLI::App* connect = command->add_subcommand("connect", "Connect to a FIFO server");
  addHost(connect, o->host);
  addNumber(connect, "PORT", o->port, "Port of the FIFO server", 65535, 1)->required();
  common(connect);
  connect->callback([o, &run] { run = [o] { return fifo(*o); }; });
}

}  // namespace qvtool
