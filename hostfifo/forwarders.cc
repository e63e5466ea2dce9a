// The QvCnHIM_ exports (the calling thread's master error list) and the
// QvHIMNL_ forwarders over the plain host-interface FIFO exports.
#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/hostfifo.h>

namespace {

// Runs call on the master list; errors it recorded are handed on once.
template <typename Call>
long onMasterList(Call&& call) {
  QvCErrorManager& manager = QvCErrorManager::getInstance();
  QvCErrorListPool& list = manager.getMasterErrorList();
  // The list may already hold errors from earlier calls, because they stay there when no handler
  // is installed. Comparing counts keeps those from setting off a delivery: 1 before and 1 after
  // sends nothing, while 1 before and 2 after hands on the list with both.
  const uint32_t before = list.getErrorCount();
  const long result = call(list);
  // Runs after the call has returned, so several errors of one call go out in a single delivery,
  // and before the caller sees the result. A failure that records nothing, such as a time-out, is
  // told by the returned status alone.
  if (list.getErrorCount() != before) manager.sendErrorList(list, 0);
  return result;
}

}  // namespace

extern "C" {

// Capturing by reference is enough in all these wrappers, because onMasterList runs the lambda
// before it returns.
QV_EXPORT long QvCnHIM_createFiFoClientHandle(const char* host, unsigned long id, void** fifo) {
  return onMasterList(
      [&](QvCErrorListPool& l) { return createFiFoClientHandle(l, host, id, fifo); });
}

QV_EXPORT long QvCnHIM_createFiFoServerHandle(const char* host, unsigned long id, void** fifo) {
  return onMasterList(
      [&](QvCErrorListPool& l) { return createFiFoServerHandle(l, host, id, fifo); });
}

// Takes no context, as the plain function has none; the same goes for the other delete and for
// reconnect.
QV_EXPORT long QvCnHIM_deleteFiFoClientHandle(void* fifo) {
  return onMasterList([&](QvCErrorListPool& l) { return deleteFiFoClientHandle(l, fifo); });
}

QV_EXPORT long QvCnHIM_deleteFiFoServerHandle(void* fifo) {
  return onMasterList([&](QvCErrorListPool& l) { return deleteFiFoServerHandle(l, fifo); });
}

QV_EXPORT long QvCnHIM_applyFifoConfiguration(void* context, void* fifo) {
  return onMasterList(
      [&](QvCErrorListPool& l) { return applyFifoConfiguration(l, context, fifo); });
}

// A result of -1 does not imply a delivery. A null fifo records kNullArgument and is reported,
// while a lost connection or a pending send gives -1 with nothing recorded.
QV_EXPORT long QvCnHIM_checkFiFo(void* context, void* fifo) {
  return onMasterList([&](QvCErrorListPool& l) { return checkFiFo(l, context, fifo); });
}

QV_EXPORT long QvCnHIM_reconnectClient(void* fifo) {
  return onMasterList([&](QvCErrorListPool& l) { return reconnectClient(l, fifo); });
}

// Gives back the buffer lent by QvCnHIM_recvFromFiFoNC; until then further receives on the handle
// get kBufferLentOut.
QV_EXPORT long QvCnHIM_ackRecvBuffer(void* context, void* fifo) {
  return onMasterList([&](QvCErrorListPool& l) { return ackRecvBuffer(l, context, fifo); });
}

QV_EXPORT long QvCnHIM_sendToFiFo(void* context, void* fifo, const uint8_t* bytes, uint32_t size,
                                  uint32_t* sent) {
  return onMasterList(
      [&](QvCErrorListPool& l) { return sendToFiFo(l, context, fifo, bytes, size, sent); });
}

// On kTryAgain the message is only partly sent. The caller repeats the call with the same bytes
// and size until the full size is returned, so the bytes must stay unchanged until then.
QV_EXPORT long QvCnHIM_sendToFiFoNC(void* context, void* fifo, const uint8_t* bytes, uint32_t size,
                                    uint32_t* sent) {
  return onMasterList(
      [&](QvCErrorListPool& l) { return sendToFiFoNC(l, context, fifo, bytes, size, sent); });
}

// A capacity below the message size gives kBufferTooSmall together with a delivered
// kMessageTooLarge; the message is kept for a call with more room.
QV_EXPORT long QvCnHIM_recvFromFiFo(void* context, void* fifo, uint8_t* buffer, uint32_t capacity,
                                    uint32_t* received) {
  return onMasterList([&](QvCErrorListPool& l) {
    return recvFromFiFo(l, context, fifo, buffer, capacity, received);
  });
}

// Functions with C linkage cannot be overloaded, so the waiting form has its own name here,
// although it calls the same plain name with one more argument.
QV_EXPORT long QvCnHIM_recvFromFiFoTimeout(void* context, void* fifo, uint8_t* buffer,
                                           uint32_t capacity, uint32_t* received,
                                           uint32_t timeoutUs) {
  return onMasterList([&](QvCErrorListPool& l) {
    return recvFromFiFo(l, context, fifo, buffer, capacity, received, timeoutUs);
  });
}

// On success data points into the FIFO's own buffer, which is on loan until QvCnHIM_ackRecvBuffer.
QV_EXPORT long QvCnHIM_recvFromFiFoNC(void* context, void* fifo, uint8_t** data,
                                      uint32_t* received) {
  return onMasterList(
      [&](QvCErrorListPool& l) { return recvFromFiFoNC(l, context, fifo, data, received); });
}

// The callback runs inside the call, so an error caused by its result is delivered only after it
// has returned.
QV_EXPORT long QvCnHIM_notifyFiFoRecv(void* context, void* fifo, uint32_t timeoutUs,
                                      QvHostFifoRecvCallback callback, void* user) {
  return onMasterList([&](QvCErrorListPool& l) {
    return notifyFiFoRecv(l, context, fifo, timeoutUs, callback, user);
  });
}

// size must hold the room at value on entry; an id read with 8 instead of 4 is refused with
// kBadParameterSize.
QV_EXPORT long QvCnHIM_getFiFoParameter(void* context, void* fifo, unsigned long id, void* value,
                                        uint64_t* size) {
  return onMasterList(
      [&](QvCErrorListPool& l) { return getFiFoParameter(l, context, fifo, id, value, size); });
}

QV_EXPORT long QvCnHIM_setFiFoParameter(void* context, void* fifo, unsigned long id,
                                        const void* value, uint64_t size) {
  return onMasterList(
      [&](QvCErrorListPool& l) { return setFiFoParameter(l, context, fifo, id, value, size); });
}

}  // extern "C"

// The unnamed pointer is accepted and dropped. Errors stay in the caller's list: unlike the
// exports above, the forwarders do not hand anything to the error handler.
QV_EXPORT long QvHIMNL_createFiFoClientHandle(QvCErrorListPool& errors, const char* host, void*,
                                              unsigned long id, void** fifo) {
  return createFiFoClientHandle(errors, host, id, fifo);
}

QV_EXPORT long QvHIMNL_createFiFoServerHandle(QvCErrorListPool& errors, const char* host, void*,
                                              unsigned long id, void** fifo) {
  return createFiFoServerHandle(errors, host, id, fifo);
}

// The second argument is dropped here because the plain function takes no context. In the
// forwarders that name it context it is passed on instead. Both pointers are void*, so the
// compiler would not notice if context and fifo were swapped.
QV_EXPORT long QvHIMNL_deleteFiFoClientHandle(QvCErrorListPool& errors, void*, void* fifo) {
  return deleteFiFoClientHandle(errors, fifo);
}

QV_EXPORT long QvHIMNL_deleteFiFoServerHandle(QvCErrorListPool& errors, void*, void* fifo) {
  return deleteFiFoServerHandle(errors, fifo);
}

QV_EXPORT long QvHIMNL_reconnectClient(QvCErrorListPool& errors, void*, void* fifo) {
  return reconnectClient(errors, fifo);
}

// Ends the connection but not the handle, which still has to be deleted by its own call.
QV_EXPORT long QvHIMNL_shutdownFiFoServerHandle(QvCErrorListPool& errors, void*, void* fifo) {
  return shutdownFiFoServerHandle(errors, fifo);
}

QV_EXPORT long QvHIMNL_applyFifoConfiguration(QvCErrorListPool& errors, void* context, void* fifo) {
  return applyFifoConfiguration(errors, context, fifo);
}

QV_EXPORT long QvHIMNL_ackRecvBuffer(QvCErrorListPool& errors, void* context, void* fifo) {
  return ackRecvBuffer(errors, context, fifo);
}

QV_EXPORT long QvHIMNL_getFiFoParameter(QvCErrorListPool& errors, void* context, void* fifo,
                                        unsigned long id, void* value, uint64_t* size) {
  return getFiFoParameter(errors, context, fifo, id, value, size);
}

QV_EXPORT long QvHIMNL_setFiFoParameter(QvCErrorListPool& errors, void* context, void* fifo,
                                        unsigned long id, const void* value, uint64_t size) {
  return setFiFoParameter(errors, context, fifo, id, value, size);
}

// The wait is given in microseconds, and user reaches the callback unchanged.
QV_EXPORT long QvHIMNL_notifyFiFoRecv(QvCErrorListPool& errors, void* context, void* fifo,
                                      uint32_t timeoutUs, QvHostFifoRecvCallback callback,
                                      void* user) {
  return notifyFiFoRecv(errors, context, fifo, timeoutUs, callback, user);
}

QV_EXPORT long QvHIMNL_sendToFiFo(QvCErrorListPool& errors, void* context, void* fifo,
                                  const uint8_t* bytes, uint32_t size, uint32_t* sent) {
  return sendToFiFo(errors, context, fifo, bytes, size, sent);
}

QV_EXPORT long QvHIMNL_sendToFiFoNC(QvCErrorListPool& errors, void* context, void* fifo,
                                    const uint8_t* bytes, uint32_t size, uint32_t* sent) {
  return sendToFiFoNC(errors, context, fifo, bytes, size, sent);
}

QV_EXPORT long QvHIMNL_sendToFiFoNCTimeout(QvCErrorListPool& errors, void* context, void* fifo,
                                           const uint8_t* bytes, uint32_t size, uint32_t* sent,
                                           uint32_t timeoutUs) {
  return sendToFiFoNCTimeout(errors, context, fifo, bytes, size, sent, timeoutUs);
}

QV_EXPORT long QvHIMNL_recvFromFiFo(QvCErrorListPool& errors, void* context, void* fifo,
                                    uint8_t* buffer, uint32_t capacity, uint32_t* received) {
  return recvFromFiFo(errors, context, fifo, buffer, capacity, received);
}

// Resolves to the seven-argument overload of recvFromFiFo; without timeoutUs the call would still
// compile but pick the form that does not wait.
QV_EXPORT long QvHIMNL_recvFromFiFoTimeout(QvCErrorListPool& errors, void* context, void* fifo,
                                           uint8_t* buffer, uint32_t capacity, uint32_t* received,
                                           uint32_t timeoutUs) {
  return recvFromFiFo(errors, context, fifo, buffer, capacity, received, timeoutUs);
}

QV_EXPORT long QvHIMNL_recvFromFiFoNC(QvCErrorListPool& errors, void* context, void* fifo,
                                      uint8_t** data, uint32_t* received) {
  return recvFromFiFoNC(errors, context, fifo, data, received);
}

// Waits for data before it looks at the buffer, so a buffer still on loan shows as kBufferLentOut
// only once another message has arrived.
QV_EXPORT long QvHIMNL_recvFromFiFoNCTimeout(QvCErrorListPool& errors, void* context, void* fifo,
                                             uint8_t** data, uint32_t* received,
                                             uint32_t timeoutUs) {
  return recvFromFiFoNCTimeout(errors, context, fifo, data, received, timeoutUs);
}
