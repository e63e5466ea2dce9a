// One broadcast on the port mapper port, a fixed wait, then whatever has
// arrived goes to the callback.
#include "rpc/multicall/multicall.h"
#include "rpc/multicall/multicall_net.h"

#include <QvONCRPC/pmap.h>

#include <frame/owners.h>

#include <cstdio>
#include <cstring>

namespace {

namespace net = qv::rpc::multicall::net;

constexpr const char* kFunction = "clnt_limited_broadcast";
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;


RpcStatus failed(const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", kFunction, what, net::systemText());
  return RpcCantSend;
}

}  // namespace

RpcStatus clnt_limited_broadcast(uint32_t program, uint32_t version, uint32_t procedure,
                                 XdrFilter argumentFilter, void* arguments,
                                 XdrFilter resultFilter, void* results,
                                 MulticallResultFn callback, uint32_t waitMs) {
  qv::rpc::multicall::Credential credential;
  qv::UniqueSocket socket(net::udpSocket());
  if (!socket) return failed("Cannot create socket for broadcast rpc");
  if (net::setReceiveBuffer(socket.get(), MULTICALL_RCVBUF) != 0) {
    std::perror("Cannot set socket option SO_RCVBUF");
    return RpcCantSend;
  }
  if (net::setNonBlocking(socket.get()) != 0) return RpcCantReceive;
  if (net::setBroadcast(socket.get()) != 0) return failed("Cannot set socket option SO_BROADCAST");
  if (net::bindTo(socket.get(), 0) != 0) return failed("Cannot bind socket for broadcast rpc");
  uint16_t localPort = 0;
  if (net::localPort(socket.get(), &localPort) != 0) return failed("getsockname error");

  const uint32_t xid = net::processId() ^ net::calendarSeconds();
  if (arguments != nullptr) {
    // A broadcast's argument object begins with these two fields.
    std::memcpy(arguments, &xid, sizeof xid);
    std::memcpy(static_cast<char*>(arguments) + sizeof xid, &localPort, sizeof localPort);
  }
  char request[MULTICALL_SEND_BUFSIZE];
  const uint32_t length = qv::rpc::multicall::encodeRequest(
      request, xid, credential.get(), program, version, procedure, argumentFilter, arguments);
  if (length == 0) return RpcCantEncodeArgs;
  if (!net::sendTo(socket.get(), request, length, kLimitedBroadcast, PMAP_PORT)) {
    return failed("Cannot send broadcast packet");
  }
  if (callback == nullptr) return RpcSuccess;

  QvNRtosAbstraction::usleep(static_cast<unsigned long>(waitMs) * 1000);
  char datagram[MULTICALL_RECV_BUFSIZE];
  int32_t delivered = 0;
  for (;;) {
    size_t received = 0;
    sockaddr_in sender{};
    const net::Receive outcome =
        net::receiveNow(socket.get(), datagram, sizeof datagram, &received, &sender);
    if (outcome == net::Receive::kTransient) continue;
    if (outcome == net::Receive::kFailed) return RpcCantReceive;
    if (outcome == net::Receive::kWouldBlock) break;
    // Empty and short datagrams are not replies.
    if (received < 4) continue;
    int32_t stop = 0;
    if (qv::rpc::multicall::deliverReply(datagram, static_cast<uint32_t>(received), xid,
                                         resultFilter, results, callback, &sender, &stop)) {
      ++delivered;
    }
    if (stop != 0) return RpcSuccess;
  }
  return delivered > 0 ? RpcSuccess : RpcCantReceive;
}
