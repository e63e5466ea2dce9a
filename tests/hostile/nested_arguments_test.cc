// A hostile peer (plain sockets) sends a TCP call whose argument is a linked
// list of 70,000 nodes to a service whose list filter uses xdr_pointer, the
// way the headers recommend. The serving thread has a small stack: the call
// is answered GARBAGE_ARGS, the thread lives, and ordinary lists are served
// before and after.
#include "tests/support/bytes.h"

#include <QvONCRPC/svc.h>
#include <QvONCRPC/xdr.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using qvtest::Bytes;
constexpr uint32_t kProgram = 0x20000999;
constexpr uint32_t kCountNodes = 1;

struct Node {
  int32_t value;
  Node* next;
};

int32_t xdr_node(XdrStream* stream, Node* node, uint32_t) {
  return xdr_int(stream, &node->value) &&
         xdr_pointer(stream, reinterpret_cast<void**>(&node->next), sizeof(Node),
                     asXdrFilter(xdr_node));
}

int32_t xdr_list(XdrStream* stream, Node** head, uint32_t) {
  return xdr_pointer(stream, reinterpret_cast<void**>(head), sizeof(Node), asXdrFilter(xdr_node));
}

// A failed decode answers GARBAGE_ARGS and frees what was decoded.
void listService(svc_req* request, SVCXPRT* transport) {
  if (request->procedure != kCountNodes) {
    svcerr_noproc(transport);
    return;
  }
  Node* head = nullptr;
  if (!transport->ops->getArgs(transport, asXdrFilter(xdr_list), &head)) {
    svcerr_decode(transport);
    transport->ops->freeArgs(transport, asXdrFilter(xdr_list), &head);
    return;
  }
  int32_t count = 0;
  for (const Node* n = head; n != nullptr; n = n->next) ++count;
  svc_sendreply(transport, asXdrFilter(xdr_int), &count);
  transport->ops->freeArgs(transport, asXdrFilter(xdr_list), &head);
}

void put(Bytes* out, uint32_t value) {
  const uint32_t wire = htonl(value);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&wire);
  out->insert(out->end(), bytes, bytes + 4);
}

uint32_t unitAt(const Bytes& bytes, size_t at) {
  uint32_t wire;
  std::memcpy(&wire, bytes.data() + at, 4);
  return ntohl(wire);
}

// One record (one fragment): a CALL with AUTH_NONE and a list of length nodes.
Bytes listCallRecord(uint32_t xid, uint32_t length) {
  Bytes body;
  for (uint32_t v : {xid, 0u, 2u, kProgram, 1u, kCountNodes, 0u, 0u, 0u, 0u}) put(&body, v);
  body.reserve(body.size() + size_t{length} * 8 + 4);
  for (uint32_t i = 0; i < length; ++i) {
    put(&body, 1);
    put(&body, i);
  }
  put(&body, 0);
  Bytes record;
  put(&record, 0x80000000u | static_cast<uint32_t>(body.size()));
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const Bytes& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // The body of one reply record; nothing on time-out or a closed connection.
  std::optional<Bytes> readRecord(int timeoutMs) {
    Bytes body;
    for (bool last = false; !last;) {
      unsigned char mark[4];
      if (!readExactly(mark, 4, timeoutMs)) return std::nullopt;
      uint32_t header;
      std::memcpy(&header, mark, 4);
      header = ntohl(header);
      last = (header & 0x80000000u) != 0;
      const size_t size = header & 0x7FFFFFFFu;
      const size_t at = body.size();
      body.resize(at + size);
      if (!readExactly(body.data() + at, size, timeoutMs)) return std::nullopt;
    }
    return body;
  }

 private:
  bool readExactly(unsigned char* to, size_t count, int timeoutMs) {
    while (count > 0) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, timeoutMs) != 1) return false;
      const ssize_t n = recv(fd_, to, count, 0);
      if (n <= 0) return false;
      to += n;
      count -= static_cast<size_t>(n);
    }
    return true;
  }
  int fd_;
};

// accept_stat of an accepted reply to xid (-1: no such reply); the result
// of a SUCCESS in *result.
int acceptStat(const std::optional<Bytes>& reply, uint32_t xid, int32_t* result) {
  if (!reply || reply->size() < 24 || unitAt(*reply, 0) != xid || unitAt(*reply, 4) != 1 ||
      unitAt(*reply, 8) != 0) {
    return -1;
  }
  const size_t verifierLength = unitAt(*reply, 16);
  const size_t statAt = 20 + (verifierLength + 3) / 4 * 4;
  if (reply->size() < statAt + 4) return -1;
  const int stat = static_cast<int>(unitAt(*reply, statAt));
  if (stat == SUCCESS && reply->size() >= statAt + 8) {
    *result = static_cast<int32_t>(unitAt(*reply, statAt + 4));
  }
  return stat;
}

// svc_run on a thread with a small stack.
class SmallStackServer {
 public:
  explicit SmallStackServer(size_t stackSize) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackSize);
    started_ = pthread_create(&thread_, &attributes, &SmallStackServer::run, this) == 0;
    pthread_attr_destroy(&attributes);
  }
  ~SmallStackServer() {
    if (!started_) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!returned_ && std::chrono::steady_clock::now() < deadline) {
      svc_run_stop();
      usleep(5000);
    }
    pthread_join(thread_, nullptr);
  }
  bool started() const { return started_; }

 private:
  static void* run(void* self) {
    svc_run();
    static_cast<SmallStackServer*>(self)->returned_ = true;
    return nullptr;
  }
  pthread_t thread_{};
  bool started_ = false;
  std::atomic<bool> returned_{false};
};

TEST(HostileNesting, DeepListOverTcpIsGarbageArgsAndTheServiceLives) {
  SVCXPRT* listener = svctcp_create(-1, 0, 0);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(svc_register(listener, kProgram, 1, listService, 0), 1);
  const uint16_t port = listener->port;
  {
    constexpr size_t kStack = 256 * 1024;
    SmallStackServer server(kStack);
    ASSERT_TRUE(server.started());
    Connection peer(port);
    ASSERT_TRUE(peer.ok());
    int32_t count = -1;
    ASSERT_TRUE(peer.send(listCallRecord(1, 10)));
    EXPECT_EQ(acceptStat(peer.readRecord(5000), 1, &count), SUCCESS);
    EXPECT_EQ(count, 10);

    const Bytes hostile = listCallRecord(2, 70000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.send(hostile));
    const auto reply = peer.readRecord(20000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("70,000-node list (%zu bytes) to a %zu KiB serving thread: accept_stat %d "
                "after %.3f s\n", hostile.size(), kStack / 1024, acceptStat(reply, 2, &count),
                seconds);
    EXPECT_EQ(acceptStat(reply, 2, &count), GARBAGE_ARGS);

    // Served afterwards: on a new connection (a server may close one whose
    // record it could not decode) and, where kept, on the same one.
    Connection after(port);
    ASSERT_TRUE(after.ok());
    count = -1;
    ASSERT_TRUE(after.send(listCallRecord(3, 100)));
    EXPECT_EQ(acceptStat(after.readRecord(5000), 3, &count), SUCCESS);
    EXPECT_EQ(count, 100);
  }
  // Registered without the port mapper (protocol 0); svc_unregister would ask
  // it to unset all the same.
  listener->ops->destroy(listener);
}

}  // namespace
