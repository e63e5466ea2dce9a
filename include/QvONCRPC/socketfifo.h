// Socket FIFOs: point-to-point message channels over one TCP connection.
//
// A server FIFO listens on a local port and holds one connection at a time;
// a client FIFO connects to an IPv4 address and port. Messages travel with a
// 4-byte big-endian total length in front of the payload (1 to 10,485,760
// payload bytes). There is no greeting, acknowledgement or keep-alive.
//
// Every operation takes the caller's error list first and returns 0 (or a
// byte count) on success and a negative QvSocketFifoStatus value on failure;
// where a failure is documented with a code, that one error is recorded.
//
// Ownership: the library owns every handle it creates until the matching
// close or delete call. Threads: a server handle is shared with its connect
// thread (the handle's mutex guards the connection fields); callers use one
// handle from one thread at a time per direction, and may send and receive
// from two threads at once.
#ifndef QVONCRPC_SOCKETFIFO_H
#define QVONCRPC_SOCKETFIFO_H

#include <QvErrorHandling/QvExport.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <cstdint>

class QvCErrorListPool;

// Status values returned by the socket FIFO operations.
namespace QvSocketFifoStatus {
constexpr long kOk = 0;
constexpr long kNullArgument = -1;  // null handle or required argument
constexpr long kNoMemory = -2;      // allocation failed, or the connect thread did not start
constexpr long kSocketFailed = -3;  // socket creation failed
constexpr long kBindFailed = -4;
constexpr long kAddressQueryFailed = -5;
constexpr long kListenFailed = -6;
constexpr long kConnectFailed = -7;      // connection to the server failed
constexpr long kTryAgain = -8;           // send pending, partial message, flush back-off, ...
constexpr long kOptionFailed = -11;      // setting a socket option failed
constexpr long kBufferTooSmall = -12;    // incoming message larger than the caller's buffer
constexpr long kSocketModeFailed = -13;  // socket mode switch or query failed
constexpr long kSelectFailed = -14;
constexpr long kCallbackFailed = -15;
constexpr long kBadParameterSize = -16;
constexpr long kParameterLocked = -17;  // can no longer be changed (handle configured)
constexpr long kUnknownParameter = -18;
constexpr long kNoPrefix = -19;  // no complete length prefix yet, or a connection is awaited
constexpr long kBadParameterValue = -20;
constexpr long kTimedOut = -21;
constexpr long kNotConnected = -22;   // not connected, or the connection was lost
constexpr long kBufferLentOut = -26;  // a zero-copy receive is not acknowledged yet
constexpr long kNegativeBacklog = -27;
constexpr long kSetRefused = -28;  // descriptor set full, or an invalid socket
constexpr long kAcceptFailed = -29;
constexpr long kMultiFull = -30;
constexpr long kCombiningOff = -31;  // flush while combining is off
constexpr long kNoAddress = -32;
constexpr long kNoPort = -33;
constexpr long kBadLength = -34;  // message length out of range
}  // namespace QvSocketFifoStatus

// Error codes recorded by the socket FIFO (module 0x12100000, group 3).
// The comment gives the recorded arguments.
namespace QvSocketFifoError {
constexpr uint32_t kSocketCreate = 0x12101800;       // "%i" errno (none: multi-handle create)
constexpr uint32_t kBind = 0x12101801;               // "%i" errno
constexpr uint32_t kAddressQuery = 0x12101802;       // "%i" errno
constexpr uint32_t kListen = 0x12101803;             // "%i" errno
constexpr uint32_t kConnectToServer = 0x12101804;    // "%s%u" dotted address, port
constexpr uint32_t kInvalidSocket = 0x12101805;      // none
constexpr uint32_t kConnectAtOnce = 0x12101806;      // "%i" result
constexpr uint32_t kSocketOption = 0x12101807;       // "%i" errno
constexpr uint32_t kSelect = 0x12101808;             // "%i" errno
constexpr uint32_t kMessageTooLarge = 0x12101809;    // none
constexpr uint32_t kConnectForGood = 0x1210180A;     // "%i" errno
constexpr uint32_t kCallback = 0x1210180B;           // none
constexpr uint32_t kSetFull = 0x1210180E;            // "%i" entries in the set
constexpr uint32_t kAccept = 0x1210180F;             // "%i" errno
constexpr uint32_t kSocketMode = 0x12101811;         // "%i" errno
constexpr uint32_t kMultiFull = 0x12101812;          // "%i" members
constexpr uint32_t kPendingErrorQuery = 0x12101813;  // "%i" errno
constexpr uint32_t kConnectionError = 0x12101814;    // "%i" the socket's error value
constexpr uint32_t kNoAddress = 0x12101815;          // none
constexpr uint32_t kNoPort = 0x12101816;             // none
constexpr uint32_t kNotManualAccept = 0x12101817;    // none
}  // namespace QvSocketFifoError

// optionFlags: five two-way choices.
namespace QvSocketFifoOption {
constexpr uint32_t kDefault = 0x919;
constexpr uint32_t kDeliveryMask = 0x30;
constexpr uint32_t kDeliverWithPrefix = 0x10;  // receives hand out the 4-byte prefix too
constexpr uint32_t kDeliverPayloadOnly = 0x20;
constexpr uint32_t kBlockingMask = 0x0C;
constexpr uint32_t kBlocking = 0x08;  // data socket left blocking
constexpr uint32_t kNonBlocking = 0x04;
constexpr uint32_t kManualAccept = 0x40;  // caller accepts; no connect thread
constexpr uint32_t kNoDelayMask = 0x300;
constexpr uint32_t kNoDelayOff = 0x100;
constexpr uint32_t kNoDelayOn = 0x200;
constexpr uint32_t kListenMask = 0xC00;
constexpr uint32_t kListenAll = 0x800;       // servers listen on every interface
constexpr uint32_t kListenLoopback = 0x400;  // ... or on 127.0.0.1 only
}  // namespace QvSocketFifoOption

// Parameter ids of QvSocketFifoSetParameter / QvSocketFifoGetParameter.
// Values are 32-bit integers; the size argument must be 4. "Before" ids
// are refused with kParameterLocked once the handle is configured.
namespace QvSocketFifoParam {
constexpr unsigned long kRecvSocketBufferSize = 0x6100001;  // before
constexpr unsigned long kSendSocketBufferSize = 0x6100002;  // before
constexpr unsigned long kMessageBufferSize = 0x6100003;     // before
constexpr unsigned long kDelivery = 0x6100004;              // before; 16 or 32
constexpr unsigned long kLocalPort = 0x6100005;             // before
constexpr unsigned long kBytesWaiting = 0x6100006;          // get only (FIONREAD)
constexpr unsigned long kBlocking = 0x6100007;              // before; 4 or 8
constexpr unsigned long kAcceptMode = 0x6100008;            // before; 0 or 0x40
constexpr unsigned long kReserved = 0x6100009;              // neither
constexpr unsigned long kConnected = 0x610000a;             // get only; 1 or 0
constexpr unsigned long kNoDelay = 0x610000b;               // before; 256 or 512
constexpr unsigned long kListenBacklog = 0x610000c;         // before; >= 0
constexpr unsigned long kCombineSmallMessages = 0x610000d;  // any time; 0 or 1
constexpr unsigned long kListenInterfaces = 0x610000e;      // before; 1024 or 2048
constexpr unsigned long kConnectTimeoutMs = 0x610000f;      // set only, any time
}  // namespace QvSocketFifoParam

// Roles and connect-thread states of a handle.
namespace QvSocketFifoRole {
constexpr uint32_t kServer = 1;
constexpr uint32_t kClient = 2;
}  // namespace QvSocketFifoRole
namespace QvSocketFifoConnectState {
constexpr uint32_t kNeverStarted = 0;
constexpr uint32_t kRunning = 1;
constexpr uint32_t kStopRequested = 2;
constexpr uint32_t kNotRunning = 3;
}  // namespace QvSocketFifoConnectState

// A socket FIFO handle. Callers read it; only the library writes it.
struct QvSocketFifoSHandle {
  uint32_t address;  // IPv4, network order: the peer (client), 127.0.0.1 (server), 0 (accepted)
  uint32_t port;     // host order: the peer's (client), the bound one after apply (server)
  uint32_t role;     // QvSocketFifoRole
  int32_t recvSocketBufferSize;
  int32_t sendSocketBufferSize;
  int32_t messageBufferSize;
  int32_t localPort;
  uint32_t optionFlags;  // QvSocketFifoOption
  uint32_t configured;   // 1 once applied; never cleared
  QvSocket listenSocket;
  QvSocket dataSocket;
  uint8_t* sendBuffer;
  uint32_t sendBufferCapacity;
  uint32_t recvProgress;  // bytes of the current incoming message read so far
  uint8_t* recvBuffer;    // one incoming message from its first byte
  uint32_t recvBufferCapacity;
  uint32_t connectState;    // QvSocketFifoConnectState
  QvMutex mutex;            // servers only
  uint32_t sendHeaderWord;  // prefix of a zero-copy message, network order
  int32_t listenBacklog;
  uint8_t recvBufferFree;  // 0 while a zero-copy receive has the buffer
  uint8_t combineSmallMessages;
  uint32_t sendOffset;               // bytes of sendData already sent
  uint32_t sendTotal;                // bytes of the current message or block, prefixes included
  uint32_t sendRemaining;            // bytes still to send
  const uint8_t* sendPendingHeader;  // &sendHeaderWord until its 4 bytes are out
  const uint8_t* sendData;
  uint32_t sendMode;  // 0 copied message, 1 zero-copy message, 2 combined block
  uint64_t flushRetryTick;
  uint32_t connectTimeoutMs;
  QvThreadHandle connectThread;  // joined when the thread is stopped or replaced
};

constexpr uint32_t kQvSocketFifoMultiMembers = 100;

struct QvSSocketFIFOMultiMember {
  uint8_t listening;  // the member had no connection when the set was built
  QvSocketFifoSHandle* fifo;
};

// A multi-handle: members waited on together by QvSocketFifoSelect. The
// wake socket is in every watched set; changing the member list signals it,
// so that a waiting select returns and the next one rebuilds the set.
struct QvSSocketFIFOMulti {
  QvSocket wakeSocket;
  int64_t maxSocket;
  uint8_t setChanged;
  uint8_t awaitingConnection;
  uint32_t memberCount;
  QvSSocketFIFOMultiMember members[kQvSocketFifoMultiMembers];
  QvFdSet watchSet;
  QvFdSet readySet;  // result of the last select; read by QvSocketFifoCheckHandleState
  QvMutex mutex;     // guards everything above but readySet
};

struct QvFifoSocketMultiReturn {
  int32_t status;      // 0 or a negative status
  uint8_t woken;       // the wake (or extra) socket was ready
  int32_t readyCount;  // ready entries (QvSocketFifoWaitForMultiMsg only)
};

// An entry of the caller's array for QvSocketFifoWaitForMultiMsg.
struct QvFifoSocketMulti {
  QvSocketFifoSHandle* fifo;  // may be null
  uint8_t ready;              // set to 1 when ready; never cleared by the call
  int64_t socket;             // written: listening socket (server), data socket (client), or -1
};

// Called by QvSocketFifoWaitForMsg once the FIFO is readable; a negative
// result fails the wait.
using QvSocketFifoMsgCallback = int32_t (*)(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo,
                                            void* user);

// ---- handles, configuration, connections -----------------------------------

// A server handle with the defaults (not listening until applied).
QV_EXPORT long QvSocketFifoCreateServer(QvCErrorListPool& errors, QvSocketFifoSHandle** handle);
// A client handle for address (network order) and port (host order). Sets
// *handle to null first; address 0 gives kNoAddress, port 0 kNoPort.
QV_EXPORT long QvSocketFifoCreateClient(QvCErrorListPool& errors, unsigned long address,
                                        unsigned long port, QvSocketFifoSHandle** handle);
QV_EXPORT long QvSocketFifoSetParameter(QvCErrorListPool& errors, QvSocketFifoSHandle* handle,
                                        unsigned long id, const void* value, unsigned long size);
// *size must be 4; it reads 0 after a failure past the size check, 4 on success.
QV_EXPORT long QvSocketFifoGetParameter(QvCErrorListPool& errors, QvSocketFifoSHandle* handle,
                                        unsigned long id, void* value, unsigned long* size);
// Server: listen (and start the connect thread unless in manual-accept
// mode). Client: connect, blocking up to the connect time-out or 21 attempts;
// a failed attempt leaves the handle without a connection.
QV_EXPORT long QvSocketFifoApplyFifoConfiguration(QvCErrorListPool& errors,
                                                  QvSocketFifoSHandle* handle);
// Manual accept into the server handle itself; blocks until a peer connects.
QV_EXPORT long QvSocketFifoAcceptConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* handle);
// Manual accept into a new client handle (*accepted, owned by the caller
// until QvSocketFifoCloseClient); the server keeps listening.
QV_EXPORT long QvSocketFifoAcceptConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* handle,
                                            QvSocketFifoSHandle** accepted);
// Server: drop the connection and wait for the next one (connect thread, or
// a blocking manual accept). Clients: kNotConnected, nothing recorded.
QV_EXPORT long QvSocketFifoReconnectClient(QvCErrorListPool& errors, QvSocketFifoSHandle* handle);
QV_EXPORT long QvSocketFifoClearConnection(QvCErrorListPool& errors, QvSocketFifoSHandle* handle);
// Stops listening (ending a waiting connect thread) and drops the connection.
QV_EXPORT long QvSocketFifoShutdownServer(QvCErrorListPool& errors, QvSocketFifoSHandle* handle);
// Release the handle; the connect thread is ended and joined first.
QV_EXPORT long QvSocketFifoCloseServer(QvCErrorListPool& errors, QvSocketFifoSHandle* handle);
QV_EXPORT long QvSocketFifoCloseClient(QvCErrorListPool& errors, QvSocketFifoSHandle* handle);
// Copies address and port to whichever pointer is not null.
QV_EXPORT long QvSocketFifoGetConnectionInfo(QvCErrorListPool& errors, QvSocketFifoSHandle* handle,
                                             unsigned long* address, unsigned long* port);
// 0 when connected with nothing pending; kNotConnected; kTryAgain while a send is pending.
QV_EXPORT long QvSocketFifoCheck(QvCErrorListPool& errors, QvSocketFifoSHandle* handle);

// ---- transfer ----------------------------------------------------------------
// Sends return the payload size once the message is out (or queued in a
// combined block), kTryAgain while it is partly sent (call again with the
// same message), kNotConnected after dropping a lost connection. sent and
// received may be null. Sizes 0 and above 10,485,760 give kBadLength.

QV_EXPORT long QvSocketFifoSend(QvCErrorListPool& errors, QvSocketFifoSHandle* handle,
                                const uint8_t* bytes, uint32_t size, uint32_t* sent);
// Payloads of 16384 bytes and more go out from the caller's memory, which
// must stay unchanged until the send has returned the size.
QV_EXPORT long QvSocketFifoSendNC(QvCErrorListPool& errors, QvSocketFifoSHandle* handle,
                                  const uint8_t* bytes, uint32_t size, uint32_t* sent);
// Waits up to timeoutUs (0xFFFFFFFF: no limit, 0: poll) until writable,
// then sends as QvSocketFifoSendNC within what is left of that time, in
// blocking mode too. kTimedOut when the time runs out; a message partly
// out stays queued (QvSocketFifoCheck gives kTryAgain) and the next send
// of the same message, timed or not, continues it.
QV_EXPORT long QvSocketFifoSendNCTimeout(QvCErrorListPool& errors, QvSocketFifoSHandle* handle,
                                         const uint8_t* bytes, uint32_t size, uint32_t* sent,
                                         uint32_t timeoutUs);
// Receives return the bytes delivered (the whole message, or its payload
// with kDeliverPayloadOnly). A partial message gives kTryAgain and is
// continued by the next receive; a message larger than capacity gives
// kBufferTooSmall with its total length in *received and stays pending.
QV_EXPORT long QvSocketFifoRecv(QvCErrorListPool& errors, QvSocketFifoSHandle* handle,
                                uint8_t* buffer, uint32_t capacity, uint32_t* received);
// *data points into the handle's buffer until QvSocketFifoAckRecvBuffer;
// until then every receive gives kBufferLentOut.
QV_EXPORT long QvSocketFifoRecvNC(QvCErrorListPool& errors, QvSocketFifoSHandle* handle,
                                  uint8_t** data, uint32_t* received);
QV_EXPORT long QvSocketFifoRecvTimeOut(QvCErrorListPool& errors, QvSocketFifoSHandle* handle,
                                       uint8_t* buffer, uint32_t capacity, uint32_t* received,
                                       uint32_t timeoutUs);
QV_EXPORT long QvSocketFifoRecvTimeOutNC(QvCErrorListPool& errors, QvSocketFifoSHandle* handle,
                                         uint8_t** data, uint32_t* received, uint32_t timeoutUs);
QV_EXPORT long QvSocketFifoAckRecvBuffer(QvCErrorListPool& errors, QvSocketFifoSHandle* handle);
// Writes the combined block; 0 when nothing is left, kTryAgain while bytes
// remain (a retry within 0.33 ms is refused without trying).
QV_EXPORT long QvSocketFifoFlush(QvCErrorListPool& errors, QvSocketFifoSHandle* handle);

// ---- multi-handles and waits -------------------------------------------------

QV_EXPORT long QvSocketFifoCreateMultiHandle(QvCErrorListPool& errors, QvSSocketFIFOMulti** multi);
// Member FIFOs are not touched. No select may be waiting on it.
QV_EXPORT long QvSocketFifoDeleteMultiHandle(QvCErrorListPool& errors, QvSSocketFIFOMulti** multi);
// Add and remove may run in another thread while QvSocketFifoSelect waits;
// they end that wait.
QV_EXPORT long QvSocketFifoMultiAddHandle(QvCErrorListPool& errors, QvSSocketFIFOMulti* multi,
                                          QvSocketFifoSHandle* fifo);
QV_EXPORT long QvSocketFifoMultiRemoveHandle(QvCErrorListPool& errors, QvSSocketFIFOMulti* multi,
                                             QvSocketFifoSHandle* fifo);
// 1 when the FIFO's data socket was ready in the last select, else 0. For
// the thread that called QvSocketFifoSelect.
QV_EXPORT long QvSocketFifoCheckHandleState(QvCErrorListPool& errors, QvSSocketFIFOMulti* multi,
                                            QvSocketFifoSHandle* fifo);
// Waits until a member is readable (writable when write is non-zero).
// timeoutUs 0xFFFFFFFF: no limit; 0: no limit, but 100 ms while a member
// waits for a connection (so that the next call takes it in).
QV_EXPORT QvFifoSocketMultiReturn QvSocketFifoSelect(QvCErrorListPool& errors,
                                                     QvSSocketFIFOMulti* multi, uint32_t timeoutUs,
                                                     uint32_t write);
// Waits until an entry or extraSocket (-1: none) is readable.
QV_EXPORT QvFifoSocketMultiReturn QvSocketFifoWaitForMultiMsg(QvCErrorListPool& errors,
                                                              QvFifoSocketMulti* entries,
                                                              uint32_t count, int64_t extraSocket,
                                                              uint32_t timeoutUs);
// Waits until the FIFO is readable, then calls callback (if any); the
// message itself is left for the callback or the caller to receive.
QV_EXPORT long QvSocketFifoWaitForMsg(QvCErrorListPool& errors, QvSocketFifoSHandle* fifo,
                                      uint32_t timeoutUs, QvSocketFifoMsgCallback callback,
                                      void* user);

#endif
