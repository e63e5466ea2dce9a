// Byte compatibility with an independent XDR implementation: the same values
// go through our filters and through libtirpc (tirpc_peer, a separate
// executable), the bytes must be equal, and each side decodes what the other
// encoded. The case names and values mirror tirpc_peer.c.
#include <QvONCRPC/auth.h>
#include <QvONCRPC/rpc_msg.h>
#include <QvONCRPC/xdr.h>

#include "xdr/testing/streams.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

namespace qv::xdr::test {
namespace {

// ---- running the peer -------------------------------------------------------

std::map<std::string, std::string> runPeer(const std::string& arguments) {
  // Reads the peer's whole output, then splits it on whitespace into name and value pairs. Each
  // line must therefore hold exactly two words, which is why empty encodings travel as "-". When
  // popen fails the map is empty; the exit status is not looked at.
  std::map<std::string, std::string> out;
  // popen hands this to a shell, so arguments may hold only case names and hex digits; a '|' would
  // start a pipeline.
  const std::string command = std::string(QV_TIRPC_PEER) + " " + arguments;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::string text;
  std::array<char, 4096> chunk{};
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) text.append(chunk.data(), n);
  std::istringstream lines(text);
  std::string name, value;
  while (lines >> name >> value) out[name] = value;
  return out;
}

// The peer encodes its cases once per process; the tests that need them share the result through
// the function-local static.
const std::map<std::string, std::string>& peerEncodings() {
  static const auto encodings = runPeer("encode");
  return encodings;
}

// ---- the cases ----------------------------------------------------------------

struct PeerCase {
  std::string name;
  // Our encoding of the canonical values, as hex ('|' between record writes).
  std::function<std::string()> encodeOurs;
  // Decodes the given hex with our filters and encodes the result again;
  // "FAIL" when decoding fails or leaves bytes over.
  std::function<std::string(const std::string&)> roundTrip;
};

// Builds a case from one filter that serves encoding, decoding and freeing. V holds the values;
// fill sets the canonical ones for encoding, and prepare sets what a decode needs beforehand and
// the wire doesn't carry. The lambdas keep copies of the functions, so a case outlives the
// arguments it was built from.
template <typename V>
PeerCase memoryCase(std::string name, std::function<void(V&)> fill,
                    std::function<int32_t(XdrStream*, V&)> code,
                    std::function<void(V&)> prepare = nullptr) {
  PeerCase c;
  c.name = std::move(name);
  c.encodeOurs = [fill, code] {
    V v{};
    fill(v);
    const auto bytes = encode([&](XdrStream* s) { return code(s, v); });
    return bytes ? toHex(*bytes) : std::string("FAIL");
  };
  c.roundTrip = [code, prepare](const std::string& hex) {
    V v{};
    if (prepare) prepare(v);
    Decoder d(fromHex(hex));
    std::string result = "FAIL";
    // Leftover bytes count as failure, so a filter that reads too little cannot pass on a matching
    // prefix.
    if (code(&d.stream, v) && d.consumedAll()) {
      const auto again = encode([&](XdrStream* s) { return code(s, v); });
      if (again) result = toHex(*again);
    }
    // Releases what the decode allocated by running the same filter in free mode. It runs after a
    // failed decode too, where pointers the decode never reached still hold their zeroed or
    // prepared values.
    XdrStream freeing{};
    freeing.op = XdrFree;
    code(&freeing, v);
    return result;
  };
  return c;
}

// Scalar values in wire order. Anything narrower than 4 bytes still fills a whole unit, so the
// record encodes to 116 bytes: 19 units of 4 bytes, plus 40 bytes of doubles and 64-bit integers.
struct Numbers {
  int32_t i[3];
  uint32_t ui[2];
  int32_t l;
  uint32_t ul;
  int32_t e;
  int16_t s[2];
  uint16_t us;
  char c[2];
  unsigned char uc[2];
  int32_t b[2];
  float f[2];
  double d[2];
  int64_t q[2];
  uint64_t uq;
};

// Values sit at edges where encoders can differ: INT32_MIN, sign extension of -1 as short and
// char, negative zero, and a boolean of 7, which must travel as 1.
void fillNumbers(Numbers& n) {
  n = {{-5, 0x12345678, INT32_MIN}, {0xFFFFFFFFu, 7}, -2, 0xDEADBEEFu, 3, {-1, 0x1234}, 0xFFFF,
       {static_cast<char>(-1), 'A'}, {0x00, 0x7F}, {7, 0}, {1.5f, -0.0f}, {1.0, -2.5e-300},
       {1, -2}, 0xFEDCBA9876543210ull};
}

int32_t codeNumbers(XdrStream* x, Numbers& n) {
  for (auto& v : n.i) if (!xdr_int(x, &v)) return 0;
  for (auto& v : n.ui) if (!xdr_u_int(x, &v)) return 0;
  if (!xdr_long(x, &n.l) || !xdr_u_long(x, &n.ul) || !xdr_enum(x, &n.e)) return 0;
  for (auto& v : n.s) if (!xdr_short(x, &v)) return 0;
  if (!xdr_u_short(x, &n.us)) return 0;
  for (auto& v : n.c) if (!xdr_char(x, &v)) return 0;
  for (auto& v : n.uc) if (!xdr_u_char(x, &v)) return 0;
  for (auto& v : n.b) if (!xdr_bool(x, &v)) return 0;
  for (auto& v : n.f) if (!xdr_float(x, &v)) return 0;
  for (auto& v : n.d) if (!xdr_double(x, &v)) return 0;
  // The second names on the second values: the same encoding as the peer's quad_t.
  if (!xdr_quad_t(x, &n.q[0]) || !xdr_Long64(x, &n.q[1])) return 0;
  return xdr_ULong64(x, &n.uq);
}

// Unsigned chars on both sides of 0x7F.
using UChars = std::array<unsigned char, 5>;

// Fixed and counted byte data, with lengths on and off a 4-byte boundary. The canonical values
// encode to 64 bytes; for example the 6-byte object takes 4 for its length, 6 of data and 2 of
// padding.
struct Opaques {
  char fixed5[5];
  char fixed8[8];
  char* bytes;
  uint32_t bytesLength;
  XdrNetObj object;
  char* string;
  char* empty;
  char* wrapped;
};

void fillOpaques(Opaques& o) {
  static char bytes[] = {1, 2, 3};
  static char object[] = {9, 8, 7, 6, 5, 4};
  std::memcpy(o.fixed5, "hello", 5);
  std::memcpy(o.fixed8, "8 bytes!", 8);
  o.bytes = bytes;
  o.bytesLength = 3;
  o.object = {6, object};
  o.string = const_cast<char*>("abc");
  o.empty = const_cast<char*>("");
  o.wrapped = const_cast<char*>("hello world");
}

int32_t codeOpaques(XdrStream* x, Opaques& o) {
  return xdr_opaque(x, o.fixed5, 5) && xdr_opaque(x, o.fixed8, 8) &&
         xdr_bytes(x, &o.bytes, &o.bytesLength, 10) && xdr_netobj(x, &o.object) &&
         xdr_string(x, &o.string, 10) && xdr_string(x, &o.empty, 10) &&
         xdr_wrapstring(x, &o.wrapped);
}

struct Node {
  int32_t value;
  Node* next;
};

// Codes a list by recursion: xdr_pointer writes a presence flag and, when it is 1, calls codeNode
// for the next element. The three canonical nodes become 10, 1, 20, 1, 30, 0 after the head's own
// flag. The depth of recursion equals the length of the list.
int32_t codeNode(XdrStream* x, void* object, uint32_t) {
  auto* node = static_cast<Node*>(object);
  void* next = node->next;
  const int32_t ok = xdr_int(x, &node->value) && xdr_pointer(x, &next, sizeof(Node), codeNode);
  // Stored back even on failure, so the free pass can reach nodes allocated before the error.
  node->next = static_cast<Node*>(next);
  return ok;
}

struct Arm {
  int32_t discriminant;
  union {
    int32_t number;
    char* text;
  } u;
};

struct Composites {
  int32_t* array;
  uint32_t arrayCount;
  int16_t vector[3];
  Arm arms[2];
  int32_t* reference;
  Node* list;
  Node* none;
};

void fillComposites(Composites& c) {
  static int32_t array[] = {1, -2, 3};
  static int32_t referenced = 42;
  static Node nodes[3] = {{10, &nodes[1]}, {20, &nodes[2]}, {30, nullptr}};
  c.array = array;
  c.arrayCount = 3;
  c.vector[0] = 1;
  c.vector[1] = 2;
  c.vector[2] = 3;
  c.arms[0].discriminant = 1;
  c.arms[0].u.text = const_cast<char*>("arm");
  c.arms[1].discriminant = 5;
  c.arms[1].u.number = 77;
  c.reference = &referenced;
  c.list = &nodes[0];
  c.none = nullptr;
}

// Pointer fields go through void* locals, the shape the filters take.
int32_t pointerField(XdrStream* x, auto** field, uint32_t size, XdrFilter filter,
                     int32_t (*code)(XdrStream*, void**, uint32_t, XdrFilter)) {
  // int32_t** and Node** do not convert to void**, so the pointer is copied out, coded, and copied
  // back whatever the outcome; memory allocated before a failure thus stays reachable for the free
  // pass.
  void* p = *field;
  const int32_t ok = code(x, &p, size, filter);
  *field = static_cast<std::remove_reference_t<decltype(*field)>>(p);
  return ok;
}

int32_t codeComposites(XdrStream* x, Composites& c) {
  // The null filter ends the table; without it the search for discriminant 5 would run past the
  // array.
  static const XdrDiscrim arms[] = {
      {1, asXdrFilter(xdr_wrapstring)}, {2, asXdrFilter(xdr_int)}, {0, nullptr}};
  void* array = c.array;
  const int32_t arrayOk = xdr_array(x, &array, &c.arrayCount, 10, 4, asXdrFilter(xdr_int));
  c.array = static_cast<int32_t*>(array);
  if (!arrayOk || !xdr_vector(x, c.vector, 3, sizeof(int16_t), asXdrFilter(xdr_short))) return 0;
  for (Arm& arm : c.arms) {
    if (!xdr_union(x, &arm.discriminant, &arm.u, arms, asXdrFilter(xdr_int))) return 0;
  }
  return pointerField(x, &c.reference, 4, asXdrFilter(xdr_int), xdr_reference) &&
         pointerField(x, &c.list, sizeof(Node), codeNode, xdr_pointer) &&
         pointerField(x, &c.none, sizeof(Node), codeNode, xdr_pointer);
}

// The returned struct points at gids, so the array is static.
authunix_parms unixParms() {
  static int32_t gids[] = {100, 4, 27};
  return {0x5F000000, const_cast<char*>("host"), 1000, 100, 3, gids};
}

// The canonical parameters encoded once, for use as the opaque credential body of call_unix. They
// take 36 bytes: 4 of stamp, 8 for "host" with its length, 4 each for uid and gid, and 16 for the
// counted groups. Being static, the bytes outlive the message that points at them.
const Bytes& unixBody() {
  static const Bytes body = [] {
    authunix_parms p = unixParms();
    return *encode([&](XdrStream* s) { return xdr_authunix_parms(s, &p); });
  }();
  return body;
}

// prepareReply stores the address of result inside msg, so a Message must stay where it is once
// prepared.
struct Message {
  rpc_msg msg;
  char* result;
};

void callHead(rpc_msg& m) {
  m.xid = 0x11223344;
  m.direction = CALL;
  m.call = {2, 100000, 2, 3, _null_auth, _null_auth};
}

int32_t codeCall(XdrStream* x, Message& m) { return xdr_callmsg(x, &m.msg); }
int32_t codeReply(XdrStream* x, Message& m) { return xdr_replymsg(x, &m.msg); }

// A reply doesn't say on the wire where its results go or what type they have, so both are set
// here, before encoding and before decoding alike.
void prepareReply(Message& m) {
  m.msg.reply.accepted.verf = _null_auth;
  m.msg.reply.accepted.results = {&m.result, asXdrFilter(xdr_wrapstring)};
}

// Returns a filler for accepted replies. more runs last, so it can replace the verifier that
// prepareReply set. result is filled for every status, though only a SUCCESS reply carries it.
std::function<void(Message&)> accepted(accept_stat stat, std::function<void(Message&)> more = {}) {
  return [stat, more](Message& m) {
    prepareReply(m);
    m.msg.xid = 0x55;
    m.msg.direction = REPLY;
    m.msg.reply.stat = MSG_ACCEPTED;
    m.msg.reply.accepted.stat = stat;
    m.result = const_cast<char*>("result");
    if (more) more(m);
  };
}

std::function<void(Message&)> denied(reject_stat stat, std::function<void(Message&)> more) {
  return [stat, more](Message& m) {
    prepareReply(m);
    m.msg.xid = 0x66;
    m.msg.direction = REPLY;
    m.msg.reply.stat = MSG_DENIED;
    m.msg.reply.denied.stat = stat;
    more(m);
  };
}

struct AuthPair {
  opaque_auth cred;
  opaque_auth verf;
};

// ---- record marking -------------------------------------------------------------

struct Records {
  char first[200];
  int32_t second[2];
  char* third;
  int32_t fourth;
  char fifth[150];
};

void fillRecords(Records& r) {
  // k * 7 is cut to 8 bits, so neighbouring bytes differ: k = 36 gives 252 and k = 37 gives 3. A
  // fragment that lost or repeated bytes would show.
  for (int k = 0; k < 200; ++k) r.first[k] = static_cast<char>(k * 7);
  r.second[0] = 1;
  r.second[1] = 2;
  r.third = const_cast<char*>("tail");
  r.fourth = 3;
  for (int k = 0; k < 150; ++k) r.fifth[k] = static_cast<char>(255 - k);
}

// A second argument of 1 sends the record now; 0 lets it wait in the buffer. With 100-byte buffers
// and 4-byte fragment headers, the first 200 bytes leave as 96 + 96 + 8. Records two to four hold
// 8, 8 and 4 bytes and leave in one 32-byte write, headers included. The last one splits into 96 +
// 54.
int32_t writeRecords(XdrStream* x, Records& r) {
  return xdr_opaque(x, r.first, 200) && xdrrec_endofrecord(x, 1) && xdr_int(x, &r.second[0]) &&
         xdr_int(x, &r.second[1]) && xdrrec_endofrecord(x, 0) && xdr_wrapstring(x, &r.third) &&
         xdrrec_endofrecord(x, 0) && xdr_int(x, &r.fourth) && xdrrec_endofrecord(x, 1) &&
         xdr_opaque(x, r.fifth, 150) && xdrrec_endofrecord(x, 0);
}

// Each record, the first included, has to be entered with xdrrec_skiprecord before its data can be
// read. The order of reads mirrors writeRecords.
int32_t readRecords(XdrStream* x, Records& r) {
  x->op = XdrDecode;
  return xdrrec_skiprecord(x) && xdr_opaque(x, r.first, 200) && xdrrec_skiprecord(x) &&
         xdr_int(x, &r.second[0]) && xdr_int(x, &r.second[1]) && xdrrec_skiprecord(x) &&
         xdr_wrapstring(x, &r.third) && xdrrec_skiprecord(x) && xdr_int(x, &r.fourth) &&
         xdrrec_skiprecord(x) && xdr_opaque(x, r.fifth, 150);
}

// Keeps each write callback as its own entry, since the test compares where the stream breaks its
// output as well as the bytes.
struct Writes {
  std::vector<Bytes> list;
  static int32_t write(void* handle, const void* data, int32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    static_cast<Writes*>(handle)->list.emplace_back(bytes, bytes + length);
    return length;
  }
  std::string hex() const {
    std::string out;
    for (const Bytes& w : list) out += (out.empty() ? "" : "|") + toHex(w);
    return out;
  }
};

// Feeds the stream at most 7 bytes a call, so headers and 4-byte units can arrive split. End of
// data is reported as -1.
struct Pieces {
  Bytes bytes;
  size_t offset = 0;
  static int32_t read(void* handle, void* destination, int32_t maximum) {
    auto* p = static_cast<Pieces*>(handle);
    if (p->offset == p->bytes.size()) return -1;
    const size_t n = std::min({size_t{7}, p->bytes.size() - p->offset, static_cast<size_t>(maximum)});
    std::memcpy(destination, p->bytes.data() + p->offset, n);
    p->offset += n;
    return static_cast<int32_t>(n);
  }
};

// The buffer sizes must equal those in the peer's emitRecords, because they fix where fragments
// end. op is set afterwards since xdrrec_create takes no direction.
std::string emitRecords(Records& r) {
  Writes writes;
  XdrStream x;
  xdrrec_create(&x, 100, 100, &writes, nullptr, Writes::write);
  x.op = XdrEncode;
  const bool ok = writeRecords(&x, r);
  x.ops->destroy(&x);
  return ok ? writes.hex() : "FAIL";
}

// Drops the write separators, leaving plain hex that fromHex and the peer's command line can take.
std::string joined(const std::string& writes) {
  std::string out;
  for (char ch : writes) if (ch != '|') out += ch;
  return out;
}

// Records need a record stream with callbacks, so this case can't use memoryCase. Reading ignores
// the peer's write boundaries, and the second encoding has to reproduce them.
PeerCase recordCase() {
  PeerCase c;
  c.name = "records";
  c.encodeOurs = [] {
    Records r{};
    fillRecords(r);
    return emitRecords(r);
  };
  c.roundTrip = [](const std::string& writes) {
    Pieces source{fromHex(joined(writes))};
    XdrStream x;
    xdrrec_create(&x, 100, 100, &source, Pieces::read, nullptr);
    Records r{};
    std::string result = readRecords(&x, r) ? emitRecords(r) : "FAIL";
    x.ops->destroy(&x);
    xdr_free(asXdrFilter(xdr_wrapstring), &r.third);
    return result;
  };
  return c;
}

// Names must match kCases in tirpc_peer.c, plus records, because they key the peer's output. A
// case added on one side alone makes PeerRuns fail.
const std::vector<PeerCase>& cases() {
  static const std::vector<PeerCase> all = [] {
    std::vector<PeerCase> v;
    v.push_back(memoryCase<Numbers>("numbers", fillNumbers, codeNumbers));
    v.push_back(memoryCase<UChars>(
        "uchar", [](UChars& u) { u = {0x00, 0x7F, 0x80, 0xC0, 0xFF}; },
        [](XdrStream* x, UChars& u) {
          for (auto& value : u) if (!xdr_u_char(x, &value)) return 0;
          return 1;
        }));
    v.push_back(memoryCase<Opaques>("opaques", fillOpaques, codeOpaques));
    v.push_back(memoryCase<Composites>("composites", fillComposites, codeComposites));
    v.push_back(memoryCase<Message>("call_none", [](Message& m) { callHead(m.msg); }, codeCall));
    v.push_back(memoryCase<Message>(
        "call_unix",
        [](Message& m) {
          callHead(m.msg);
          m.msg.call.cred = {AUTH_UNIX,
                             reinterpret_cast<char*>(const_cast<uint8_t*>(unixBody().data())),
                             static_cast<uint32_t>(unixBody().size())};
        },
        codeCall));
    v.push_back(memoryCase<Message>(
        "call_padded",
        [](Message& m) {
          callHead(m.msg);
          m.msg.call.cred = {9, const_cast<char*>("abcde"), 5};
          m.msg.call.verf = {3, const_cast<char*>("xy"), 2};
        },
        codeCall));
    struct Reply {
      const char* name;
      std::function<void(Message&)> fill;
    };
    const Reply replies[] = {
        {"reply_success", accepted(SUCCESS)},
        {"reply_short_verifier", accepted(SUCCESS,
                                          [](Message& m) {
                                            m.msg.reply.accepted.verf = {
                                                AUTH_SHORT, const_cast<char*>("short!"), 6};
                                          })},
        {"reply_prog_unavail", accepted(PROG_UNAVAIL)},
        {"reply_prog_mismatch",
         accepted(PROG_MISMATCH, [](Message& m) { m.msg.reply.accepted.mismatch = {2, 4}; })},
        {"reply_proc_unavail", accepted(PROC_UNAVAIL)},
        {"reply_garbage_args", accepted(GARBAGE_ARGS)},
        {"reply_system_err", accepted(SYSTEM_ERR)},
        {"reply_rpc_mismatch",
         denied(RPC_MISMATCH, [](Message& m) { m.msg.reply.denied.mismatch = {2, 2}; })},
        {"reply_auth_error",
         denied(AUTH_ERROR, [](Message& m) { m.msg.reply.denied.why = AUTH_TOOWEAK; })},
    };
    for (const Reply& r : replies) {
      v.push_back(memoryCase<Message>(r.name, r.fill, codeReply, prepareReply));
    }
    v.push_back(memoryCase<authunix_parms>(
        "authunix_parms", [](authunix_parms& p) { p = unixParms(); },
        [](XdrStream* x, authunix_parms& p) { return xdr_authunix_parms(x, &p); }));
    // The filter for decoding comes from memoryCase, but encodeOurs is replaced so that the bytes
    // come from a real authnone handle. The empty filler is therefore never called.
    PeerCase none = memoryCase<AuthPair>(
        "authnone_marshal", [](AuthPair&) {},
        [](XdrStream* x, AuthPair& a) {
          return xdr_opaque_auth(x, &a.cred) && xdr_opaque_auth(x, &a.verf);
        });
    none.encodeOurs = [] {
      RpcAuth* auth = authnone_create();
      const auto bytes = encode([&](XdrStream* s) { return auth->ops->marshal(auth, s); });
      return bytes ? toHex(*bytes) : std::string("FAIL");
    };
    v.push_back(none);
    v.push_back(recordCase());
    return v;
  }();
  return all;
}

// Also catches a peer that couldn't be started, which yields an empty map.
TEST(PeerCompatibility, PeerRuns) {
  ASSERT_EQ(peerEncodings().size(), cases().size()) << "peer " << QV_TIRPC_PEER;
}

// Unsigned chars travel zero-extended (0xC0 as 000000C0); both decoders
// keep the low 8 bits, so the sign-extended form that older senders of ours
// wrote still reads back as the same values on either side.
TEST(PeerCompatibility, SignExtendedUnsignedCharsDecodeOnBothSides) {
  const std::string oldForm = "00000000" "0000007f" "ffffff80" "ffffffc0" "ffffffff";
  const std::string zeroExtended = "00000000" "0000007f" "00000080" "000000c0" "000000ff";
  ASSERT_EQ(peerEncodings().count("uchar"), 1u);
  EXPECT_EQ(peerEncodings().at("uchar"), zeroExtended);
  Decoder theirs(fromHex(oldForm));
  const std::array<unsigned char, 5> expected{0x00, 0x7F, 0x80, 0xC0, 0xFF};
  for (unsigned char want : expected) {
    unsigned char value = 0;
    ASSERT_TRUE(xdr_u_char(&theirs.stream, &value));
    EXPECT_EQ(value, want);
  }
  EXPECT_EQ(runPeer("decode uchar " + oldForm)["uchar"], zeroExtended);
}

TEST(PeerCompatibility, OurEncodingsEqualThePeers) {
  for (const PeerCase& c : cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peerEncodings().count(c.name));
    EXPECT_EQ(c.encodeOurs(), peerEncodings().at(c.name));
  }
}

TEST(PeerCompatibility, WeDecodeWhatThePeerEncoded) {
  for (const PeerCase& c : cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peerEncodings().count(c.name));
    const std::string& theirs = peerEncodings().at(c.name);
    EXPECT_EQ(c.roundTrip(theirs), theirs);
  }
}

// Sends all cases in a single peer run as name and hex pairs. The records lose their '|' on the
// way in, while the answer is compared with it, so the peer must rebuild the same writes.
TEST(PeerCompatibility, PeerDecodesWhatWeEncoded) {
  std::string arguments = "decode";
  std::map<std::string, std::string> ours;
  for (const PeerCase& c : cases()) {
    ours[c.name] = c.encodeOurs();
    arguments += " " + c.name + " " + (c.name == "records" ? joined(ours[c.name]) : ours[c.name]);
  }
  const auto decoded = runPeer(arguments);
  for (const PeerCase& c : cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(decoded.count(c.name));
    EXPECT_EQ(decoded.at(c.name), ours[c.name]);
  }
}

// libtirpc stamps its own credential, so the two agree on every byte but
// the stamp, and each side reads the other's parameters.
TEST(PeerCompatibility, AuthUnixCredentialsAgreeButForTheStamp) {
  const auto peer = runPeer("authunix");
  ASSERT_TRUE(peer.count("authunix"));
  const Bytes theirs = fromHex(peer.at("authunix"));

  const int32_t gids[] = {100, 4, 27};
  // authunix_create stamps the credential with the current time, so the clock is read on both
  // sides to bound it.
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  RpcAuth* auth = authunix_create("peerhost", 1000, 100, 3, gids);
  const auto after = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_NE(auth, nullptr);
  const auto ours = encode([&](XdrStream* s) { return auth->ops->marshal(auth, s); });
  auth->ops->destroy(auth);
  ASSERT_TRUE(ours.has_value());
  ASSERT_EQ(ours->size(), theirs.size());
  constexpr size_t kStamp = 8;  // after flavour and length
  for (size_t i = 0; i < theirs.size(); ++i) {
    // Skips bytes 8 to 11, the stamp unit; of the 56 bytes the other 52 must agree.
    if (i >= kStamp && i < kStamp + 4) continue;
    EXPECT_EQ((*ours)[i], theirs[i]) << "byte " << i;
  }
  Decoder mine(*ours);
  AuthPair pair{};
  ASSERT_TRUE(xdr_opaque_auth(&mine.stream, &pair.cred) && xdr_opaque_auth(&mine.stream, &pair.verf));
  // The credential body is itself XDR data, so it gets a decoder of its own.
  Decoder body(Bytes(pair.cred.body, pair.cred.body + pair.cred.length));
  authunix_parms parms{};
  ASSERT_TRUE(xdr_authunix_parms(&body.stream, &parms));
  EXPECT_GE(parms.stamp, before);
  EXPECT_LE(parms.stamp, after);
  // pair and parms are decoded into again below, so this round's allocations are released first.
  xdr_free(asXdrFilter(xdr_authunix_parms), &parms);
  xdr_free(asXdrFilter(xdr_opaque_auth), &pair.cred);
  xdr_free(asXdrFilter(xdr_opaque_auth), &pair.verf);

  Decoder d(theirs);
  ASSERT_TRUE(xdr_opaque_auth(&d.stream, &pair.cred) && xdr_opaque_auth(&d.stream, &pair.verf));
  EXPECT_EQ(pair.cred.flavour, AUTH_UNIX);
  EXPECT_EQ(pair.verf.flavour, AUTH_NONE);
  Decoder theirBody(Bytes(pair.cred.body, pair.cred.body + pair.cred.length));
  ASSERT_TRUE(xdr_authunix_parms(&theirBody.stream, &parms));
  EXPECT_TRUE(theirBody.consumedAll());
  EXPECT_STREQ(parms.machinename, "peerhost");
  EXPECT_EQ(parms.uid, 1000);
  EXPECT_EQ(parms.gid, 100);
  ASSERT_EQ(parms.gidCount, 3u);
  EXPECT_EQ(parms.gids[2], 27);
  xdr_free(asXdrFilter(xdr_authunix_parms), &parms);
  xdr_free(asXdrFilter(xdr_opaque_auth), &pair.cred);
  xdr_free(asXdrFilter(xdr_opaque_auth), &pair.verf);
}

}  // namespace
}  // namespace qv::xdr::test
