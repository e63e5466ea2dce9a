// The multi-target calls inside the library: the engine, the call over an
// address list with states, and the limited broadcast. The object layer
// calls them; applications reach them through QvCRpcMultiCallClient, and
// clnt_multicall (public) through the same engine.
#ifndef QV_RPC_MULTICALL_MULTICALL_H
#define QV_RPC_MULTICALL_MULTICALL_H

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/auth.h>
#include <QvONCRPC/multicall.h>

#include "frame/owners.h"

#include <cstddef>
#include <cstdint>

// clnt_multicall over the targets of addressData, keeping its states
// across calls (see QvCRpcAddressData), and in unicast sending the request
// again to every target each resendMs (0: never) while a whole interval
// still fits into timeoutMs. Broadcasts are sent once and leave all states
// 0. Null addressData or more than MULTICALL_MAX_TARGETS targets give
// RpcCantSend, with a text on stderr, and send nothing. Results as
// clnt_multicall.
RpcStatus qv_clnt_multicall(uint16_t port, QvCRpcAddressData* addressData, uint32_t program,
                            uint32_t version, uint32_t procedure, XdrFilter argumentFilter,
                            void* arguments, XdrFilter resultFilter, void* results,
                            MulticallResultFn callback, uint32_t timeoutMs, uint32_t resendMs);

// One broadcast to 255.255.255.255 on the port mapper port, a pause of
// waitMs, then the replies that have arrived go to callback. A non-null
// argument object must begin with a 32-bit and a 16-bit field: they receive
// the request's xid and the local port (host order) before the arguments
// are encoded. Results as clnt_multicall.
RpcStatus clnt_limited_broadcast(uint32_t program, uint32_t version, uint32_t procedure,
                                 XdrFilter argumentFilter, void* arguments,
                                 XdrFilter resultFilter, void* results,
                                 MulticallResultFn callback, uint32_t waitMs);

namespace qv::rpc::multicall {

// The request: a CALLIT of (program, version, procedure, arguments) with
// xid, encoded into buffer (MULTICALL_SEND_BUFSIZE). Its length, or 0 when
// it does not encode.
uint32_t encodeRequest(char* buffer, uint32_t xid, RpcAuth* credential, uint32_t program,
                       uint32_t version, uint32_t procedure, XdrFilter argumentFilter,
                       void* arguments);

// Decodes a reply datagram; when it carries xid and was accepted with
// SUCCESS, writes the returned port into *sender and gives the callback's
// verdict in *stop. Verifier and results are released in any case. True
// when the reply was delivered.
bool deliverReply(const char* datagram, uint32_t length, uint32_t xid, XdrFilter resultFilter,
                  void* results, MulticallResultFn callback, sockaddr_in* sender,
                  int32_t* stop);

// The AUTH_UNIX credential of one call for this host, AUTH_NONE when that
// cannot be made.
class Credential {
 public:
  Credential() : auth_(authunix_create_default()), owned_(auth_ != nullptr) {
    if (auth_ == nullptr) auth_ = authnone_create();
  }
  ~Credential() {
    if (owned_) auth_->ops->destroy(auth_);
  }
  Credential(const Credential&) = delete;
  Credential& operator=(const Credential&) = delete;
  RpcAuth* get() const { return auth_; }

 private:
  RpcAuth* auth_;
  bool owned_;
};

// ---- the calls' sockets (call_socket.cc) ----------------------------------
// Prints "function: what: <the system's text for errno>" on stderr.
void printFailure(const char* function, const char* what);

// A UDP socket for a multi-target call: receive buffer MULTICALL_RCVBUF,
// non-blocking, broadcast allowed. RpcSuccess with *socket set; otherwise
// the reason printed under function, and RpcCantSend (RpcCantReceive when
// it cannot be made non-blocking).
RpcStatus openCallSocket(const char* function, qv::UniqueSocket* socket);

// Sends one datagram to (address, port): true when all of it went.
bool sendDatagram(QvSocket socket, const void* data, size_t length, uint32_t address,
                  uint16_t port);

enum class Receive { kDatagram, kWouldBlock, kTransient, kFailed };
// One datagram without waiting, its length in *length and the sender in
// *from. kTransient: interrupted, or an ICMP error reported on the socket
// (connection refused or reset); kWouldBlock: nothing queued.
Receive receiveNow(QvSocket socket, void* buffer, size_t size, size_t* length, sockaddr_in* from);

// The first 32-bit unit of a datagram as an xid (the caller checked that
// it holds 4 bytes).
uint32_t datagramXid(const char* datagram);

}  // namespace qv::rpc::multicall

#endif
