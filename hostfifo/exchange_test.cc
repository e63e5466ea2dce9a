// A server handle and a client handle exchanging messages over loopback,
// driven through each export set: the plain exports, the QvCnHIM_ exports on
// the thread's master list, and the QvHIMNL_ forwarders.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/hostfifo.h>
#include <QvONCRPC/socketfifo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "hostfifo/testing/fixtures.h"

namespace qvtest::hostfifo {
namespace {

namespace HostStatus = QvHostFifoStatus;
namespace HostParam = QvHostFifoParam;
using L = QvCErrorListPool;
// Five seconds, in microseconds. It is only an upper bound: a wait ends as soon as its message is
// there.
constexpr uint32_t kWaitUs = 5'000'000;

// What a set reported since the last look: one entry per delivery of a list
// (QvCnHIM_), or the caller's list as one entry when it holds anything.
using Reports = std::vector<Codes>;

// The operations the three sets share, with the error list bound.
struct Api {
  std::function<long(const char*, unsigned long, void**)> createServer, createClient;
  std::function<long(void*)> deleteServer, deleteClient, reconnect, apply, ack;
  std::function<long(void*, unsigned long, const void*, uint64_t)> set;
  std::function<long(void*, unsigned long, void*, uint64_t*)> get;
  std::function<long(void*, const uint8_t*, uint32_t, uint32_t*)> send, sendNC;
  std::function<long(void*, uint8_t*, uint32_t, uint32_t*)> recv;
  std::function<long(void*, uint8_t*, uint32_t, uint32_t*, uint32_t)> recvTimeout;
  std::function<long(void*, uint8_t**, uint32_t*)> recvNC;
  std::function<long(void*, uint32_t, QvHostFifoRecvCallback, void*)> notify;
  // Hands over the reports and clears them, so each check in the exchange sees only what came
  // after the previous one.
  std::function<Reports()> take;
};

// The caller's list does not show which call recorded which code, so everything since the last
// take becomes one entry: codes A and B give {{A, B}}. An empty list gives no entry at all, which
// is what the comparisons with an empty Reports rely on.
Reports takeFrom(Errors& errors) {
  Codes codes = errors.take();
  return codes.empty() ? Reports{} : Reports{codes};
}

// Each lambda holds e by reference, so the Errors object must outlive the returned Api. The
// context argument is null throughout.
Api plainApi(Errors& e) {
  Api a;
  a.createServer = [&e](const char* h, unsigned long id, void** f) {
    return createFiFoServerHandle(e, h, id, f);
  };
  a.createClient = [&e](const char* h, unsigned long id, void** f) {
    return createFiFoClientHandle(e, h, id, f);
  };
  a.deleteServer = [&e](void* f) { return deleteFiFoServerHandle(e, f); };
  a.deleteClient = [&e](void* f) { return deleteFiFoClientHandle(e, f); };
  a.reconnect = [&e](void* f) { return reconnectClient(e, f); };
  a.apply = [&e](void* f) { return applyFifoConfiguration(e, nullptr, f); };
  a.ack = [&e](void* f) { return ackRecvBuffer(e, nullptr, f); };
  a.set = [&e](void* f, unsigned long id, const void* v, uint64_t s) {
    return setFiFoParameter(e, nullptr, f, id, v, s);
  };
  a.get = [&e](void* f, unsigned long id, void* v, uint64_t* s) {
    return getFiFoParameter(e, nullptr, f, id, v, s);
  };
  a.send = [&e](void* f, const uint8_t* b, uint32_t n, uint32_t* s) {
    return sendToFiFo(e, nullptr, f, b, n, s);
  };
  a.sendNC = [&e](void* f, const uint8_t* b, uint32_t n, uint32_t* s) {
    return sendToFiFoNC(e, nullptr, f, b, n, s);
  };
  a.recv = [&e](void* f, uint8_t* b, uint32_t c, uint32_t* r) {
    return recvFromFiFo(e, nullptr, f, b, c, r);
  };
  // Calls the same name as recv above; the seventh argument selects the overload that waits.
  a.recvTimeout = [&e](void* f, uint8_t* b, uint32_t c, uint32_t* r, uint32_t t) {
    return recvFromFiFo(e, nullptr, f, b, c, r, t);
  };
  a.recvNC = [&e](void* f, uint8_t** d, uint32_t* r) {
    return recvFromFiFoNC(e, nullptr, f, d, r);
  };
  a.notify = [&e](void* f, uint32_t t, QvHostFifoRecvCallback cb, void* u) {
    return notifyFiFoRecv(e, nullptr, f, t, cb, u);
  };
  a.take = [&e] { return takeFrom(e); };
  return a;
}

// The forwarders get a pointer they must not use where they add an argument.
Api forwarderApi(Errors& e) {
  // Static because the lambdas keep its address and run after this function has returned. The same
  // address also serves as the context in the calls that take one.
  static int junk;
  void* ig = &junk;
  Api a;
  a.createServer = [&e, ig](const char* h, unsigned long id, void** f) {
    return QvHIMNL_createFiFoServerHandle(e, h, ig, id, f);
  };
  a.createClient = [&e, ig](const char* h, unsigned long id, void** f) {
    return QvHIMNL_createFiFoClientHandle(e, h, ig, id, f);
  };
  a.deleteServer = [&e, ig](void* f) { return QvHIMNL_deleteFiFoServerHandle(e, ig, f); };
  a.deleteClient = [&e, ig](void* f) { return QvHIMNL_deleteFiFoClientHandle(e, ig, f); };
  a.reconnect = [&e, ig](void* f) { return QvHIMNL_reconnectClient(e, ig, f); };
  a.apply = [&e, ig](void* f) { return QvHIMNL_applyFifoConfiguration(e, ig, f); };
  a.ack = [&e, ig](void* f) { return QvHIMNL_ackRecvBuffer(e, ig, f); };
  a.set = [&e, ig](void* f, unsigned long id, const void* v, uint64_t s) {
    return QvHIMNL_setFiFoParameter(e, ig, f, id, v, s);
  };
  a.get = [&e, ig](void* f, unsigned long id, void* v, uint64_t* s) {
    return QvHIMNL_getFiFoParameter(e, ig, f, id, v, s);
  };
  a.send = [&e, ig](void* f, const uint8_t* b, uint32_t n, uint32_t* s) {
    return QvHIMNL_sendToFiFo(e, ig, f, b, n, s);
  };
  a.sendNC = [&e, ig](void* f, const uint8_t* b, uint32_t n, uint32_t* s) {
    return QvHIMNL_sendToFiFoNC(e, ig, f, b, n, s);
  };
  a.recv = [&e, ig](void* f, uint8_t* b, uint32_t c, uint32_t* r) {
    return QvHIMNL_recvFromFiFo(e, ig, f, b, c, r);
  };
  a.recvTimeout = [&e, ig](void* f, uint8_t* b, uint32_t c, uint32_t* r, uint32_t t) {
    return QvHIMNL_recvFromFiFoTimeout(e, ig, f, b, c, r, t);
  };
  a.recvNC = [&e, ig](void* f, uint8_t** d, uint32_t* r) {
    return QvHIMNL_recvFromFiFoNC(e, ig, f, d, r);
  };
  a.notify = [&e, ig](void* f, uint32_t t, QvHostFifoRecvCallback cb, void* u) {
    return QvHIMNL_notifyFiFoRecv(e, ig, f, t, cb, u);
  };
  a.take = [&e] { return takeFrom(e); };
  return a;
}

// Collects what sendErrorList hands on; installed for one test.
struct Deliveries {
  Reports lists;
  // Copies the codes while the handler runs, since the master list is empty again once the
  // delivery is over.
  static void handler(const QvCErrorListPool& list, void* context) {
    static_cast<Deliveries*>(context)->lists.push_back(qvtest::codes(list));
  }
  // The manager keeps the address of this object, so it must stay in place while installed; the
  // destructor takes the handler out before that address goes stale.
  Deliveries() { QvCErrorManager::getInstance().setErrorHandler(handler, this); }
  ~Deliveries() { QvCErrorManager::getInstance().setErrorHandler(nullptr, nullptr); }
  Reports take() { return std::exchange(lists, {}); }
};

// Exports without a context already have the Api's signature and are assigned directly; the others
// need a lambda to supply a null context. Errors do not come back through these calls but through
// the handler, so only take needs d, which must outlive the Api.
Api masterListApi(Deliveries& d) {
  Api a;
  a.createServer = QvCnHIM_createFiFoServerHandle;
  a.createClient = QvCnHIM_createFiFoClientHandle;
  a.deleteServer = QvCnHIM_deleteFiFoServerHandle;
  a.deleteClient = QvCnHIM_deleteFiFoClientHandle;
  a.reconnect = QvCnHIM_reconnectClient;
  a.apply = [](void* f) { return QvCnHIM_applyFifoConfiguration(nullptr, f); };
  a.ack = [](void* f) { return QvCnHIM_ackRecvBuffer(nullptr, f); };
  a.set = [](void* f, unsigned long id, const void* v, uint64_t s) {
    return QvCnHIM_setFiFoParameter(nullptr, f, id, v, s);
  };
  a.get = [](void* f, unsigned long id, void* v, uint64_t* s) {
    return QvCnHIM_getFiFoParameter(nullptr, f, id, v, s);
  };
  a.send = [](void* f, const uint8_t* b, uint32_t n, uint32_t* s) {
    return QvCnHIM_sendToFiFo(nullptr, f, b, n, s);
  };
  a.sendNC = [](void* f, const uint8_t* b, uint32_t n, uint32_t* s) {
    return QvCnHIM_sendToFiFoNC(nullptr, f, b, n, s);
  };
  a.recv = [](void* f, uint8_t* b, uint32_t c, uint32_t* r) {
    return QvCnHIM_recvFromFiFo(nullptr, f, b, c, r);
  };
  a.recvTimeout = [](void* f, uint8_t* b, uint32_t c, uint32_t* r, uint32_t t) {
    return QvCnHIM_recvFromFiFoTimeout(nullptr, f, b, c, r, t);
  };
  a.recvNC = [](void* f, uint8_t** d, uint32_t* r) {
    return QvCnHIM_recvFromFiFoNC(nullptr, f, d, r);
  };
  a.notify = [](void* f, uint32_t t, QvHostFifoRecvCallback cb, void* u) {
    return QvCnHIM_notifyFiFoRecv(nullptr, f, t, cb, u);
  };
  a.take = [&d] { return d.take(); };
  return a;
}

long setInt(const Api& api, void* fifo, unsigned long id, int32_t value) {
  return api.set(fifo, id, &value, 4);
}
// The plain exports' one, which this overload would hide.
using hostfifo::setInt;

// Serves both to record a callback and to steer it. With result 0 the notify call succeeds; with
// -1 it returns -1 and records kCallback. calls keeps counting over all waits that use the same
// object.
struct Notice {
  void* fifo = nullptr;
  void* user = nullptr;
  int calls = 0;
  int32_t result = 0;
  static int32_t callback(QvCErrorListPool&, void* fifo, void* user) {
    auto* n = static_cast<Notice*>(user);
    n->fifo = fifo;
    n->user = user;
    ++n->calls;
    return n->result;
  }
};

// Both handles of one exchange; deleted at the end whatever happened.
struct Handles {
  // Held by reference, so the Api must live longer than this object.
  const Api& api;
  void* server = nullptr;
  void* client = nullptr;
  // Matters when an ASSERT_ leaves the test function early. A test that deletes a handle itself
  // must set the member to null afterwards, or it would be deleted a second time here.
  ~Handles() {
    if (client) api.deleteClient(client);
    if (server) api.deleteServer(server);
  }
};

// The whole exchange: create, set (manual accept), configure, take the
// server's id for the client, accept, messages both ways, a zero-copy
// receive with its acknowledgement, a wait with a callback, the statuses of
// the failures on the way, a lost connection, delete. Every call that fails
// with a recorded error must report exactly once; the others not at all.
void exchangeBothWays(const Api& api) {
  Handles h{api};
  const Reports none;
  // ASSERT_ is used where the later steps cannot run without the result, EXPECT_ where they still
  // can.
  ASSERT_EQ(0, api.createServer(nullptr, kQvHostFifoTcp, &h.server));
  EXPECT_EQ(0, setInt(api, h.server, HostParam::kConnectThread, 0));  // manual accept
  EXPECT_EQ(0, setInt(api, h.server, HostParam::kListenAll, 0));
  EXPECT_EQ(0, setInt(api, h.server, HostParam::kPayloadOnly, 1));
  ASSERT_EQ(0, api.apply(h.server));
  uint32_t id = 0;
  // Goes in as the room at id, here 4 bytes, the size this parameter takes.
  uint64_t size = 4;
  ASSERT_EQ(0, api.get(h.server, HostParam::kFifoId, &id, &size));
  // The id has 1 in its top byte and something nonzero in its low 16 bits: 0x01003412 would give 1
  // and 0x3412. It is read after apply and then handed to createClient, which is how the client
  // learns where to connect.
  EXPECT_EQ(1u, id >> 24);
  EXPECT_NE(0u, id & 0xFFFF);
  ASSERT_EQ(none, api.take());

  ASSERT_EQ(0, api.createClient("127.0.0.1", id, &h.client));
  EXPECT_EQ(0, setInt(api, h.client, HostParam::kPayloadOnly, 1));
  // Both ends run on this one thread, so the client has to connect first; the accept on the next
  // line then finds a connection waiting.
  ASSERT_EQ(0, api.apply(h.client));      // completes in the listen backlog
  ASSERT_EQ(0, api.reconnect(h.server));  // the manual accept
  ASSERT_EQ(none, api.take());

  // Client to server, copied.
  const Bytes ping = pattern(100, 1);
  uint32_t sent = 0;
  EXPECT_EQ(100, api.send(h.client, ping.data(), 100, &sent));
  EXPECT_EQ(100u, sent);
  uint8_t buffer[256] = {};
  uint32_t received = 0;
  // Uses the waiting form because data sent over loopback need not be readable the moment send
  // returns.
  EXPECT_EQ(100, api.recvTimeout(h.server, buffer, sizeof buffer, &received, kWaitUs));
  EXPECT_EQ(100u, received);
  EXPECT_EQ(0, std::memcmp(buffer, ping.data(), 100));

  // Server to client, zero-copy both ways.
  const Bytes big = pattern(20000, 2);
  // Nobody reads until this call has returned, so the 20000 bytes have to fit into what the
  // sockets can buffer.
  EXPECT_EQ(20000, api.sendNC(h.server, big.data(), 20000, &sent));
  Notice notice;
  // The wait calls back once and leaves the message unread; recvNC below is what takes it.
  EXPECT_EQ(0, api.notify(h.client, kWaitUs, Notice::callback, &notice));
  EXPECT_EQ(1, notice.calls);
  EXPECT_EQ(&notice, notice.user);
  EXPECT_NE(nullptr, notice.fifo);
  EXPECT_NE(h.client, notice.fifo);  // the socket FIFO, not the host handle
  uint8_t* data = nullptr;
  // data points into a buffer that the FIFO lends out until ack. Until then a further receive is
  // refused with kBufferLentOut, whether or not another message has come.
  EXPECT_EQ(20000, api.recvNC(h.client, &data, &received));
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(0, std::memcmp(data, big.data(), big.size()));
  EXPECT_EQ(HostStatus::kBufferLentOut, api.recv(h.client, buffer, sizeof buffer, &received));
  EXPECT_EQ(0, api.ack(h.client));
  // With a time-out of 0 and nothing pending, this call gives up with kTimedOut.
  // notifyMultiFiFoRecv differs: there 0 means no time-out.
  EXPECT_EQ(HostStatus::kTimedOut, api.recvTimeout(h.client, buffer, sizeof buffer, &received, 0));
  ASSERT_EQ(none, api.take());  // neither failure records anything

  // A message larger than the buffer stays pending until a large one comes.
  EXPECT_EQ(100, api.send(h.server, ping.data(), 100, &sent));
  notice.result = -1;
  // The callback's -1 fails the wait and is recorded once, but the message stays readable. The
  // wait also makes sure that the message has arrived, which the plain recv calls below need
  // because they do not wait.
  EXPECT_EQ(-1, api.notify(h.client, kWaitUs, Notice::callback, &notice));
  EXPECT_EQ((Reports{{QvSocketFifoError::kCallback}}), api.take());
  // Room for 10 bytes against a message of 100: the call is refused as a whole and nothing is
  // consumed, so the next recv still gets all 100 bytes.
  EXPECT_EQ(HostStatus::kBufferTooSmall, api.recv(h.client, buffer, 10, &received));
  EXPECT_EQ((Reports{{QvSocketFifoError::kMessageTooLarge}}), api.take());
  EXPECT_EQ(100, api.recv(h.client, buffer, sizeof buffer, &received));
  EXPECT_EQ(0, std::memcmp(buffer, ping.data(), 100));

  // A refused parameter reports once, with its code.
  size = 8;
  EXPECT_EQ(-1, api.get(h.server, HostParam::kFifoId, &id, &size));
  EXPECT_EQ((Reports{{QvHostFifoError::kBadParameterSize}}), api.take());

  // The client goes away: the server sees the connection lost.
  ASSERT_EQ(0, api.deleteClient(h.client));
  h.client = nullptr;
  // The closed connection ends the wait with its own status instead of kTimedOut, and records no
  // error, as the last check shows.
  EXPECT_EQ(HostStatus::kNotConnected,
            api.recvTimeout(h.server, buffer, sizeof buffer, &received, kWaitUs));
  EXPECT_EQ(0, api.deleteServer(h.server));
  h.server = nullptr;
  EXPECT_EQ(none, api.take());
}

TEST(HostFifoExchange, ThroughThePlainExports) {
  Errors errors;
  // The temporary Api lives until this call returns, long enough for the reference that Handles
  // keeps.
  exchangeBothWays(plainApi(errors));
}

TEST(HostFifoExchange, ThroughTheForwarders) {
  Errors errors;
  exchangeBothWays(forwarderApi(errors));
}

TEST(HostFifoExchange, ThroughTheMasterListExports) {
  // On a thread of its own, as a host application's thread would do it.
  std::thread worker([] {
    // The master list belongs to the thread, so the set-up has to run on the worker itself and
    // before its first QvCnHIM_ call. The holder is given back at the end.
    void* holder = initThreadsErrorHandling();
    // On failure this returns from the lambda only; the test then goes on to join.
    ASSERT_NE(nullptr, holder);
    {
      // The inner block makes the handler go away before deinitThreadsErrorHandling runs.
      Deliveries deliveries;
      const Api api = masterListApi(deliveries);
      // Starts as a non-null pointer, so that the null check below proves that a failed create
      // writes null.
      void* fifo = &deliveries;
      // The server create takes a bare transport number, such as the 1 used in a later test, while
      // the client create takes a whole id. 0x01000000 has the shape of an id and is refused.
      EXPECT_EQ(-1, QvCnHIM_createFiFoServerHandle(nullptr, 0x01000000, &fifo));
      EXPECT_EQ(nullptr, fifo);
      EXPECT_EQ((Reports{{QvHostFifoError::kBadTransport}}), deliveries.take());
      // Two errors of one call arrive together.
      EXPECT_EQ(-1, QvCnHIM_createFiFoClientHandle("no address", 0x01003412, &fifo));
      // One entry holding two codes, not two entries of one: the list is handed on after the call
      // has returned, when both errors are in it.
      EXPECT_EQ((Reports{{QvEHErrors::kInvalidIpText, QvHostFifoError::kBadHost}}),
                deliveries.take());
      // A null handle is recorded as an error. A live handle that is merely not ready also gives
      // -1, but records nothing.
      EXPECT_EQ(-1, QvCnHIM_checkFiFo(nullptr, nullptr));
      EXPECT_EQ((Reports{{QvEGenericError::kNullArgument}}), deliveries.take());
      exchangeBothWays(api);
      // The master list is empty after each delivery.
      EXPECT_EQ(0u, QvCErrorManager::getInstance().getMasterErrorList().getErrorCount());
    }
    deinitThreadsErrorHandling(holder);
  });
  worker.join();
}

TEST(HostFifoExchange, MasterListWithoutHandlerKeepsTheErrors) {
  std::thread worker([] {
    void* holder = initThreadsErrorHandling();
    ASSERT_NE(nullptr, holder);
    void* fifo = nullptr;
    EXPECT_EQ(-1, QvCnHIM_createFiFoServerHandle(nullptr, 2, &fifo));
    QvCErrorListPool& master = QvCErrorManager::getInstance().getMasterErrorList();
    // With no handler installed the entry stays in the list, where the application can read it.
    // The test depends on no handler being left over, which the destructor of Deliveries takes
    // care of.
    EXPECT_EQ(1u, master.getErrorCount());
    EXPECT_EQ(QvHostFifoError::kBadTransport, master.getErrorList().getEntry(0).code);
    deinitThreadsErrorHandling(holder);
  });
  worker.join();
}

// What only the plain set has: connect-thread servers, multi-handle waits,
// flush, the zero-copy time-outs, shutdown.
TEST(HostFifoExchange, PlainExportsWaitOnSeveralHandles) {
  Pair pair;
  ASSERT_TRUE(pair.open());
  Errors& errors = pair.errors;
  void* multi = nullptr;
  ASSERT_EQ(0, createMultiFiFoHandle(errors, nullptr, &multi));
  ASSERT_NE(nullptr, multi);
  // Both ends join the same multi-handle, so that the states after the wait show which of them has
  // data.
  EXPECT_EQ(0, addHandleToMultiHandle(errors, nullptr, multi, pair.server));
  EXPECT_EQ(0, addHandleToMultiHandle(errors, nullptr, multi, pair.client));

  const Bytes message = pattern(40, 3);
  // The sent count may be null, since the return value carries the size as well.
  EXPECT_EQ(40, sendToFiFo(errors, nullptr, pair.client, message.data(), 40, nullptr));
  ASSERT_EQ(0, notifyMultiFiFoRecv(errors, nullptr, multi, kWaitUs, 0));
  // The client sent, so only the server's end has something to read: 1 for the server, 0 for the
  // client.
  EXPECT_EQ(1, checkHandleState(errors, nullptr, multi, pair.server));
  EXPECT_EQ(0, checkHandleState(errors, nullptr, multi, pair.client));
  uint8_t buffer[64];
  EXPECT_EQ(40, recvFromFiFo(errors, nullptr, pair.server, buffer, sizeof buffer, nullptr));
  EXPECT_EQ(0, std::memcmp(buffer, message.data(), 40));
  EXPECT_EQ(0, removeHandleFromMultiHandle(errors, nullptr, multi, pair.client));
  EXPECT_EQ(0, removeHandleFromMultiHandle(errors, nullptr, multi, pair.server));
  // Takes the address of the pointer and sets it to null. Members need not be removed first: a
  // later test deletes a multi-handle that still holds its server.
  EXPECT_EQ(0, deleteMultiFiFoHandle(errors, nullptr, &multi));
  EXPECT_EQ(nullptr, multi);
  EXPECT_EQ(Codes{}, errors.take());

  // Combined small messages go out with the flush, whose status passes
  // unchanged (combining off is -31, not -1).
  EXPECT_EQ(QvSocketFifoStatus::kCombiningOff, flushFifo(errors, nullptr, pair.client));
  EXPECT_EQ(0, setInt(errors, pair.client, HostParam::kCombineSmallMessages, 1));
  for (uint32_t seed = 10; seed < 13; ++seed) {
    const Bytes small = pattern(10, seed);
    EXPECT_EQ(10, sendToFiFo(errors, nullptr, pair.client, small.data(), 10, nullptr));
  }
  EXPECT_EQ(0, flushFifo(errors, nullptr, pair.client));
  for (uint32_t seed = 10; seed < 13; ++seed) {
    SCOPED_TRACE(seed);
    // Combining changes when the bytes go out, not where messages end: three sends of 10 bytes are
    // received as three messages of 10. The seed differs for each, so a swapped order would show
    // in the comparison.
    EXPECT_EQ(10,
              recvFromFiFo(errors, nullptr, pair.server, buffer, sizeof buffer, nullptr, kWaitUs));
    EXPECT_EQ(0, std::memcmp(buffer, pattern(10, seed).data(), 10));
  }

  const Bytes big = pattern(30000, 4);
  uint32_t sent = 0;
  EXPECT_EQ(30000,
            sendToFiFoNCTimeout(errors, nullptr, pair.server, big.data(), 30000, &sent, kWaitUs));
  uint8_t* data = nullptr;
  uint32_t received = 0;
  EXPECT_EQ(30000, recvFromFiFoNCTimeout(errors, nullptr, pair.client, &data, &received, kWaitUs));
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(0, std::memcmp(data, big.data(), big.size()));
  // The waiting forms wait for data first: a second message shows the lent buffer.
  EXPECT_EQ(10, sendToFiFo(errors, nullptr, pair.server, big.data(), 10, nullptr));
  EXPECT_EQ(HostStatus::kBufferLentOut,
            recvFromFiFoNCTimeout(errors, nullptr, pair.client, &data, &received, kWaitUs));
  EXPECT_EQ(0, ackRecvBuffer(errors, nullptr, pair.client));
  // The refusal above did not consume the second message; once the buffer is given back, the same
  // call returns its 10 bytes.
  EXPECT_EQ(10, recvFromFiFoNCTimeout(errors, nullptr, pair.client, &data, &received, kWaitUs));
  EXPECT_EQ(0, std::memcmp(data, big.data(), 10));
  EXPECT_EQ(0, ackRecvBuffer(errors, nullptr, pair.client));
  EXPECT_EQ(Codes{}, errors.take());

  // Shutdown drops the connection; the client then learns it is gone.
  EXPECT_EQ(0, shutdownFiFoServerHandle(errors, pair.server));
  // Shutdown is not deletion: the handle can still be passed to checkFiFo, which now gives -1.
  EXPECT_EQ(-1, checkFiFo(errors, nullptr, pair.server));
  // The receive comes before the send on purpose. A stream socket can still accept a send just
  // after its peer has closed, while a receive sees the end of the stream; after that the send
  // reports the loss too.
  EXPECT_EQ(HostStatus::kNotConnected,
            recvFromFiFo(errors, nullptr, pair.client, buffer, sizeof buffer, nullptr, kWaitUs));
  EXPECT_EQ(HostStatus::kNotConnected,
            sendToFiFo(errors, nullptr, pair.client, big.data(), 10, nullptr));
  EXPECT_EQ(-1, checkFiFo(errors, nullptr, pair.client));
  EXPECT_EQ(Codes{}, errors.take());
}

TEST(HostFifoExchange, PartialTransfersSayTryAgainAndContinue) {
  // Non-blocking ends with small socket buffers: a large message goes out
  // and comes in over many calls, on one thread, alternating.
  Errors errors;
  void* server = nullptr;
  void* client = nullptr;
  ASSERT_EQ(0, createFiFoServerHandle(errors, nullptr, 1, &server));
  // Only the first element names std::pair; the others take its type. Non-blocking mode is what
  // lets the test run on one thread: a blocking send of the large message would wait for a reader
  // that comes later in the same loop.
  for (auto [id, value] : {std::pair{HostParam::kListenAll, 0},
                           {HostParam::kConnectThread, 0},
                           {HostParam::kBlocking, 0},
                           {HostParam::kPayloadOnly, 1},
                           {HostParam::kRecvSocketBufferSize, 4096}}) {
    EXPECT_EQ(0, setInt(errors, server, id, value));
  }
  ASSERT_EQ(0, applyFifoConfiguration(errors, nullptr, server));
  const auto id = static_cast<uint32_t>(getInt(errors, server, HostParam::kFifoId));
  ASSERT_EQ(0, createFiFoClientHandle(errors, nullptr, id, &client));
  EXPECT_EQ(0, setInt(errors, client, HostParam::kBlocking, 0));
  EXPECT_EQ(0, setInt(errors, client, HostParam::kSendSocketBufferSize, 4096));
  ASSERT_EQ(0, applyFifoConfiguration(errors, nullptr, client));
  ASSERT_EQ(0, reconnectClient(errors, server));

  // 4 << 20 is 4194304 bytes, far more than the 4096 asked for as socket buffers, so the first
  // send cannot finish and must answer kTryAgain.
  const Bytes big = pattern(4 << 20, 5);
  Bytes in(big.size());
  const auto size = static_cast<uint32_t>(big.size());
  long sent = sendToFiFoNC(errors, nullptr, client, big.data(), size, nullptr);
  ASSERT_EQ(HostStatus::kTryAgain, sent);
  EXPECT_EQ(-1, checkFiFo(errors, nullptr, client));  // a send is pending
  long got = HostStatus::kTryAgain;
  // If a transfer stalls, the loop ends after 30 seconds and the comparisons below fail, instead
  // of the test hanging.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((sent != size || got != size) && std::chrono::steady_clock::now() < end) {
    // A side that has finished is not called again, because another call would begin a second
    // message.
    if (sent != size) {
      // Repeats the same pointer and the full size each time. The handle remembers how far it got,
      // and the call that completes the message returns the whole size, not the last part.
      sent = sendToFiFoNC(errors, nullptr, client, big.data(), size, nullptr);
      ASSERT_TRUE(sent == size || sent == HostStatus::kTryAgain) << sent;
    }
    if (got != size) {
      got = recvFromFiFo(errors, nullptr, server, in.data(), size, nullptr);
      // kNoPrefix also counts as not yet: the next test shows a server giving it before a client
      // has even connected.
      ASSERT_TRUE(got == size || got == HostStatus::kTryAgain || got == HostStatus::kNoPrefix)
          << got;
    }
  }
  EXPECT_EQ(size, sent);
  EXPECT_EQ(size, got);
  EXPECT_TRUE(in == big);
  // With the send complete, the check that gave -1 above gives 0.
  EXPECT_EQ(0, checkFiFo(errors, nullptr, client));
  EXPECT_EQ(Codes{}, errors.take());
  EXPECT_EQ(0, deleteFiFoClientHandle(errors, client));
  EXPECT_EQ(0, deleteFiFoServerHandle(errors, server));
}

TEST(HostFifoExchange, ServerAwaitingItsConnection) {
  Errors errors;
  void* server = startServer(errors);
  ASSERT_NE(nullptr, server);
  uint8_t buffer[16];
  // Without a client the two directions answer differently, kNoPrefix for receiving and kTryAgain
  // for sending, and neither records an error.
  EXPECT_EQ(HostStatus::kNoPrefix,
            recvFromFiFo(errors, nullptr, server, buffer, sizeof buffer, nullptr));
  EXPECT_EQ(HostStatus::kTryAgain,
            sendToFiFo(errors, nullptr, server, buffer, sizeof buffer, nullptr));
  EXPECT_EQ(-1, checkFiFo(errors, nullptr, server));
  // While a member listens, a wait without time-out still ends after
  // 100 ms, so that the next one takes a new connection in.
  void* multi = nullptr;
  ASSERT_EQ(0, createMultiFiFoHandle(errors, nullptr, &multi));
  EXPECT_EQ(0, addHandleToMultiHandle(errors, nullptr, multi, server));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, notifyMultiFiFoRecv(errors, nullptr, multi, 0, 0));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound is 95 rather than 100 so that timer granularity cannot fail the test; the
  // upper one leaves plenty of room for a loaded machine.
  EXPECT_GE(waited, std::chrono::milliseconds(95));
  EXPECT_LE(waited, std::chrono::seconds(5));
  // The server is still a member here, so the multi-handle goes first and the server after it.
  EXPECT_EQ(0, deleteMultiFiFoHandle(errors, nullptr, &multi));
  EXPECT_EQ(0, deleteFiFoServerHandle(errors, server));
  EXPECT_EQ(Codes{}, errors.take());
}

}  // namespace
}  // namespace qvtest::hostfifo
