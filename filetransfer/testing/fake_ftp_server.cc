/*
 * Plays an FTP server on loopback from a test's script, on a thread of its own. FakeFtpServer
 * listens in its constructor, so the port is known before the client starts; run() accepts one
 * control connection, wraps it in a FakeFtpSession and calls the script. For a transfer the script
 * calls answerPassive, then acceptData, then sendData or readAllData, and closeData to mark the
 * end of the data. finish() joins the thread, after which the recorded commands can be read.
 */
#include "filetransfer/testing/fake_ftp_server.h"

#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {
namespace {

int listenLoopback(unsigned short* port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the system picks a free port, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

bool waitReadable(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, waitMs) > 0;
}

int acceptWithin(int listener, int waitMs) {
  if (listener < 0 || !waitReadable(listener, waitMs)) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

FakeFtpSession::~FakeFtpSession() {
  closeData();
  closeFd(&listener_);
  closeControl();
}

bool FakeFtpSession::send(const std::string& text) {
  // MSG_NOSIGNAL makes a vanished client an error here instead of a SIGPIPE that ends the test.
  return control_ >= 0 &&
         ::send(control_, text.data(), text.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(text.size());
}

std::string FakeFtpSession::command(int waitMs) {
  // One deadline for the whole line: a client that trickles bytes does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (pending_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (control_ < 0 || left.count() <= 0 || !waitReadable(control_, int(left.count()))) return "";
    char buffer[4096];
    ssize_t n = ::recv(control_, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<size_t>(n));
  }
  size_t end = pending_.find('\n');
  std::string line = pending_.substr(0, end);
  // Bytes after the line stay in pending_: if USER and PASS arrive together, the next call finds
  // PASS without reading.
  pending_.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(line);
  return line;
}

bool FakeFtpSession::expect(const std::string& prefix, const std::string& reply) {
  std::string line = command();
  // On a mismatch the command is used up and logged, but gets no reply.
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  send(reply);
  return true;
}

bool FakeFtpSession::greetAndLogin() {
  send("220 fake server ready\r\n");
  return expect("USER", "331 password please\r\n") && expect("PASS", "230 logged in\r\n");
}

bool FakeFtpSession::answerPassive() {
  std::string line = command();
  if (line.compare(0, 4, "EPSV") != 0) return false;
  closeFd(&listener_);
  unsigned short port = 0;
  // Listening starts before the port is announced, so the client may connect before acceptData
  // runs.
  listener_ = listenLoopback(&port);
  send("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n");
  return listener_ >= 0;
}

bool FakeFtpSession::acceptData(int waitMs) {
  data_ = acceptWithin(listener_, waitMs);
  // One listener serves one transfer and is closed even when nobody came.
  closeFd(&listener_);
  return data_ >= 0;
}

void FakeFtpSession::sendData(const std::string& bytes) {
  size_t done = 0;
  while (data_ >= 0 && done < bytes.size()) {
    ssize_t n = ::send(data_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string FakeFtpSession::readAllData(int waitMs) {
  std::string all;
  // waitMs starts again with each chunk; the loop ends when the client closes or falls silent.
  while (data_ >= 0 && waitReadable(data_, waitMs)) {
    char buffer[65536];
    ssize_t n = ::recv(data_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

void FakeFtpSession::closeData() { closeFd(&data_); }

void FakeFtpSession::closeControl() { closeFd(&control_); }

void FakeFtpSession::pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::vector<std::string> FakeFtpSession::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

FakeFtpServer::FakeFtpServer(Script script) {
  listener_ = listenLoopback(&port_);
  thread_ = std::thread([this, script = std::move(script)] { run(script); });
}

void FakeFtpServer::run(Script script) {
  int control = -1;
  // In slices, so that a server nobody calls ends with the test.
  for (int waited = 0; control < 0 && waited < 20000 && !stop_; waited += 50) {
    // Up to 400 rounds of 50 ms make 20 s, and stop_ is looked at between them.
    control = acceptWithin(listener_, 50);
  }
  if (control < 0) return;
  connections_++;
  FakeFtpSession session(control);
  script(session);
  // Whatever the client still sends (QUIT) gets an answer, so that its
  // goodbye does not wait out its time-out.
  for (;;) {
    std::string line = session.command(20000);
    if (line.empty()) break;
    session.send(line.compare(0, 4, "QUIT") == 0 ? "221 bye\r\n" : "500 script over\r\n");
  }
  // Needs no lock, because finish() reads commands_ only after the join.
  commands_ = session.commands();
}

std::vector<std::string> FakeFtpServer::finish() {
  if (thread_.joinable()) thread_.join();
  return commands_;
}

FakeFtpServer::~FakeFtpServer() {
  // Only cuts short the wait for a client; a running script is still waited for. The listener is
  // closed last because the thread polls it.
  stop_ = true;
  finish();
  closeFd(&listener_);
}

}  // namespace qvtest
