// Handles and parameters: defaults, checks, the "before" rule, null handles.
#include <QvONCRPC/socketfifo.h>
#include <gtest/gtest.h>

#include "socketfifo/testing/fifo.h"
#include "tests/support/fds.h"

namespace qvtest::fifo {
namespace {

namespace Param = QvSocketFifoParam;
namespace Status = QvSocketFifoStatus;

int32_t getInt(QvCErrorListPool& errors, QvSocketFifoSHandle* h, unsigned long id,
               long* status = nullptr) {
  int32_t value = -12345;
  unsigned long size = 4;
  const long r = QvSocketFifoGetParameter(errors, h, id, &value, &size);
  if (status) *status = r;
  return value;
}

long setInt(QvCErrorListPool& errors, QvSocketFifoSHandle* h, unsigned long id, int32_t value) {
  return QvSocketFifoSetParameter(errors, h, id, &value, 4);
}

TEST(SocketFifoHandle, ServerAndClientDefaults) {
  Errors errors;
  QvSocketFifoSHandle* server = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateServer(errors, &server));
  EXPECT_EQ(loopback(), server->address);
  EXPECT_EQ(0u, server->port);
  EXPECT_EQ(1u, server->role);
  EXPECT_EQ(0u, server->connectState);
  EXPECT_EQ(32, server->listenBacklog);
  EXPECT_EQ(0x919u, server->optionFlags);
  EXPECT_EQ(16384, server->recvSocketBufferSize);
  EXPECT_EQ(8192, server->sendSocketBufferSize);
  EXPECT_EQ(8192, server->messageBufferSize);
  EXPECT_EQ(1, server->recvBufferFree);
  EXPECT_EQ(0, server->combineSmallMessages);
  EXPECT_EQ(-1, server->listenSocket);
  EXPECT_EQ(-1, server->dataSocket);
  EXPECT_EQ(0u, server->configured);
  unsigned long address = 0, port = 99;
  EXPECT_EQ(0, QvSocketFifoGetConnectionInfo(errors, server, &address, &port));
  EXPECT_EQ(loopback(), address);
  EXPECT_EQ(0u, port);
  EXPECT_EQ(0, QvSocketFifoGetConnectionInfo(errors, server, nullptr, nullptr));

  QvSocketFifoSHandle* client = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateClient(errors, loopback(), 4660, &client));
  EXPECT_EQ(loopback(), client->address);
  EXPECT_EQ(4660u, client->port);
  EXPECT_EQ(2u, client->role);
  EXPECT_EQ(3u, client->connectState);
  EXPECT_EQ(0, client->listenBacklog);
  EXPECT_EQ(0x919u, client->optionFlags);
  EXPECT_EQ(Status::kNotConnected, QvSocketFifoCheck(errors, client));
  EXPECT_EQ(0u, errors.count());
  EXPECT_EQ(0, QvSocketFifoCloseClient(errors, client));
  EXPECT_EQ(0, QvSocketFifoCloseServer(errors, server));
}

TEST(SocketFifoHandle, CreateClientRefusesMissingAddressOrPort) {
  struct Case {
    const char* what;
    unsigned long address, port;
    long status;
    uint32_t code;
  };
  const Case cases[] = {
      {"address 0", 0, 4660, Status::kNoAddress, QvSocketFifoError::kNoAddress},
      {"port 0", loopback(), 0, Status::kNoPort, QvSocketFifoError::kNoPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Errors errors;
    auto* h = reinterpret_cast<QvSocketFifoSHandle*>(&errors);  // must be overwritten
    EXPECT_EQ(c.status, QvSocketFifoCreateClient(errors, c.address, c.port, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(std::vector<uint32_t>{c.code}, errors.codes());
    EXPECT_EQ("QvSocketFifoCreateClient", errors.last().function);
  }
}

TEST(SocketFifoHandle, ParametersSetAndReadBack) {
  struct Case {
    unsigned long id;
    int32_t value;
    long setStatus;
    int32_t readBack;
  };
  const Case cases[] = {
      {Param::kRecvSocketBufferSize, 32768, 0, 32768},
      {Param::kSendSocketBufferSize, -5, 0, -5},  // any value
      {Param::kMessageBufferSize, 100, 0, 100},
      {Param::kDelivery, 32, 0, 32},
      {Param::kDelivery, 17, Status::kBadParameterValue, 32},
      {Param::kLocalPort, 4660, 0, 4660},
      {Param::kBlocking, 4, 0, 4},
      {Param::kBlocking, 12, Status::kBadParameterValue, 4},
      {Param::kAcceptMode, 0x40, 0, 0x40},
      {Param::kAcceptMode, 1, Status::kBadParameterValue, 0x40},
      {Param::kNoDelay, 512, 0, 512},
      {Param::kNoDelay, 768, Status::kBadParameterValue, 512},
      {Param::kListenBacklog, 0, 0, 0},
      {Param::kListenBacklog, -1, Status::kNegativeBacklog, 0},
      {Param::kCombineSmallMessages, 5, 0, 1},
      {Param::kCombineSmallMessages, 0, 0, 0},
      {Param::kListenInterfaces, 1024, 0, 1024},
      {Param::kListenInterfaces, 3072, Status::kBadParameterValue, 1024},
  };
  Errors errors;
  QvSocketFifoSHandle* h = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateServer(errors, &h));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " = " << std::dec << c.value);
    EXPECT_EQ(c.setStatus, setInt(errors, h, c.id, c.value));
    long status = -99;
    EXPECT_EQ(c.readBack, getInt(errors, h, c.id, &status));
    EXPECT_EQ(0, status);
  }
  // Every choice lands in its own option bits.
  EXPECT_EQ(0x20u | 0x04u | 0x40u | 0x200u | 0x400u | 0x1u, h->optionFlags);
  EXPECT_EQ(0u, errors.count());
  QvSocketFifoCloseServer(errors, h);
}

TEST(SocketFifoHandle, ParameterIdsSizesAndNullHandles) {
  Errors errors;
  QvSocketFifoSHandle* h = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateServer(errors, &h));
  struct Case {
    unsigned long id;
    long setStatus;
    long getStatus;
  };
  const Case cases[] = {
      {Param::kReserved, Status::kUnknownParameter, Status::kUnknownParameter},
      {Param::kConnected, Status::kUnknownParameter, 0},
      // no data socket
      {Param::kBytesWaiting, Status::kUnknownParameter, Status::kSocketModeFailed},
      {Param::kConnectTimeoutMs, 0, Status::kUnknownParameter},
      {0x6100010, Status::kUnknownParameter, Status::kUnknownParameter},
      {0x7100001, Status::kUnknownParameter, Status::kUnknownParameter},  // top byte not 6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    EXPECT_EQ(c.setStatus, setInt(errors, h, c.id, 1));
    long status = 0;
    getInt(errors, h, c.id, &status);
    EXPECT_EQ(c.getStatus, status);
  }
  EXPECT_EQ(std::vector<uint32_t>{QvSocketFifoError::kSocketMode}, errors.codes());
  errors.clear();

  // Size 8 is refused before anything else and leaves *size alone; a
  // failure after the size check leaves 0; success 4.
  int32_t value = 0;
  unsigned long size = 8;
  EXPECT_EQ(Status::kBadParameterSize,
            QvSocketFifoGetParameter(errors, h, Param::kMessageBufferSize, &value, &size));
  EXPECT_EQ(8u, size);
  EXPECT_EQ(Status::kBadParameterSize,
            QvSocketFifoSetParameter(errors, h, Param::kMessageBufferSize, &value, 8));
  size = 4;
  EXPECT_EQ(Status::kUnknownParameter,
            QvSocketFifoGetParameter(errors, h, Param::kConnectTimeoutMs, &value, &size));
  EXPECT_EQ(0u, size);
  size = 4;
  EXPECT_EQ(0, QvSocketFifoGetParameter(errors, h, Param::kConnected, &value, &size));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(0, value);
  EXPECT_EQ(0u, errors.count());

  // A null handle: set records 1024, get records nothing.
  EXPECT_EQ(Status::kNullArgument,
            QvSocketFifoSetParameter(errors, nullptr, Param::kMessageBufferSize, &value, 4));
  EXPECT_EQ(std::vector<uint32_t>{1024}, errors.codes());
  errors.clear();
  size = 4;
  EXPECT_EQ(Status::kNullArgument,
            QvSocketFifoGetParameter(errors, nullptr, Param::kMessageBufferSize, &value, &size));
  EXPECT_EQ(0u, errors.count());
  QvSocketFifoCloseServer(errors, h);
}

TEST(SocketFifoHandle, AfterApplyOnlyRuntimeParametersChange) {
  Errors errors;
  QvSocketFifoSHandle* h = startServer(errors, Options{.manualAccept = true});
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(1u, h->configured);
  const unsigned long before[] = {Param::kRecvSocketBufferSize,
                                  Param::kSendSocketBufferSize,
                                  Param::kMessageBufferSize,
                                  Param::kDelivery,
                                  Param::kLocalPort,
                                  Param::kBlocking,
                                  Param::kAcceptMode,
                                  Param::kNoDelay,
                                  Param::kListenBacklog,
                                  Param::kListenInterfaces};
  for (unsigned long id : before) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    // Refused even with a value that would be wrong anyway.
    EXPECT_EQ(Status::kParameterLocked, setInt(errors, h, id, 16));
  }
  EXPECT_EQ(0, setInt(errors, h, Param::kCombineSmallMessages, 5));
  EXPECT_EQ(1, getInt(errors, h, Param::kCombineSmallMessages));
  EXPECT_EQ(0, setInt(errors, h, Param::kConnectTimeoutMs, 250));
  EXPECT_EQ(250u, h->connectTimeoutMs);
  EXPECT_EQ(0u, errors.count());
  QvSocketFifoCloseServer(errors, h);
}

TEST(SocketFifoHandle, NullHandlesAndPointersAreRefused) {
  Errors errors;
  uint8_t byte = 1;
  uint8_t* data = nullptr;
  uint32_t count = 0;
  unsigned long address = 0;
  QvSocketFifoSHandle* accepted = nullptr;
  QvSocketFifoSHandle* client = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateClient(errors, loopback(), 1, &client));
  struct Case {
    const char* what;
    std::function<long()> call;
  };
  const Case cases[] = {
      {"CreateServer", [&] { return QvSocketFifoCreateServer(errors, nullptr); }},
      {"Apply", [&] { return QvSocketFifoApplyFifoConfiguration(errors, nullptr); }},
      {"Accept", [&] { return QvSocketFifoAcceptConnection(errors, nullptr); }},
      {"AcceptNew", [&] { return QvSocketFifoAcceptConnection(errors, nullptr, &accepted); }},
      {"Reconnect", [&] { return QvSocketFifoReconnectClient(errors, nullptr); }},
      {"Clear", [&] { return QvSocketFifoClearConnection(errors, nullptr); }},
      {"Shutdown", [&] { return QvSocketFifoShutdownServer(errors, nullptr); }},
      {"CloseServer", [&] { return QvSocketFifoCloseServer(errors, nullptr); }},
      {"CloseClient", [&] { return QvSocketFifoCloseClient(errors, nullptr); }},
      {"Info", [&] { return QvSocketFifoGetConnectionInfo(errors, nullptr, &address, nullptr); }},
      {"Check", [&] { return QvSocketFifoCheck(errors, nullptr); }},
      {"Send", [&] { return QvSocketFifoSend(errors, nullptr, &byte, 1, &count); }},
      {"SendNC", [&] { return QvSocketFifoSendNC(errors, nullptr, &byte, 1, &count); }},
      {"SendNCTimeout",
       [&] { return QvSocketFifoSendNCTimeout(errors, nullptr, &byte, 1, &count, 0); }},
      {"Recv", [&] { return QvSocketFifoRecv(errors, nullptr, &byte, 1, &count); }},
      {"Recv null buffer", [&] { return QvSocketFifoRecv(errors, client, nullptr, 1, &count); }},
      {"RecvNC", [&] { return QvSocketFifoRecvNC(errors, nullptr, &data, &count); }},
      {"RecvNC null data", [&] { return QvSocketFifoRecvNC(errors, client, nullptr, &count); }},
      {"RecvTimeOut",
       [&] { return QvSocketFifoRecvTimeOut(errors, nullptr, &byte, 1, &count, 0); }},
      {"RecvTimeOutNC",
       [&] { return QvSocketFifoRecvTimeOutNC(errors, nullptr, &data, &count, 0); }},
      {"RecvTimeOutNC null data",
       [&] { return QvSocketFifoRecvTimeOutNC(errors, client, nullptr, &count, 0); }},
      {"Ack", [&] { return QvSocketFifoAckRecvBuffer(errors, nullptr); }},
      {"Flush", [&] { return QvSocketFifoFlush(errors, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errors.clear();
    EXPECT_EQ(Status::kNullArgument, c.call());
    EXPECT_EQ(std::vector<uint32_t>{1024}, errors.codes());
  }
  QvSocketFifoCloseClient(errors, client);
}

TEST(SocketFifoHandle, ServerApplyReportsTheBoundPort) {
  const int fdsBefore = countOpenFds();
  {
    Errors errors;
    QvSocketFifoSHandle* first = startServer(errors, Options{.manualAccept = true});
    ASSERT_NE(nullptr, first);
    unsigned long address = 0, port = 0;
    QvSocketFifoGetConnectionInfo(errors, first, &address, &port);
    EXPECT_EQ(loopback(), address);
    EXPECT_NE(0u, port);
    EXPECT_EQ(0u, first->connectState);  // manual accept starts no thread

    // A second server on the same port fails to bind and keeps nothing.
    QvSocketFifoSHandle* second = nullptr;
    ASSERT_EQ(0, QvSocketFifoCreateServer(errors, &second));
    setInt(errors, second, Param::kLocalPort, static_cast<int32_t>(port));
    EXPECT_EQ(Status::kBindFailed, QvSocketFifoApplyFifoConfiguration(errors, second));
    EXPECT_EQ(QvSocketFifoError::kBind, errors.last().code);
    EXPECT_EQ("applyServerConfiguration", errors.last().function);
    ASSERT_EQ(1u, errors.last().arguments.size());
    EXPECT_EQ(EADDRINUSE, errors.last().arguments[0].number);
    EXPECT_EQ(-1, second->listenSocket);
    EXPECT_EQ(0u, second->configured);
    EXPECT_EQ(0u, second->port);
    QvSocketFifoCloseServer(errors, second);
    QvSocketFifoCloseServer(errors, first);
  }
  EXPECT_EQ(fdsBefore, countOpenFds());
}

TEST(SocketFifoHandle, AcceptAndReconnectRefuseTheWrongHandles) {
  Errors errors;
  QvSocketFifoSHandle* server = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateServer(errors, &server));
  EXPECT_EQ(Status::kAcceptFailed, QvSocketFifoAcceptConnection(errors, server));
  EXPECT_EQ(std::vector<uint32_t>{QvSocketFifoError::kNotManualAccept}, errors.codes());
  errors.clear();

  QvSocketFifoSHandle* client = nullptr;
  ASSERT_EQ(0, QvSocketFifoCreateClient(errors, loopback(), 4660, &client));
  EXPECT_EQ(Status::kNotConnected, QvSocketFifoReconnectClient(errors, client));
  EXPECT_EQ(0u, errors.count());
  QvSocketFifoCloseClient(errors, client);
  QvSocketFifoCloseServer(errors, server);
}

}  // namespace
}  // namespace qvtest::fifo
