/*
 * Gives the tests short calls for integer parameters and a connected server and client over
 * loopback. A server is created, then set up, and applied last, because most parameters are locked
 * from then on. Pair::open reads the FIFO id of the applied server and creates the client from it,
 * so no port has to be fixed beforehand. One error list runs through all calls of a pair and must
 * be empty once it is connected.
 */
#include "hostfifo/testing/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qvtest::hostfifo {

namespace HostParam = QvHostFifoParam;

Bytes pattern(uint32_t size, uint32_t seed) {
  Bytes out(size);
  // The sequence repeats only after 251 bytes, so data shifted by 256 still differs. With seed 0,
  // byte 35 is 245 and byte 36 is 252 % 251 = 1.
  for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
  return out;
}

long setInt(QvCErrorListPool& errors, void* fifo, unsigned long id, int32_t value) {
  return setFiFoParameter(errors, nullptr, fifo, id, &value, 4);
}

// size is a copy, so callers do not see what the getter writes back to it.
int32_t getInt(QvCErrorListPool& errors, void* fifo, unsigned long id, long* status,
               uint64_t size) {
  int32_t value = -12345;
  const long r = getFiFoParameter(errors, nullptr, fifo, id, &value, &size);
  if (status) *status = r;
  return value;
}

uint32_t idForPort(uint16_t port) {
  // Port 4660 is 0x1234: 0x34 moves to bits 8 to 15 and 0x12 to the low byte, giving 0x01003412.
  return 0x01000000u | static_cast<uint32_t>(port & 0xFF) << 8 | static_cast<uint32_t>(port >> 8);
}

void* startServer(QvCErrorListPool& errors, bool manualAccept) {
  void* server = nullptr;
  EXPECT_EQ(0, createFiFoServerHandle(errors, nullptr, kQvHostFifoTcp, &server));
  EXPECT_EQ(0, setInt(errors, server, HostParam::kListenAll, 0));
  EXPECT_EQ(0, setInt(errors, server, HostParam::kPayloadOnly, 1));
  EXPECT_EQ(0, setInt(errors, server, HostParam::kConnectThread, manualAccept ? 0 : 1));
  if (applyFifoConfiguration(errors, nullptr, server) == 0) return server;
  ADD_FAILURE() << "server not configured";
  deleteFiFoServerHandle(errors, server);
  return nullptr;
}

bool Pair::open(bool manualAccept) {
  server = startServer(errors, manualAccept);
  if (!server) return false;
  const auto id = static_cast<uint32_t>(getInt(errors, server, HostParam::kFifoId));
  EXPECT_EQ(0, createFiFoClientHandle(errors, "127.0.0.1", id, &client));
  EXPECT_EQ(0, setInt(errors, client, HostParam::kPayloadOnly, 1));
  EXPECT_EQ(0, applyFifoConfiguration(errors, nullptr, client));
  if (manualAccept) {
    EXPECT_EQ(0, reconnectClient(errors, server));
  } else {
    // The connect thread installs the connection a moment after the
    // client's connect returned.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The deadline turns a connection that never comes into a test failure instead of a hang.
    while (checkFiFo(errors, nullptr, server) != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const bool ok =
      checkFiFo(errors, nullptr, server) == 0 && checkFiFo(errors, nullptr, client) == 0;
  EXPECT_TRUE(ok) << "no connection";
  EXPECT_EQ(Codes{}, errors.take());
  return ok;
}

Pair::~Pair() {
  // Either handle can still be null here when open stopped early or was never called.
  if (client) {
    EXPECT_EQ(0, deleteFiFoClientHandle(errors, client));
  }
  if (server) {
    EXPECT_EQ(0, deleteFiFoServerHandle(errors, server));
  }
}

}  // namespace qvtest::hostfifo
