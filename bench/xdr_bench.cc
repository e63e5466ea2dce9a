// XDR costs on the paths every RPC call takes: the call header with its
// credential, counted opaque data, strings, and a record through the
// record-marking stream.
#include <QvONCRPC/auth.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/xdr.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kAuthNone = 0;
constexpr int kAuthUnix = 1;

// An AUTH_UNIX handle as a typical client builds it, or the shared
// AUTH_NONE one; the caller destroys what it got.
RpcAuth* makeAuth(int flavour) {
  if (flavour == kAuthNone) return authnone_create();
  const int32_t gids[] = {1000, 4, 24, 27};
  return authunix_create("build-host.example", 1000, 1000, 4, gids);
}

rpc_msg callMessage(const RpcAuth* auth) {
  rpc_msg m{};
  m.xid = 0x5A17C0DE;
  m.direction = CALL;
  m.call = {RPC_MSG_VERSION, 100003, 3, 7, auth->cred, auth->verf};
  return m;
}

void CallMsgEncode(benchmark::State& state) {
  RpcAuth* auth = makeAuth(static_cast<int>(state.range(0)));
  if (auth == nullptr) return state.SkipWithError("no auth handle");
  rpc_msg m = callMessage(auth);
  Bytes buffer(1024);
  XdrStream s;
  xdrmem_create(&s, buffer.data(), static_cast<uint32_t>(buffer.size()), XdrEncode);
  uint32_t length = 0;
  for (auto _ : state) {
    s.ops->setPosition(&s, 0);
    if (!xdr_callmsg(&s, &m)) {
      state.SkipWithError("encode failed");
      break;
    }
    length = s.ops->getPosition(&s);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  state.counters["wire_bytes"] = length;
  auth->ops->destroy(auth);
}

// Decodes as a server does: the credential and verifier bodies are
// allocated by the decode and released again with xdr_free.
void CallMsgDecode(benchmark::State& state) {
  RpcAuth* auth = makeAuth(static_cast<int>(state.range(0)));
  if (auth == nullptr) return state.SkipWithError("no auth handle");
  rpc_msg original = callMessage(auth);
  Bytes wire(1024);
  XdrStream s;
  xdrmem_create(&s, wire.data(), static_cast<uint32_t>(wire.size()), XdrEncode);
  if (!xdr_callmsg(&s, &original)) return state.SkipWithError("encode failed");
  const uint32_t length = s.ops->getPosition(&s);
  for (auto _ : state) {
    xdrmem_create(&s, wire.data(), length, XdrDecode);
    rpc_msg m{};
    if (!xdr_callmsg(&s, &m) || m.call.cred.length != original.call.cred.length) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(m);
    xdr_free(asXdrFilter(xdr_callmsg), &m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  auth->ops->destroy(auth);
}

BENCHMARK(CallMsgEncode)->ArgName("auth_unix")->Arg(kAuthNone)->Arg(kAuthUnix);
BENCHMARK(CallMsgDecode)->ArgName("auth_unix")->Arg(kAuthNone)->Arg(kAuthUnix);

// Counted opaque data into and out of a memory stream; the decode fills the
// caller's buffer (no allocation), as result filters with fixed areas do.
void BytesEncode(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  std::vector<char> payload(size, '\x5A');
  Bytes wire(size + 8);
  XdrStream s;
  xdrmem_create(&s, wire.data(), static_cast<uint32_t>(wire.size()), XdrEncode);
  char* bytes = payload.data();
  uint32_t count = size;
  for (auto _ : state) {
    s.ops->setPosition(&s, 0);
    if (!xdr_bytes(&s, &bytes, &count, size)) {
      state.SkipWithError("encode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BytesDecode(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  std::vector<char> payload(size, '\x5A');
  Bytes wire(size + 8);
  XdrStream s;
  xdrmem_create(&s, wire.data(), static_cast<uint32_t>(wire.size()), XdrEncode);
  char* bytes = payload.data();
  uint32_t count = size;
  if (!xdr_bytes(&s, &bytes, &count, size)) return state.SkipWithError("encode failed");
  std::vector<char> out(size);
  for (auto _ : state) {
    xdrmem_create(&s, wire.data(), static_cast<uint32_t>(wire.size()), XdrDecode);
    char* into = out.data();
    if (!xdr_bytes(&s, &into, &count, size) || count != size) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

BENCHMARK(BytesEncode)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BytesDecode)->Arg(1024)->Arg(64 * 1024);

// A string of typical argument length (a name, a path).
void StringEncode(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  std::string text(size, 'p');
  char* string = text.data();
  Bytes wire(size + 8);
  XdrStream s;
  xdrmem_create(&s, wire.data(), static_cast<uint32_t>(wire.size()), XdrEncode);
  for (auto _ : state) {
    s.ops->setPosition(&s, 0);
    if (!xdr_string(&s, &string, 1024)) {
      state.SkipWithError("encode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// Decodes into a null pointer, so the string is allocated and freed each
// time, as a server's argument decode does.
void StringDecode(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  std::string text(size, 'p');
  char* string = text.data();
  Bytes wire(size + 8);
  XdrStream s;
  xdrmem_create(&s, wire.data(), static_cast<uint32_t>(wire.size()), XdrEncode);
  if (!xdr_string(&s, &string, 1024)) return state.SkipWithError("encode failed");
  for (auto _ : state) {
    xdrmem_create(&s, wire.data(), static_cast<uint32_t>(wire.size()), XdrDecode);
    char* decoded = nullptr;
    if (!xdr_string(&s, &decoded, 1024)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(decoded);
    xdr_free(asXdrFilter(xdr_wrapstring), &decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

BENCHMARK(StringEncode)->Arg(16)->Arg(256);
BENCHMARK(StringDecode)->Arg(16)->Arg(256);

// In-memory byte stream between an encoding and a decoding record stream.
struct Pipe {
  Bytes bytes;
  size_t offset = 0;

  static int32_t write(void* handle, const void* data, int32_t length) {
    auto* pipe = static_cast<Pipe*>(handle);
    const auto* p = static_cast<const uint8_t*>(data);
    pipe->bytes.insert(pipe->bytes.end(), p, p + length);
    return length;
  }
  static int32_t read(void* handle, void* destination, int32_t maximum) {
    auto* pipe = static_cast<Pipe*>(handle);
    if (pipe->offset == pipe->bytes.size()) return -1;
    const size_t n = std::min(pipe->bytes.size() - pipe->offset, static_cast<size_t>(maximum));
    std::memcpy(destination, pipe->bytes.data() + pipe->offset, n);
    pipe->offset += n;
    return static_cast<int32_t>(n);
  }
};

// One 8 KiB opaque record encoded, marked into fragments of the default
// buffer size, and decoded again: the framing cost of a TCP call.
void RecordRoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  Pipe pipe;
  pipe.bytes.reserve(2 * size);
  XdrStream out;
  XdrStream in;
  xdrrec_create(&out, 0, 0, &pipe, Pipe::read, Pipe::write);
  xdrrec_create(&in, 0, 0, &pipe, Pipe::read, Pipe::write);
  if (out.ops == nullptr || in.ops == nullptr) return state.SkipWithError("no record stream");
  out.op = XdrEncode;
  in.op = XdrDecode;
  std::vector<char> payload(size, '\x3C');
  std::vector<char> received(size);
  for (auto _ : state) {
    pipe.bytes.clear();
    pipe.offset = 0;
    char* bytes = payload.data();
    uint32_t count = size;
    char* into = received.data();
    uint32_t got = 0;
    if (!xdr_bytes(&out, &bytes, &count, size) || !xdrrec_endofrecord(&out, 1) ||
        !xdrrec_skiprecord(&in) || !xdr_bytes(&in, &into, &got, size) || got != size) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  out.ops->destroy(&out);
  in.ops->destroy(&in);
}

BENCHMARK(RecordRoundTrip)->Arg(8 * 1024);

}  // namespace
