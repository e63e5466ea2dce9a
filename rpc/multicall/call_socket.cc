// The sockets of the multi-target calls, on the socket seam.
#include "rpc/multicall/multicall.h"

#include "net/ipv4.h"
#include "net/socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv::rpc::multicall {

void printFailure(const char* function, const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", function, what, std::strerror(net::lastError()));
}

RpcStatus openCallSocket(const char* function, qv::UniqueSocket* socket) {
  socket->reset(net::open(net::Kind::kUdp));
  if (!*socket) {
    printFailure(function, "Cannot create socket for broadcast rpc");
    return RpcCantSend;
  }
  if (net::setOption(socket->get(), net::Option::kReceiveBuffer, MULTICALL_RCVBUF) != 0) {
    std::perror("Cannot set socket option SO_RCVBUF");
    return RpcCantSend;
  }
  if (net::setBlocking(socket->get(), false) != 0) return RpcCantReceive;
  if (net::setOption(socket->get(), net::Option::kBroadcast, 1) != 0) {
    printFailure(function, "Cannot set socket option SO_BROADCAST");
    return RpcCantSend;
  }
  return RpcSuccess;
}

bool sendDatagram(QvSocket socket, const void* data, size_t length, uint32_t address,
                  uint16_t port) {
  const long sent = net::sendTo(socket, data, length, net::Endpoint{address, port});
  return sent >= 0 && static_cast<size_t>(sent) == length;
}

Receive receiveNow(QvSocket socket, void* buffer, size_t size, size_t* length, sockaddr_in* from) {
  *from = sockaddr_in{};
  uint32_t fromLength = sizeof *from;
  const long received = net::receiveFrom(socket, buffer, size, reinterpret_cast<sockaddr*>(from),
                                         &fromLength, net::kDontWait);
  if (received >= 0) {
    *length = static_cast<size_t>(received);
    return Receive::kDatagram;
  }
  const int error = net::lastError();
  switch (net::classify(net::Call::kTransfer, error)) {
    case net::Outcome::kInProgress: return Receive::kWouldBlock;
    case net::Outcome::kRetry: return Receive::kTransient;
    default:
      // An ICMP error that a datagram socket reports once.
      return error == ECONNREFUSED || error == ECONNRESET ? Receive::kTransient : Receive::kFailed;
  }
}

}  // namespace qv::rpc::multicall
