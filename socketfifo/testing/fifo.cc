/*
 * Builds loopback connections for tests, with a FIFO handle on one end and either another handle
 * or a plain socket on the other. A handle is created, given its options and then applied; a
 * server's port is read only after that, and the client connects to it. Waiting is done by polling
 * against the steady clock, so a peer that stays silent ends in a status or a short result. Plain
 * sockets own their descriptor and select before they accept or read, which keeps those calls
 * within their time.
 */
#include "socketfifo/testing/fifo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace qvtest::fifo {

namespace os = QvNRtosAbstraction;

// Neighbouring bytes differ by 31 modulo 251, so the sequence repeats only every 251 bytes, and
// the size shifts where it starts. With size 10 and seed 1, byte 0 is (10 * 31 + 1) % 251 = 60 and
// byte 1 is 342 % 251 = 91. The 64-bit sum keeps i + size from wrapping.
Bytes pattern(uint32_t size, uint32_t seed) {
  Bytes out(size);
  for (uint32_t i = 0; i < size; ++i) {
    out[i] = static_cast<uint8_t>(((static_cast<uint64_t>(i) + size) % 251 * 31 + seed) % 251);
  }
  return out;
}

bool waitUntil(const std::function<bool()>& pred, milliseconds limit) {
  const auto end = Clock::now() + limit;
  // The predicate runs before the clock is read, so it is tried at least once even with a limit of
  // zero.
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

long elapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

unsigned long loopback() { return htonl(INADDR_LOOPBACK); }

void setOptions(QvCErrorListPool& errors, QvSocketFifoSHandle* h, const Options& o) {
  const auto set = [&](unsigned long id, int32_t value) {
    // A refused parameter fails the test but does not stop it: the remaining ones are still set,
    // and the hexadecimal id in the message tells which one it was.
    EXPECT_EQ(0, QvSocketFifoSetParameter(errors, h, id, &value, 4)) << std::hex << id;
  };
  set(QvSocketFifoParam::kDelivery, static_cast<int32_t>(o.delivery));
  set(QvSocketFifoParam::kBlocking, static_cast<int32_t>(o.blocking));
  set(QvSocketFifoParam::kCombineSmallMessages, o.combine ? 1 : 0);
  set(QvSocketFifoParam::kAcceptMode, o.manualAccept ? 0x40 : 0);
  if (o.sendSocketBufferSize) {
    set(QvSocketFifoParam::kSendSocketBufferSize, o.sendSocketBufferSize);
  }
  set(QvSocketFifoParam::kListenInterfaces, QvSocketFifoOption::kListenLoopback);
  set(QvSocketFifoParam::kMessageBufferSize, o.messageBufferSize);
}

// Null only when creation fails; a failed apply is reported and the handle still returned. The
// caller owns it and closes it with QvSocketFifoCloseServer.
QvSocketFifoSHandle* startServer(QvCErrorListPool& errors, const Options& o) {
  QvSocketFifoSHandle* h = nullptr;
  if (QvSocketFifoCreateServer(errors, &h) != 0) return nullptr;
  setOptions(errors, h, o);
  EXPECT_EQ(0, QvSocketFifoApplyFifoConfiguration(errors, h));
  return h;
}

uint16_t portOf(QvSocketFifoSHandle* h) { return static_cast<uint16_t>(h->port); }

uint32_t connectStateOf(QvSocketFifoSHandle* h) {
  return std::atomic_ref<uint32_t>(h->connectState).load();
}

// The port is taken in host order, unlike the address, which loopback() gives in network order.
// The caller closes the handle with QvSocketFifoCloseClient.
QvSocketFifoSHandle* connectClient(QvCErrorListPool& errors, uint16_t port, const Options& o) {
  QvSocketFifoSHandle* h = nullptr;
  if (QvSocketFifoCreateClient(errors, loopback(), port, &h) != 0) return nullptr;
  setOptions(errors, h, o);
  EXPECT_EQ(0, QvSocketFifoApplyFifoConfiguration(errors, h));
  return h;
}

bool Pair::open(const Options& serverOptions, const Options& clientOptions) {
  server = startServer(errors, serverOptions);
  if (!server) return false;
  client = connectClient(errors, portOf(server), clientOptions);
  if (!client) return false;
  // A client handle in hand does not show that the server has its side yet, so the server is asked
  // until it reports the connection.
  const bool connected = waitUntil([this] { return QvSocketFifoCheck(errors, server) == 0; });
  EXPECT_TRUE(connected) << "the connect thread did not install the connection";
  return connected;
}

// Null handles are skipped, so this also cleans up after an open that stopped halfway.
Pair::~Pair() {
  if (client) QvSocketFifoCloseClient(errors, client);
  if (server) QvSocketFifoCloseServer(errors, server);
}

namespace {

// Any result other than the two "not yet" statuses ends the loop, errors included; at the limit
// the last such status is returned. The limit is checked only between calls, so a receive that
// blocks can outlast it.
template <typename Receive>
long retryWhileNotYet(Receive receive, milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const long r = receive();
    if (r != QvSocketFifoStatus::kTryAgain && r != QvSocketFifoStatus::kNoPrefix) return r;
    if (Clock::now() > end) return r;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

long recvWhole(QvCErrorListPool& errors, QvSocketFifoSHandle* h, uint8_t* buffer, uint32_t capacity,
               uint32_t* received, milliseconds limit) {
  return retryWhileNotYet([&] { return QvSocketFifoRecv(errors, h, buffer, capacity, received); },
                          limit);
}

long recvWholeNC(QvCErrorListPool& errors, QvSocketFifoSHandle* h, uint8_t** data,
                 uint32_t* received, milliseconds limit) {
  return retryWhileNotYet([&] { return QvSocketFifoRecvNC(errors, h, data, received); }, limit);
}

RawSocket::~RawSocket() { close(); }

// The old socket is closed first and the source emptied, so each descriptor keeps one owner.
// Without the self check, assigning an object to itself would close its socket.
RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    close();
    s_ = other.s_;
    other.s_ = kQvInvalidSocket;
  }
  return *this;
}

void RawSocket::close() {
  if (s_ != kQvInvalidSocket) os::closesocket(s_);
  s_ = kQvInvalidSocket;
}

RawSocket RawSocket::listen(uint16_t* port, int backlog) {
  RawSocket r(os::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which makes the system choose one; getsockname then reads it back
  // for the caller, in host order.
  EXPECT_EQ(0, os::bind(r.s_, reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(0, os::listen(r.s_, backlog));
  socklen_t length = sizeof a;
  ::getsockname(static_cast<int>(r.s_), reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return r;
}

RawSocket RawSocket::connect(uint16_t port) {
  RawSocket r(os::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(0, os::connect(r.s_, reinterpret_cast<sockaddr*>(&a), sizeof a));
  return r;
}

// Waits at most 5 seconds (select counts in microseconds) and returns an empty RawSocket if no
// connection arrives, so callers can check get().
RawSocket RawSocket::accept() const {
  QvFdSet set;
  os::fdZero(&set);
  os::fdSet(s_, &set);
  if (os::select(&set, nullptr, nullptr, 5000000) != 1) return RawSocket();
  return RawSocket(os::accept(s_, nullptr, nullptr));
}

// A send may take only part of the bytes, so the loop goes on from the count already sent.
bool RawSocket::sendAll(const Bytes& bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const long n = os::send(s_, bytes.data() + done, bytes.size() - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Bytes RawSocket::recvExactly(size_t n, milliseconds limit) const {
  Bytes out(n);
  size_t done = 0;
  const auto end = Clock::now() + limit;
  // Each select waits at most 10 ms so that the deadline is looked at again. Asking for n - done
  // leaves bytes beyond the nth in the kernel for the next read.
  while (done < n && Clock::now() < end) {
    QvFdSet set;
    os::fdZero(&set);
    os::fdSet(s_, &set);
    if (os::select(&set, nullptr, nullptr, 10000) != 1) continue;
    const long got = os::recv(s_, out.data() + done, n - done, 0);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return out;
}

// Goes on collecting until the time is up even after data has come; only end of stream or an error
// ends it sooner.
Bytes RawSocket::recvFor(milliseconds limit) const {
  Bytes out;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    QvFdSet set;
    os::fdZero(&set);
    os::fdSet(s_, &set);
    if (os::select(&set, nullptr, nullptr, 10000) != 1) continue;
    uint8_t chunk[65536];
    const long got = os::recv(s_, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

// End of stream shows as a readable socket whose recv gives 0. Read pending data first: a waiting
// byte is consumed here and gives false.
bool RawSocket::peerClosed(milliseconds limit) const {
  QvFdSet set;
  os::fdZero(&set);
  os::fdSet(s_, &set);
  if (os::select(&set, nullptr, nullptr, static_cast<long>(limit.count()) * 1000) != 1) {
    return false;
  }
  uint8_t byte;
  return os::recv(s_, &byte, 1, MSG_DONTWAIT) == 0;
}

void RawSocket::setRecvBuffer(int bytes) const {
  os::setsockopt(s_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// One thread can do both ends, since the listener's backlog holds the connection until accept
// takes it.
RawPeer::RawPeer(const Options& options) {
  uint16_t port = 0;
  listener = RawSocket::listen(&port);
  client = connectClient(errors, port, options);
  peer = listener.accept();
}

// The client closes first; the raw sockets close afterwards, in their own destructors.
RawPeer::~RawPeer() { QvSocketFifoCloseClient(errors, client); }

long RawPeer::bytesWaiting() {
  int32_t value = -1;
  unsigned long size = 4;
  QvSocketFifoGetParameter(errors, client, QvSocketFifoParam::kBytesWaiting, &value, &size);
  return value;
}

// Bytes a handle has already read ahead into its own buffer are not counted.
long kernelQueued(QvSocket s) {
  int count = 0;
  return ioctl(static_cast<int>(s), FIONREAD, &count) == 0 ? count : -1;
}

// Linux reports double the size that setsockopt was given.
int socketBufferSize(QvSocket s, bool receive) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(static_cast<int>(s), SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &value,
                    &length) == 0
             ? value
             : -1;
}

Bytes framed(const Bytes& payload) {
  // The length counts its own four bytes and goes out with the highest byte first: a payload of
  // 300 gives 304, sent as 00 00 01 30.
  const uint32_t total = static_cast<uint32_t>(payload.size()) + 4;
  Bytes out(payload.size() + 4);
  out[0] = static_cast<uint8_t>(total >> 24);
  out[1] = static_cast<uint8_t>(total >> 16);
  out[2] = static_cast<uint8_t>(total >> 8);
  out[3] = static_cast<uint8_t>(total);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

PythonPeer::PythonPeer(const std::vector<std::string>& args) {
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> argv = {python, QV_FIFO_PEER_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.errorsOnPipe = true;
  process_.start(argv, options);
}

// An empty line from the peer looks the same as a time-out.
std::string PythonPeer::readLine(milliseconds limit) {
  std::string line;
  return process_.readLine(&line, static_cast<int>(limit.count())) ? line : "";
}

int PythonPeer::wait(milliseconds limit) { return process_.wait(static_cast<int>(limit.count())); }

}  // namespace qvtest::fifo
