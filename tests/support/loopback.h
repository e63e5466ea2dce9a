// The loopback address every test binds and connects to.
#ifndef QV_TESTS_SUPPORT_LOOPBACK_H
#define QV_TESTS_SUPPORT_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace qvtest {

// As text, for exports that take dotted IPv4 text (a writable array: some
// take void*).
inline char kLoopbackText[] = "127.0.0.1";

// 127.0.0.1 in network byte order.
inline uint32_t loopbackAddress() { return htonl(INADDR_LOOPBACK); }

// 127.0.0.1:port (port in host byte order; 0 lets bind choose).
inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = loopbackAddress();
  a.sin_port = htons(port);
  return a;
}

}  // namespace qvtest

#endif
