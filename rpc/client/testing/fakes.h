// Test helpers for the client transports: wire bytes of replies and
// records, and scripted fake servers on 127.0.0.1 (plain sockets, one
// thread each) that record what they receive and when.
#ifndef QV_RPC_CLIENT_TESTING_FAKES_H
#define QV_RPC_CLIENT_TESTING_FAKES_H

#include "tests/support/bytes.h"
#include "tests/support/loopback.h"

#include <QvONCRPC/clnt.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qvtest::rpc {

using qvtest::Bytes;
using Clock = std::chrono::steady_clock;

void putUnit(Bytes* out, uint32_t value);
uint32_t unitAt(const Bytes& bytes, size_t offset);
inline uint32_t xidOf(const Bytes& call) { return unitAt(call, 0); }
inline uint32_t procedureOf(const Bytes& call) { return unitAt(call, 20); }

// Reply bodies after the xid.
Bytes acceptedReply(uint32_t xid, uint32_t acceptStat, const Bytes& tail = {});
Bytes successReply(uint32_t xid, int32_t result);  // one int result
Bytes deniedReply(uint32_t xid, uint32_t rejectStat, const Bytes& tail);

// One record as a single last fragment.
Bytes asRecord(const Bytes& body);
// Reads one whole record (all fragments); false on error, end of stream or
// when none begins within timeoutMs (a record that has begun gets 5 s more).
bool readRecord(int fd, Bytes* body, int timeoutMs);
// Whether any byte arrives on fd within timeoutMs (the byte is left there).
bool bytesArrive(int fd, int timeoutMs);
bool sendAll(int fd, const Bytes& bytes);

// 127.0.0.1:port.
using qvtest::loopback;
// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
uint16_t unusedTcpPort();

struct Datagram {
  Bytes bytes;
  Clock::time_point at;
  sockaddr_in from;
};

// A UDP server on 127.0.0.1 (port 0 = chosen by the system). The handler
// runs on the server thread for every datagram after it has been recorded.
class UdpFakeServer {
 public:
  using Handler = std::function<void(UdpFakeServer&, const Datagram&)>;
  explicit UdpFakeServer(Handler handler = {}, uint16_t port = 0);
  ~UdpFakeServer();
  UdpFakeServer(const UdpFakeServer&) = delete;
  UdpFakeServer& operator=(const UdpFakeServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  sockaddr_in address() const { return loopback(port_); }
  void reply(const Datagram& to, const Bytes& bytes);
  // Sends from a second socket: another sender than the server.
  void replyFromElsewhere(const Datagram& to, const Bytes& bytes);

  std::vector<Datagram> received() const;
  // Waits until at least count datagrams were received.
  bool waitForCount(size_t count, int timeoutMs) const;

 private:
  void run();
  Handler handler_;
  int fd_ = -1;
  int other_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Datagram> received_;  // guarded by mutex_
  std::thread thread_;
};

// A TCP server on 127.0.0.1 that accepts one connection at a time and runs
// the handler on it (server thread). The destructor shuts the connection
// down so that a handler blocked in a read returns.
class TcpFakeServer {
 public:
  using Handler = std::function<void(TcpFakeServer&, int connection)>;
  explicit TcpFakeServer(Handler handler, uint16_t port = 0);
  ~TcpFakeServer();
  TcpFakeServer(const TcpFakeServer&) = delete;
  TcpFakeServer& operator=(const TcpFakeServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }
  sockaddr_in address() const { return loopback(port_); }
  bool stopping() const { return stop_.load(); }
  // Records of the connections, in arrival order, as handlers note them.
  void note(const Bytes& record);
  std::vector<Bytes> records() const;
  int connections() const { return connections_.load(); }
  Clock::time_point firstConnection() const;

 private:
  void run();
  Handler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  int current_ = -1;                    // guarded by mutex_
  std::vector<Bytes> records_;          // guarded by mutex_
  Clock::time_point firstConnection_;  // guarded by mutex_
  std::thread thread_;
};

struct ClientDeleter {
  void operator()(CLIENT* client) const {
    if (client != nullptr) client->ops->destroy(client);
  }
};
using ClientPtr = std::unique_ptr<CLIENT, ClientDeleter>;

// A call with one int argument and one int result.
RpcStatus callInt(CLIENT* client, uint32_t procedure, int32_t argument, int32_t* result,
                  rpc_timeval timeout);

// An authentication handle whose refresh and validate the test decides:
// marshals like AUTH_NONE, refresh succeeds while refreshesAllowed lasts.
struct ScriptedAuth {
  ScriptedAuth(int refreshesAllowed, bool validates);
  RpcAuth auth;
  int refreshesAllowed;
  bool validates;
  int refreshes = 0;
};

// Handler that answers every record with successReply(xid, procedure).
void answerProcedureNumbers(TcpFakeServer& server, int connection);

}  // namespace qvtest::rpc

#endif
