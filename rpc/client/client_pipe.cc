// The named-pipe client transport: one message per call and one per reply
// over a local pipe (rpc/local), answered by the pipe service transport.
#include "frame/owners.h"
#include "rpc/client/client_internal.h"
#include "rpc/local/local_pipe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv::rpc::client {
namespace {

// How long a client waits for a busy pipe's instance to become free.
constexpr uint64_t kBusyWaitUs = 20'000'000;
constexpr unsigned long kBusyPollUs = 10'000;

// One allocation: this record, then the receive buffer, then the send buffer.
struct PipeClientPrivate {
  QvSocket pipe;  // kQvInvalidSocket when opening failed
  const char* name;
  rpc_timeval total;  // tv_usec -1: not set, the call's time-out applies
  RpcError error;
  XdrStream encoder;  // over the send buffer
  uint32_t headerEnd;
  uint32_t sendSize;
  char* sendBuffer;
  uint32_t receiveSize;

  char* receiveBuffer() { return reinterpret_cast<char*>(this + 1); }
};

PipeClientPrivate* privateOf(CLIENT* client) {
  return static_cast<PipeClientPrivate*>(client->privateData);
}

RpcStatus fail(PipeClientPrivate* p, RpcStatus status, int32_t errorNumber) {
  p->error.status = status;
  p->error.errorNumber = errorNumber;
  return status;
}

// Opens the pipe, waiting for a busy one; kQvInvalidSocket when there is
// none ("Could not open pipe" on standard output, except for a name too
// long for a pipe path, which fails silently).
QvSocket openPipe(const char* name) {
  std::string path;
  const local::PathResult made = local::socketPath(name, &path);
  if (made == local::PathResult::kTooLong) return kQvInvalidSocket;
  if (made == local::PathResult::kOk) {
    const uint64_t start = QvRtosAbstractionTime_getTicks64();
    bool busySeen = false;
    for (;;) {
      QvSocket connection = kQvInvalidSocket;
      const local::Connect outcome = local::connectTo(path, &connection);
      if (outcome == local::Connect::kConnected) return connection;
      // An absent pipe fails at once; one that was busy may be between two
      // instances while its server makes the next.
      if (outcome == local::Connect::kAbsent && !busySeen) break;
      busySeen = true;
      if ((QvRtosAbstractionTime_getTicks64() - start) / 1000 >= kBusyWaitUs) break;
      QvNRtosAbstraction::usleep(kBusyPollUs);
    }
  }
  std::fputs("Could not open pipe", stdout);
  std::fflush(stdout);
  return kQvInvalidSocket;
}

RpcStatus pipeCall(CLIENT* client, uint32_t procedure, XdrFilter argumentFilter, void* arguments,
                   XdrFilter resultFilter, void* results, rpc_timeval timeout) {
  PipeClientPrivate* p = privateOf(client);
  XdrStream* encoder = &p->encoder;
  if (p->total.tv_usec != -1) timeout = p->total;
  int refreshes = 2;
  for (;;) {
    const uint32_t length = encodeCallAfterHeader(client, encoder, p->sendBuffer, p->headerEnd,
                                                  procedure, argumentFilter, arguments);
    if (length == 0) return fail(p, RpcCantEncodeArgs, 0);
    if (p->pipe == kQvInvalidSocket) return fail(p, RpcCantSend, EBADF);
    if (local::sendMessage(p->pipe, p->sendBuffer, length) < 0) {
      return fail(p, RpcCantSend, errno);
    }
    if (isZero(timeout)) return fail(p, RpcTimedOut, 0);

    // The message read is the reply: one call is in flight at a time, so
    // its xid is not compared. A silent service does not hold the call
    // past its time-out.
    const long received =
        local::receiveMessage(p->pipe, p->receiveBuffer(), p->receiveSize, toMicros(timeout));
    if (received < 0 && errno == ETIMEDOUT) return fail(p, RpcTimedOut, 0);
    if (received <= 0) return fail(p, RpcCantSend, received < 0 ? errno : ECONNRESET);

    if (!settleWholeReply(client->auth, p->receiveBuffer(), static_cast<uint32_t>(received),
                          resultFilter, results, &p->error, &refreshes)) {
      return p->error.status;
    }
  }
}

void pipeAbort(CLIENT*) {}

void pipeGetError(CLIENT* client, RpcError* error) { *error = privateOf(client)->error; }

int32_t pipeFreeResults(CLIENT* client, XdrFilter resultFilter, void* results) {
  return freeResultsThrough(&privateOf(client)->encoder, resultFilter, results);
}

// Closes the pipe too: nothing else holds it.
void pipeDestroy(CLIENT* client) {
  PipeClientPrivate* p = privateOf(client);
  destroyTransport(client, p->pipe, p->pipe != kQvInvalidSocket, &p->encoder);
}

int32_t pipeControl(CLIENT* client, uint32_t request, void* data) {
  PipeClientPrivate* p = privateOf(client);
  if (data == nullptr) return 0;
  switch (request) {
    case CLNT_SET_TIMEOUT:
      p->total = *static_cast<const rpc_timeval*>(data);
      return 1;
    case CLNT_GET_TIMEOUT:
      *static_cast<rpc_timeval*>(data) = p->total;
      return 1;
    default:
      // A pipe has no server address.
      return controlCommon(request, data, p->sendBuffer, p->pipe, nullptr);
  }
}

constexpr ClientOps kPipeOps = {pipeCall,        pipeAbort,   pipeGetError,
                                pipeFreeResults, pipeDestroy, pipeControl};

void outOfMemory() {
  rpc_diagnostic("clntpipe_create: out of memory\n");
  setCreateError(RpcSystemError, ENOMEM);
}

}  // namespace
}  // namespace qv::rpc::client

using namespace qv::rpc::client;

extern "C" {

QV_EXPORT CLIENT* clntpipe_bufcreate(const char* name, uint32_t program, uint32_t version,
                                     uint32_t sendSize, uint32_t receiveSize) {
  const uint64_t sendBytes = (static_cast<uint64_t>(sendSize) + 3) & ~uint64_t{3};
  const uint64_t receiveBytes = (static_cast<uint64_t>(receiveSize) + 3) & ~uint64_t{3};
  qv::UniqueMalloc<CLIENT> client(static_cast<CLIENT*>(std::malloc(sizeof(CLIENT))));
  qv::UniqueMalloc<PipeClientPrivate> p;
  if (sendBytes <= UINT32_MAX && receiveBytes <= UINT32_MAX) {
    p.reset(static_cast<PipeClientPrivate*>(
        std::malloc(sizeof(PipeClientPrivate) + sendBytes + receiveBytes)));
  }
  if (client == nullptr || p == nullptr) {
    outOfMemory();
    return nullptr;
  }
  std::memset(p.get(), 0, sizeof(PipeClientPrivate));
  p->pipe = kQvInvalidSocket;
  p->total = {-1, -1};
  p->sendSize = static_cast<uint32_t>(sendBytes);
  p->receiveSize = static_cast<uint32_t>(receiveBytes);
  p->sendBuffer = p->receiveBuffer() + receiveBytes;
  p->headerEnd = encodeCallHeader(p->sendBuffer, p->sendSize, program, version);
  if (p->headerEnd == 0) return nullptr;
  xdrmem_create(&p->encoder, p->sendBuffer, p->sendSize, XdrEncode);

  // A client comes back also when the pipe cannot be opened: its calls
  // then fail with RpcCantSend.
  p->pipe = openPipe(name);
  p->name = name;
  client->ops = &kPipeOps;
  client->auth = authnone_create();
  client->privateData = p.release();
  return client.release();
}

QV_EXPORT CLIENT* clntpipe_create(const char* name, uint32_t program, uint32_t version) {
  return clntpipe_bufcreate(name, program, version, UDP_DEFAULT_BUFSIZE, UDP_DEFAULT_BUFSIZE);
}

}  // extern "C"
