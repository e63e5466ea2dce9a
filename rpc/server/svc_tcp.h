// Inside the server side: the TCP service transport's private records.
#ifndef QV_RPC_SERVER_SVC_TCP_H
#define QV_RPC_SERVER_SVC_TCP_H

#include <QvONCRPC/svc.h>

#include <cstdint>

namespace qv::rpc::server {

// private1 of a listening transport.
struct TcpRendezvous {
  uint32_t sendSize;     // record stream sizes of each accepted connection
  uint32_t receiveSize;
  // How long the listener is left unwatched after the process ran out of
  // descriptors; doubles while accepting keeps failing, 0 after a success.
  uint32_t backoffMs;
};

// private1 of a connection transport.
struct TcpConnection {
  TransportStatus status;  // TransportDied once a read or write failed
  uint32_t xid;            // of the call being served
  XdrStream stream;        // record stream over the connection
  char verifierBody[RPC_MAX_AUTH_BYTES];
};

// A read waits this long for more of a record, a write for room to send.
constexpr int64_t kConnectionWaitUs = 35'000'000;
// The listener's pause after running out of descriptors: first, longest.
constexpr uint32_t kFirstBackoffMs = 10;
constexpr uint32_t kLongestBackoffMs = 1000;

}  // namespace qv::rpc::server

#endif
