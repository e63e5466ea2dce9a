// Against an independent peer: a Python script that speaks the framing with
// plain sockets, run against our server and against our client.
#include <QvONCRPC/socketfifo.h>
#include <gtest/gtest.h>

#include <string>

#include "socketfifo/testing/fifo.h"
#include "tests/support/fds.h"

namespace qvtest::fifo {
namespace {

namespace Option = QvSocketFifoOption;

const uint32_t kSizes[] = {1, 16383, 16384, 10485760};

// With the default 8 KiB send buffer less than two loopback segments (64 KiB
// each) are in flight, and the peer's kernel acknowledges such short
// segments only after its 40 ms delay: 10 MiB would take half a minute.
Options peerOptions(uint32_t delivery) {
  return Options{.delivery = delivery, .sendSocketBufferSize = 1 << 20};
}

// For each size in turn, copied then zero-copy: send pattern(size, 0), expect
// pattern(size, 1) back.
std::string sizeList() {
  std::string list;
  for (int round = 0; round < 2; ++round) {
    for (uint32_t size : kSizes) list += std::to_string(size) + ",";
  }
  return list;
}

void exchangeWithPeer(Errors& errors, QvSocketFifoSHandle* h, bool withPrefix) {
  for (int round = 0; round < 2; ++round) {
    const bool zeroCopy = round == 1;
    for (uint32_t size : kSizes) {
      SCOPED_TRACE(testing::Message() << (zeroCopy ? "zero-copy " : "copy ") << size);
      const Bytes payload = pattern(size, 0);
      const long sent = zeroCopy ? QvSocketFifoSendNC(errors, h, payload.data(), size, nullptr)
                                 : QvSocketFifoSend(errors, h, payload.data(), size, nullptr);
      ASSERT_EQ(static_cast<long>(size), sent);
      const Bytes expect = withPrefix ? framed(pattern(size, 1)) : pattern(size, 1);
      const auto length = static_cast<uint32_t>(expect.size());
      if (zeroCopy) {
        uint8_t* data = nullptr;
        ASSERT_EQ(static_cast<long>(length), recvWholeNC(errors, h, &data, nullptr));
        EXPECT_TRUE(Bytes(data, data + length) == expect);
        QvSocketFifoAckRecvBuffer(errors, h);
      } else {
        Bytes got(length);
        ASSERT_EQ(static_cast<long>(length), recvWhole(errors, h, got.data(), length, nullptr));
        EXPECT_TRUE(got == expect);
      }
    }
  }
}

TEST(SocketFifoPeer, PythonClientAgainstOurServer) {
  const int fdsBefore = countOpenFds();
  for (const uint32_t delivery : {Option::kDeliverWithPrefix, Option::kDeliverPayloadOnly}) {
    const bool withPrefix = delivery == Option::kDeliverWithPrefix;
    SCOPED_TRACE(withPrefix ? "prefix delivered" : "payload only");
    Errors errors;
    QvSocketFifoSHandle* server = startServer(errors, peerOptions(delivery));
    ASSERT_NE(nullptr, server);
    PythonPeer peer({"connect", std::to_string(portOf(server)), sizeList()});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(
        waitUntil([&] { return QvSocketFifoCheck(errors, server) == 0; }, milliseconds(15000)));
    exchangeWithPeer(errors, server, withPrefix);
    EXPECT_EQ(0, peer.wait()) << peer.errorText();
    // The peer has closed: the next receive notices.
    uint8_t byte;
    EXPECT_EQ(QvSocketFifoStatus::kNotConnected,
              recvWhole(errors, server, &byte, 1, nullptr, milliseconds(5000)));
    EXPECT_EQ(0u, errors.count());
    QvSocketFifoCloseServer(errors, server);
  }
  EXPECT_EQ(fdsBefore, countOpenFds());
}

TEST(SocketFifoPeer, OurClientAgainstAPythonServer) {
  const int fdsBefore = countOpenFds();
  for (const uint32_t delivery : {Option::kDeliverWithPrefix, Option::kDeliverPayloadOnly}) {
    const bool withPrefix = delivery == Option::kDeliverWithPrefix;
    SCOPED_TRACE(withPrefix ? "prefix delivered" : "payload only");
    Errors errors;
    PythonPeer peer({"listen", sizeList()});
    ASSERT_TRUE(peer.started());
    const std::string port = peer.readLine();
    ASSERT_FALSE(port.empty()) << peer.errorText();
    QvSocketFifoSHandle* client =
        connectClient(errors, static_cast<uint16_t>(std::stoi(port)), peerOptions(delivery));
    ASSERT_NE(nullptr, client);
    exchangeWithPeer(errors, client, withPrefix);
    EXPECT_EQ(0, peer.wait()) << peer.errorText();
    EXPECT_EQ(0u, errors.count());
    QvSocketFifoCloseClient(errors, client);
  }
  EXPECT_EQ(fdsBefore, countOpenFds());
}

}  // namespace
}  // namespace qvtest::fifo
