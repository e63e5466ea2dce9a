// Test helpers of the server side: call and reply bytes, a transport that
// serves scripted calls without a socket, loopback UDP and TCP peers, and
// a small test service.
#ifndef QV_RPC_SERVER_TESTING_FIXTURES_H
#define QV_RPC_SERVER_TESTING_FIXTURES_H

#include "tests/support/bytes.h"
#include "tests/support/forked_child.h"

#include <QvONCRPC/svc.h>

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvtest::svc {

using qvtest::Bytes;

// Big-endian 32-bit units.
Bytes units(std::initializer_list<uint32_t> values);
void appendUnit(Bytes* bytes, uint32_t value);
// A counted string or opaque, padded to a multiple of 4.
void appendString(Bytes* bytes, const std::string& text);
Bytes concat(std::initializer_list<Bytes> parts);

// An AUTH_UNIX credential body.
Bytes unixCredential(uint32_t stamp, const std::string& machine, int32_t uid, int32_t gid,
                     const std::vector<int32_t>& gids);

struct Call {
  uint32_t xid = 0x1234;
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
  int32_t credentialFlavour = AUTH_NONE;
  Bytes credential{};
  Bytes arguments{};  // raw, appended after the header
};
Bytes encodeCall(const Call& call);

struct Reply {
  bool decoded = false;
  uint32_t xid = 0;
  reply_stat stat = MSG_ACCEPTED;
  accept_stat accepted = SUCCESS;
  RpcVersionRange mismatch{};
  reject_stat rejected = RPC_MISMATCH;
  auth_stat why = AUTH_OK;
  std::vector<uint32_t> results;  // the units after a SUCCESS header
};
Reply decodeReply(const Bytes& bytes);

// A transport without a socket: receive takes the next queued call, reply
// records the encoded reply. Registered under socket while it lives.
class ScriptedTransport {
 public:
  explicit ScriptedTransport(int64_t socket, const char* callerAddress = "127.0.0.1");
  ~ScriptedTransport();
  ScriptedTransport(const ScriptedTransport&) = delete;
  ScriptedTransport& operator=(const ScriptedTransport&) = delete;

  SVCXPRT* transport() { return &transport_; }
  void queue(const Bytes& call) { pending_.push_back(call); }
  // Serves this transport once through svc_getreqset.
  void serve();
  std::vector<Bytes>& replies() { return replies_; }
  // The last reply decoded; decoded false when there is none.
  Reply lastReply() const;
  int receives() const { return receives_; }
  bool destroyed() const { return destroyed_; }
  void dieAfterNextCall() { dieAfter_ = true; }

 private:
  static ScriptedTransport* of(SVCXPRT* transport);
  static int32_t receive(SVCXPRT* transport, rpc_msg* message);
  static TransportStatus status(SVCXPRT* transport);
  static int32_t getArgs(SVCXPRT* transport, XdrFilter filter, void* object);
  static int32_t reply(SVCXPRT* transport, rpc_msg* message);
  static int32_t freeArgs(SVCXPRT* transport, XdrFilter filter, void* object);
  static void destroy(SVCXPRT* transport);

  SVCXPRT transport_{};
  std::deque<Bytes> pending_;
  Bytes current_;
  XdrStream stream_{};
  uint32_t xid_ = 0;
  std::vector<Bytes> replies_;
  int receives_ = 0;
  bool destroyed_ = false;
  bool dieAfter_ = false;
  char verifierBody_[RPC_MAX_AUTH_BYTES]{};
};

// ---- the test service ----------------------------------------------------------
constexpr uint32_t kTestProgram = 0x20000777;
enum TestProcedure : uint32_t {
  kNull = 0,
  kIncrement = 1,  // int -> int + 1
  kWhoAmI = 2,     // void -> uid, gid, gid count, gids... of an AUTH_UNIX caller; -1 else
  kSystemError = 3,
  kWeakAuth = 4,
  kLargeReply = 5,  // u_int n -> n units 0..n-1, written one by one
};
void testService(svc_req* request, SVCXPRT* transport);

// A string<>[] argument, as hostile peers send it: xdr_array of
// xdr_wrapstring without a bound.
struct Strings {
  uint32_t count;
  char** items;
};
int32_t xdrStrings(XdrStream* stream, void* object, uint32_t bound);

// ---- loopback peers ------------------------------------------------------------
class UdpPeer {
 public:
  // Bound to address (host byte order), any 127.x.y.z serves as another source.
  explicit UdpPeer(uint32_t address = 0x7F000001);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  bool send(uint16_t port, const Bytes& datagram);
  std::optional<Bytes> receive(int timeoutMs);

 private:
  int fd_ = -1;
};

class TcpPeer {
 public:
  explicit TcpPeer(uint16_t port);  // connects to 127.0.0.1:port
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool sendRaw(const Bytes& bytes);
  // One record in one fragment.
  static Bytes record(const Bytes& body);
  bool sendRecord(const Bytes& body) { return sendRaw(record(body)); }
  // One whole record (all fragments), or nothing by the deadline.
  std::optional<Bytes> readRecord(int timeoutMs);
  // True when the server closed the connection within the time.
  bool closedByServer(int timeoutMs);
  void close();

 private:
  bool readExactly(unsigned char* to, size_t count, int timeoutMs);
  int fd_ = -1;
};

// The number of sockets of svc_fdset equal to socket.
int watchedCount(int64_t socket);

// The port mapper's reports of forwards dropped to make room, among
// diagnostic texts: how many, and the drops they count.
struct ForwardDrops {
  int reports = 0;
  unsigned overShare = 0;  // of a source over its share
  unsigned tableFull = 0;
};
ForwardDrops forwardDrops(const std::vector<std::string>& texts);

// Our port mapper on UDP and TCP port 111, in a child process of its own as
// on a real host (call inside a private network namespace); the services of
// this process register with it. The child once it serves, null when it
// could not start; it dies with its parent.
std::unique_ptr<ForkedChild> startPortMapper();

}  // namespace qvtest::svc

#endif
