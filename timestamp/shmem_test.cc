// The time stamp table seen from several processes. Every case uses the
// table's fixed names, so CTest runs them one at a time (RESOURCE_LOCK); as
// root each also has a /dev/shm of its own (tests/support/private_host.sh),
// so another test run on the host cannot meet them.
#include <QvONCRPC/timestamp_shm.h>

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/frame.h>

#include "tests/support/forked_child.h"
#include "tests/support/fds.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace QvEETSShmemError;
using qvtest::Bytes;

constexpr const char* kObjectPath = "/QvETSTimeSyncShm";

uint32_t ip(const char* text) { return inet_addr(text); }

uint32_t lastCode(const QvCErrorListPool& errors) {
  const QvCErrorList& list = errors.getErrorList();
  return list.getEntryCount() ? list.getEntry(list.getEntryCount() - 1).code : 0;
}

using qvtest::ForkedChild;

class Shmem : public ::testing::Test {
 protected:
  void SetUp() override { shm_unlink(kObjectPath); }  // leftovers of a crashed run
  void TearDown() override {
    QvCErrorListPool scratch(0, 1, {20, 5, 300});
    getETSShmem().deinit(scratch);
    shm_unlink(kObjectPath);
  }
  QvCErrorListPool errors{0, 1, {20, 5, 300}};
  QvCETSShmem& table = getETSShmem();
};

bool objectExists() {
  const int fd = shm_open(kObjectPath, O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST_F(Shmem, LayoutAsAnotherProcessMapsIt) {
  ASSERT_TRUE(table.init(errors, 100, true));
  ASSERT_EQ(table.createTSEntry(errors, ip("10.1.2.3")), 1u);
  ASSERT_EQ(table.createTSEntry(errors, ip("192.168.7.9")), 2u);
  ASSERT_TRUE(table.setTimestamp(errors, 1, {10, 20}, {30, 40}, 0.25));

  // The reader maps the object by itself and hands back its raw bytes.
  ForkedChild reader([](ForkedChild& self) {
    const int fd = shm_open(kObjectPath, O_RDONLY, 0);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return 1;
    const uint32_t size = static_cast<uint32_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return 2;
    self.send(size);
    self.send(map, size);
    return 0;
  });
  ASSERT_TRUE(reader.started());
  const uint32_t size = reader.receive();
  ASSERT_EQ(size, 5616u);
  Bytes raw(size);
  ASSERT_TRUE(reader.receive(raw.data(), raw.size()));
  EXPECT_EQ(reader.wait(), 0);

  const Bytes header = {1, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0, 16, 0, 0, 0};
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 16), header);
  auto slotBytes = [&](size_t i) {
    return Bytes(raw.begin() + 16 + 56 * i, raw.begin() + 16 + 56 * (i + 1));
  };
  const Bytes used = {
      1, 0, 0, 0, 1, 0, 0, 0,         // versions 1.1
      1, 0, 0x00, 0x80, 0, 0, 0, 0,   // counter 1, state 0x8000, reserved
      10, 1, 2, 3, 0, 0, 0, 0,        // 10.1.2.3 in network order
      0, 0, 0, 0, 0, 0, 0, 0,         //
      10, 0, 0, 0, 20, 0, 0, 0,       // host time
      30, 0, 0, 0, 40, 0, 0, 0,       // target time
      0, 0, 0, 0, 0, 0, 0xD0, 0x3F};  // 0.25
  EXPECT_EQ(slotBytes(1), used);
  Bytes fresh = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0x00, 0x80, 0, 0, 0, 0, 192, 168, 7, 9};
  fresh.resize(32, 0);
  fresh.resize(48, 0xFE);  // no time stamp yet
  fresh.resize(56, 0);
  EXPECT_EQ(slotBytes(2), fresh);
  const Bytes empty(56, 0);
  EXPECT_EQ(slotBytes(0), empty);
  for (size_t i = 3; i < 100; ++i) EXPECT_EQ(slotBytes(i), empty) << "slot " << i;
  EXPECT_EQ(errors.getErrorCount(), 0u);
}

TEST_F(Shmem, AttachingWithoutACreatorFailsUntilOneCreates) {
  ForkedChild second([](ForkedChild& self) {
    QvCErrorListPool e(0, 1, {20, 5, 300});
    QvCETSShmem& t = getETSShmem();
    self.send(t.init(e, 100, false) ? 1u : 0u);
    self.send(lastCode(e));
    self.send(t.init(e, 100, true) ? 1u : 0u);
    int32_t major = 0, minor = 0;
    t.getShmemVersion(e, major, minor);
    self.send(static_cast<uint32_t>(major));
    self.send(static_cast<uint32_t>(minor));
    return 0;
  });
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.receive(), 0u);
  EXPECT_EQ(second.receive(), kShmemMissing);
  EXPECT_EQ(second.receive(), 1u);
  EXPECT_EQ(second.receive(), 1u);
  EXPECT_EQ(second.receive(), 1u);
  EXPECT_EQ(second.wait(), 0);

  // The creator has exited without deinit: its table stays for the next one.
  ASSERT_TRUE(table.init(errors, 100, false));
  int32_t major = 0, minor = 0;
  EXPECT_TRUE(table.getShmemVersion(errors, major, minor));
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(errors.getErrorCount(), 0u);
}

TEST_F(Shmem, TwoProcessesShareTheSlotOfOneAddress) {
  const uint32_t address = ip("10.0.0.7");
  ForkedChild other([address](ForkedChild& self) {
    QvCErrorListPool e(0, 1, {20, 5, 300});
    QvCETSShmem& t = getETSShmem();
    self.receive();  // the creator is ready
    const bool attached = t.init(e, 100, false);
    const uint32_t index = attached ? t.createTSEntry(e, address) : 0;
    self.send(index);
    self.send(t.getInstanceCounter(e, index));
    self.receive();  // the creator has dropped its registration
    self.send(t.deleteTSEntry(e, index) ? 1u : 0u);
    self.send(t.deinit(e) ? 1u : 0u);
    self.send(e.getErrorCount());
    return 0;
  });
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(table.init(errors, 100, true));
  ASSERT_EQ(table.createTSEntry(errors, ip("10.0.0.1")), 1u);
  ASSERT_EQ(table.createTSEntry(errors, address), 2u);
  other.send(1u);
  EXPECT_EQ(other.receive(), 2u);
  EXPECT_EQ(other.receive(), 2u);
  EXPECT_EQ(table.getInstanceCounter(errors, 2), 2);

  ASSERT_TRUE(table.deleteTSEntry(errors, 2));
  EXPECT_EQ(table.getInstanceCounter(errors, 2), 1);
  EXPECT_EQ(table.getIndexByIP(errors, address), 2u);  // still in use
  other.send(1u);
  EXPECT_EQ(other.receive(), 1u);
  EXPECT_EQ(other.receive(), 1u);
  EXPECT_EQ(other.receive(), 0u);
  EXPECT_EQ(other.wait(), 0);

  // The last registration freed the slot; only an attacher detached, so the
  // object is still there.
  EXPECT_EQ(table.getInstanceCounter(errors, 2), 0);
  EXPECT_EQ(table.getRemoteIP(errors, 2), 0u);
  EXPECT_EQ(errors.getErrorCount(), 0u);
  EXPECT_EQ(table.getIndexByIP(errors, address), 0u);
  EXPECT_EQ(lastCode(errors), kEntryNotFound);
  EXPECT_TRUE(objectExists());
  ASSERT_TRUE(table.deinit(errors));
  EXPECT_FALSE(objectExists());  // the creator takes the name with it
}

TEST_F(Shmem, NinetyNineTargetsFillOneHundredSlots) {
  ASSERT_TRUE(table.init(errors, 100, true));
  for (uint32_t i = 1; i <= 99; ++i) {
    ASSERT_EQ(table.createTSEntry(errors, htonl(0x0A000000 + i)), i);
  }
  EXPECT_EQ(table.createTSEntry(errors, htonl(0x0A0000FF)), 0u);
  EXPECT_EQ(lastCode(errors), kTableFull);
  EXPECT_EQ(errors.getErrorCount(), 1u);

  // A freed slot is reused, lowest first, and starts without a time stamp.
  ASSERT_TRUE(table.setTimestamp(errors, 40, {1, 2}, {3, 4}, 1.5));
  ASSERT_TRUE(table.deleteTSEntry(errors, 60));
  ASSERT_TRUE(table.deleteTSEntry(errors, 40));
  EXPECT_EQ(table.createTSEntry(errors, htonl(0x0A0000FF)), 40u);
  TSTime host{}, target{};
  double drift = -1;
  ASSERT_TRUE(table.getTimestamp(errors, 40, host, target, drift));
  EXPECT_EQ(host.seconds, kQvETSNoTimestamp);
  EXPECT_EQ(host.nanoseconds, kQvETSNoTimestamp);
  EXPECT_EQ(target.seconds, kQvETSNoTimestamp);
  EXPECT_EQ(target.nanoseconds, kQvETSNoTimestamp);
  EXPECT_EQ(drift, 0.0);
  uint16_t major = 0, minor = 0;
  ASSERT_TRUE(table.getTSVersion(errors, 40, major, minor));
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(table.createTSEntry(errors, htonl(0x0A0000FE)), 60u);
}

TEST_F(Shmem, SizeLimitLiesBetween584And585Slots) {
  EXPECT_FALSE(table.init(errors, 585, true));
  ASSERT_EQ(errors.getErrorList().getEntryCount(), 1u);
  const QvSErrorEntry e = errors.getErrorList().getEntry(0);
  EXPECT_EQ(e.code, kShmemTooLarge);
  ASSERT_EQ(e.arguments.size(), 2u);
  EXPECT_EQ(e.arguments[0].number, 32776);
  EXPECT_EQ(e.arguments[1].number, 32768);
  EXPECT_FALSE(objectExists());

  // 16 + 56 * n wraps to 40 bytes at 32 bits; the count is still refused.
  EXPECT_FALSE(table.init(errors, 0x04924925, true));
  EXPECT_EQ(lastCode(errors), kShmemTooLarge);

  errors.clear();
  ASSERT_TRUE(table.init(errors, 584, true));
  EXPECT_EQ(table.getRemoteIP(errors, 583), 0u);
  EXPECT_EQ(errors.getErrorCount(), 0u);
  EXPECT_EQ(table.getRemoteIP(errors, 584), 0u);
  EXPECT_EQ(lastCode(errors), kInvalidIndex);
}

// Calls every method but init and deinit; each returns whether it failed.
std::vector<std::pair<const char*, std::function<bool(QvCETSShmem&, QvCErrorListPool&)>>>
everyMethod(uint32_t index) {
  TSTime a{}, b{};
  double d = 0;
  return {
      {"createTSEntry", [](auto& t, auto& e) { return t.createTSEntry(e, 0x0100007F) == 0; }},
      {"deleteTSEntry", [=](auto& t, auto& e) { return !t.deleteTSEntry(e, index); }},
      {"getIndexByIP", [](auto& t, auto& e) { return t.getIndexByIP(e, 0x0100007F) == 0; }},
      {"getRemoteIP", [=](auto& t, auto& e) { return t.getRemoteIP(e, index) == 0; }},
      {"getInstanceCounter", [=](auto& t, auto& e) { return t.getInstanceCounter(e, index) == 0; }},
      {"getShmemVersion",
       [](auto& t, auto& e) {
         int32_t x, y;
         return !t.getShmemVersion(e, x, y);
       }},
      {"getTSVersion",
       [=](auto& t, auto& e) {
         uint16_t x, y;
         return !t.getTSVersion(e, index, x, y);
       }},
      {"setTimestamp", [=](auto& t, auto& e) { return !t.setTimestamp(e, index, a, b, d); }},
      {"getTimestamp",
       [=](auto& t, auto& e) {
         TSTime x, y;
         double z;
         return !t.getTimestamp(e, index, x, y, z);
       }},
  };
}

TEST_F(Shmem, EveryMethodNeedsInitFirst) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before init" : "after deinit");
    for (auto& [name, call] : everyMethod(1)) {
      errors.clear();
      EXPECT_TRUE(call(table, errors)) << name;
      EXPECT_EQ(errors.getErrorCount(), 1u) << name;
      EXPECT_EQ(lastCode(errors), kNotInitialized) << name;
    }
    errors.clear();
    ASSERT_TRUE(table.init(errors, 100, true));
    ASSERT_TRUE(table.deinit(errors));
  }
}

TEST_F(Shmem, IndicesAndAddressesOutsideTheTableAreRefused) {
  ASSERT_TRUE(table.init(errors, 100, true));
  for (auto& [name, call] : everyMethod(100)) {
    if (std::string(name) == "createTSEntry" || std::string(name) == "getIndexByIP" ||
        std::string(name) == "getShmemVersion") {
      continue;
    }
    errors.clear();
    EXPECT_TRUE(call(table, errors)) << name;
    EXPECT_EQ(lastCode(errors), kInvalidIndex) << name;
  }

  // Address 0 marks a free slot: it can neither be registered nor found.
  errors.clear();
  EXPECT_EQ(table.createTSEntry(errors, 0), 0u);
  EXPECT_EQ(lastCode(errors), QvEGenericError::kNullArgument);
  EXPECT_EQ(table.getIndexByIP(errors, 0), 0u);
  EXPECT_EQ(lastCode(errors), kEntryNotFound);

  // Dropping a registration that is not there leaves the slot free (the
  // counter does not wrap); slot 0 is accepted and stays empty.
  errors.clear();
  EXPECT_TRUE(table.deleteTSEntry(errors, 5));
  EXPECT_TRUE(table.deleteTSEntry(errors, 0));
  EXPECT_EQ(table.getInstanceCounter(errors, 5), 0);
  EXPECT_EQ(table.getInstanceCounter(errors, 0), 0);
  EXPECT_EQ(table.createTSEntry(errors, ip("10.9.9.9")), 1u);
  EXPECT_EQ(errors.getErrorCount(), 0u);
}

// The object as another process sees it: mapped by the test itself, no
// library code.
class RawTable {
 public:
  explicit RawTable(uint32_t size, bool create = false) : size_(size) {
    fd_ = shm_open(kObjectPath, O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0600);
    if (fd_ < 0 || (create && ftruncate(fd_, size) != 0)) return;
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map != MAP_FAILED) header_ = static_cast<QvSETSShmHeader*>(map);
  }
  ~RawTable() {
    if (header_) munmap(header_, size_);
    if (fd_ >= 0) close(fd_);
  }
  QvSETSShmHeader* header() const { return header_; }

 private:
  uint32_t size_;
  int fd_ = -1;
  QvSETSShmHeader* header_ = nullptr;
};

TEST_F(Shmem, AForeignHeaderNeverTakesUsOutsideOurMapping) {
  // Layouts that do not fit in the object, or in any table, are refused
  // with their cause.
  struct Layout {
    const char* what;
    uint32_t count, offset;
    uint32_t code;
  };
  const Layout bad[] = {
      {"one slot beyond the object", 101, 16, QvEHErrors::kSharedMemoryTooLarge},
      {"count wraps at 32 bits", 0x04924925, 16, kShmemTooLarge},
      {"offset inside the header", 100, 0, QvEHErrors::kSharedMemoryFailed},
      {"offset not aligned", 10, 17, QvEHErrors::kSharedMemoryFailed},
      {"offset past the end", 1, 0xFFFFFFF8, kShmemTooLarge},
  };
  for (const Layout& l : bad) {
    SCOPED_TRACE(l.what);
    shm_unlink(kObjectPath);
    {
      RawTable creator(5616, true);
      ASSERT_NE(creator.header(), nullptr);
      *creator.header() = {1, 1, l.count, l.offset};
    }
    errors.clear();
    EXPECT_FALSE(table.init(errors, 100, false));
    EXPECT_EQ(lastCode(errors), l.code);
    EXPECT_EQ(errors.getErrorCount(), 1u);
    EXPECT_EQ(table.getRemoteIP(errors, 1), 0u);
    EXPECT_EQ(lastCode(errors), kNotInitialized);
  }
  shm_unlink(kObjectPath);

  // Once attached, a count rewritten by another process is bounded by what
  // this process mapped.
  errors.clear();
  ASSERT_TRUE(table.init(errors, 100, true));
  for (uint32_t i = 1; i <= 99; ++i) {
    ASSERT_EQ(table.createTSEntry(errors, htonl(0x0A000000 + i)), i);
  }
  RawTable other(5616);
  ASSERT_NE(other.header(), nullptr);
  for (uint32_t count : {101u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    other.header()->entryCount = count;
    errors.clear();
    EXPECT_EQ(table.createTSEntry(errors, ip("10.9.9.9")), 0u);
    EXPECT_EQ(lastCode(errors), kTableFull);
    EXPECT_EQ(table.getIndexByIP(errors, ip("10.9.9.9")), 0u);
    EXPECT_EQ(lastCode(errors), kEntryNotFound);
    EXPECT_FALSE(table.setTimestamp(errors, 100, {1, 1}, {1, 1}, 0));
    EXPECT_EQ(lastCode(errors), kInvalidIndex);
    EXPECT_EQ(table.getRemoteIP(errors, 0x10000000), 0u);
    EXPECT_EQ(lastCode(errors), kInvalidIndex);
  }
  // A smaller count is simply believed.
  other.header()->entryCount = 50;
  errors.clear();
  EXPECT_EQ(table.getIndexByIP(errors, htonl(0x0A000000 + 60)), 0u);
  EXPECT_EQ(table.getRemoteIP(errors, 49), htonl(0x0A000000 + 49));
  EXPECT_EQ(table.getRemoteIP(errors, 50), 0u);
  EXPECT_EQ(lastCode(errors), kInvalidIndex);
}

TEST_F(Shmem, AttachingAgainKeepsOneMappingOfTheSizeMade) {
  ASSERT_TRUE(table.init(errors, 100, true));
  ASSERT_EQ(table.createTSEntry(errors, ip("10.0.0.5")), 1u);
  const int descriptors = qvtest::countOpenFds();
  ASSERT_TRUE(table.init(errors, 100, false));
  EXPECT_EQ(qvtest::countOpenFds(), descriptors);  // the first mapping is let go
  EXPECT_EQ(table.getIndexByIP(errors, ip("10.0.0.5")), 1u);

  // Another count asked for attaches the same 100 slots, still bounded
  // (and later unmapped) by their 5,616 bytes.
  EXPECT_TRUE(table.init(errors, 584, false));
  EXPECT_EQ(errors.getErrorCount(), 0u);
  EXPECT_EQ(qvtest::countOpenFds(), descriptors);
  RawTable other(5616);
  ASSERT_NE(other.header(), nullptr);
  other.header()->entryCount = 584;
  errors.clear();
  EXPECT_EQ(table.getRemoteIP(errors, 100), 0u);
  EXPECT_EQ(lastCode(errors), kInvalidIndex);
  other.header()->entryCount = 100;
  EXPECT_EQ(table.getRemoteIP(errors, 1), ip("10.0.0.5"));

  // The creator's part is kept: its deinit still takes the name away.
  ASSERT_TRUE(table.deinit(errors));
  EXPECT_FALSE(objectExists());
}

TEST_F(Shmem, KilledMutexHolderDoesNotBlockOthers) {
  ASSERT_TRUE(table.init(errors, 100, true));
  ASSERT_EQ(table.createTSEntry(errors, ip("10.0.0.3")), 1u);

  ForkedChild holder([](ForkedChild& self) {
    QvMutex m = QvNRtosAbstraction::mutexInitializer();
    if (!QvNRtosAbstraction::initGlobalMutex(&m, "QvETSTimeSyncMutex")) return 1;
    if (QvNRtosAbstraction::lockMutex(&m, -1) != 0) return 2;
    self.send(1u);
    for (;;) pause();
  });
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.receive(), 1u);
  kill(holder.pid(), SIGKILL);
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);

  // Another process, with a deadline in case the mutex stayed locked.
  ForkedChild writer([](ForkedChild& self) {
    QvCErrorListPool e(0, 1, {20, 5, 300});
    self.send(getETSShmem().setTimestamp(e, 1, {5, 6}, {7, 8}, 0.5) ? 1u : 0u);
    return 0;
  });
  ASSERT_TRUE(writer.started());
  EXPECT_EQ(writer.receive(), 1u);
  EXPECT_EQ(writer.wait(), 0);

  TSTime host{}, target{};
  double drift = 0;
  ASSERT_TRUE(table.getTimestamp(errors, 1, host, target, drift));
  EXPECT_EQ(host.seconds, 5u);
  EXPECT_EQ(target.nanoseconds, 8u);
  EXPECT_EQ(drift, 0.5);
  EXPECT_TRUE(table.setTimestamp(errors, 1, {1, 1}, {1, 1}, 0));
  EXPECT_EQ(errors.getErrorCount(), 0u);
}

TEST_F(Shmem, AttachTakesTheCountFromTheHeader) {
  ASSERT_TRUE(table.init(errors, 100, true));
  ASSERT_EQ(table.createTSEntry(errors, ip("10.0.0.8")), 1u);
  ASSERT_TRUE(table.setTimestamp(errors, 1, {3, 4}, {5, 6}, 0.5));
  for (uint32_t asked : {1u, 50u, 100u, 584u}) {
    SCOPED_TRACE(asked);
    ForkedChild other([asked](ForkedChild& self) {
      QvCErrorListPool e(0, 1, {20, 5, 300});
      QvCETSShmem& t = getETSShmem();
      if (!t.init(e, asked, false)) return 1;
      TSTime host{}, target{};
      double drift = 0;
      self.send(t.getIndexByIP(e, ip("10.0.0.8")));
      self.send(t.getTimestamp(e, 1, host, target, drift) ? target.nanoseconds : 0u);
      self.send(t.getRemoteIP(e, 99));    // the creator's last slot
      self.send(t.getRemoteIP(e, 100) == 0 ? lastCode(e) : 0u);
      self.send(static_cast<uint32_t>(e.getErrorCount()));
      return 0;  // no deinit: the fork inherited the creator's part
    });
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.receive(), 1u);
    EXPECT_EQ(other.receive(), 6u);
    EXPECT_EQ(other.receive(), 0u);
    EXPECT_EQ(other.receive(), kInvalidIndex);
    EXPECT_EQ(other.receive(), 1u);  // only the refused index 100
    EXPECT_EQ(other.wait(), 0);
  }
  EXPECT_TRUE(objectExists());  // attachers leave the name to the creator
}

// A slot marked as being written (what a writer killed half-way leaves)
// reads as holding no time stamp; the next complete write clears it.
TEST_F(Shmem, AHalfWrittenSlotReadsAsNoTimestamp) {
  ASSERT_TRUE(table.init(errors, 100, true));
  ASSERT_EQ(table.createTSEntry(errors, ip("10.0.0.4")), 1u);
  ASSERT_TRUE(table.setTimestamp(errors, 1, {1, 2}, {3, 4}, 0.25));
  RawTable raw(5616);
  ASSERT_NE(raw.header(), nullptr);
  auto* slot1 = reinterpret_cast<QvSETSShmEntry*>(reinterpret_cast<uint8_t*>(raw.header()) + 16 + 56);
  slot1->writeMark = 1;
  slot1->targetTime = {9, 9};  // the new value had begun to land
  TSTime host{}, target{};
  double drift = -1;
  ASSERT_TRUE(table.getTimestamp(errors, 1, host, target, drift));
  EXPECT_EQ(host.seconds, kQvETSNoTimestamp);
  EXPECT_EQ(target.nanoseconds, kQvETSNoTimestamp);
  EXPECT_EQ(drift, 0.0);
  ASSERT_TRUE(table.setTimestamp(errors, 1, {7, 8}, {9, 10}, 0.5));
  EXPECT_EQ(slot1->writeMark, 0u);
  ASSERT_TRUE(table.getTimestamp(errors, 1, host, target, drift));
  EXPECT_EQ(host.seconds, 7u);
  EXPECT_EQ(target.nanoseconds, 10u);
  EXPECT_EQ(drift, 0.5);
  EXPECT_EQ(errors.getErrorCount(), 0u);
}

// A writer killed at random points of its writes, many times: no reader
// ever gets a triple that mixes two writes.
TEST_F(Shmem, WriterKilledMidWriteNeverYieldsATornTriple) {
  ASSERT_TRUE(table.init(errors, 100, true));
  ASSERT_EQ(table.createTSEntry(errors, ip("10.0.0.6")), 1u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int kills = 0, invalid = 0;
  uint32_t round = 0;
  while (kills < 400 && std::chrono::steady_clock::now() < end) {
    ++round;
    ForkedChild writer([round](ForkedChild& self) {
      QvCErrorListPool e(0, 1, {20, 5, 300});
      self.send(1u);
      // Every triple holds one value v in all its fields.
      for (uint32_t v = round << 20;; ++v) {
        getETSShmem().setTimestamp(e, 1, {v, v}, {v, v}, static_cast<double>(v));
      }
      return 0;
    });
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(writer.receive(), 1u);
    std::this_thread::sleep_for(std::chrono::microseconds(100 + (round * 7919) % 900));
    kill(writer.pid(), SIGKILL);
    ASSERT_EQ(writer.wait(), 128 + SIGKILL);
    ++kills;

    TSTime host{}, target{};
    double drift = 0;
    ASSERT_TRUE(table.getTimestamp(errors, 1, host, target, drift));
    if (host.seconds == kQvETSNoTimestamp) {
      ++invalid;
      EXPECT_EQ(target.seconds, kQvETSNoTimestamp);
    } else {
      const uint32_t v = host.seconds;
      ASSERT_TRUE(host.nanoseconds == v && target.seconds == v && target.nanoseconds == v &&
                  drift == static_cast<double>(v))
          << "torn after kill " << kills;
    }
  }
  EXPECT_GE(kills, 20);
  // A complete write after the last kill is read back as written.
  ASSERT_TRUE(table.setTimestamp(errors, 1, {1, 1}, {2, 2}, 0.0));
  TSTime host{}, target{};
  double drift = -1;
  ASSERT_TRUE(table.getTimestamp(errors, 1, host, target, drift));
  EXPECT_EQ(target.seconds, 2u);
  EXPECT_EQ(errors.getErrorCount(), 0u);
  std::printf("%d kills, %d left a half-written slot\n", kills, invalid);
}

}  // namespace
