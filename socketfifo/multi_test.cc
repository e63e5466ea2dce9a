// Waiting on several FIFOs: multi-handles, the caller's array, one FIFO.
#include <QvONCRPC/socketfifo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "socketfifo/testing/fifo.h"
#include "tests/support/fds.h"

namespace qvtest::fifo {
namespace {

namespace Status = QvSocketFifoStatus;
namespace E = QvSocketFifoError;

struct Multi {
  Errors errors;
  QvSSocketFIFOMulti* multi = nullptr;
  Multi() { EXPECT_EQ(0, QvSocketFifoCreateMultiHandle(errors, &multi)); }
  ~Multi() {
    if (multi) QvSocketFifoDeleteMultiHandle(errors, &multi);
  }
  long add(QvSocketFifoSHandle* h) { return QvSocketFifoMultiAddHandle(errors, multi, h); }
  QvFifoSocketMultiReturn select(uint32_t timeout, uint32_t write = 0) {
    return QvSocketFifoSelect(errors, multi, timeout, write);
  }
  long ready(QvSocketFifoSHandle* h) { return QvSocketFifoCheckHandleState(errors, multi, h); }
};

void sendOne(Errors& errors, QvSocketFifoSHandle* h) {
  const uint8_t byte = 42;
  EXPECT_EQ(1, QvSocketFifoSend(errors, h, &byte, 1, nullptr));
}

TEST(SocketFifoMulti, HoldsAHundredMembers) {
  Multi m;
  ASSERT_NE(nullptr, m.multi);
  QvSocketFifoSHandle* h = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateClient(m.errors, loopback(), 1, &h));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, m.add(h));  // the same FIFO, a member 100 times
  EXPECT_EQ(100u, m.multi->memberCount);
  EXPECT_EQ(Status::kMultiFull, m.add(h));
  ASSERT_EQ(std::vector<uint32_t>{E::kMultiFull}, m.errors.codes());
  EXPECT_EQ(100, m.errors.last().arguments.at(0).number);
  m.errors.clear();

  QvSocketFifoSHandle* stranger = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateClient(m.errors, loopback(), 2, &stranger));
  m.multi->setChanged = 0;
  EXPECT_EQ(0, QvSocketFifoMultiRemoveHandle(m.errors, m.multi, stranger));
  EXPECT_EQ(100u, m.multi->memberCount);
  EXPECT_EQ(1, m.multi->setChanged);  // rebuilt anyway
  EXPECT_EQ(0, QvSocketFifoMultiRemoveHandle(m.errors, m.multi, h));
  EXPECT_EQ(99u, m.multi->memberCount);
  EXPECT_EQ(0u, m.errors.count());

  struct Case {
    const char* what;
    std::function<long()> call;
  };
  const Case nulls[] = {
      {"create", [&] { return QvSocketFifoCreateMultiHandle(m.errors, nullptr); }},
      {"delete", [&] { return QvSocketFifoDeleteMultiHandle(m.errors, nullptr); }},
      {"add multi", [&] { return QvSocketFifoMultiAddHandle(m.errors, nullptr, h); }},
      {"add fifo", [&] { return QvSocketFifoMultiAddHandle(m.errors, m.multi, nullptr); }},
      {"remove", [&] { return QvSocketFifoMultiRemoveHandle(m.errors, m.multi, nullptr); }},
      {"state", [&] { return QvSocketFifoCheckHandleState(m.errors, nullptr, h); }},
      {"select", [&] { return long{QvSocketFifoSelect(m.errors, nullptr, 0, 0).status}; }},
      {"wait multi",
       [&] { return long{QvSocketFifoWaitForMultiMsg(m.errors, nullptr, 0, -1, 0).status}; }},
      {"wait one", [&] { return QvSocketFifoWaitForMsg(m.errors, nullptr, 0, nullptr, nullptr); }},
  };
  for (const Case& c : nulls) {
    SCOPED_TRACE(c.what);
    m.errors.clear();
    EXPECT_EQ(Status::kNullArgument, c.call());
    EXPECT_EQ(std::vector<uint32_t>{1024}, m.errors.codes());
  }
  QvSocketFifoCloseClient(m.errors, h);
  QvSocketFifoCloseClient(m.errors, stranger);
}

TEST(SocketFifoMulti, SelectTellsWhichMemberIsReady) {
  std::vector<std::unique_ptr<Pair>> pairs;
  Multi m;
  for (int i = 0; i < 3; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_TRUE(pairs.back()->open());
    ASSERT_EQ(0, m.add(pairs.back()->client));
  }
  sendOne(pairs[1]->errors, pairs[1]->server);
  QvFifoSocketMultiReturn r = m.select(2000000);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0, r.woken);
  EXPECT_EQ(0, m.ready(pairs[0]->client));
  EXPECT_EQ(1, m.ready(pairs[1]->client));
  EXPECT_EQ(0, m.ready(pairs[2]->client));

  // Writable: every connected member is.
  r = m.select(2000000, 1);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0, r.woken);
  for (auto& p : pairs) EXPECT_EQ(1, m.ready(p->client));
  EXPECT_EQ(0u, m.errors.count());
}

TEST(SocketFifoMulti, AddingAMemberEndsAWaitWithoutLimit) {
  Pair idle;
  ASSERT_TRUE(idle.open());
  Pair busy;
  ASSERT_TRUE(busy.open());
  Multi m;
  ASSERT_EQ(0, m.add(idle.client));
  QvFifoSocketMultiReturn first = m.select(10000);  // builds the set
  ASSERT_EQ(Status::kTimedOut, first.status);

  std::thread adder([&] {
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(0, QvSocketFifoMultiAddHandle(busy.errors, m.multi, busy.client));
  });
  const auto start = Clock::now();
  const QvFifoSocketMultiReturn r = m.select(0xFFFFFFFF);
  const long took = elapsedMs(start);
  adder.join();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(1, r.woken);
  EXPECT_GE(took, 90);
  EXPECT_LT(took, 5000);

  // The next wait takes the new member in; the wake is not seen again.
  sendOne(busy.errors, busy.server);
  const QvFifoSocketMultiReturn next = m.select(2000000);
  EXPECT_EQ(0, next.status);
  EXPECT_EQ(0, next.woken);
  EXPECT_EQ(1, m.ready(busy.client));
  EXPECT_EQ(0, m.ready(idle.client));
}

TEST(SocketFifoMulti, ListeningServerMemberMakesTimeoutZeroPoll) {
  Errors errors;
  QvSocketFifoSHandle* server = startServer(errors);
  ASSERT_NE(nullptr, server);
  Multi m;
  ASSERT_EQ(0, m.add(server));
  const auto start = Clock::now();
  const QvFifoSocketMultiReturn r = m.select(0);
  const long took = elapsedMs(start);
  EXPECT_EQ(Status::kTimedOut, r.status);
  EXPECT_GE(took, 95);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(1, m.multi->members[0].listening);
  EXPECT_EQ(1, m.multi->awaitingConnection);

  // Once the connect thread installs a connection, a later wait sees its data.
  QvSocketFifoSHandle* client = connectClient(errors, portOf(server));
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(waitUntil([&] { return QvSocketFifoCheck(errors, server) == 0; }));
  sendOne(errors, client);
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    const QvFifoSocketMultiReturn w = m.select(0);
    seen = w.status == 0 && m.ready(server) == 1;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(0, m.multi->members[0].listening);
  EXPECT_EQ(0u, m.errors.count());
  QvSocketFifoCloseClient(errors, client);
  QvSocketFifoCloseServer(errors, server);
}

TEST(SocketFifoMulti, TimeoutZeroWithConnectedMembersWaitsWithoutLimit) {
  Pair pair;
  ASSERT_TRUE(pair.open());
  Multi m;
  ASSERT_EQ(0, m.add(pair.client));
  std::thread sender([&] {
    std::this_thread::sleep_for(milliseconds(300));
    sendOne(pair.errors, pair.server);
  });
  const auto start = Clock::now();
  const QvFifoSocketMultiReturn r = m.select(0);
  const long took = elapsedMs(start);
  sender.join();
  EXPECT_EQ(0, r.status);
  EXPECT_GE(took, 290);
  EXPECT_EQ(1, m.ready(pair.client));
}

TEST(SocketFifoMulti, MemberClientWithoutConnectionIsRefused) {
  Pair pair;
  ASSERT_TRUE(pair.open());
  Multi m;
  ASSERT_EQ(0, m.add(pair.client));
  QvSocketFifoSHandle* lonely = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateClient(m.errors, loopback(), 1, &lonely));
  ASSERT_EQ(0, m.add(lonely));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    m.errors.clear();
    EXPECT_EQ(Status::kSetRefused, m.select(10000).status);
    ASSERT_EQ(std::vector<uint32_t>{E::kInvalidSocket}, m.errors.codes());
    EXPECT_EQ("qvSocketFifoFdSet", m.errors.last().function);
  }
  // Without it the wait works again.
  ASSERT_EQ(0, QvSocketFifoMultiRemoveHandle(m.errors, m.multi, lonely));
  sendOne(pair.errors, pair.server);
  EXPECT_EQ(0, m.select(2000000).status);
  EXPECT_EQ(1, m.ready(pair.client));
  QvSocketFifoCloseClient(m.errors, lonely);
}

// The member's old descriptor is closed once its peer is gone; the set must
// follow the member instead of waiting on that closed descriptor.
TEST(SocketFifoMulti, ServerMemberThatLostItsPeerIsWatchedAgain) {
  Errors errors;
  QvSocketFifoSHandle* server = startServer(errors);
  ASSERT_NE(nullptr, server);
  QvSocketFifoSHandle* client = connectClient(errors, portOf(server));
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(waitUntil([&] { return QvSocketFifoCheck(errors, server) == 0; }));
  Multi m;
  ASSERT_EQ(0, m.add(server));
  sendOne(errors, client);
  ASSERT_EQ(0, m.select(2000000).status);
  ASSERT_EQ(1, m.ready(server));
  uint8_t buffer[16];
  ASSERT_EQ(5, recvWhole(errors, server, buffer, sizeof buffer, nullptr));

  QvSocketFifoCloseClient(errors, client);
  ASSERT_EQ(0, m.select(2000000).status);
  ASSERT_EQ(Status::kNotConnected, recvWhole(errors, server, buffer, sizeof buffer, nullptr));
  // Only the listening socket is left to watch.
  EXPECT_EQ(Status::kTimedOut, m.select(10000).status);
  EXPECT_EQ(1, m.multi->members[0].listening);

  ASSERT_EQ(0, QvSocketFifoReconnectClient(errors, server));
  client = connectClient(errors, portOf(server));
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(waitUntil([&] { return QvSocketFifoCheck(errors, server) == 0; }));
  sendOne(errors, client);
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    const QvFifoSocketMultiReturn w = m.select(0);
    ASSERT_NE(Status::kSelectFailed, w.status);
    seen = w.status == 0 && m.ready(server) == 1;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(0u, m.errors.count());
  QvSocketFifoCloseClient(errors, client);
  QvSocketFifoCloseServer(errors, server);
}

TEST(SocketFifoMulti, WaitForMultiMsgOnEntriesAndTheExtraSocket) {
  Errors errors;
  const QvSocket wake = QvNRtosAbstraction::createWake();
  ASSERT_NE(-1, wake);

  // No entries: the extra socket alone.
  QvFifoSocketMulti none[1] = {};
  ASSERT_TRUE(QvNRtosAbstraction::signalWake(wake));
  QvFifoSocketMultiReturn r = QvSocketFifoWaitForMultiMsg(errors, none, 0, wake, 2000000);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(1, r.woken);
  EXPECT_EQ(0, r.readyCount);
  QvNRtosAbstraction::drainWake(wake);

  Pair a, b;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  QvFifoSocketMulti entries[3] = {{a.client, 0, 0}, {nullptr, 0, 0}, {b.client, 0, 0}};
  r = QvSocketFifoWaitForMultiMsg(errors, entries, 3, wake, 50000);
  EXPECT_EQ(Status::kTimedOut, r.status);
  EXPECT_EQ(a.client->dataSocket, entries[0].socket);
  EXPECT_EQ(-1, entries[1].socket);

  sendOne(b.errors, b.server);
  r = QvSocketFifoWaitForMultiMsg(errors, entries, 3, -1, 2000000);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0, r.woken);
  EXPECT_EQ(1, r.readyCount);
  EXPECT_EQ(0, entries[0].ready);
  EXPECT_EQ(1, entries[2].ready);
  EXPECT_EQ(0u, errors.count());
  QvNRtosAbstraction::closesocket(wake);
}

int32_t failingCallback(QvCErrorListPool&, QvSocketFifoSHandle*, void* user) {
  ++*static_cast<int*>(user);
  return -1;
}

int32_t countingCallback(QvCErrorListPool&, QvSocketFifoSHandle* fifo, void* user) {
  auto* seen = static_cast<QvSocketFifoSHandle**>(user);
  *seen = fifo;
  return 0;
}

TEST(SocketFifoMulti, WaitForMsgCallsTheCallbackOnceReadable) {
  Pair pair;
  ASSERT_TRUE(pair.open());
  Errors& errors = pair.errors;
  auto start = Clock::now();
  EXPECT_EQ(Status::kTimedOut,
            QvSocketFifoWaitForMsg(errors, pair.client, 100000, nullptr, nullptr));
  EXPECT_GE(elapsedMs(start), 95);

  sendOne(errors, pair.server);
  EXPECT_EQ(0, QvSocketFifoWaitForMsg(errors, pair.client, 2000000, nullptr, nullptr));
  QvSocketFifoSHandle* seen = nullptr;
  EXPECT_EQ(0, QvSocketFifoWaitForMsg(errors, pair.client, 2000000, countingCallback, &seen));
  EXPECT_EQ(pair.client, seen);
  EXPECT_EQ(0u, errors.count());
  int calls = 0;
  EXPECT_EQ(Status::kCallbackFailed,
            QvSocketFifoWaitForMsg(errors, pair.client, 2000000, failingCallback, &calls));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(std::vector<uint32_t>{E::kCallback}, errors.codes());
  // The wait does not read: the message is still there.
  uint8_t got[8];
  EXPECT_EQ(5, QvSocketFifoRecv(errors, pair.client, got, sizeof got, nullptr));

  QvSocketFifoClearConnection(errors, pair.client);
  EXPECT_EQ(Status::kNotConnected,
            QvSocketFifoWaitForMsg(errors, pair.client, 0, nullptr, nullptr));
}

TEST(SocketFifoMulti, CreateAndDeleteLeaveNoDescriptors) {
  const int before = countOpenFds();
  {
    Multi m;
    QvSocketFifoSHandle* h = nullptr;
    ASSERT_EQ(0, QvSocketFifoCreateClient(m.errors, loopback(), 1, &h));
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(0, m.add(h));
      ASSERT_EQ(0, QvSocketFifoMultiRemoveHandle(m.errors, m.multi, h));
    }
    EXPECT_EQ(0, QvSocketFifoDeleteMultiHandle(m.errors, &m.multi));
    EXPECT_EQ(nullptr, m.multi);
    QvSocketFifoCloseClient(m.errors, h);
  }
  EXPECT_EQ(before, countOpenFds());
}

}  // namespace
}  // namespace qvtest::fifo
