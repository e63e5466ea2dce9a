// A service transport over bytes in memory: receive decodes the call held,
// reply encodes into a buffer, with the datagram transport's steps (a failed
// argument decode releases what it took, as there). For callers a socket on
// this host cannot be, such as callers from elsewhere; registered under a
// socket value no descriptor has.
#ifndef QV_FUZZ_MEMORY_TRANSPORT_H
#define QV_FUZZ_MEMORY_TRANSPORT_H

#include <QvONCRPC/svc.h>

#include "fuzz/fuzz_support.h"

namespace qvfuzz {

class MemoryTransport {
 public:
  explicit MemoryTransport(int64_t socket);
  ~MemoryTransport();
  MemoryTransport(const MemoryTransport&) = delete;
  MemoryTransport& operator=(const MemoryTransport&) = delete;

  SVCXPRT* transport() { return &transport_; }
  // The caller's IPv4 address in network byte order.
  void setCaller(uint32_t address) { transport_.remoteAddress.sin_addr.s_addr = address; }
  // Serves call once through svc_getreqset; the reply's length (0: none).
  uint32_t serve(const uint8_t* call, size_t size);
  const uint8_t* reply() const { return reply_; }

 private:
  static MemoryTransport* of(SVCXPRT* transport);
  static int32_t receive(SVCXPRT* transport, rpc_msg* message);
  static TransportStatus status(SVCXPRT* transport);
  static int32_t getArgs(SVCXPRT* transport, XdrFilter filter, void* object);
  static int32_t sendReply(SVCXPRT* transport, rpc_msg* message);
  static int32_t freeArgs(SVCXPRT* transport, XdrFilter filter, void* object);
  static void destroy(SVCXPRT* transport);

  SVCXPRT transport_{};  // first: the address converts back
  Bytes call_;
  XdrStream stream_{};
  uint32_t xid_ = 0;
  uint32_t replyLength_ = 0;
  uint8_t reply_[8800]{};
  char verifierBody_[RPC_MAX_AUTH_BYTES]{};
};

}  // namespace qvfuzz

#endif
