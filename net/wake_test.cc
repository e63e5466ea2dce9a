#include "net/wake.h"

#include "frame/owners.h"
#include "net/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace {

using qv::UniqueSocket;
namespace net = qv::net;
namespace os = QvNRtosAbstraction;

bool isOpen(QvSocket s) { return fcntl(int(s), F_GETFD) >= 0; }

// Long enough never to run out on a loaded host; a lost signal fails the
// wait instead of hanging the test.
constexpr int64_t kLongWaitUs = 20000000;

TEST(NetWake, OwnerClosesOnLeavingMovesAndHandsOver) {
  QvSocket seen;
  {
    net::Wake wake = net::Wake::make();
    ASSERT_TRUE(wake.valid());
    seen = wake.socket();
    EXPECT_NE(fcntl(int(seen), F_GETFD) & FD_CLOEXEC, 0);
    net::Wake moved(std::move(wake));
    EXPECT_FALSE(wake.valid());
    EXPECT_EQ(moved.socket(), seen);
    net::Wake assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.socket(), seen);
    EXPECT_TRUE(isOpen(seen));
  }
  EXPECT_FALSE(isOpen(seen));

  net::Wake held = net::Wake::make();
  const QvSocket handed = held.release();
  EXPECT_FALSE(held.valid());
  EXPECT_TRUE(isOpen(handed));
  {
    const net::Wake adopted(handed);
    EXPECT_EQ(net::signalWake(handed), 0);  // a copy of the descriptor signals as the owner
  }
  EXPECT_FALSE(isOpen(handed));

  // An empty owner: signalling fails, draining does nothing and keeps errno.
  const net::Wake none;
  EXPECT_EQ(none.signal(), -1);
  EXPECT_EQ(net::lastError(), EBADF);
  errno = 0;
  none.drain();
  EXPECT_EQ(errno, 0);
}

// Each wait watches a quiet UDP socket and the wake, and gives the number of
// ready entries and whether the wake was among them.
struct WaitKind {
  const char* name;
  std::function<int(QvSocket quiet, QvSocket wake, bool* wakeReady)> wait;
};
const WaitKind kWaits[] = {
    {"waitAny",
     [](QvSocket quiet, QvSocket wake, bool* wakeReady) {
       net::WaitEntry entries[] = {{quiet, true, false, false, false},
                                   {wake, true, false, false, false}};
       const int ready = net::waitAny(entries, 2, kLongWaitUs);
       *wakeReady = entries[1].readable && !entries[0].readable;
       return ready;
     }},
    {"select",
     [](QvSocket quiet, QvSocket wake, bool* wakeReady) {
       QvFdSet set;
       os::fdZero(&set);
       os::fdSet(quiet, &set);
       os::fdSet(wake, &set);
       const int ready = net::select(&set, nullptr, nullptr, kLongWaitUs);
       *wakeReady = os::fdIsSet(wake, &set) && !os::fdIsSet(quiet, &set);
       return ready;
     }},
};

TEST(NetWake, SignalFromAnotherThreadEndsAWaitAndDrainResetsIt) {
  UniqueSocket quiet(net::open(net::Kind::kUdp));
  ASSERT_EQ(net::bind(quiet.get(), {net::loopbackAddress(), 0}), 0);
  const net::Wake wake = net::Wake::make();
  ASSERT_TRUE(wake.valid());
  for (const WaitKind& kind : kWaits) {
    SCOPED_TRACE(kind.name);
    bool wakeReady = false;
    int ready = -1;
    std::thread waiter([&] { ready = kind.wait(quiet.get(), wake.socket(), &wakeReady); });
    EXPECT_EQ(wake.signal(), 0);
    waiter.join();
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(wakeReady);
    // Until drained it stays ready; after, a wait runs its time.
    EXPECT_EQ(net::waitReadable(wake.socket(), 0), 1);
    wake.drain();
    EXPECT_EQ(net::waitReadable(wake.socket(), 0), 0);
  }
}

TEST(NetWake, SignalsAddUpUntilOneDrainTakesThemAll) {
  UniqueSocket quiet(net::open(net::Kind::kUdp));
  ASSERT_EQ(net::bind(quiet.get(), {net::loopbackAddress(), 0}), 0);
  const net::Wake wake = net::Wake::make();
  ASSERT_TRUE(wake.valid());
  // Many signals from several threads, all before the wait begins.
  std::vector<std::thread> signallers;
  for (int t = 0; t < 4; ++t) {
    signallers.emplace_back([&wake] {
      for (int i = 0; i < 500; ++i) EXPECT_EQ(wake.signal(), 0);
    });
  }
  for (std::thread& t : signallers) t.join();
  for (const WaitKind& kind : kWaits) {
    SCOPED_TRACE(kind.name);
    bool wakeReady = false;
    EXPECT_EQ(kind.wait(quiet.get(), wake.socket(), &wakeReady), 1);
    EXPECT_TRUE(wakeReady);
  }
  wake.drain();
  EXPECT_EQ(net::waitReadable(wake.socket(), 0), 0);
  wake.drain();  // nothing pending: no failure, still not ready
  EXPECT_EQ(net::waitReadable(wake.socket(), 0), 0);
  EXPECT_EQ(wake.signal(), 0);
  EXPECT_EQ(net::waitReadable(wake.socket(), kLongWaitUs), 1);
}

}  // namespace
