// One broadcast on the port mapper port, a fixed wait, then whatever has
// arrived goes to the callback.
#include "rpc/multicall/multicall.h"

#include "net/host.h"
#include "net/ipv4.h"
#include "net/socket.h"

#include <QvONCRPC/pmap.h>

#include "frame/owners.h"

#include <cstdio>
#include <cstring>

namespace {

namespace mc = qv::rpc::multicall;
namespace net = qv::net;

constexpr const char* kFunction = "clnt_limited_broadcast";
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;


RpcStatus failed(const char* what) {
  mc::printFailure(kFunction, what);
  return RpcCantSend;
}

}  // namespace

RpcStatus clnt_limited_broadcast(uint32_t program, uint32_t version, uint32_t procedure,
                                 XdrFilter argumentFilter, void* arguments,
                                 XdrFilter resultFilter, void* results,
                                 MulticallResultFn callback, uint32_t waitMs) {
  qv::rpc::multicall::Credential credential;
  qv::UniqueSocket socket;
  if (const RpcStatus opened = mc::openCallSocket(kFunction, &socket); opened != RpcSuccess) {
    return opened;
  }
  if (net::bind(socket.get(), net::Endpoint{net::anyAddress(), 0}) != 0) {
    return failed("Cannot bind socket for broadcast rpc");
  }
  net::Endpoint local;
  if (net::localEndpoint(socket.get(), &local) != 0) return failed("getsockname error");
  const uint16_t localPort = local.port;

  const uint32_t xid = net::processId() ^ net::calendarSeconds();
  if (arguments != nullptr) {
    // A broadcast's argument object begins with these two fields.
    std::memcpy(arguments, &xid, sizeof xid);
    std::memcpy(static_cast<char*>(arguments) + sizeof xid, &localPort, sizeof localPort);
  }
  char request[MULTICALL_SEND_BUFSIZE];
  const uint32_t length = mc::encodeRequest(
      request, xid, credential.get(), program, version, procedure, argumentFilter, arguments);
  if (length == 0) return RpcCantEncodeArgs;
  if (!mc::sendDatagram(socket.get(), request, length, kLimitedBroadcast, PMAP_PORT)) {
    return failed("Cannot send broadcast packet");
  }
  if (callback == nullptr) return RpcSuccess;

  QvNRtosAbstraction::usleep(static_cast<unsigned long>(waitMs) * 1000);
  char datagram[MULTICALL_RECV_BUFSIZE];
  int32_t delivered = 0;
  for (;;) {
    size_t received = 0;
    sockaddr_in sender{};
    const mc::Receive outcome =
        mc::receiveNow(socket.get(), datagram, sizeof datagram, &received, &sender);
    if (outcome == mc::Receive::kTransient) continue;
    if (outcome == mc::Receive::kFailed) return RpcCantReceive;
    if (outcome == mc::Receive::kWouldBlock) break;
    // Empty and short datagrams are not replies.
    if (received < 4) continue;
    int32_t stop = 0;
    if (mc::deliverReply(datagram, static_cast<uint32_t>(received), xid, resultFilter, results,
                         callback, &sender, &stop)) {
      ++delivered;
    }
    if (stop != 0) return RpcSuccess;
  }
  return delivered > 0 ? RpcSuccess : RpcCantReceive;
}
