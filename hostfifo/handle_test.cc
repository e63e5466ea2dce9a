// Creating, configuring and deleting host-interface handles; what a null or
// foreign handle gets from every operation.
#include "hostfifo/handle.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/frame.h>
#include <QvONCRPC/hostfifo.h>
#include <QvONCRPC/socketfifo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "hostfifo/testing/fixtures.h"

namespace qvtest::hostfifo {
namespace {

using qv::hostfifo::HostFifoHandle;
namespace E = QvHostFifoError;
namespace HostParam = QvHostFifoParam;
constexpr uint32_t kNull = QvEGenericError::kNullArgument;

HostFifoHandle* recordOf(void* fifo) { return static_cast<HostFifoHandle*>(fifo); }

TEST(HostFifoCreate, RefusesBadIdsAndHostTexts) {
  struct Case {
    const char* what;
    bool server;
    const char* host;
    unsigned long id;
    Codes codes;
  };
  const Case cases[] = {
      {"client selector 2", false, nullptr, 0x02003412, {E::kBadTransport}},
      {"client selector 0", false, nullptr, 0x00003412, {E::kBadTransport}},
      {"server id in client form", true, nullptr, 0x01000000, {E::kBadTransport}},
      {"server id 0", true, nullptr, 0, {E::kBadTransport}},
      {"server id 1 above 32 bits", true, nullptr, 0x100000001ul, {E::kBadTransport}},
      {"client selector 1 above 32 bits", false, nullptr, 0x101003412ul, {E::kBadTransport}},
      {"client host not an address",
       false,
       "target.local",
       0x01003412,
       {QvEHErrors::kInvalidIpText, E::kBadHost}},
      {"server host not an address",
       true,
       "300.1.2.3",
       1,
       {QvEHErrors::kInvalidIpText, E::kBadHost}},
      {"client port 0", false, nullptr, 0x01000000, {QvSocketFifoError::kNoPort}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Errors errors;
    void* fifo = reinterpret_cast<void*>(&errors);  // must be cleared
    const long r = c.server ? createFiFoServerHandle(errors, c.host, c.id, &fifo)
                            : createFiFoClientHandle(errors, c.host, c.id, &fifo);
    EXPECT_EQ(-1, r);
    EXPECT_EQ(nullptr, fifo);
    EXPECT_EQ(c.codes, errors.codes());
    const QvSErrorEntry last = errors.last();
    if (last.code == E::kBadHost) {
      EXPECT_EQ("createTcpFIFO", last.function);
      ASSERT_EQ(1u, last.arguments.size());
      EXPECT_EQ(c.host, last.arguments[0].text);
    } else if (last.code == E::kBadTransport) {
      EXPECT_EQ("createHandle", last.function);
    }
  }

  Errors errors;
  EXPECT_EQ(-1, createFiFoClientHandle(errors, nullptr, 0x01003412, nullptr));
  EXPECT_EQ(-1, createFiFoServerHandle(errors, nullptr, 1, nullptr));
  EXPECT_EQ((Codes{kNull, kNull}), errors.codes());
  EXPECT_EQ("createHandle", errors.last().function);

  void* fifo = &errors;
  EXPECT_EQ(-1, qv::hostfifo::createHandle(errors, 3, nullptr, 1, &fifo));
  EXPECT_EQ(E::kBadKind, errors.last().code);
  EXPECT_EQ("createHandle", errors.last().function);
}

TEST(HostFifoCreate, ClientIdNamesThePeerPortInNetworkOrder) {
  Errors errors;
  for (unsigned long id : {0x01003412ul, 0x01AB3412ul}) {
    SCOPED_TRACE(id);
    void* fifo = nullptr;
    ASSERT_EQ(0, createFiFoClientHandle(errors, nullptr, id, &fifo));
    const HostFifoHandle* h = recordOf(fifo);
    EXPECT_EQ(2u, h->kind);
    EXPECT_EQ(1u, h->transport);
    EXPECT_EQ(nullptr, h->host);
    EXPECT_EQ(0u, h->fifoId);
    EXPECT_EQ(4660u, h->socketFifo->port);
    EXPECT_EQ(QvNRtosAbstraction::stringToIpV4(errors, "127.0.0.1"), h->socketFifo->address);
    EXPECT_EQ(0, getInt(errors, fifo, HostParam::kFifoId));
    EXPECT_EQ(0, deleteFiFoClientHandle(errors, fifo));
  }
  const char* host = "127.0.0.2";
  void* fifo = nullptr;
  ASSERT_EQ(0, createFiFoClientHandle(errors, host, 0x01003412, &fifo));
  EXPECT_EQ(host, recordOf(fifo)->host);
  EXPECT_EQ(QvNRtosAbstraction::stringToIpV4(errors, host), recordOf(fifo)->socketFifo->address);
  EXPECT_EQ(0, deleteFiFoClientHandle(errors, fifo));
  EXPECT_EQ(0u, errors.count());
}

TEST(HostFifoConfigure, ServerIdFollowsTheBoundPort) {
  Errors errors;
  void* server = nullptr;
  ASSERT_EQ(0, createFiFoServerHandle(errors, "127.0.0.1", 1, &server));
  EXPECT_EQ(1u, recordOf(server)->kind);
  EXPECT_EQ(0, setInt(errors, server, HostParam::kListenAll, 0));
  EXPECT_EQ(0, applyFifoConfiguration(errors, nullptr, server));
  const uint32_t port = recordOf(server)->socketFifo->port;
  ASSERT_NE(0u, port);
  EXPECT_EQ(idForPort(static_cast<uint16_t>(port)),
            static_cast<uint32_t>(getInt(errors, server, HostParam::kFifoId)));
  EXPECT_EQ(0u, errors.count());

  int32_t value = -12345;
  uint64_t size = 8;
  EXPECT_EQ(-1, getFiFoParameter(errors, nullptr, server, HostParam::kFifoId, &value, &size));
  EXPECT_EQ(-12345, value);
  EXPECT_EQ(8u, size);
  EXPECT_EQ(Codes{E::kBadParameterSize}, errors.take());
  EXPECT_EQ(0, deleteFiFoServerHandle(errors, server));
}

TEST(HostFifoConfigure, FailedClientApplyStillSetsTheId) {
  // A port nobody listens on: bind one, learn it, close it.
  Errors errors;
  void* probe = startServer(errors);
  ASSERT_NE(nullptr, probe);
  const auto id = static_cast<uint32_t>(getInt(errors, probe, HostParam::kFifoId));
  ASSERT_EQ(0, deleteFiFoServerHandle(errors, probe));

  void* client = nullptr;
  ASSERT_EQ(0, createFiFoClientHandle(errors, nullptr, id, &client));
  EXPECT_EQ(-1, applyFifoConfiguration(errors, nullptr, client));
  EXPECT_EQ(QvSocketFifoError::kConnectToServer, errors.last().code);
  EXPECT_EQ(id, static_cast<uint32_t>(getInt(errors, client, HostParam::kFifoId)));
  EXPECT_EQ(-1, checkFiFo(errors, nullptr, client));
  EXPECT_EQ(0, deleteFiFoClientHandle(errors, client));
}

TEST(HostFifoDelete, EitherExportReleasesEitherKind) {
  // A server whose connect thread waits in accept, deleted as a client, and
  // a client deleted as a server: nothing may leak or keep running.
  Errors errors;
  void* server = startServer(errors);
  ASSERT_NE(nullptr, server);
  EXPECT_EQ(0, deleteFiFoClientHandle(errors, server));
  void* client = nullptr;
  ASSERT_EQ(0, createFiFoClientHandle(errors, nullptr, 0x01003412, &client));
  EXPECT_EQ(0, deleteFiFoServerHandle(errors, client));
  EXPECT_EQ(0u, errors.count());

  // A record of another transport has no FIFO to close.
  auto* foreign = static_cast<HostFifoHandle*>(std::calloc(1, sizeof(HostFifoHandle)));
  ASSERT_NE(nullptr, foreign);
  foreign->kind = 2;
  foreign->transport = 2;
  EXPECT_EQ(0, deleteFiFoClientHandle(errors, foreign));
  EXPECT_EQ(0u, errors.count());
}

// Every record operation of the three sets, on the given handle.
struct Operation {
  const char* name;  // the reporting name
  std::function<long(QvCErrorListPool&, void*)> call;
};

std::vector<Operation> recordOperations() {
  static uint8_t bytes[8];
  static uint8_t* data;
  static uint32_t n;
  static int32_t value;
  static uint64_t size;
  void* ig = &n;  // the ignored argument of the forwarders
  void* multi = &n;
  auto cb = [](QvCErrorListPool&, void*, void*) -> int32_t { return 0; };
  using L = QvCErrorListPool;
  return {
      {"deleteHandle", [](L& e, void* f) { return deleteFiFoClientHandle(e, f); }},
      {"deleteHandle", [](L& e, void* f) { return deleteFiFoServerHandle(e, f); }},
      {"applyFifoConfiguration",
       [](L& e, void* f) { return applyFifoConfiguration(e, nullptr, f); }},
      {"checkFiFo", [](L& e, void* f) { return checkFiFo(e, nullptr, f); }},
      {"reconnectClient", [](L& e, void* f) { return reconnectClient(e, f); }},
      {"flushFifo", [](L& e, void* f) { return flushFifo(e, nullptr, f); }},
      {"ackRecvBuffer", [](L& e, void* f) { return ackRecvBuffer(e, nullptr, f); }},
      {"sendToFiFo", [](L& e, void* f) { return sendToFiFo(e, nullptr, f, bytes, 8, &n); }},
      {"sendToFiFoNC", [](L& e, void* f) { return sendToFiFoNC(e, nullptr, f, bytes, 8, &n); }},
      {"sendToFiFoNCTimeout",
       [](L& e, void* f) { return sendToFiFoNCTimeout(e, nullptr, f, bytes, 8, &n, 0); }},
      {"recvFromFiFo", [](L& e, void* f) { return recvFromFiFo(e, nullptr, f, bytes, 8, &n); }},
      {"recvFromFiFo", [](L& e, void* f) { return recvFromFiFo(e, nullptr, f, bytes, 8, &n, 0); }},
      {"recvFromFiFoNC", [](L& e, void* f) { return recvFromFiFoNC(e, nullptr, f, &data, &n); }},
      {"recvFromFiFoNCTimeout",
       [](L& e, void* f) { return recvFromFiFoNCTimeout(e, nullptr, f, &data, &n, 0); }},
      {"notifyFiFoRecv",
       [cb](L& e, void* f) { return notifyFiFoRecv(e, nullptr, f, 0, cb, nullptr); }},
      {"addHandleToMultiHandle",
       [multi](L& e, void* f) { return addHandleToMultiHandle(e, nullptr, multi, f); }},
      {"removeHandleFromMultiHandle",
       [multi](L& e, void* f) { return removeHandleFromMultiHandle(e, nullptr, multi, f); }},
      {"checkHandleState",
       [multi](L& e, void* f) { return checkHandleState(e, nullptr, multi, f); }},
      {"getFiFoParameter",
       [](L& e, void* f) {
         return getFiFoParameter(e, nullptr, f, HostParam::kFifoId, &value, &size);
       }},
      {"setFiFoParameter",
       [](L& e, void* f) {
         return setFiFoParameter(e, nullptr, f, HostParam::kNoDelay, &value, 4);
       }},
      {"deleteHandle", [ig](L& e, void* f) { return QvHIMNL_deleteFiFoClientHandle(e, ig, f); }},
      {"deleteHandle", [ig](L& e, void* f) { return QvHIMNL_deleteFiFoServerHandle(e, ig, f); }},
      {"reconnectClient", [ig](L& e, void* f) { return QvHIMNL_reconnectClient(e, ig, f); }},
      {"applyFifoConfiguration",
       [ig](L& e, void* f) { return QvHIMNL_applyFifoConfiguration(e, ig, f); }},
      {"ackRecvBuffer", [ig](L& e, void* f) { return QvHIMNL_ackRecvBuffer(e, ig, f); }},
      {"getFiFoParameter",
       [ig](L& e, void* f) {
         return QvHIMNL_getFiFoParameter(e, ig, f, HostParam::kFifoId, &value, &size);
       }},
      {"setFiFoParameter",
       [ig](L& e, void* f) {
         return QvHIMNL_setFiFoParameter(e, ig, f, HostParam::kNoDelay, &value, 4);
       }},
      {"notifyFiFoRecv",
       [ig, cb](L& e, void* f) { return QvHIMNL_notifyFiFoRecv(e, ig, f, 0, cb, nullptr); }},
      {"sendToFiFo", [ig](L& e, void* f) { return QvHIMNL_sendToFiFo(e, ig, f, bytes, 8, &n); }},
      {"sendToFiFoNC",
       [ig](L& e, void* f) { return QvHIMNL_sendToFiFoNC(e, ig, f, bytes, 8, &n); }},
      {"sendToFiFoNCTimeout",
       [ig](L& e, void* f) { return QvHIMNL_sendToFiFoNCTimeout(e, ig, f, bytes, 8, &n, 0); }},
      {"recvFromFiFo",
       [ig](L& e, void* f) { return QvHIMNL_recvFromFiFo(e, ig, f, bytes, 8, &n); }},
      {"recvFromFiFo",
       [ig](L& e, void* f) { return QvHIMNL_recvFromFiFoTimeout(e, ig, f, bytes, 8, &n, 0); }},
      {"recvFromFiFoNC",
       [ig](L& e, void* f) { return QvHIMNL_recvFromFiFoNC(e, ig, f, &data, &n); }},
      {"recvFromFiFoNCTimeout",
       [ig](L& e, void* f) { return QvHIMNL_recvFromFiFoNCTimeout(e, ig, f, &data, &n, 0); }},
  };
}

TEST(HostFifoHandle, NullHandleIsRecordedUnderTheOperationsName) {
  for (const Operation& op : recordOperations()) {
    SCOPED_TRACE(op.name);
    Errors errors;
    EXPECT_EQ(-1, op.call(errors, nullptr));
    EXPECT_EQ(Codes{kNull}, errors.codes());
    EXPECT_EQ(op.name, errors.last().function);
  }
  Errors errors;
  EXPECT_EQ(-1, shutdownFiFoServerHandle(errors, nullptr));
  EXPECT_EQ(-1, QvHIMNL_shutdownFiFoServerHandle(errors, &errors, nullptr));
  EXPECT_EQ((Codes{kNull, kNull}), errors.codes());
  EXPECT_EQ("shutdownFiFoServerHandle", errors.last().function);
}

TEST(HostFifoHandle, ForeignTransportIsRefused) {
  HostFifoHandle foreign{2, 2, nullptr, 0, nullptr};
  for (const Operation& op : recordOperations()) {
    if (std::string(op.name) == "deleteHandle") continue;  // frees the record
    SCOPED_TRACE(op.name);
    Errors errors;
    EXPECT_EQ(-1, op.call(errors, &foreign));
    EXPECT_EQ(Codes{E::kBadTransport}, errors.codes());
    EXPECT_EQ(op.name, errors.last().function);
  }
  Errors errors;
  EXPECT_EQ(-1, shutdownFiFoServerHandle(errors, &foreign));
  EXPECT_EQ(0u, errors.count());
}

}  // namespace
}  // namespace qvtest::hostfifo
