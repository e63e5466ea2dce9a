// qvtool fifo listen PORT | connect HOST PORT: a cat for the socket FIFO
// framing. Each line read from standard input goes out as one message
// (without its newline); each message received is written to standard
// output followed by a newline. Ends when the peer closes the connection or
// on SIGINT/SIGTERM; after the end of standard input it keeps receiving.
#include "cli.h"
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

constexpr uint32_t kMaxMessage = 10485760;
// How long a receive waits before lines read meanwhile are sent.
constexpr uint32_t kStepUs = 20000;
constexpr int32_t kConnectTimeoutMs = 5000;

struct FifoOptions {
  bool listen = false;
  std::string host;
  std::string port;
  bool loopback = false;
};

bool setParameter(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo, unsigned long id,
                  int32_t value) {
  return QvSocketFifoSetParameter(errors, fifo, id, &value, sizeof value) == 0;
}

// Lines of standard input, read on a thread of their own so that a peer
// that closes ends the command while input is still awaited. Every FIFO
// call stays on the command's thread: a handle's receive may drop a lost
// connection, and with it the state of a send in progress.
class InputLines {
 public:
  InputLines() : state_(std::make_shared<State>()) {
    // The thread owns the state with this object: a detached reader may
    // outlive it.
    reader_ = std::thread([state = state_] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->lines.push_back(std::move(line));
      }
      state->done = true;
    });
  }
  ~InputLines() {
    // Still blocked in a read of standard input: nothing of it is needed now.
    if (state_->done) {
      reader_.join();
    } else {
      reader_.detach();
    }
  }
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

  std::deque<std::string> take() {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return std::exchange(state_->lines, {});
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::string> lines;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
  std::thread reader_;
};

enum class End { kStopped, kClosed, kSendFailed };

// Sends what was read and prints what arrives until the peer closes, a
// send fails or stop is set.
End exchange(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo, const std::atomic<bool>& stop) {
  InputLines input;
  std::vector<uint8_t> buffer(kMaxMessage);
  while (!stop) {
    for (const std::string& line : input.take()) {
      if (line.empty()) continue;  // a message holds at least one byte
      long sent = QvSocketFifoStatus::kTryAgain;
      while (sent == QvSocketFifoStatus::kTryAgain && !stop) {
        sent = QvSocketFifoSend(errors, fifo, reinterpret_cast<const uint8_t*>(line.data()),
                                static_cast<uint32_t>(line.size()), nullptr);
        if (sent == QvSocketFifoStatus::kTryAgain) QvNRtosAbstraction::usleep(1000);
      }
      if (sent < 0 && !stop) return End::kSendFailed;
    }
    uint32_t received = 0;
    const long result =
        QvSocketFifoRecvTimeOut(errors, fifo, buffer.data(), kMaxMessage, &received, kStepUs);
    if (result > 0) {
      std::fwrite(buffer.data(), 1, static_cast<size_t>(result), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    } else if (result == QvSocketFifoStatus::kTryAgain ||
               result == QvSocketFifoStatus::kTimedOut || result == QvSocketFifoStatus::kNoPrefix) {
      errors.clear();
    } else {
      errors.clear();
      return End::kClosed;
    }
  }
  return End::kStopped;
}

int fifo(const FifoOptions& o) {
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
      // The connect thread takes the one connection.
      while (!stop && QvSocketFifoCheck(errors, handle) == QvSocketFifoStatus::kNotConnected) {
        errors.clear();
        QvNRtosAbstraction::usleep(10000);
      }
      errors.clear();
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
    const End end = exchange(errors, handle, stop);
    if (end == End::kSendFailed) {
      std::fprintf(stderr, "qvtool fifo: send failed:\n");
      printErrors(errors);
      ok = false;
    } else if (end == End::kClosed) {
      std::fprintf(stderr, "connection closed\n");
    }
  }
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
      "of standard input is sent as one message, each message received is printed as one "
      "line. Empty lines are skipped (a message holds at least one byte). Ends when the peer "
      "closes the connection or on Ctrl-C.");
  command->require_subcommand(1);
  CLI::App* listen = command->add_subcommand("listen", "Wait for one peer on PORT");
  addNumber(listen, "PORT", o->port, "Local port (0: one the system chooses, shown)", 65535)
      ->required();
  listen->add_flag("--loopback", o->loopback, "Listen on 127.0.0.1 only");
  listen->callback([o, &run] {
    o->listen = true;
    run = [o] { return fifo(*o); };
  });
  CLI::App* connect = command->add_subcommand("connect", "Connect to a FIFO server");
  addHost(connect, o->host);
  addNumber(connect, "PORT", o->port, "Port of the FIFO server", 65535, 1)->required();
  connect->callback([o, &run] { run = [o] { return fifo(*o); }; });
}

}  // namespace qvtool
