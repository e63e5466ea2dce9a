// Fixtures of the host-interface FIFO tests: an error list that tells what
// was recorded, parameter shorthands, and a server-and-client pair made
// through the plain exports only.
#ifndef QV_HOSTFIFO_TESTING_FIXTURES_H
#define QV_HOSTFIFO_TESTING_FIXTURES_H

#include "tests/support/bytes.h"
#include "tests/support/errors.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/hostfifo.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest::hostfifo {

using qvtest::Bytes;
using Codes = std::vector<uint32_t>;

using qvtest::Errors;

// Byte i depends on i and the seed, so a shifted or cut message differs.
Bytes pattern(uint32_t size, uint32_t seed);

long setInt(QvCErrorListPool& errors, void* fifo, unsigned long id, int32_t value);
// The value read (-12345 when nothing was stored); *status gets the result.
int32_t getInt(QvCErrorListPool& errors, void* fifo, unsigned long id, long* status = nullptr,
               uint64_t size = 4);

// A server listening on 127.0.0.1 (port chosen by the system), applied;
// null (with a test failure) when that failed.
void* startServer(QvCErrorListPool& errors, bool manualAccept = false);

// 0x01000000 + htons(port), spelled out byte by byte.
uint32_t idForPort(uint16_t port);

// A loopback server (connect thread, or manual accept) and a client of it,
// both with payload-only delivery; deleted at the end.
struct Pair {
  Errors errors;
  void* server = nullptr;
  void* client = nullptr;
  // False (with a test failure) when the connection did not come about.
  bool open(bool manualAccept = false);
  ~Pair();
};

}  // namespace qvtest::hostfifo

#endif
