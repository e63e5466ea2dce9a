// The in-process client: encodes each call into the process's in-process
// message buffer, has the in-process service serve it there and decodes the
// reply from the same buffer. One handle for the whole process.
#include "rpc/client/client_internal.h"
#include "rpc/local/in_process.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::rpc::client {
namespace {

constexpr uint32_t kHeaderCapacity = 24;

struct RawClientPrivate {
  CLIENT client;
  XdrStream stream;  // over the in-process buffer
  char header[kHeaderCapacity];
  uint32_t headerLength;
};

// Made zeroed by the first clntraw_create and kept for the process.
RawClientPrivate* g_raw = nullptr;

// The xid counts as a little-endian 32-bit number: its first byte on the
// wire steps, carrying through all four.
void stepXid(char* header) {
  auto* bytes = reinterpret_cast<unsigned char*>(header);
  for (int i = 0; i < 4 && ++bytes[i] == 0; ++i) {
  }
}

RpcStatus rawCall(CLIENT*, uint32_t procedure, XdrFilter argumentFilter, void* arguments,
                  XdrFilter resultFilter, void* results, rpc_timeval) {
  RawClientPrivate* raw = g_raw;
  if (raw == nullptr) return RpcFailed;
  XdrStream* stream = &raw->stream;
  // The credential is refreshed as long as it says it can; there is no
  // peer that could make that go on for ever.
  int refreshes = INT_MAX;
  for (;;) {
    stream->op = XdrEncode;
    stream->ops->setPosition(stream, 0);
    stepXid(raw->header);
    int32_t procedureUnit = static_cast<int32_t>(procedure);
    if (!stream->ops->putBytes(stream, raw->header, raw->headerLength) ||
        !stream->ops->putLong(stream, &procedureUnit) ||
        !raw->client.auth->ops->marshal(raw->client.auth, stream) ||
        !orVoid(argumentFilter)(stream, arguments, XDR_NO_BOUND)) {
      return RpcCantEncodeArgs;
    }
    // Without an in-process service the buffer still holds the call, which
    // does not decode as a reply.
    local::serveInProcess();

    stream->op = XdrDecode;
    stream->ops->setPosition(stream, 0);
    rpc_msg reply{};
    reply.reply.accepted.verf = _null_auth;
    reply.reply.accepted.results.where = results;
    reply.reply.accepted.results.filter = orVoid(resultFilter);
    if (!xdr_replymsg(stream, &reply)) {
      releaseVerifier(&reply.reply.accepted.verf);
      return RpcCantDecodeResult;
    }
    RpcError error{};
    if (!settleReply(raw->client.auth, &reply, &error, &refreshes, nullptr, nullptr, nullptr)) {
      return error.status;
    }
  }
}

void rawAbort(CLIENT*) {}

// The status is not kept: the caller's record stays as it was.
void rawGetError(CLIENT*, RpcError*) {}

int32_t rawFreeResults(CLIENT*, XdrFilter resultFilter, void* results) {
  if (g_raw == nullptr) return RpcFailed;
  return freeResultsThrough(&g_raw->stream, resultFilter, results);
}

// The handle is shared and lives on.
void rawDestroy(CLIENT*) {}

int32_t rawControl(CLIENT*, uint32_t, void*) { return 0; }

constexpr ClientOps kRawOps = {rawCall,        rawAbort,   rawGetError,
                               rawFreeResults, rawDestroy, rawControl};

}  // namespace
}  // namespace qv::rpc::client

using namespace qv::rpc::client;

extern "C" QV_EXPORT CLIENT* clntraw_create(uint32_t program, uint32_t version) {
  char* buffer = qv::rpc::local::inProcessBuffer();
  if (buffer == nullptr) return nullptr;
  if (g_raw == nullptr) {
    g_raw = static_cast<RawClientPrivate*>(std::calloc(1, sizeof(RawClientPrivate)));
    if (g_raw == nullptr) return nullptr;
  }
  RawClientPrivate* raw = g_raw;
  raw->headerLength = encodeCallHeader(raw->header, kHeaderCapacity, program, version);
  if (raw->headerLength == 0) std::perror("clnt_raw - Fatal header serialization error.");
  if (raw->stream.ops != nullptr) raw->stream.ops->destroy(&raw->stream);
  xdrmem_create(&raw->stream, buffer, qv::rpc::local::kInProcessBufferSize, XdrEncode);
  raw->client.ops = &kRawOps;
  raw->client.auth = authnone_create();
  raw->client.privateData = raw;
  return &raw->client;
}
