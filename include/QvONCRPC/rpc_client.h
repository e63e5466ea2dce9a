// QvCRpcClient: one remote program (program number and version) on one
// target host, over TCP or UDP, as an object with numbered parameters.
//
// The object makes its client handle on demand (clnt_create; up to 5 tries
// within 45 s, 5 ms apart), sets the handle's total time-out, serialises
// connection, calls and destruction with its own mutex, refuses calls to a
// target the connection status registry marks down, and turns every
// failure into one entry in the caller's error list (codes in
// rpc_objects.h) with a negative result.
//
// Threads: connect and clntCall may be called from several threads at
// once; calls on one object run one at a time (a call waits for the one in
// progress, retries and connection tries included). setParameter,
// getParameter and the getters take no lock: do not change parameters of
// an object another thread is using.
#ifndef QVONCRPC_RPC_CLIENT_H
#define QVONCRPC_RPC_CLIENT_H

#include <QvErrorHandling/QvExport.h>
#include <QvONCRPC/rpc_objects.h>

#include <cstdint>
#include <memory>

class QvCErrorListPool;
struct CLIENT;

// Parameters (ids from rpc_objects.h) and their defaults:
//   QV_RPC_PARAM_PROGRAM  0x20000000   interface number, mapped; frozen while connected
//   QV_RPC_PARAM_VERSION  1            frozen while connected
//   QV_RPC_PARAM_TCP      1            frozen while connected
//   QV_RPC_PARAM_UDP      0            frozen while connected
//   QV_RPC_PARAM_TIMEOUT  25000000 us  read at the next connection
//   QV_RPC_PARAM_ATTEMPTS 1            1 or 2; frozen while connected; cannot be read
//   QV_RPC_PARAM_REPORT_PROC_UNAVAIL 1 0 or 1
class QV_EXPORT QvCRpcClient {
 public:
  // host: dotted IPv4 text or a host name; copied. Null (or a failed copy)
  // leaves the object without a host. Records nothing.
  QvCRpcClient(QvCErrorListPool& errors, const char* host);
  // Waits for a call in progress, then destroys the handle.
  virtual ~QvCRpcClient();
  QvCRpcClient(const QvCRpcClient&) = delete;
  QvCRpcClient& operator=(const QvCRpcClient&) = delete;

  // 0, or -1 with one entry: kFrozenParameter (id, value) for a frozen id
  // while connected, kBadValue (value, id), kUnknownParameter (id).
  long setParameter(QvCErrorListPool& errors, uint32_t id, uint32_t value);
  // Writes the value of ids 1, 2, 3, 4, 6, 14 (flags as 0 or 1): 0. Any
  // other id: kUnknownParameter, -1. A null value pointer: 1024, -1.
  long getParameter(QvCErrorListPool& errors, uint32_t id, uint32_t* value);

  // Makes the handle now. Explicit connections of all objects run one at a
  // time (a process-wide mutex). 0, or -1 with kAlreadyConnected,
  // kNoTransport, kNoHost, kMutex or kNoHandle. Blocks for the creation
  // tries (at most about 45 s plus one try).
  long connect(QvCErrorListPool& errors);

  // One remote call of procedure. The filters are XdrFilter functions
  // passed as untyped pointers; results belong to the caller (freeResults).
  //    0  success
  //   -1  the host is no IPv4 text (the conversion's entry), or the object's
  //       mutex could not be taken (kMutex)
  //   -2  no handle could be made (kNoHandle), or every permitted attempt
  //       failed (kCallFailed for the last one only); the object is left
  //       unconnected
  //   -3  the server does not offer the procedure (kProcedureUnavailable
  //       when parameter 14 is 1); the connection stays
  //   -4  the registry marks the host's address down (kTargetDown); nothing
  //       was sent
  long clntCall(QvCErrorListPool& errors, uint32_t procedure, void* argumentFilter,
                void* arguments, void* resultFilter, void* results);

  // Runs resultFilter on results in the free direction: 0 when it
  // succeeded, else -1. No lock, nothing recorded.
  long freeResults(void* resultFilter, void* results);
  // 0 while a handle is held, else -1. No lock.
  long getConnectionState();
  // The host text (owned by the object) when TCP or UDP is selected, else null.
  const char* getIpAddress();
  // The host as an IPv4 address in network byte order; 0xFFFFFFFF, with
  // the conversion's entry in errors, when it is no IPv4 text or neither
  // TCP nor UDP is selected.
  uint32_t getIpAddressV4(QvCErrorListPool& errors);

 protected:
  // Derived objects read and freeze these as the parameter operations do.
  QvCErrorListPool& errors_;
  uint32_t program_;
  uint32_t version_;
  uint32_t timeout_;   // microseconds
  uint32_t attempts_;
  bool connected_;     // set exactly when client_ is held (derived objects may differ)
  bool tcp_;
  bool udp_;
  bool reportProcUnavailable_;
  std::unique_ptr<char[]> host_;
  CLIENT* client_;     // owned; destroyed through its ops
  void* instanceMutex_;  // QvMutex: connect, calls and destruction of this object

 private:
  // The held handle, or a new one; null with kNoHandle recorded. Called
  // with the instance mutex held.
  CLIENT* connectToServer(QvCErrorListPool& errors);
  // Forgets and destroys the handle, if any.
  void disconnectFromServer();
};

#endif
