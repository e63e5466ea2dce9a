// The port mapper client: mapping-list filter, lookups against fake port
// mappers and clnt_create's use of them. Tests that bind port 111 run in a
// private network namespace.
#include "rpc/client/testing/fakes.h"
#include "tests/support/hosts.h"
#include "tests/support/netns.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

using namespace qvtest::rpc;
using std::chrono::milliseconds;

// A macro because GTEST_SKIP returns from the function it stands in, which must be the test body
// itself.
#define ENTER_PRIVATE_NETWORK()                                     \
  do {                                                              \
    std::string why;                                                \
    if (!qvtest::enterPrivateNetworkNamespace(&why)) GTEST_SKIP() << why; \
  } while (0)

// The filter wants the address of the head, so the parameter serves as that variable. An element
// takes 20 bytes and the end marker 4, so the buffer holds 51 mappings; a longer list fails and
// gives empty bytes.
Bytes encodeList(pmaplist* head) {
  Bytes buffer(1024);
  XdrStream stream;
  xdrmem_create(&stream, buffer.data(), static_cast<uint32_t>(buffer.size()), XdrEncode);
  if (!xdr_pmaplist(&stream, &head)) return {};
  buffer.resize(stream.ops->getPosition(&stream));
  return buffer;
}

TEST(XdrPmaplist, EncodesDecodesAndFreesAList) {
  pmaplist third{{100003, 3, 17, 2049}, nullptr};
  pmaplist second{{100000, 2, 6, 111}, &third};
  pmaplist first{{100000, 2, 17, 111}, &second};
  const Bytes wire = encodeList(&first);
  Bytes expected;
  for (const pmaplist* e = &first; e != nullptr; e = e->next) {
    // The leading 1 is the marker that says another element follows; the four fields of the
    // mapping come after it.
    for (uint32_t unit : {1u, e->map.prog, e->map.vers, e->map.prot, e->map.port}) {
      putUnit(&expected, unit);
    }
  }
  putUnit(&expected, 0);
  EXPECT_EQ(wire, expected);
  // An empty list is just the end marker.
  EXPECT_EQ(encodeList(nullptr), Bytes({0, 0, 0, 0}));

  Bytes copy = wire;
  XdrStream stream;
  xdrmem_create(&stream, copy.data(), static_cast<uint32_t>(copy.size()), XdrDecode);
  // Must start as null: decoding allocates an element where the link is null.
  pmaplist* head = nullptr;
  ASSERT_TRUE(xdr_pmaplist(&stream, &head));
  size_t count = 0;
  // The expected list drives the loop. A decoded list that is too short stops at the assertion
  // instead of dereferencing null, and one that is too long fails the check on the last element.
  for (const pmaplist *got = head, *want = &first; want != nullptr;
       got = got->next, want = want->next, ++count) {
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->map.prog, want->map.prog);
    EXPECT_EQ(got->map.vers, want->map.vers);
    EXPECT_EQ(got->map.prot, want->map.prot);
    EXPECT_EQ(got->map.port, want->map.port);
    if (want->next == nullptr) {
      EXPECT_EQ(got->next, nullptr);
    }
  }
  EXPECT_EQ(count, 3u);
  EXPECT_TRUE(xdr_free(asXdrFilter(xdr_pmaplist), &head));
  EXPECT_EQ(head, nullptr);
}

TEST(XdrPmaplist, TruncatedListFailsAndWhatWasDecodedCanBeFreed) {
  pmaplist second{{100000, 2, 6, 111}, nullptr};
  pmaplist first{{100000, 2, 17, 111}, &second};
  Bytes wire = encodeList(&first);
  // The whole list is 20 + 20 + 4 = 44 bytes. Cutting it to 36 removes the end marker and the port
  // of the second mapping.
  wire.resize(wire.size() - 8);  // the second mapping is cut
  XdrStream stream;
  xdrmem_create(&stream, wire.data(), static_cast<uint32_t>(wire.size()), XdrDecode);
  pmaplist* head = nullptr;
  EXPECT_FALSE(xdr_pmaplist(&stream, &head));
  // Decoding links elements as it goes, so a failure leaves the earlier ones attached to head and
  // the caller has to free them.
  EXPECT_NE(head, nullptr);
  EXPECT_TRUE(xdr_free(asXdrFilter(xdr_pmaplist), &head));  // the sanitizer build sees leaks
  EXPECT_EQ(head, nullptr);
}

// The reply repeats the xid of the call, by which a client matches the two.
Bytes portReply(const Bytes& call, uint32_t port) {
  Bytes tail;
  putUnit(&tail, port);
  return acceptedReply(xidOf(call), 0, tail);
}

// Serves calls on one connection until the server stops or no full record comes, which covers a
// closed connection and 3 s of silence.
void answerPort(TcpFakeServer& server, int connection, uint32_t port) {
  Bytes call;
  while (!server.stopping() && readRecord(connection, &call, 3000)) {
    server.note(call);
    sendAll(connection, asRecord(portReply(call, port)));
  }
}

// Reading on keeps the connection open, so the client runs into its time-out and not into a closed
// connection. The short wait of 100 ms lets the loop notice soon that the server is stopping.
void neverAnswer(TcpFakeServer& server, int connection) {
  Bytes call;
  while (!server.stopping()) {
    if (readRecord(connection, &call, 100)) server.note(call);
  }
}

TEST(PmapGetport, AsksOverTheRequestedTransportFirstThenTheOther) {
  ENTER_PRIVATE_NETWORK();
  struct Case {
    uint32_t protocol;
    bool udpAnswers;
  };
  // In both cases the transport asked first is the silent one, so the answer 4242 can come only
  // from the second: TCP for a UDP question, UDP for a TCP question.
  for (const Case c : {Case{PMAP_PROTOCOL_UDP, false}, Case{PMAP_PROTOCOL_TCP, true}}) {
    SCOPED_TRACE(c.protocol);
    UdpFakeServer udp(
        [&c](UdpFakeServer& self, const Datagram& call) {
          if (c.udpAnswers) self.reply(call, portReply(call.bytes, 4242));
        },
        PMAP_PORT);
    TcpFakeServer tcp(
        [&c](TcpFakeServer& self, int connection) {
          if (c.udpAnswers) {
            neverAnswer(self, connection);
          } else {
            answerPort(self, connection, 4242);
          }
        },
        PMAP_PORT);
    ASSERT_TRUE(udp.ok() && tcp.ok());
    sockaddr_in address = loopback(0);
    EXPECT_EQ(pmap_getport(&address, 0x20000777, 3, c.protocol), 4242);
    EXPECT_EQ(address.sin_port, 0);
    // A single datagram even when UDP is silent: the lookup uses 1 s both as retry interval and as
    // total time-out, so the call ends without a second send.
    ASSERT_EQ(udp.received().size(), 1u);
    ASSERT_EQ(tcp.connections(), 1);
    const Bytes question = udp.received()[0].bytes;
    EXPECT_EQ(procedureOf(question), PMAPPROC_GETPORT);
    // The call header takes 24 bytes (xid, message type, RPC version, program, version,
    // procedure), and the empty credential and verifier 8 each, so the arguments start at 40.
    EXPECT_EQ(unitAt(question, 40), 0x20000777u);  // after the 16 bytes of AUTH_NONE
    EXPECT_EQ(unitAt(question, 44), 3u);
    EXPECT_EQ(unitAt(question, 48), c.protocol);
    EXPECT_EQ(unitAt(question, 52), 0u);
    // Both servers are asked in either case, so only the arrival times show which transport came
    // first.
    const bool udpFirst = udp.received()[0].at < tcp.firstConnection();
    EXPECT_EQ(udpFirst, c.protocol == PMAP_PROTOCOL_UDP);
  }
}

TEST(PmapGetport, UnregisteredProgramAndMissingPortMapper) {
  ENTER_PRIVATE_NETWORK();
  {
    UdpFakeServer udp(
        [](UdpFakeServer& self, const Datagram& call) {
          self.reply(call, portReply(call.bytes, 0));
        },
        PMAP_PORT);
    // Port 0 over UDP makes the client ask over TCP as well, so this server must also answer 0;
    // otherwise the error of the TCP attempt would replace the one checked below.
    TcpFakeServer tcp([](TcpFakeServer& self, int connection) { answerPort(self, connection, 0); },
                      PMAP_PORT);
    ASSERT_TRUE(udp.ok() && tcp.ok());
    sockaddr_in address = loopback(0);
    EXPECT_EQ(pmap_getport(&address, 0x20000777, 1, PMAP_PROTOCOL_UDP), 0);
    EXPECT_EQ(rpc_createerr.status, RpcProgramNotRegistered);
    EXPECT_EQ(address.sin_port, 0);
  }
  // Nothing on port 111: UDP times out, then TCP is refused.
  sockaddr_in address = loopback(0);
  EXPECT_EQ(pmap_getport(&address, 0x20000777, 1, PMAP_PROTOCOL_UDP), 0);
  // The error of the second attempt stands. TCP fails while the client is being created, before a
  // call is made, so the status is the system error and not RpcPortMapperFailure.
  EXPECT_EQ(rpc_createerr.status, RpcSystemError);
  EXPECT_EQ(rpc_createerr.error.errorNumber, ECONNREFUSED);
  EXPECT_EQ(address.sin_port, 0);
}

// n mappings as list elements (without the closing 0).
Bytes mappingElements(uint32_t first, uint32_t n) {
  Bytes out;
  for (uint32_t i = first; i < first + n; ++i) {
    // The program number carries the index, which makes the mappings distinct. The modulus keeps
    // the port at 60999 or less, within 16 bits, however long the list grows.
    for (uint32_t unit : {1u, 0x20000000u + i, 1u, 6u, 1000u + i % 60000u}) putUnit(&out, unit);
  }
  return out;
}

// The second number in statm is the resident size in pages; with 4096-byte pages, 100 pages give
// 400 KiB. The result is -1 when the file cannot be read.
long residentKiB() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  const bool read = std::fscanf(statm, "%ld %ld", &pages, &resident) == 2;
  std::fclose(statm);
  return read ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Answers a DUMP with a list of length mappings in 64 KiB fragments
// (endless: UINT32_MAX), closed with a 0 unless cut short.
void answerDump(TcpFakeServer& server, int connection, uint32_t length, bool cutShort) {
  Bytes call;
  if (!readRecord(connection, &call, 3000)) return;
  server.note(call);
  // The reply header goes into the first fragment only; the body is cleared after each send, so
  // later fragments hold nothing but elements.
  Bytes body = acceptedReply(xidOf(call), 0, {});
  // 3276 mappings of 20 bytes make 65,520 bytes. A list of 16,384 thus takes five full fragments
  // and a sixth with 4 mappings.
  constexpr uint32_t kPerFragment = 65520 / 20;
  for (uint32_t sent = 0; !server.stopping();) {
    const uint32_t n = std::min(kPerFragment, length - sent);
    const Bytes elements = mappingElements(sent, n);
    body.insert(body.end(), elements.begin(), elements.end());
    sent += n;
    const bool last = sent == length;
    if (last && cutShort) {
      Bytes fragment;
      // The top bit stays clear, so the client expects another fragment and meets the closed
      // connection instead.
      putUnit(&fragment, static_cast<uint32_t>(body.size()));
      fragment.insert(fragment.end(), body.begin(), body.end());
      sendAll(connection, fragment);
      return;  // the connection closes in the middle of the list
    }
    if (last) putUnit(&body, 0);
    Bytes fragment;
    // Record marking puts the fragment length in the low 31 bits and sets the top bit on the last
    // fragment.
    putUnit(&fragment, (last ? 0x80000000u : 0u) | static_cast<uint32_t>(body.size()));
    fragment.insert(fragment.end(), body.begin(), body.end());
    // A failed send is what ends the endless list: the client closes the connection once it has
    // refused the list.
    if (!sendAll(connection, fragment) || last) return;
    body.clear();
  }
}

TEST(PmapGetmaps, AcceptsBoundedListsAndGivesNullForEndlessOrFailedOnes) {
  ENTER_PRIVATE_NETWORK();
  struct Case {
    const char* what;
    uint32_t length;
    bool cutShort;
    size_t expected;  // elements returned; 0 = null
  };
  // The lengths 16,384 and 16,385 lie on either side of the limit in pmap_getmaps. A refused list
  // gives null, not its first 16,384 elements.
  const Case cases[] = {
      {"3 mappings", 3, false, 3},
      {"16,384 mappings (the most accepted)", 16384, false, 16384},
      {"16,385 mappings", 16385, false, 0},
      {"an endless list", UINT32_MAX, false, 0},
      {"a list cut by a closed connection", 5, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TcpFakeServer mapper(
        [&c](TcpFakeServer& self, int connection) {
          answerDump(self, connection, c.length, c.cutShort);
        },
        PMAP_PORT);
    ASSERT_TRUE(mapper.ok());
    sockaddr_in address = loopback(0);
    const long residentBefore = residentKiB();
    const auto start = Clock::now();
    pmaplist* head = pmap_getmaps(&address);
    const auto spentMs =
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    size_t count = 0;
    for (const pmaplist* e = head; e != nullptr; e = e->next) ++count;
    // Time and memory are printed for the reader; of the two only the time is checked.
    std::printf("pmap_getmaps, %s: %zu mappings after %lld ms, resident %+ld KiB\n", c.what,
                count, static_cast<long long>(spentMs), residentKiB() - residentBefore);
    EXPECT_EQ(count, c.expected);
    EXPECT_EQ(address.sin_port, 0);
    // The dump may wait 60 s, so finishing within 10 s shows that the client ended the list itself
    // and did not wait for its time-out.
    EXPECT_LT(spentMs, 10000);
    if (count > 0) {
      EXPECT_EQ(head->map.prog, 0x20000000u);
    }
    // Also runs for the refused lists, where head is null and the walk ends at its first marker.
    xdr_free(asXdrFilter(xdr_pmaplist), &head);
  }
}

TEST(PmapSet, NoPortMapperOnTheHostFailsAtOnce) {
  ENTER_PRIVATE_NETWORK();  // nothing listens on port 111 here
  const auto start = Clock::now();
  // The failure is the library's own report: nothing shows without a sink.
  testing::internal::CaptureStderr();
  // pmap_set passes a prefix for a failure report and pmap_unset passes none, so the silence
  // matters most for this call.
  EXPECT_EQ(pmap_set(0x20000777, 1, PMAP_PROTOCOL_UDP, 4242), 0);
  EXPECT_EQ(pmap_unset(0x20000777, 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto spentMs =
      std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  std::printf("pmap_set and pmap_unset without a port mapper: %lld ms\n",
              static_cast<long long>(spentMs));
  // The bound lies below the 5 s retry interval and the 60 s total, so both calls must end on the
  // refusal and not on a timer.
  EXPECT_LT(spentMs, 2000);
}

TEST(ClntCreate, SilentPortMapperIsAPortMapperTimeOut) {
  ENTER_PRIVATE_NETWORK();
  UdpFakeServer udp({}, PMAP_PORT);
  // Both transports have to be silent, as the lookup turns to the second one when the first gives
  // no port.
  TcpFakeServer tcp(neverAnswer, PMAP_PORT);
  ASSERT_TRUE(udp.ok() && tcp.ok());
  for (const char* protocol : {"udp", "tcp"}) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(clnt_create("127.0.0.1", 0x20000777, 1, protocol), nullptr);
    EXPECT_EQ(rpc_createerr.status, RpcPortMapperFailure);
    // The first part is the creation status, the second the error of the lookup call, which
    // askPort copies into rpc_createerr before it destroys its client.
    EXPECT_STREQ(clnt_spcreateerror("x"), "x: RPC: Port mapper failure - RPC: Timed out\n");
  }
}

TEST(ClntCreate, PortZeroAsksThePortMapperOnceAndKeepsThePort) {
  ENTER_PRIVATE_NETWORK();
  UdpFakeServer service([](UdpFakeServer& self, const Datagram& call) {
    self.reply(call, successReply(xidOf(call.bytes), 99));
  });
  ASSERT_TRUE(service.ok());
  const uint16_t servicePort = service.port();
  UdpFakeServer mapper(
      [servicePort](UdpFakeServer& self, const Datagram& call) {
        self.reply(call, portReply(call.bytes, servicePort));
      },
      PMAP_PORT);
  // Listens only to show that it is not asked: once UDP has given a port, the lookup over TCP is
  // skipped.
  TcpFakeServer mapperTcp(neverAnswer, PMAP_PORT);
  ASSERT_TRUE(mapper.ok() && mapperTcp.ok());

  // The port 0 here is what makes clntudp_create ask the port mapper.
  sockaddr_in address = loopback(0);
  int socket = RPC_NEW_SOCKET;
  ClientPtr client(clntudp_create(&address, 0x20000777, 1, {1, 0}, &socket));
  ASSERT_TRUE(client);
  // The port found is written back into the caller's address.
  EXPECT_EQ(ntohs(address.sin_port), servicePort);
  // Has to be checked before clnt_create below, which asks the port mapper again.
  EXPECT_EQ(mapper.received().size(), 1u);
  EXPECT_EQ(mapperTcp.connections(), 0);
  int32_t result = 0;
  EXPECT_EQ(callInt(client.get(), 1, 0, &result, {5, 0}), RpcSuccess);
  EXPECT_EQ(result, 99);

  // clnt_create takes the same way and sets the total time-out to 25 s.
  ClientPtr created(clnt_create("127.0.0.1", 0x20000777, 1, "udp"));
  ASSERT_TRUE(created);
  rpc_timeval total{};
  ASSERT_EQ(created->ops->control(created.get(), CLNT_GET_TIMEOUT, &total), 1);
  EXPECT_EQ(total.tv_sec, 25);
  EXPECT_EQ(total.tv_usec, 0);
  rpc_timeval retry{};
  ASSERT_EQ(created->ops->control(created.get(), CLNT_GET_RETRY_TIMEOUT, &retry), 1);
  EXPECT_EQ(retry.tv_sec, 5);
  // The call passes a time-out of one microsecond and still succeeds, because the total time-out
  // set on the client takes its place.
  EXPECT_EQ(callInt(created.get(), 1, 0, &result, {0, 1}), RpcSuccess);
}

// Needs no private network, as each of these cases is expected to fail on its host or protocol
// name.
TEST(ClntCreate, NamesThatDoNotResolveOrDoNotFit) {
  struct Case {
    const char* host;
    const char* protocol;
    RpcStatus status;
    int32_t errorNumber;  // -1: not checked
  };
  // The last two rows differ in status: a name that is no protocol at all is unknown, while "icmp"
  // is a real protocol without an RPC transport and gives a system error.
  const Case cases[] = {
      {qvtest::kUnresolvableHost, "udp", RpcUnknownHost, -1},
      {"::1", "udp", RpcSystemError, EAFNOSUPPORT},
      {"127.0.0.1", "no-such-protocol", RpcUnknownProtocol, EPFNOSUPPORT},
      {"127.0.0.1", "icmp", RpcSystemError, EPFNOSUPPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.protocol);
    EXPECT_EQ(clnt_create(c.host, 0x20000777, 1, c.protocol), nullptr);
    EXPECT_EQ(rpc_createerr.status, c.status);
    if (c.errorNumber >= 0) {
      EXPECT_EQ(rpc_createerr.error.errorNumber, c.errorNumber);
    }
  }
}

TEST(GetMyaddress, GivesTheLocalHostOnThePortMapperPort) {
  sockaddr_in address{};
  get_myaddress(&address);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohs(address.sin_port), PMAP_PORT);
  // The address depends on the machine, so the test asks only that one was filled in.
  EXPECT_NE(address.sin_addr.s_addr, 0u);
}

TEST(GetMyaddress, UnresolvableHostNameFallsBackToLoopback) {
  ENTER_PRIVATE_NETWORK();  // the name cannot reach a name server either
  // A host name space of its own keeps the new name from reaching the rest of the machine.
  if (unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "no private host name here";
  // The top-level name "invalid" is reserved and does not resolve.
  const char name[] = "qv-no-such-host-name.invalid";
  // The length leaves out the terminating zero, which is not part of the name.
  ASSERT_EQ(sethostname(name, sizeof name - 1), 0);
  sockaddr_in address{};
  get_myaddress(&address);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohs(address.sin_port), PMAP_PORT);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
}

}  // namespace
