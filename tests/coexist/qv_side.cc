// Our side of the coexistence test: calls only this library, through its
// public headers. Built into a shared object of its own that links
// libQvONCRPC, so its references bind to our version node.
#include <QvONCRPC/clnt.h>
#include <QvONCRPC/svc.h>
#include <QvONCRPC/xdr.h>

#include <cstring>
#include <thread>

namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kIncrement = 1;

// Procedure 0 gets an empty reply, the usual RPC ping. Procedure 1 takes an int and sends back
// that int plus one.
void increment(svc_req* request, SVCXPRT* transport) {
  if (request->procedure == 0) {
    svc_sendreply(transport, asXdrFilter(xdr_void), nullptr);
    return;
  }
  int32_t value = 0;
  // The order matters: arguments are decoded only once the procedure is known to be 1, and value
  // is used only if decoding worked.
  if (request->procedure != kIncrement ||
      !transport->ops->getArgs(transport, asXdrFilter(xdr_int), &value)) {
    svcerr_noproc(transport);
    return;
  }
  ++value;
  svc_sendreply(transport, asXdrFilter(xdr_int), &value);
}

// Joinable only after qv_side_serve has succeeded. It must be joined before static destruction,
// since destroying a joinable std::thread calls std::terminate.
std::thread g_serving;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int qv_side_xdr(void) {
  char buffer[64];
  XdrStream stream;
  xdrmem_create(&stream, buffer, sizeof buffer, XdrEncode);
  int32_t value = 0x01020304;
  char text[] = "ours";
  char* pointer = text;
  if (!xdr_int(&stream, &value, XDR_NO_BOUND) || !xdr_string(&stream, &pointer, 64)) return 1;
  // Big-endian int, then the string's length 4 and its bytes. Four characters need no padding, so
  // the encoding is exactly 12 bytes.
  const unsigned char expected[] = {1, 2, 3, 4, 0, 0, 0, 4, 'o', 'u', 'r', 's'};
  if (std::memcmp(buffer, expected, sizeof expected) != 0) return 2;
  xdrmem_create(&stream, buffer, sizeof expected, XdrDecode);
  int32_t back = 0;
  // Starts null so that decoding allocates the string, which xdr_free releases below.
  char* decoded = nullptr;
  if (!xdr_int(&stream, &back, XDR_NO_BOUND) || !xdr_string(&stream, &decoded, 64)) return 3;
  const bool same = back == value && std::strcmp(decoded, "ours") == 0;
  xdr_free(asXdrFilter(xdr_wrapstring), &decoded);
  return same ? 0 : 4;
}

// Serves program over UDP and TCP, registered with the host's port mapper.
__attribute__((visibility("default"))) int qv_side_serve(uint32_t program) {
  SVCXPRT* udp = svcudp_create(-1);
  SVCXPRT* tcp = svctcp_create(-1, 0, 0);
  if (udp == nullptr || tcp == nullptr) return 1;
  // 17 and 6 are the IP protocol numbers of UDP and TCP.
  if (!svc_register(udp, program, kVersion, increment, 17) ||
      !svc_register(tcp, program, kVersion, increment, 6)) {
    return 2;
  }
  // svc_run blocks while serving, so it gets a thread of its own, started once both transports are
  // registered.
  g_serving = std::thread(svc_run);
  return 0;
}

__attribute__((visibility("default"))) void qv_side_stop(void) {
  // Makes a stop without a running service, or a second stop, a no-op.
  if (!g_serving.joinable()) return;
  svc_run_stop();
  g_serving.join();
}

__attribute__((visibility("default"))) int qv_side_call(uint32_t program, const char* protocol) {
  CLIENT* client = clnt_create("127.0.0.1", program, kVersion, protocol);
  if (client == nullptr) return 1;
  int32_t value = 41;
  int32_t result = 0;
  const RpcStatus status =
      client->ops->call(client, kIncrement, asXdrFilter(xdr_int), &value, asXdrFilter(xdr_int),
                        &result, rpc_timeval{5, 0});
  client->ops->destroy(client);
  return status == RpcSuccess && result == 42 ? 0 : 2;
}

}  // extern "C"
