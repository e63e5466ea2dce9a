// What the fuzz targets share: the libFuzzer entry points, input splitting
// and the loopback sockets the transport targets feed.
#ifndef QV_FUZZ_FUZZ_SUPPORT_H
#define QV_FUZZ_FUZZ_SUPPORT_H

#include "tests/support/bytes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvfuzz {

using qvtest::Bytes;

// Cuts input into pieces whose sizes the input chooses: the first byte
// seeds the sizes (1..64 bytes, or the whole rest), the remaining bytes are
// the payload, so every split of a stream reaches the reader.
std::vector<Bytes> splitInput(const uint8_t* data, size_t size);

// A checked fault: a finding libFuzzer reports with its input.
[[noreturn]] void fail(const char* what);
#define QV_FUZZ_CHECK(condition) \
  do {                           \
    if (!(condition)) ::qvfuzz::fail(#condition); \
  } while (0)

// Loopback sockets (127.0.0.1), non-blocking where noted; -1 on failure.
int udpSocket(uint16_t* port);              // bound to port 0
int tcpListener(uint16_t* port);            // listening, backlog 64
int tcpConnect(uint16_t port);              // blocking connect, retried briefly
int tcpAccept(int listener);                // blocking accept
bool sendAll(int fd, const uint8_t* data, size_t size);
// True when fd is readable (or at its end) within timeoutMs.
bool waitReadable(int fd, int timeoutMs);
// Receives and drops whatever is queued on fd without waiting.
void drain(int fd);
// Reads up to size bytes within timeoutMs; the count read (0 on time-out or end).
long receiveSome(int fd, uint8_t* buffer, size_t size, int timeoutMs);
void closeFd(int fd);
// Closes with a reset: neither side keeps the connection in TIME_WAIT, so
// a connection per input does not use up the local ports.
void resetClose(int fd);
void shutdownWrite(int fd);
void setNonBlocking(int fd);
// A connected pair of local stream sockets; false on failure.
bool streamPair(int fds[2]);
// A datagram to 127.0.0.1:port from fd.
bool sendDatagram(int fd, uint16_t port, const uint8_t* data, size_t size);
// The next datagram on fd within timeoutMs and its sender's port; -1 when none.
long receiveDatagram(int fd, uint8_t* buffer, size_t size, uint16_t* fromPort, int timeoutMs);
// Descriptors open in this process.
int openDescriptors();
// Fails when descriptors have grown well past the first count seen: one
// kept per input shows within a few hundred inputs. (A fixed count cannot
// be checked: the sanitizers' symbolizer opens pipes now and then.) Looks
// once every 256 calls.
void checkDescriptors();

}  // namespace qvfuzz

#endif
