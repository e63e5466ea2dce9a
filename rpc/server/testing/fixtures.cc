#include "rpc/server/testing/fixtures.h"

#include <QvONCRPC/auth.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/svc.h>
#include <QvONCRPC/xdr.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "rpc/server/transport_steps.h"

namespace qvtest::svc {
namespace {

constexpr size_t kEncodeSize = 70000;

// Collects every unit left in the stream.
int32_t collectUnits(XdrStream* stream, void* object, uint32_t) {
  auto* out = static_cast<std::vector<uint32_t>*>(object);
  int32_t unit = 0;
  while (stream->ops->getLong(stream, &unit)) out->push_back(static_cast<uint32_t>(unit));
  return 1;
}

// n units 0..n-1, each with its own putLong.
int32_t countingUnits(XdrStream* stream, void* object, uint32_t) {
  const uint32_t n = *static_cast<uint32_t*>(object);
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t unit = static_cast<int32_t>(i);
    if (!stream->ops->putLong(stream, &unit)) return 0;
  }
  return 1;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool waitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

Bytes units(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) appendUnit(&out, v);
  return out;
}

void appendUnit(Bytes* bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes->push_back(static_cast<unsigned char>(value >> shift));
}

void appendString(Bytes* bytes, const std::string& text) {
  appendUnit(bytes, static_cast<uint32_t>(text.size()));
  bytes->insert(bytes->end(), text.begin(), text.end());
  while (bytes->size() % 4 != 0) bytes->push_back(0);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes unixCredential(uint32_t stamp, const std::string& machine, int32_t uid, int32_t gid,
                     const std::vector<int32_t>& gids) {
  Bytes out;
  appendUnit(&out, stamp);
  appendString(&out, machine);
  appendUnit(&out, static_cast<uint32_t>(uid));
  appendUnit(&out, static_cast<uint32_t>(gid));
  appendUnit(&out, static_cast<uint32_t>(gids.size()));
  for (int32_t g : gids) appendUnit(&out, static_cast<uint32_t>(g));
  return out;
}

Bytes encodeCall(const Call& call) {
  // The header by hand, so that credentials the encoder would refuse (too
  // long, malformed) can be sent as well.
  Bytes out = units({call.xid, CALL, RPC_MSG_VERSION, call.program, call.version, call.procedure,
                     static_cast<uint32_t>(call.credentialFlavour)});
  appendUnit(&out, static_cast<uint32_t>(call.credential.size()));
  out.insert(out.end(), call.credential.begin(), call.credential.end());
  while (out.size() % 4 != 0) out.push_back(0);
  const Bytes verifier = units({AUTH_NONE, 0});
  out.insert(out.end(), verifier.begin(), verifier.end());
  out.insert(out.end(), call.arguments.begin(), call.arguments.end());
  return out;
}

Reply decodeReply(const Bytes& bytes) {
  Reply reply;
  rpc_msg message{};
  message.reply.accepted.verf = _null_auth;
  message.reply.accepted.results.where = &reply.results;
  message.reply.accepted.results.filter = collectUnits;
  XdrStream stream;
  Bytes copy = bytes;
  xdrmem_create(&stream, copy.data(), static_cast<uint32_t>(copy.size()), XdrDecode);
  reply.decoded = xdr_replymsg(&stream, &message) != 0;
  xdr_free(asXdrFilter(xdr_opaque_auth), &message.reply.accepted.verf);
  reply.xid = message.xid;
  reply.stat = message.reply.stat;
  reply.accepted = message.reply.accepted.stat;
  reply.mismatch = message.reply.accepted.mismatch;
  reply.rejected = message.reply.denied.stat;
  reply.why = message.reply.denied.why;
  return reply;
}

// ---- ScriptedTransport ------------------------------------------------------------

ScriptedTransport::ScriptedTransport(int64_t socket, const char* callerAddress) {
  static const ServiceTransportOps kOps = {receive, status, getArgs, reply, freeArgs, destroy};
  transport_.socket = socket;
  transport_.ops = &kOps;
  transport_.addressLength = sizeof(svc_sockaddr_in);
  transport_.remoteAddress.sin_family = AF_INET;
  transport_.remoteAddress.sin_port = htons(999);
  transport_.remoteAddress.sin_addr.s_addr = inet_addr(callerAddress);
  transport_.verifier.body = verifierBody_;
  transport_.private2 = this;
  xprt_register(&transport_);
}

ScriptedTransport::~ScriptedTransport() {
  if (!destroyed_) xprt_unregister(&transport_);
}

void ScriptedTransport::serve() {
  SvcFdSet set;
  set.count = 1;
  set.sockets[0] = transport_.socket;
  svc_getreqset(&set);
}

Reply ScriptedTransport::lastReply() const {
  if (replies_.empty()) return Reply{};
  return decodeReply(replies_.back());
}

ScriptedTransport* ScriptedTransport::of(SVCXPRT* transport) {
  return static_cast<ScriptedTransport*>(transport->private2);
}

int32_t ScriptedTransport::receive(SVCXPRT* transport, rpc_msg* message) {
  ScriptedTransport* self = of(transport);
  ++self->receives_;
  if (self->pending_.empty()) return 0;
  self->current_ = self->pending_.front();
  self->pending_.pop_front();
  xdrmem_create(&self->stream_, self->current_.data(), static_cast<uint32_t>(self->current_.size()),
                XdrDecode);
  if (!xdr_callmsg(&self->stream_, message)) return 0;
  self->xid_ = message->xid;
  return 1;
}

TransportStatus ScriptedTransport::status(SVCXPRT* transport) {
  ScriptedTransport* self = of(transport);
  if (self->dieAfter_) return TransportDied;
  return self->pending_.empty() ? TransportIdle : TransportMoreRequests;
}

// The real transports' steps, the release of a failed decode included.
int32_t ScriptedTransport::getArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  return qv::rpc::server::decodeArguments(&of(transport)->stream_, filter, object);
}

int32_t ScriptedTransport::reply(SVCXPRT* transport, rpc_msg* message) {
  ScriptedTransport* self = of(transport);
  Bytes buffer(kEncodeSize);
  XdrStream stream;
  xdrmem_create(&stream, buffer.data(), static_cast<uint32_t>(buffer.size()), XdrEncode);
  message->xid = self->xid_;
  if (!xdr_replymsg(&stream, message)) return 0;
  buffer.resize(stream.ops->getPosition(&stream));
  self->replies_.push_back(buffer);
  return 1;
}

int32_t ScriptedTransport::freeArgs(SVCXPRT* transport, XdrFilter filter, void* object) {
  return qv::rpc::server::releaseArguments(&of(transport)->stream_, filter, object);
}

void ScriptedTransport::destroy(SVCXPRT* transport) {
  xprt_unregister(transport);
  of(transport)->destroyed_ = true;
}

// ---- test service ---------------------------------------------------------------

int32_t xdrStrings(XdrStream* stream, void* object, uint32_t) {
  auto* strings = static_cast<Strings*>(object);
  return xdr_array(stream, reinterpret_cast<void**>(&strings->items), &strings->count,
                   XDR_NO_BOUND, sizeof(char*), asXdrFilter(xdr_wrapstring));
}

void testService(svc_req* request, SVCXPRT* transport) {
  switch (request->procedure) {
    case kNull:
      svc_sendreply(transport, xdr_void, nullptr);
      return;
    case kIncrement: {
      int32_t value = 0;
      if (!transport->ops->getArgs(transport, asXdrFilter(xdr_int), &value)) {
        svcerr_decode(transport);
        return;
      }
      value += 1;
      svc_sendreply(transport, asXdrFilter(xdr_int), &value);
      return;
    }
    case kWhoAmI: {
      char empty[] = "";
      authunix_parms none{};
      none.machinename = empty;
      none.uid = -1;
      authunix_parms* caller = request->credential.flavour == AUTH_UNIX
                                   ? static_cast<authunix_parms*>(request->clientCredential)
                                   : &none;
      svc_sendreply(transport, asXdrFilter(xdr_authunix_parms), caller);
      return;
    }
    case kSystemError:
      svcerr_systemerr(transport);
      return;
    case kWeakAuth:
      svcerr_weakauth(transport);
      return;
    case kLargeReply: {
      uint32_t count = 0;
      if (!transport->ops->getArgs(transport, asXdrFilter(xdr_u_int), &count)) {
        svcerr_decode(transport);
        return;
      }
      svc_sendreply(transport, countingUnits, &count);
      return;
    }
    default:
      svcerr_noproc(transport);
      return;
  }
}

// ---- peers -----------------------------------------------------------------------

UdpPeer::UdpPeer(uint32_t address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpPeer::send(uint16_t port, const Bytes& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

std::optional<Bytes> UdpPeer::receive(int timeoutMs) {
  if (!waitFd(fd_, POLLIN, timeoutMs)) return std::nullopt;
  Bytes buffer(70000);
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

TcpPeer::TcpPeer(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close();
    return;
  }
  // Small records back to back would otherwise wait for delayed ACKs.
  const int on = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TcpPeer::~TcpPeer() { close(); }

void TcpPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TcpPeer::sendRaw(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Bytes TcpPeer::record(const Bytes& body) {
  Bytes out = units({0x80000000u | static_cast<uint32_t>(body.size())});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool TcpPeer::readExactly(unsigned char* to, size_t count, int timeoutMs) {
  const int64_t deadline = nowMs() + timeoutMs;
  while (count > 0) {
    const int64_t left = deadline - nowMs();
    if (!waitFd(fd_, POLLIN, left > 0 ? static_cast<int>(left) : 0)) return false;
    const ssize_t n = ::recv(fd_, to, count, 0);
    if (n <= 0) return false;
    to += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<Bytes> TcpPeer::readRecord(int timeoutMs) {
  Bytes body;
  for (;;) {
    unsigned char mark[4];
    if (!readExactly(mark, 4, timeoutMs)) return std::nullopt;
    const uint32_t header =
        (uint32_t{mark[0]} << 24) | (uint32_t{mark[1]} << 16) | (uint32_t{mark[2]} << 8) | mark[3];
    const size_t length = header & 0x7FFFFFFFu;
    const size_t at = body.size();
    body.resize(at + length);
    if (length > 0 && !readExactly(body.data() + at, length, timeoutMs)) return std::nullopt;
    if (header & 0x80000000u) return body;
  }
}

bool TcpPeer::closedByServer(int timeoutMs) {
  const int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - nowMs();
    if (left <= 0 || !waitFd(fd_, POLLIN, static_cast<int>(left))) return false;
    unsigned char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n <= 0) return true;
  }
}

int watchedCount(int64_t socket) {
  int n = 0;
  for (uint32_t i = 0; i < svc_fdset.count; ++i) n += svc_fdset.sockets[i] == socket;
  return n;
}

ForwardDrops forwardDrops(const std::vector<std::string>& texts) {
  ForwardDrops drops;
  for (const std::string& text : texts) {
    unsigned share = 0, full = 0;
    if (std::sscanf(text.c_str(),
                    "pmap CALLIT: pending forwards dropped, oldest first: %u of a source over "
                    "its share of %*d, %u for a full table",
                    &share, &full) == 2) {
      ++drops.reports;
      drops.overShare += share;
      drops.tableFull += full;
    }
  }
  return drops;
}

namespace {

// A socket on the port mapper's port (UDP or TCP), for the child.
int boundSocket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PMAP_PORT);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<ForkedChild> startPortMapper() {
  return ForkedChild::startServing(
      [] {
        SVCXPRT* udp = svcudp_create(boundSocket(SOCK_DGRAM));
        SVCXPRT* tcp = svctcp_create(boundSocket(SOCK_STREAM), 0, 0);
        return udp != nullptr && tcp != nullptr &&
               svc_register(udp, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0) &&
               svc_register(tcp, PMAP_PROGRAM, PMAP_VERSION, reg_service, 0);
      },
      [] { svc_run(); });
}

}  // namespace qvtest::svc
