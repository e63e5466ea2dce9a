// qvtool xdr: the bytes of an RPC call message as they go on the wire.
#include "commands.h"

#include <QvONCRPC/auth.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/xdr.h>

#include <cstdio>

namespace qvtool {
namespace {

// Encodes one sample RPC call with an AUTH_UNIX credential and prints its bytes beside a legend of
// field offsets. xdrDump fills the message, runs it through a memory stream, and passes the
// written bytes to the hex dump, which pads its last row to keep the text column aligned. A
// missing credential or a failed encode ends with a message on stderr and status 1.
void hexDump(const unsigned char* bytes, uint32_t size) {
  for (uint32_t line = 0; line < size; line += 16) {
    std::printf("  %04x ", line);
    for (uint32_t i = line; i < line + 16; ++i) {
      if (i % 8 == 0) std::printf(" ");
      if (i < size) {
        std::printf("%02x ", bytes[i]);
      } else {
        std::printf("   ");
      }
    }
    std::printf(" |");
    for (uint32_t i = line; i < line + 16 && i < size; ++i) {
      std::printf("%c", bytes[i] >= 0x20 && bytes[i] < 0x7f ? bytes[i] : '.');
    }
    std::printf("|\n");
  }
}

}  // namespace

int xdrDump() {
  RpcAuth* auth = authunix_create_default();
  if (auth == nullptr) {
    std::fprintf(stderr, "qvtool xdr: no AUTH_UNIX credential (host name unavailable?)\n");
    return 1;
  }
  rpc_msg message{};
  message.xid = 0x00c0ffee;
  message.direction = CALL;
  message.call.rpcvers = RPC_MSG_VERSION;
  message.call.prog = 0x20000099;
  message.call.vers = 1;
  message.call.proc = 1;
  message.call.cred = auth->cred;
  message.call.verf = auth->verf;
  // A call of "add" carries its two ints after the header.
  int32_t arguments[2] = {20, 22};

  // Room for 48 bytes of fixed fields and arguments, plus the largest body for both credential and
  // verifier.
  unsigned char buffer[64 + 2 * RPC_MAX_AUTH_BYTES];
  XdrStream stream;
  xdrmem_create(&stream, buffer, sizeof buffer, XdrEncode);
  const bool encoded = xdr_callmsg(&stream, &message) && xdr_int(&stream, &arguments[0]) &&
                       xdr_int(&stream, &arguments[1]);
  // Taken while the stream still exists; it is the count of bytes written, not the size of the
  // buffer.
  const uint32_t size = stream.ops->getPosition(&stream);
  stream.ops->destroy(&stream);
  auth->ops->destroy(auth);
  if (!encoded) {
    std::fprintf(stderr, "qvtool xdr: the call message did not encode\n");
    return 1;
  }

  const uint32_t credential = message.call.cred.length;
  // XDR pads the body to a multiple of four: a 30-byte credential occupies 32 bytes from offset
  // 32, so the verifier starts at 64 (0x40) and, with an empty body, the arguments at 72 (0x48).
  const uint32_t verifier = 32 + (credential + 3) / 4 * 4;
  const uint32_t argumentsAt = verifier + 8 + (message.call.verf.length + 3) / 4 * 4;
  std::printf("RPC call: xid 0x%08x, program 0x%08x version %u procedure %u, "
              "AUTH_UNIX credential, arguments (%d, %d): %u bytes\n",
              message.xid, message.call.prog, message.call.vers, message.call.proc,
              arguments[0], arguments[1], size);
  hexDump(buffer, size);
  std::printf("  0000 xid, 0004 message type (0 call), 0008 RPC version (2), 000c program,\n"
              "  0010 version, 0014 procedure, 0018 credential flavour (1 AUTH_UNIX),\n"
              "  001c credential length (%u), 0020 credential: stamp, machine name, uid, gid,\n"
              "  groups; %04x verifier flavour (0 AUTH_NONE), %04x verifier length (0),\n"
              "  %04x arguments\n",
              credential, verifier, verifier + 4, argumentsAt);
  return 0;
}

}  // namespace qvtool
