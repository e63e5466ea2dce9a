// Read-ahead: a receive takes what the socket holds, later receives and the
// waits answer from the handle's buffer. Peers write exact bytes.
#include <QvONCRPC/socketfifo.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "socketfifo/testing/fifo.h"

namespace qvtest::fifo {
namespace {

namespace Status = QvSocketFifoStatus;
namespace Option = QvSocketFifoOption;
namespace Param = QvSocketFifoParam;

// Messages framed back to back, as one write puts them on the wire.
Bytes stream(const std::vector<Bytes>& payloads) {
  Bytes wire;
  for (const Bytes& p : payloads) {
    const Bytes f = framed(p);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  return wire;
}

Bytes delivered(const Bytes& payload, uint32_t delivery) {
  return delivery == Option::kDeliverWithPrefix ? framed(payload) : payload;
}

// One receive, copying or lending (then acknowledged) by turns.
long receiveOne(RawPeer& p, bool lend, Bytes* out, uint32_t* received) {
  if (lend) {
    uint8_t* data = nullptr;
    const long r = QvSocketFifoRecvNC(p.errors, p.client, &data, received);
    if (r > 0) {
      out->assign(data, data + r);
      EXPECT_EQ(0, QvSocketFifoAckRecvBuffer(p.errors, p.client));
    }
    return r;
  }
  Bytes buffer(256);
  const long r = QvSocketFifoRecv(p.errors, p.client, buffer.data(), 256, received);
  if (r > 0) out->assign(buffer.begin(), buffer.begin() + r);
  return r;
}

TEST(SocketFifoReadAhead, MessagesSplitAtEveryBytePosition) {
  const std::vector<Bytes> payloads = {pattern(1, 1), pattern(100, 2), pattern(7, 3)};
  const Bytes wire = stream(payloads);
  // Where each message ends on the wire.
  std::vector<uint32_t> ends;
  for (uint32_t at = 0; const Bytes& p : payloads) ends.push_back(at += p.size() + 4);

  for (const uint32_t delivery : {Option::kDeliverWithPrefix, Option::kDeliverPayloadOnly}) {
    const uint32_t pos = delivery == Option::kDeliverWithPrefix ? 0 : 4;
    RawPeer p(Options{.delivery = delivery, .blocking = Option::kNonBlocking});
    ASSERT_NE(nullptr, p.client);
    for (uint32_t cut = 1; cut < wire.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut after " << cut << " bytes, pos " << pos);
      const bool lend = cut % 2 == 0;
      std::vector<Bytes> got;
      Bytes one;
      uint32_t received = 99;
      ASSERT_TRUE(p.peer.sendAll(Bytes(wire.begin(), wire.begin() + cut)));
      ASSERT_TRUE(waitUntil([&] { return p.bytesWaiting() == static_cast<long>(cut); }));
      long r;
      while ((r = receiveOne(p, lend, &one, &received)) > 0) got.push_back(one);

      // Every message wholly before the cut came out; the rest waits.
      uint32_t whole = 0;
      while (whole < ends.size() && ends[whole] <= cut) ++whole;
      ASSERT_EQ(whole, got.size());
      const uint32_t front = cut - (whole ? ends[whole - 1] : 0);
      if (front < 4) {
        EXPECT_EQ(Status::kNoPrefix, r);
        EXPECT_EQ(0u, received);
      } else {
        EXPECT_EQ(Status::kTryAgain, r);
        EXPECT_EQ(front - pos, received);
      }
      EXPECT_EQ(front, p.client->recvProgress);

      ASSERT_TRUE(p.peer.sendAll(Bytes(wire.begin() + cut, wire.end())));
      for (size_t i = whole; i < payloads.size(); ++i) {
        Bytes buffer(256);
        r = recvWhole(p.errors, p.client, buffer.data(), 256, &received);
        ASSERT_GT(r, 0);
        got.emplace_back(buffer.begin(), buffer.begin() + r);
      }
      for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(delivered(payloads[i], delivery), got[i]) << "message " << i;
      }
      EXPECT_EQ(0, p.bytesWaiting());
      EXPECT_EQ(0u, p.errors.count());
    }
  }
}

TEST(SocketFifoReadAhead, SeveralMessagesInOneReadNeedNoFurtherReads) {
  RawPeer p;
  ASSERT_NE(nullptr, p.client);
  std::vector<Bytes> payloads;
  for (uint32_t i = 0; i < 5; ++i) payloads.push_back(pattern(10 + 30 * i, i));
  const Bytes wire = stream(payloads);
  ASSERT_TRUE(p.peer.sendAll(wire));
  ASSERT_TRUE(waitUntil([&] { return kernelQueued(p.client->dataSocket) == long(wire.size()); }));

  Bytes buffer(256);
  uint32_t received = 0;
  ASSERT_EQ(14, QvSocketFifoRecv(p.errors, p.client, buffer.data(), 256, &received));
  EXPECT_EQ(0, kernelQueued(p.client->dataSocket));  // all of it taken in one read
  EXPECT_EQ(static_cast<long>(wire.size() - 14), p.bytesWaiting());
  // From here on a read would find the end of the stream: what follows comes
  // from the buffer alone.
  ASSERT_EQ(0, shutdown(static_cast<int>(p.client->dataSocket), SHUT_RD));
  for (size_t i = 1; i < payloads.size(); ++i) {
    const long r = QvSocketFifoRecv(p.errors, p.client, buffer.data(), 256, &received);
    ASSERT_EQ(static_cast<long>(payloads[i].size() + 4), r) << "message " << i;
    EXPECT_EQ(framed(payloads[i]), Bytes(buffer.begin(), buffer.begin() + r));
  }
  EXPECT_EQ(Status::kNotConnected,
            QvSocketFifoRecv(p.errors, p.client, buffer.data(), 256, &received));
  EXPECT_EQ(0u, p.errors.count());
}

TEST(SocketFifoReadAhead, PeerClosingRightAfterTheLastWholeMessage) {
  const std::vector<Bytes> payloads = {pattern(20, 1), pattern(3000, 2), pattern(5, 3)};
  const Bytes whole = stream(payloads);
  const Bytes next = framed(pattern(50, 4));
  struct Case {
    const char* what;
    Bytes tail;  // after the whole messages, before the close
  };
  const Case cases[] = {
      {"nothing after them", {}},
      {"part of a prefix", Bytes(next.begin(), next.begin() + 2)},
      {"a prefix and part of its payload", Bytes(next.begin(), next.begin() + 30)},
  };
  for (const uint32_t blocking : {Option::kBlocking, Option::kNonBlocking}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what
                   << (blocking == Option::kBlocking ? ", blocking" : ""));
      RawPeer p(Options{.blocking = blocking});
      ASSERT_NE(nullptr, p.client);
      Bytes wire = whole;
      wire.insert(wire.end(), c.tail.begin(), c.tail.end());
      ASSERT_TRUE(p.peer.sendAll(wire));
      p.peer.close();
      Bytes buffer(4000);
      uint32_t received = 0;
      for (const Bytes& payload : payloads) {
        const long r = recvWhole(p.errors, p.client, buffer.data(), 4000, &received);
        ASSERT_EQ(static_cast<long>(payload.size() + 4), r);
        EXPECT_EQ(framed(payload), Bytes(buffer.begin(), buffer.begin() + r));
      }
      // A message cut short by the close is a lost connection, never a shorter one.
      EXPECT_EQ(Status::kNotConnected,
                recvWhole(p.errors, p.client, buffer.data(), 4000, &received));
      EXPECT_EQ(0u, received);
      EXPECT_EQ(-1, p.client->dataSocket);
      EXPECT_EQ(0u, p.errors.count());
    }
  }
}

TEST(SocketFifoReadAhead, ZeroCopyReceiveAndAcknowledgementFromTheBuffer) {
  RawPeer p(Options{.blocking = Option::kNonBlocking});
  ASSERT_NE(nullptr, p.client);
  const std::vector<Bytes> payloads = {pattern(10, 1), pattern(20, 2), pattern(30, 3)};
  const Bytes wire = stream(payloads);
  ASSERT_TRUE(p.peer.sendAll(wire));
  ASSERT_TRUE(waitUntil([&] { return p.bytesWaiting() == static_cast<long>(wire.size()); }));
  const auto inBuffer = [&](const uint8_t* data, uint32_t size) {
    return data >= p.client->recvBuffer &&
           data + size <= p.client->recvBuffer + p.client->recvBufferCapacity;
  };
  uint8_t* data = nullptr;
  uint32_t received = 0;
  Bytes buffer(64);

  ASSERT_EQ(14, QvSocketFifoRecvNC(p.errors, p.client, &data, &received));
  EXPECT_TRUE(inBuffer(data, 14));
  // Lent out: nothing else comes out, and the lent bytes stay as they are.
  EXPECT_EQ(Status::kBufferLentOut, QvSocketFifoRecvNC(p.errors, p.client, &data, &received));
  EXPECT_EQ(0u, received);
  EXPECT_EQ(Status::kBufferLentOut,
            QvSocketFifoRecv(p.errors, p.client, buffer.data(), 64, &received));
  EXPECT_EQ(static_cast<long>(wire.size() - 14), p.bytesWaiting());
  EXPECT_EQ(framed(payloads[0]), Bytes(data, data + 14));
  EXPECT_EQ(0, QvSocketFifoAckRecvBuffer(p.errors, p.client));

  // The next one stays buffered while the caller's buffer is too small.
  EXPECT_EQ(Status::kBufferTooSmall,
            QvSocketFifoRecv(p.errors, p.client, buffer.data(), 23, &received));
  EXPECT_EQ(24u, received);
  EXPECT_EQ(std::vector<uint32_t>{QvSocketFifoError::kMessageTooLarge}, p.errors.codes());
  p.errors.clear();
  ASSERT_EQ(24, QvSocketFifoRecvNC(p.errors, p.client, &data, &received));
  EXPECT_TRUE(inBuffer(data, 24));
  EXPECT_EQ(framed(payloads[1]), Bytes(data, data + 24));
  EXPECT_EQ(0, QvSocketFifoAckRecvBuffer(p.errors, p.client));
  ASSERT_EQ(34, QvSocketFifoRecv(p.errors, p.client, buffer.data(), 64, &received));
  EXPECT_EQ(framed(payloads[2]), Bytes(buffer.begin(), buffer.begin() + 34));
  EXPECT_EQ(Status::kNoPrefix, QvSocketFifoRecvNC(p.errors, p.client, &data, &received));
  EXPECT_EQ(0u, p.errors.count());
}

int32_t countCalls(QvCErrorListPool&, QvSocketFifoSHandle*, void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

TEST(SocketFifoReadAhead, WaitsSeeMessagesAlreadyRead) {
  RawPeer a;
  RawPeer b;
  ASSERT_NE(nullptr, a.client);
  ASSERT_NE(nullptr, b.client);
  Errors& errors = a.errors;
  const Bytes wire = stream({pattern(40, 1), pattern(60, 2)});
  ASSERT_TRUE(a.peer.sendAll(wire));
  ASSERT_TRUE(waitUntil([&] { return a.bytesWaiting() == static_cast<long>(wire.size()); }));
  Bytes buffer(128);
  uint32_t received = 0;
  ASSERT_EQ(44, QvSocketFifoRecv(errors, a.client, buffer.data(), 128, &received));
  ASSERT_EQ(0, kernelQueued(a.client->dataSocket));  // the second one is in the buffer only

  constexpr uint32_t kLong = 3000000;  // what a broken wait would sit out
  QvSSocketFIFOMulti* multi = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateMultiHandle(errors, &multi));
  ASSERT_EQ(0, QvSocketFifoMultiAddHandle(errors, multi, a.client));
  ASSERT_EQ(0, QvSocketFifoMultiAddHandle(errors, multi, b.client));
  auto start = Clock::now();
  QvFifoSocketMultiReturn r = QvSocketFifoSelect(errors, multi, kLong, 0);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(1, QvSocketFifoCheckHandleState(errors, multi, a.client));
  EXPECT_EQ(0, QvSocketFifoCheckHandleState(errors, multi, b.client));

  QvFifoSocketMulti entries[2] = {{a.client, 0, 0}, {b.client, 0, 0}};
  r = QvSocketFifoWaitForMultiMsg(errors, entries, 2, -1, kLong);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(1, r.readyCount);
  EXPECT_EQ(1, entries[0].ready);
  EXPECT_EQ(0, entries[1].ready);

  int calls = 0;
  EXPECT_EQ(0, QvSocketFifoWaitForMsg(errors, a.client, kLong, countCalls, &calls));
  EXPECT_EQ(1, calls);
  EXPECT_LT(elapsedMs(start), 1000);
  EXPECT_EQ(64, QvSocketFifoRecvTimeOut(errors, a.client, buffer.data(), 128, &received, 0));
  EXPECT_EQ(framed(pattern(60, 2)), Bytes(buffer.begin(), buffer.begin() + 64));

  // Nothing buffered any more: the waits wait again.
  EXPECT_EQ(Status::kTimedOut, QvSocketFifoSelect(errors, multi, 100000, 0).status);
  EXPECT_EQ(Status::kTimedOut,
            QvSocketFifoWaitForMsg(errors, a.client, 100000, countCalls, &calls));
  EXPECT_EQ(1, calls);
  ASSERT_TRUE(b.peer.sendAll(framed(pattern(5, 3))));
  r = QvSocketFifoSelect(errors, multi, kLong, 0);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0, QvSocketFifoCheckHandleState(errors, multi, a.client));
  EXPECT_EQ(1, QvSocketFifoCheckHandleState(errors, multi, b.client));
  EXPECT_EQ(0, QvSocketFifoDeleteMultiHandle(errors, &multi));
  EXPECT_EQ(0u, errors.count());
}

TEST(SocketFifoReadAhead, SocketBufferSizesOnlyWhenTheCallerSetThem) {
  // What a plain socket reports with nothing set, and with a size set.
  uint16_t port = 0;
  RawSocket listener = RawSocket::listen(&port);
  RawSocket plain = RawSocket::connect(port);
  RawSocket sized = RawSocket::connect(port);
  sized.setRecvBuffer(40000);
  const int unsetSize = socketBufferSize(plain.get(), true);
  const int setSize = socketBufferSize(sized.get(), true);
  ASSERT_NE(unsetSize, setSize);

  Errors errors;
  QvSocketFifoSHandle* left = connectClient(errors, port);
  ASSERT_NE(nullptr, left);
  EXPECT_EQ(16384, left->recvSocketBufferSize);  // the value reads as before
  EXPECT_EQ(unsetSize, socketBufferSize(left->dataSocket, true));

  QvSocketFifoSHandle* server = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateServer(errors, &server));
  setOptions(errors, server, {});
  const int32_t size = 40000;
  ASSERT_EQ(0, QvSocketFifoSetParameter(errors, server, Param::kRecvSocketBufferSize, &size, 4));
  ASSERT_EQ(0, QvSocketFifoApplyFifoConfiguration(errors, server));
  QvSocketFifoSHandle* client = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateClient(errors, loopback(), portOf(server), &client));
  setOptions(errors, client, {});
  ASSERT_EQ(0, QvSocketFifoSetParameter(errors, client, Param::kRecvSocketBufferSize, &size, 4));
  ASSERT_EQ(0, QvSocketFifoApplyFifoConfiguration(errors, client));
  ASSERT_TRUE(waitUntil([&] { return QvSocketFifoCheck(errors, server) == 0; }));
  EXPECT_EQ(setSize, socketBufferSize(client->dataSocket, true));
  EXPECT_EQ(setSize, socketBufferSize(server->dataSocket, true));  // from the listener
  EXPECT_EQ(0u, errors.count());
  QvSocketFifoCloseClient(errors, client);
  QvSocketFifoCloseServer(errors, server);
  QvSocketFifoCloseClient(errors, left);
}

}  // namespace
}  // namespace qvtest::fifo
