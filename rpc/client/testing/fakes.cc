/*
 * Builds ONC RPC replies byte by byte and runs small UDP and TCP servers that play the remote side
 * for client tests. Each server owns one thread, which polls with a short timeout, takes in a
 * datagram or connection and passes it to the test's handler; the handler answers with the reply
 * builders. The UDP thread records datagrams itself, while TCP handlers read records and note
 * them. What the test thread reads back is guarded by a mutex, which is not held while a handler
 * runs. Destructors raise the stop flag and join the thread before closing the sockets it polls.
 */
#include "rpc/client/testing/fakes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace qvtest::rpc {
namespace {

// Port 0 lets the system choose, and getsockname then reads the choice back. On failure the result
// is -1 and *chosen keeps its old value.
int boundSocket(int type, uint16_t port, uint16_t* chosen) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *chosen = ntohs(address.sin_port);
  return fd;
}

// The deadline covers the whole read, so bytes that trickle in do not extend it. False can leave
// into partly filled.
bool readExactly(int fd, uint8_t* into, size_t count, Clock::time_point deadline) {
  while (count > 0) {
    // The rest is cut to whole milliseconds, so 0.9 ms left counts as expired. It is computed anew
    // each round, also after an interrupted poll.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(fd, into, count, 0);
    if (got <= 0) return false;
    into += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// Most significant byte first, as XDR requires: 0x80000004 becomes 80 00 00 04.
void putUnit(Bytes* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t unitAt(const Bytes& bytes, size_t offset) {
  // Too short a message gives all ones instead of a read past the end; the procedure at offset 20
  // needs at least 24 bytes.
  if (bytes.size() < offset + 4) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(bytes[offset]) << 24 | static_cast<uint32_t>(bytes[offset + 1]) << 16 |
         static_cast<uint32_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
}

Bytes acceptedReply(uint32_t xid, uint32_t acceptStat, const Bytes& tail) {
  Bytes out;
  // After the xid come 1 for a reply, 0 for accepted, and an empty verifier of flavor 0 and length
  // 0. The header is 24 bytes long.
  for (uint32_t unit : {xid, 1u, 0u, 0u, 0u, acceptStat}) putUnit(&out, unit);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes successReply(uint32_t xid, int32_t result) {
  Bytes tail;
  putUnit(&tail, static_cast<uint32_t>(result));
  return acceptedReply(xid, 0, tail);
}

Bytes deniedReply(uint32_t xid, uint32_t rejectStat, const Bytes& tail) {
  Bytes out;
  // A denied reply has no verifier: the second 1 means denied, and the reason follows directly.
  for (uint32_t unit : {xid, 1u, 1u, rejectStat}) putUnit(&out, unit);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes asRecord(const Bytes& body) {
  Bytes out;
  // The top bit marks the last fragment and the other 31 hold the length. A successReply of 28
  // bytes gets the mark 80 00 00 1C.
  putUnit(&out, 0x80000000u | static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool readRecord(int fd, Bytes* body, int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  body->clear();
  for (;;) {
    uint8_t mark[4];
    if (!readExactly(fd, mark, 4, deadline)) return false;
    // Once a record has begun, a short wait must not cut it in two: the
    // next read would start inside it.
    deadline = std::max(deadline, Clock::now() + std::chrono::seconds(5));
    const uint32_t header = static_cast<uint32_t>(mark[0]) << 24 |
                            static_cast<uint32_t>(mark[1]) << 16 |
                            static_cast<uint32_t>(mark[2]) << 8 | mark[3];
    const size_t length = header & 0x7FFFFFFFu;
    const size_t start = body->size();
    // Fragments are joined in body without their marks, each read in behind the previous one.
    body->resize(start + length);
    if (length > 0 && !readExactly(fd, body->data() + start, length, deadline)) return false;
    if (header & 0x80000000u) return true;
  }
}

bool bytesArrive(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeoutMs) > 0;
}

bool sendAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return; otherwise SIGPIPE could end the test process.
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

uint16_t unusedTcpPort() {
  uint16_t port = 0;
  const int fd = boundSocket(SOCK_STREAM, 0, &port);
  if (fd >= 0) ::close(fd);
  return port;
}

// ---- UDP --------------------------------------------------------------------

UdpFakeServer::UdpFakeServer(Handler handler, uint16_t port) : handler_(std::move(handler)) {
  fd_ = boundSocket(SOCK_DGRAM, port, &port_);
  // Arrival times from the kernel: when this thread gets to read a
  // datagram depends on how busy the host is.
  const int on = 1;
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  uint16_t unused = 0;
  other_ = boundSocket(SOCK_DGRAM, 0, &unused);
  // The thread starts last because it uses both sockets. If the main one could not be bound, no
  // thread runs and ok() is false.
  if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

UdpFakeServer::~UdpFakeServer() {
  stop_ = true;
  // Joined before the sockets are closed, so that the thread cannot poll a descriptor number that
  // has been closed or reused.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (other_ >= 0) ::close(other_);
}

void UdpFakeServer::run() {
  while (!stop_) {
    pollfd entry{fd_, POLLIN, 0};
    // The 20 ms limit bounds how long an idle server takes to notice stop_.
    if (::poll(&entry, 1, 20) <= 0) continue;
    Datagram datagram;
    // Larger than any UDP payload over IPv4, so nothing is cut; the size is then reduced to what
    // arrived.
    datagram.bytes.resize(65536);
    iovec data{datagram.bytes.data(), datagram.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &datagram.from;
    message.msg_namelen = sizeof datagram.from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_, &message, 0);
    if (got < 0) continue;
    datagram.bytes.resize(static_cast<size_t>(got));
    datagram.at = Clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec arrival{};
      std::memcpy(&arrival, CMSG_DATA(c), sizeof arrival);
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      // The kernel stamps in wall-clock time, but Clock is steady, so the datagram's age is
      // measured on the wall clock and taken off the steady time. For arrival at 10.9 s and now at
      // 11.1 s, 1 s minus 800 ms gives 200 ms.
      const auto ago = std::chrono::seconds(now.tv_sec - arrival.tv_sec) +
                       std::chrono::nanoseconds(now.tv_nsec - arrival.tv_nsec);
      // A negative age means the wall clock was set back; the time of reading then stands.
      if (ago.count() >= 0) datagram.at -= std::chrono::duration_cast<Clock::duration>(ago);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(datagram);
    }
    changed_.notify_all();
    // Called after the lock is released, so a handler may itself call received() or waitForCount()
    // on this server.
    if (handler_) handler_(*this, datagram);
  }
}

void UdpFakeServer::reply(const Datagram& to, const Bytes& bytes) {
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.from),
           sizeof to.from);
}

void UdpFakeServer::replyFromElsewhere(const Datagram& to, const Bytes& bytes) {
  ::sendto(other_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.from),
           sizeof to.from);
}

std::vector<Datagram> UdpFakeServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool UdpFakeServer::waitForCount(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first wait, so datagrams that came earlier count too. False
  // means the time ran out.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return received_.size() >= count; });
}

// ---- TCP --------------------------------------------------------------------

TcpFakeServer::TcpFakeServer(Handler handler, uint16_t port) : handler_(std::move(handler)) {
  listener_ = boundSocket(SOCK_STREAM, port, &port_);
  if (listener_ >= 0 && ::listen(listener_, 8) != 0) {
    ::close(listener_);
    listener_ = -1;
  }
  if (listener_ >= 0) thread_ = std::thread([this] { run(); });
}

TcpFakeServer::~TcpFakeServer() {
  stop_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shut down but not closed: this wakes a handler blocked in a read, while the server thread
    // still owns the descriptor and closes it.
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void TcpFakeServer::run() {
  while (!stop_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 20) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (connections_ == 0) firstConnection_ = Clock::now();
      current_ = connection;
    }
    ++connections_;
    // Covers a destructor that took the lock before current_ was set and so found nothing to shut
    // down. stop_ was raised before that, so it is seen here.
    if (stop_) ::shutdown(connection, SHUT_RDWR);
    if (handler_) handler_(*this, connection);
    // Clearing current_ and closing under one lock keeps the destructor from shutting down a
    // number that already belongs to another descriptor.
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = -1;
    ::close(connection);
  }
}

void TcpFakeServer::note(const Bytes& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(record);
}

std::vector<Bytes> TcpFakeServer::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

Clock::time_point TcpFakeServer::firstConnection() const {
  // Before any connection this is the clock's default time point, so check connections() first.
  std::lock_guard<std::mutex> lock(mutex_);
  return firstConnection_;
}

RpcStatus callInt(CLIENT* client, uint32_t procedure, int32_t argument, int32_t* result,
                  rpc_timeval timeout) {
  return client->ops->call(client, procedure, asXdrFilter(xdr_int), &argument,
                           asXdrFilter(xdr_int), result, timeout);
}

namespace {
ScriptedAuth* scriptOf(RpcAuth* auth) { return static_cast<ScriptedAuth*>(auth->privateData); }
void nextVerifier(RpcAuth*) {}
int32_t marshal(RpcAuth*, XdrStream* stream) {
  // Two empty authenticators, credential and verifier, each a flavor and a length of 4 bytes.
  const uint8_t empty[16] = {};
  return stream->ops->putBytes(stream, empty, sizeof empty);
}
int32_t validate(RpcAuth* auth, const opaque_auth*) { return scriptOf(auth)->validates ? 1 : 0; }
int32_t refresh(RpcAuth* auth) {
  ScriptedAuth* script = scriptOf(auth);
  // With two refreshes allowed, the third call returns 0 and refreshes stays at 2, so a test can
  // read how many succeeded.
  if (script->refreshes >= script->refreshesAllowed) return 0;
  ++script->refreshes;
  return 1;
}
// Nothing to release: the handle is a member of the ScriptedAuth that the test owns.
void destroy(RpcAuth*) {}
constexpr RpcAuthOps kScriptedOps = {nextVerifier, marshal, validate, refresh, destroy};
}  // namespace

// privateData points back to this object, which must therefore stay in place while a client uses
// auth; a copy would still refer to the original's counters.
ScriptedAuth::ScriptedAuth(int allowed, bool validatesReplies)
    : auth{_null_auth, _null_auth, {}, &kScriptedOps, this},
      refreshesAllowed(allowed),
      validates(validatesReplies) {}

void answerProcedureNumbers(TcpFakeServer& server, int connection) {
  Bytes call;
  while (!server.stopping() && readRecord(connection, &call, 5000)) {
    // Noted before the answer goes out, so a client that has its reply will find the call in
    // records().
    server.note(call);
    if (!sendAll(connection,
                 asRecord(successReply(xidOf(call), static_cast<int32_t>(procedureOf(call)))))) {
      return;
    }
  }
}

}  // namespace qvtest::rpc
