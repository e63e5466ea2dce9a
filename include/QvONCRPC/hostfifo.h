// Host-interface FIFOs: opaque handles over the socket FIFOs.
//
// A host tool names a FIFO by a transport-neutral id instead of a socket
// FIFO handle. The only transport is the TCP socket FIFO (selector 1):
//
//   client id  selector << 24 | htons(peer port)   (bits 16..23 ignored)
//   server id  exactly 1; the port comes from the server's parameters, and
//              after applyFifoConfiguration getFiFoParameter(kFifoId) gives
//              the id a client of that server uses.
//
// Three export sets do the same work:
//   - the plain exports (C++ linkage) take the caller's error list first and
//     record failures into it;
//   - the QvCnHIM_ exports (C linkage) take no error list: they report into
//     the calling thread's master list (initThreadsErrorHandling) and hand
//     it on with sendErrorList once when a call recorded something;
//   - the QvHIMNL_ exports forward to the plain ones with one more, ignored,
//     argument where the plain form has no context argument.
// The void* context argument of most operations is not used.
//
// Results: operations documented "0 / -1" return -1 for every failure of the
// socket FIFO; sends and receives return the byte count or a QvHostFifoStatus
// value; the multi-handle create and delete and flushFifo pass the socket
// FIFO status unchanged (QvSocketFifoStatus).
//
// Ownership: a handle (void*) belongs to the library from a successful
// create to a successful delete; a failed create leaves *fifo null. The host
// text passed at creation is read only during creation. Threads: the layer
// keeps no state and takes no lock; the rules of the socket FIFO inside
// apply (one thread per direction and handle; a server's connect thread).
#ifndef QVONCRPC_HOSTFIFO_H
#define QVONCRPC_HOSTFIFO_H

#include <QvErrorHandling/QvExport.h>

#include <cstdint>

class QvCErrorListPool;

// Negative results of the sends, receives and ackRecvBuffer.
namespace QvHostFifoStatus {
constexpr long kFailed = -1;           // any other failure of the socket FIFO
constexpr long kTryAgain = -10;        // partly sent or received; call again
constexpr long kNoPrefix = -11;        // no complete length prefix yet, or a connection is awaited
constexpr long kBufferTooSmall = -12;  // *received holds the message's total length
constexpr long kNotConnected = -13;    // not connected, or the connection was lost
constexpr long kTimedOut = -14;
constexpr long kReserved = -15;        // socket FIFO status -24, which it does not produce
constexpr long kBufferLentOut = -16;   // a zero-copy receive is not acknowledged yet
constexpr long kNoMemory = -17;
constexpr long kBadLength = -18;       // message length out of range
}  // namespace QvHostFifoStatus

// Codes recorded by this layer (module 0x12100000, group 6); none has
// arguments but kBadHost. Failures of the socket FIFO stay recorded too.
namespace QvHostFifoError {
constexpr uint32_t kBadKind = 0x12103000;             // "createHandle"
constexpr uint32_t kBadTransport = 0x12103001;        // selector other than 1
constexpr uint32_t kUnsupportedParameter = 0x12103002;
constexpr uint32_t kBadParameterValue = 0x12103003;   // set: not 0 or 1; get: unexpected value
constexpr uint32_t kBadParameterSize = 0x12103004;    // kFifoId with a size other than 4
constexpr uint32_t kBadHost = 0x12103005;             // "%s" the text, under "createTcpFIFO"
}  // namespace QvHostFifoError

// Transport selector of the ids.
constexpr uint32_t kQvHostFifoTcp = 1;

// Parameter ids of getFiFoParameter / setFiFoParameter. Values are 32-bit
// integers with size 4; two-way choices read and write as 0 or 1. Most can
// be set only before applyFifoConfiguration.
namespace QvHostFifoParam {
constexpr unsigned long kRecvSocketBufferSize = 0x6100001;  // get, set
constexpr unsigned long kSendSocketBufferSize = 0x6100002;  // get, set
constexpr unsigned long kMessageBufferSize = 0x6100003;     // get, set
constexpr unsigned long kPayloadOnly = 0x6100004;           // 0 prefix delivered, 1 payload only
constexpr unsigned long kFifoId = 0x6100005;                // get only: the id (0 until applied)
constexpr unsigned long kBlocking = 0x6100006;              // 0 non-blocking, 1 blocking
constexpr unsigned long kBytesWaiting = 0x6100007;          // get only
constexpr unsigned long kNoDelay = 0x6100008;               // 0 off, 1 on
constexpr unsigned long kCombineSmallMessages = 0x6100009;  // get, set (any time)
constexpr unsigned long kListenAll = 0x610000a;             // 0 loopback only, 1 all interfaces
constexpr unsigned long kConnectThread = 0x610000b;         // set only: 0 manual accept, 1 thread
}  // namespace QvHostFifoParam

// Called by notifyFiFoRecv once the FIFO is readable, on the caller's
// thread, with the caller's (or the master) error list, the socket FIFO
// inside the handle (a QvSocketFifoSHandle*, not the host handle) and the
// user pointer. A negative result fails the wait.
using QvHostFifoRecvCallback = int32_t (*)(QvCErrorListPool& errors, void* socketFifo, void* user);

// ---- plain exports -------------------------------------------------------------

// Client: id = 1 << 24 | htons(port); host is dotted IPv4 text, null for
// 127.0.0.1. Server: id 1; host is checked the same way but not used.
// 0 / -1; *fifo is set only on success.
QV_EXPORT long createFiFoClientHandle(QvCErrorListPool& errors, const char* host,
                                      unsigned long id, void** fifo);
QV_EXPORT long createFiFoServerHandle(QvCErrorListPool& errors, const char* host,
                                      unsigned long id, void** fifo);
// Close the socket FIFO (a server's connect thread is ended first) and free
// the handle. 0 / -1.
QV_EXPORT long deleteFiFoClientHandle(QvCErrorListPool& errors, void* fifo);
QV_EXPORT long deleteFiFoServerHandle(QvCErrorListPool& errors, void* fifo);
// Server: listen (and start the connect thread unless in manual-accept
// mode). Client: connect, blocking up to 21 attempts. Either way the handle's
// id follows the socket FIFO's port afterwards. 0 / -1.
QV_EXPORT long applyFifoConfiguration(QvCErrorListPool& errors, void* context, void* fifo);
// 0 when connected with nothing left to send; -1 otherwise.
QV_EXPORT long checkFiFo(QvCErrorListPool& errors, void* context, void* fifo);
// Server: drop the connection and wait for the next one. In manual-accept
// mode this accepts, blocking until a peer connects. Clients: -1. 0 / -1.
QV_EXPORT long reconnectClient(QvCErrorListPool& errors, void* fifo);
// Stop listening and drop the connection; the handle stays. 0, or -1 for a
// null handle.
QV_EXPORT long shutdownFiFoServerHandle(QvCErrorListPool& errors, void* fifo);
// Write the combined block of small messages: the socket FIFO status.
QV_EXPORT long flushFifo(QvCErrorListPool& errors, void* context, void* fifo);
// Give back the buffer of a zero-copy receive. 0 (-1 for a null handle).
QV_EXPORT long ackRecvBuffer(QvCErrorListPool& errors, void* context, void* fifo);

// Sends: size (or a QvHostFifoStatus); sent may be null. The NC forms send
// payloads of 16384 bytes and more from the caller's memory, which must stay
// unchanged until the send has returned the size. Time-outs are in
// microseconds, 0xFFFFFFFF without limit, 0 polls.
QV_EXPORT long sendToFiFo(QvCErrorListPool& errors, void* context, void* fifo,
                          const uint8_t* bytes, uint32_t size, uint32_t* sent);
QV_EXPORT long sendToFiFoNC(QvCErrorListPool& errors, void* context, void* fifo,
                            const uint8_t* bytes, uint32_t size, uint32_t* sent);
QV_EXPORT long sendToFiFoNCTimeout(QvCErrorListPool& errors, void* context, void* fifo,
                                   const uint8_t* bytes, uint32_t size, uint32_t* sent,
                                   uint32_t timeoutUs);
// Receives: the bytes delivered (or a QvHostFifoStatus); received may be
// null. The NC forms set *data to the library's buffer, valid until
// ackRecvBuffer; every receive before that gives kBufferLentOut.
QV_EXPORT long recvFromFiFo(QvCErrorListPool& errors, void* context, void* fifo, uint8_t* buffer,
                            uint32_t capacity, uint32_t* received);
QV_EXPORT long recvFromFiFo(QvCErrorListPool& errors, void* context, void* fifo, uint8_t* buffer,
                            uint32_t capacity, uint32_t* received, uint32_t timeoutUs);
QV_EXPORT long recvFromFiFoNC(QvCErrorListPool& errors, void* context, void* fifo, uint8_t** data,
                              uint32_t* received);
QV_EXPORT long recvFromFiFoNCTimeout(QvCErrorListPool& errors, void* context, void* fifo,
                                     uint8_t** data, uint32_t* received, uint32_t timeoutUs);
// Waits until the FIFO is readable, then calls callback (if not null); the
// message is left for the callback or the caller to receive. 0 / -1.
QV_EXPORT long notifyFiFoRecv(QvCErrorListPool& errors, void* context, void* fifo,
                              uint32_t timeoutUs, QvHostFifoRecvCallback callback, void* user);

// Multi-handles (a QvSSocketFIFOMulti as void*) wait on several FIFOs at
// once; add and remove may run in another thread while notifyMultiFiFoRecv
// waits, and end that wait. Create and delete return the socket FIFO status;
// the others 0 / -1.
QV_EXPORT long createMultiFiFoHandle(QvCErrorListPool& errors, void* context, void** multi);
// Member handles are not touched. No wait may be running on it.
QV_EXPORT long deleteMultiFiFoHandle(QvCErrorListPool& errors, void* context, void** multi);
QV_EXPORT long addHandleToMultiHandle(QvCErrorListPool& errors, void* context, void* multi,
                                      void* fifo);
QV_EXPORT long removeHandleFromMultiHandle(QvCErrorListPool& errors, void* context, void* multi,
                                           void* fifo);
// 1 when the handle was ready in the last notifyMultiFiFoRecv, else 0; -1
// on failure. For the thread that waited.
QV_EXPORT long checkHandleState(QvCErrorListPool& errors, void* context, void* multi, void* fifo);
// Waits until a member is readable (writable when write is non-zero). A
// time-out of 0 waits without limit (100 ms while a member awaits its
// connection). 0 / -1; a change of the member list ends the wait with 0.
QV_EXPORT long notifyMultiFiFoRecv(QvCErrorListPool& errors, void* context, void* multi,
                                   uint32_t timeoutUs, uint32_t write);

// *size must be 4 for every id (kFifoId records kBadParameterSize
// otherwise); value and size must not be null. 0 / -1.
QV_EXPORT long getFiFoParameter(QvCErrorListPool& errors, void* context, void* fifo,
                                unsigned long id, void* value, uint64_t* size);
QV_EXPORT long setFiFoParameter(QvCErrorListPool& errors, void* context, void* fifo,
                                unsigned long id, const void* value, uint64_t size);

// ---- QvCnHIM_: the thread's master error list ----------------------------------

extern "C" {
QV_EXPORT long QvCnHIM_createFiFoClientHandle(const char* host, unsigned long id, void** fifo);
QV_EXPORT long QvCnHIM_createFiFoServerHandle(const char* host, unsigned long id, void** fifo);
QV_EXPORT long QvCnHIM_deleteFiFoClientHandle(void* fifo);
QV_EXPORT long QvCnHIM_deleteFiFoServerHandle(void* fifo);
QV_EXPORT long QvCnHIM_applyFifoConfiguration(void* context, void* fifo);
QV_EXPORT long QvCnHIM_checkFiFo(void* context, void* fifo);
QV_EXPORT long QvCnHIM_reconnectClient(void* fifo);
QV_EXPORT long QvCnHIM_ackRecvBuffer(void* context, void* fifo);
QV_EXPORT long QvCnHIM_sendToFiFo(void* context, void* fifo, const uint8_t* bytes, uint32_t size,
                                  uint32_t* sent);
QV_EXPORT long QvCnHIM_sendToFiFoNC(void* context, void* fifo, const uint8_t* bytes,
                                    uint32_t size, uint32_t* sent);
QV_EXPORT long QvCnHIM_recvFromFiFo(void* context, void* fifo, uint8_t* buffer, uint32_t capacity,
                                    uint32_t* received);
QV_EXPORT long QvCnHIM_recvFromFiFoTimeout(void* context, void* fifo, uint8_t* buffer,
                                           uint32_t capacity, uint32_t* received,
                                           uint32_t timeoutUs);
QV_EXPORT long QvCnHIM_recvFromFiFoNC(void* context, void* fifo, uint8_t** data,
                                      uint32_t* received);
QV_EXPORT long QvCnHIM_notifyFiFoRecv(void* context, void* fifo, uint32_t timeoutUs,
                                      QvHostFifoRecvCallback callback, void* user);
QV_EXPORT long QvCnHIM_getFiFoParameter(void* context, void* fifo, unsigned long id, void* value,
                                        uint64_t* size);
QV_EXPORT long QvCnHIM_setFiFoParameter(void* context, void* fifo, unsigned long id,
                                        const void* value, uint64_t size);
}  // extern "C"

// ---- QvHIMNL_: forwarders (ignored is not used) ----------------------------------

QV_EXPORT long QvHIMNL_createFiFoClientHandle(QvCErrorListPool& errors, const char* host,
                                              void* ignored, unsigned long id, void** fifo);
QV_EXPORT long QvHIMNL_createFiFoServerHandle(QvCErrorListPool& errors, const char* host,
                                              void* ignored, unsigned long id, void** fifo);
QV_EXPORT long QvHIMNL_deleteFiFoClientHandle(QvCErrorListPool& errors, void* ignored, void* fifo);
QV_EXPORT long QvHIMNL_deleteFiFoServerHandle(QvCErrorListPool& errors, void* ignored, void* fifo);
QV_EXPORT long QvHIMNL_reconnectClient(QvCErrorListPool& errors, void* ignored, void* fifo);
QV_EXPORT long QvHIMNL_shutdownFiFoServerHandle(QvCErrorListPool& errors, void* ignored,
                                                void* fifo);
QV_EXPORT long QvHIMNL_applyFifoConfiguration(QvCErrorListPool& errors, void* context, void* fifo);
QV_EXPORT long QvHIMNL_ackRecvBuffer(QvCErrorListPool& errors, void* context, void* fifo);
QV_EXPORT long QvHIMNL_getFiFoParameter(QvCErrorListPool& errors, void* context, void* fifo,
                                        unsigned long id, void* value, uint64_t* size);
QV_EXPORT long QvHIMNL_setFiFoParameter(QvCErrorListPool& errors, void* context, void* fifo,
                                        unsigned long id, const void* value, uint64_t size);
QV_EXPORT long QvHIMNL_notifyFiFoRecv(QvCErrorListPool& errors, void* context, void* fifo,
                                      uint32_t timeoutUs, QvHostFifoRecvCallback callback,
                                      void* user);
QV_EXPORT long QvHIMNL_sendToFiFo(QvCErrorListPool& errors, void* context, void* fifo,
                                  const uint8_t* bytes, uint32_t size, uint32_t* sent);
QV_EXPORT long QvHIMNL_sendToFiFoNC(QvCErrorListPool& errors, void* context, void* fifo,
                                    const uint8_t* bytes, uint32_t size, uint32_t* sent);
QV_EXPORT long QvHIMNL_sendToFiFoNCTimeout(QvCErrorListPool& errors, void* context, void* fifo,
                                           const uint8_t* bytes, uint32_t size, uint32_t* sent,
                                           uint32_t timeoutUs);
QV_EXPORT long QvHIMNL_recvFromFiFo(QvCErrorListPool& errors, void* context, void* fifo,
                                    uint8_t* buffer, uint32_t capacity, uint32_t* received);
QV_EXPORT long QvHIMNL_recvFromFiFoTimeout(QvCErrorListPool& errors, void* context, void* fifo,
                                           uint8_t* buffer, uint32_t capacity, uint32_t* received,
                                           uint32_t timeoutUs);
QV_EXPORT long QvHIMNL_recvFromFiFoNC(QvCErrorListPool& errors, void* context, void* fifo,
                                      uint8_t** data, uint32_t* received);
QV_EXPORT long QvHIMNL_recvFromFiFoNCTimeout(QvCErrorListPool& errors, void* context, void* fifo,
                                             uint8_t** data, uint32_t* received,
                                             uint32_t timeoutUs);

#endif
