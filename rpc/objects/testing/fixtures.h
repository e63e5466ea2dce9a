// Test helpers of the RPC objects: a private host with our port mapper in
// a child process, a server object serving on a thread, a small test
// service and error-list readers.
#ifndef QV_RPC_OBJECTS_TESTING_FIXTURES_H
#define QV_RPC_OBJECTS_TESTING_FIXTURES_H

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/rpc_server.h>

#include "tests/support/errors.h"
#include "tests/support/forked_child.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qvtest::objects {

// A new list as the library makes them (20 entries, 5 arguments, 300 bytes).
std::unique_ptr<QvCErrorListPool> newList();
using qvtest::describe;
using qvtest::entries;

// Moves the process into a private network namespace (lo up, plus
// extraAddress on lo when given) and starts our embedded port mapper on
// UDP and TCP port 111 in a child process, as a real host has one. Call
// before starting any thread. False with the reason when not permitted.
class PrivateHost {
 public:
  PrivateHost() = default;
  ~PrivateHost();
  PrivateHost(const PrivateHost&) = delete;
  PrivateHost& operator=(const PrivateHost&) = delete;
  bool start(std::string* why, const char* extraAddress = nullptr);

 private:
  std::unique_ptr<ForkedChild> portMapper_;
};

// The test service's procedures.
enum TestProcedure : uint32_t {
  kNull = 0,
  kIncrement = 1,   // int -> int + 1
  kFail = 2,        // answered SYSTEM_ERR (the call fails with RpcSystemError)
  kGreeting = 3,    // void -> string "hello, objects"
  kUnavailable = 9, // answered PROC_UNAVAIL like every unknown procedure
};
constexpr uint32_t kTestInterface = 5;  // program 0x2004005
// Counts of the test service, written on the serving thread.
struct ServiceCounts {
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  // Caller ports of the kFail calls, so tests see reconnections.
  std::atomic<uint16_t> failPorts[4]{};
};
ServiceCounts& serviceCounts();
void testService(svc_req* request, SVCXPRT* transport);

// A server object for tests, with its run on a thread.
class TestServer : public QvCRpcServer {
 public:
  // errors is the list of every run.
  explicit TestServer(QvCErrorListPool& errors) : QvCRpcServer(errors), errors_(errors) {}
  ~TestServer() override;
  // Starts run on a thread of its own.
  void start();
  // Stops it (repeating the stop until run returned: a stop before the loop
  // waits has no effect) and joins; true when run returned within 10 s.
  bool stopServing();
  // True once the run started by start() has returned.
  bool returned() const { return returned_; }

 private:
  QvCErrorListPool& errors_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

}  // namespace qvtest::objects

#endif
