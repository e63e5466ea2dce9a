// qvtool xdr dump: the bytes of an RPC call message as they go on the wire.
// qvtool xdr decode HEX: a call or reply header in words.
#include "cli.h"
#include "message_text.h"
#include "rpc_text.h"

#include <QvONCRPC/auth.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/xdr.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace qvtool {
namespace {

// Shows ONC RPC messages in two ways: one path encodes a sample call and prints its bytes, the
// other turns hexadecimal text back into a header and its fields. Decoding runs from parseHex
// through an optional record mark to the XDR filters, chosen by the message type word, and then to
// printed words or to one JSON record. The stream position after the header tells where arguments
// or results begin, and those are shown as raw bytes. Decoded credentials and verifiers stay in
// the message until the printing is done and are then released with xdr_free. addXdr ties both
// paths to the command line.
void hexDump(const unsigned char* bytes, uint32_t size) {
  for (uint32_t line = 0; line < size; line += 16) {
    std::printf("  %04x ", line);
    // Runs to the full 16 columns even past the end of the data, so that a short last row is
    // padded and its text column still lines up. With 44 bytes the row at 0020 holds 12 bytes and
    // 4 blanks.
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
      // Only printable ASCII, 0x20 to 0x7e, is shown as itself; a control byte or a byte from 0x7f
      // up would disturb the terminal or the column width.
      std::printf("%c", bytes[i] >= 0x20 && bytes[i] < 0x7f ? bytes[i] : '.');
    }
    std::printf("|\n");
  }
}

// Builds a call with fixed header values and two ints, encodes it into a local buffer and prints
// the dump with a legend. The credential comes from the running host and user, so its length
// varies and the offsets after it have to be computed.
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

  // The fixed fields take 48 bytes: six header words, a flavour and a length for each of the two
  // auth parts, and the two ints. The 64 covers them, and each auth body may add up to
  // RPC_MAX_AUTH_BYTES.
  unsigned char buffer[64 + 2 * RPC_MAX_AUTH_BYTES];
  XdrStream stream;
  xdrmem_create(&stream, buffer, sizeof buffer, XdrEncode);
  // The chain stops at the first filter that fails, so the arguments directly follow a complete
  // header or are not written at all.
  const bool encoded = xdr_callmsg(&stream, &message) && xdr_int(&stream, &arguments[0]) &&
                       xdr_int(&stream, &arguments[1]);
  // The position is the number of bytes written and must be read before the stream is destroyed.
  const uint32_t size = stream.ops->getPosition(&stream);
  stream.ops->destroy(&stream);
  // From here on only the lengths and plain values copied into message are used, not the
  // credential bodies reached through auth.
  auth->ops->destroy(auth);
  if (!encoded) {
    std::fprintf(stderr, "qvtool xdr: the call message did not encode\n");
    return 1;
  }

  const uint32_t credential = message.call.cred.length;
  // The credential body starts at byte 32 and XDR pads it to a multiple of four. A length of 45
  // takes 48 bytes, which puts the verifier at 80 (0x50), its length at 0x54 and, with an empty
  // verifier body, the arguments at 0x58.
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

// ---- decode -------------------------------------------------------------------

std::vector<unsigned char> parseHex(const std::vector<std::string>& words) {
  std::string digits;
  for (std::string word : words) {
    // The prefix is accepted just at the start of a word; an x further in is rejected as a
    // non-digit below.
    if (word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0) word.erase(0, 2);
    for (char c : word) {
      if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) throw UsageError{std::string("xdr decode: '") + c + "' is not a hexadecimal digit"};
      digits.push_back(c);
    }
  }
  if (digits.empty()) throw UsageError{"xdr decode: no bytes given"};
  if (digits.size() % 2 != 0) throw UsageError{"xdr decode: an odd number of hexadecimal digits"};
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // Each pair was checked digit by digit above, so stoul has nothing left to reject and its
    // result fits in a byte.
    bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Reads a big-endian 32-bit unit; the caller must make sure that four bytes are there. The bytes
// are widened to uint32_t before shifting, because a first byte such as 0x80 would otherwise be
// shifted into the sign bit of an int.
uint32_t word(const unsigned char* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

const char* flavourName(int32_t flavour) {
  switch (flavour) {
    case AUTH_NONE: return "AUTH_NONE";
    case AUTH_UNIX: return "AUTH_UNIX";
    case AUTH_SHORT: return "AUTH_SHORT";
    default: return "unknown flavour";
  }
}

// Prints flavour and length for any credential or verifier, and looks into the body only when it
// is a non-empty AUTH_UNIX one. A body that does not decode is reported in the output and does not
// fail the command.
void showAuth(const char* what, const opaque_auth& auth) {
  std::printf("  %s: %s (%d), %u bytes\n", what, flavourName(auth.flavour), auth.flavour,
              auth.length);
  if (auth.flavour != AUTH_UNIX || auth.length == 0) return;
  // Starts zeroed so that the decoder finds null pointers and allocates the machine name and group
  // list itself.
  authunix_parms parms{};
  XdrStream stream;
  xdrmem_create(&stream, auth.body, auth.length, XdrDecode);
  if (xdr_authunix_parms(&stream, &parms)) {
    std::printf("    stamp 0x%08x, machine \"%s\", uid %d, gid %d, %u more groups", parms.stamp,
                parms.machinename ? parms.machinename : "", parms.uid, parms.gid, parms.gidCount);
    // The first group follows a colon and the others a blank, as in "2 more groups: 4 20"; without
    // groups the line ends after the count.
    for (uint32_t i = 0; i < parms.gidCount; ++i) std::printf("%s%d", i ? " " : ": ", parms.gids[i]);
    std::printf("\n");
  } else {
    std::printf("    (the AUTH_UNIX parameters do not decode)\n");
  }
  stream.ops->destroy(&stream);
  // Runs on both paths, since a decode that fails late may already have allocated the machine
  // name.
  xdr_free(asXdrFilter(xdr_authunix_parms), &parms);
}

// JSON counterpart of showAuth. The "unix" member has three states: an object when the body
// decodes, null when it does not, and absent for another flavour or an empty body.
JsonObject authRecord(const opaque_auth& auth) {
  JsonObject record;
  record.number("flavour", auth.flavour)
      .text("name", flavourName(auth.flavour))
      .unsignedNumber("length", auth.length);
  if (auth.flavour != AUTH_UNIX || auth.length == 0) return record;
  authunix_parms parms{};
  XdrStream stream;
  xdrmem_create(&stream, auth.body, auth.length, XdrDecode);
  if (xdr_authunix_parms(&stream, &parms)) {
    // The array is put together as text, for example "[4,20]", and handed over with raw so that it
    // is not quoted as a string; no groups give "[]".
    std::string groups = "[";
    for (uint32_t i = 0; i < parms.gidCount; ++i) {
      groups += (i ? "," : "") + std::to_string(parms.gids[i]);
    }
    JsonObject unix;
    unix.unsignedNumber("stamp", parms.stamp)
        .text("machine", parms.machinename ? parms.machinename : "")
        .number("uid", parms.uid)
        .number("gid", parms.gid)
        .raw("groups", groups + "]");
    record.object("unix", unix);
  } else {
    record.null("unix");
  }
  stream.ops->destroy(&stream);
  xdr_free(asXdrFilter(xdr_authunix_parms), &parms);
  return record;
}

// Writes two lower-case digits per byte, high half first and without separators, so the output can
// be fed back to parseHex.
std::string hexText(const unsigned char* bytes, uint32_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint32_t i = 0; i < size; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

void showRest(const char* what, const unsigned char* bytes, uint32_t size) {
  std::printf("  %s: %u bytes\n", what, size);
  if (size > 0) hexDump(bytes, size);
}

// The reply's results are not known here: they are shown as bytes.
int32_t leaveResults(XdrStream*, void*, uint32_t) { return 1; }

// The status name must stay the first word of each text, because replyRecord cuts the text at its
// first blank to get the JSON value.
const char* acceptName(int32_t stat) {
  switch (stat) {
    case SUCCESS: return "SUCCESS (results follow)";
    case PROG_UNAVAIL: return "PROG_UNAVAIL (program not served)";
    case PROG_MISMATCH: return "PROG_MISMATCH (version not served)";
    case PROC_UNAVAIL: return "PROC_UNAVAIL (procedure not served)";
    case GARBAGE_ARGS: return "GARBAGE_ARGS (arguments did not decode)";
    case SYSTEM_ERR: return "SYSTEM_ERR";
    default: return "unknown";
  }
}

// A decoded reply in words; at is where its results start.
void showReply(uint32_t xid, const reply_body& reply, const unsigned char* start, uint32_t size,
               uint32_t at) {
  std::printf("RPC reply, xid 0x%08x\n", xid);
  if (reply.stat == MSG_ACCEPTED) {
    const accepted_reply& accepted = reply.accepted;
    std::printf("  accepted: %s\n", acceptName(accepted.stat));
    showAuth("verifier", accepted.verf);
    if (accepted.stat == PROG_MISMATCH) {
      std::printf("  versions served: %u to %u\n", accepted.mismatch.low, accepted.mismatch.high);
    }
    if (accepted.stat == SUCCESS) showRest("results", start + at, size - at);
    return;
  }
  // Reached just for replies that were not accepted, so the denied part is the one that was
  // decoded.
  const rejected_reply& denied = reply.denied;
  if (denied.stat == RPC_MISMATCH) {
    std::printf("  denied: RPC_MISMATCH, RPC versions served: %u to %u\n", denied.mismatch.low,
                denied.mismatch.high);
  } else {
    std::printf("  denied: AUTH_ERROR, why %d\n", denied.why);
  }
}

// A decoded reply as a --json record; at is where its results start.
void replyRecord(JsonObject& record, uint32_t xid, const reply_body& reply,
                 const unsigned char* start, uint32_t size, uint32_t at) {
  record.text("message", "reply").unsignedNumber("xid", xid);
  if (reply.stat == MSG_ACCEPTED) {
    const accepted_reply& accepted = reply.accepted;
    std::string stat = acceptName(accepted.stat);
    // "PROG_UNAVAIL (program not served)" becomes "PROG_UNAVAIL". A text without a blank, such as
    // "SYSTEM_ERR", is kept whole because find then returns npos.
    stat = stat.substr(0, stat.find(' '));
    record.text("reply", "accepted").text("accept_status", stat).object("verifier",
                                                                        authRecord(accepted.verf));
    if (accepted.stat == PROG_MISMATCH) {
      record.unsignedNumber("low", accepted.mismatch.low).unsignedNumber("high", accepted.mismatch.high);
    }
    // The position comes from a stream over exactly size bytes, so it does not pass size and the
    // subtraction cannot wrap; a reply without results gives an empty string.
    if (accepted.stat == SUCCESS) record.text("results", hexText(start + at, size - at));
  } else if (reply.denied.stat == RPC_MISMATCH) {
    record.text("reply", "denied")
        .text("reject_status", "RPC_MISMATCH")
        .unsignedNumber("low", reply.denied.mismatch.low)
        .unsignedNumber("high", reply.denied.mismatch.high);
  } else {
    record.text("reply", "denied").text("reject_status", "AUTH_ERROR").number("why", reply.denied.why);
  }
  record.line();
}

// Decodes one message and returns the exit status. The JSON record is filled along the way but its
// line is written only after the header has decoded, so a failure leaves just the message on
// stderr.
int decode(const std::vector<std::string>& words, bool json) {
  std::vector<unsigned char> bytes = parseHex(words);
  unsigned char* start = bytes.data();
  auto size = static_cast<uint32_t>(bytes.size());
  // A TCP record: the mark says "last fragment" and the length of the rest.
  JsonObject record;
  // Twelve bytes are the mark plus the 8 needed for xid and message type. The top bit must be set
  // and the lower 31 bits must equal the bytes that follow: 0x80000028 is taken as a mark when
  // exactly 40 bytes come after it. Anything else is read as a message without a mark.
  if (size >= 12 && (word(start) & 0x80000000u) && (word(start) & 0x7FFFFFFFu) == size - 4) {
    if (!json) std::printf("record mark: last fragment, %u bytes\n", size - 4);
    record.boolean("record_mark", true);
    // Moving start and size together keeps later offsets relative to the message itself, as in a
    // datagram.
    start += 4;
    size -= 4;
  } else {
    record.boolean("record_mark", false);
  }
  // Guards the two word reads below, which need 8 bytes.
  if (size < 8) {
    std::fprintf(stderr, "qvtool xdr: %u bytes are not an RPC message header\n", size);
    return kExitFailed;
  }
  const uint32_t xid = word(start);
  const uint32_t direction = word(start + 4);
  XdrStream stream;
  xdrmem_create(&stream, start, size, XdrDecode);
  // Zeroed so that the auth bodies begin as null pointers, which lets the decoder allocate them
  // and xdr_free run after a partial decode.
  rpc_msg message{};
  int status = kExitOk;
  if (direction == CALL) {
    if (!xdr_callmsg(&stream, &message)) {
      std::fprintf(stderr, "qvtool xdr: not a complete RPC call header (%u bytes)\n", size);
      status = kExitFailed;
    } else {
      const call_body& call = message.call;
      const std::string name = programName(call.prog);
      // Must be taken right after the header filter; everything from here to size is the
      // arguments.
      const uint32_t at = stream.ops->getPosition(&stream);
      if (json) {
        record.text("message", "call")
            .unsignedNumber("xid", xid)
            .unsignedNumber("rpc_version", call.rpcvers)
            .unsignedNumber("program", call.prog)
            .text("program_name", name)
            .unsignedNumber("version", call.vers)
            .unsignedNumber("procedure", call.proc)
            .object("credential", authRecord(call.cred))
            .object("verifier", authRecord(call.verf))
            .text("arguments", hexText(start + at, size - at))
            .line();
      } else {
        std::printf("RPC call, xid 0x%08x, RPC version %u\n", xid, call.rpcvers);
        // An empty program name also drops the blank in front of it.
        std::printf("  program %u (0x%08x)%s%s, version %u, procedure %u\n", call.prog,
                    call.prog, name.empty() ? "" : " ", name.c_str(), call.vers, call.proc);
        showAuth("credential", call.cred);
        showAuth("verifier", call.verf);
        showRest("arguments", start + at, size - at);
      }
    }
    // The credential and verifier bodies were still needed by the printing above, so they are
    // released last, also when the header was incomplete.
    xdr_free(asXdrFilter(xdr_opaque_auth), &message.call.cred);
    xdr_free(asXdrFilter(xdr_opaque_auth), &message.call.verf);
  } else if (direction == REPLY) {
    message.reply.accepted.verf = _null_auth;
    // leaveResults accepts without reading, so the stream stops exactly where the results start
    // and the position taken below marks them.
    message.reply.accepted.results = rpc_results{nullptr, leaveResults};
    if (!xdr_replymsg(&stream, &message)) {
      std::fprintf(stderr, "qvtool xdr: not a complete RPC reply header (%u bytes)\n", size);
      status = kExitFailed;
    } else {
      const reply_body& reply = message.reply;
      const uint32_t at = stream.ops->getPosition(&stream);
      if (json) {
        replyRecord(record, xid, reply, start, size, at);
      } else {
        showReply(xid, reply, start, size, at);
      }
    }
    xdr_free(asXdrFilter(xdr_opaque_auth), &message.reply.accepted.verf);
  } else {
    std::fprintf(stderr,
                 "qvtool xdr: message type %u is neither a call (0) nor a reply (1)\n",
                 direction);
    status = kExitFailed;
  }
  stream.ops->destroy(&stream);
  return status;
}

}  // namespace

// Registers the command and its two subcommands. Parsing does not execute anything here: a
// callback just stores the chosen action in run, which is captured by reference and so must
// outlive the parse.
void addXdr(CLI::App& app, Command& run) {
  CLI::App* command = addCommand(app, "xdr", "Show RPC messages as XDR bytes and in words");
  command->require_subcommand(1);
  CLI::App* dump =
      addCommand(*command, "dump", "Hex dump of an encoded RPC call message, each field named");
  dump->callback([&run] { run = xdrDump; });
  // CLI11 writes the option values during parsing, after this function has returned, so they live
  // in shared storage that the callback keeps alive.
  auto words = std::make_shared<std::vector<std::string>>();
  CLI::App* decodeCommand = addCommand(
      *command, "decode", "Decode an RPC call or reply header given in hexadecimal",
      "Decodes an RPC call or reply header given in hexadecimal (blanks and colons are "
      "ignored; a leading TCP record mark is recognised) and shows it in words");
  decodeCommand->add_option("HEX", *words, "The message bytes in hexadecimal")->required();
  auto json = std::make_shared<bool>(false);
  addJsonFlag(decodeCommand, *json,
              "one object for the message (record_mark, message \"call\" or \"reply\", xid; "
              "for a call rpc_version, program, program_name, version, procedure, credential, "
              "verifier, arguments in hex; for a reply reply \"accepted\" with accept_status, "
              "verifier, low/high or results, or \"denied\" with reject_status and low/high "
              "or why)");
  // The stored action holds its own copies of the shared pointers and reads the values when it is
  // run.
  decodeCommand->callback([words, json, &run] { run = [words, json] { return decode(*words, *json); }; });
}

}  // namespace qvtool
