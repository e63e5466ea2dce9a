// The time stamp table in shared memory. Fields that other threads or
// processes read without the mutex (versions, counter, address) are written
// and read as single atomic words; the time stamp triple only under it.
#include <QvONCRPC/timestamp_shm.h>

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/frame.h>

#include "frame/owners.h"
#include "frame/record.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>

static_assert(sizeof(TSTime) == 8);
static_assert(sizeof(QvSETSShmHeader) == 16);
static_assert(sizeof(QvSETSShmEntry) == 56);
static_assert(offsetof(QvSETSShmEntry, instanceCounter) == 8);
static_assert(offsetof(QvSETSShmEntry, entryState) == 10);
static_assert(offsetof(QvSETSShmEntry, writeMark) == 12);
static_assert(offsetof(QvSETSShmEntry, remoteIP) == 16);
static_assert(offsetof(QvSETSShmEntry, hostTime) == 32);
static_assert(offsetof(QvSETSShmEntry, targetTime) == 40);
static_assert(offsetof(QvSETSShmEntry, relativeDrift) == 48);
// The public header keeps the companion's handle types by their definitions.
static_assert(std::is_same_v<QvMutex, void*> && std::is_same_v<QvSocket, int64_t>);

namespace {

using namespace QvEETSShmemError;

constexpr const char* kShmName = "QvETSTimeSyncShm";
constexpr const char* kMutexName = "QvETSTimeSyncMutex";
constexpr uint64_t kMaxSize = 0x8000;
constexpr uint32_t kHeaderSize = sizeof(QvSETSShmHeader);
constexpr uint32_t kEntrySize = sizeof(QvSETSShmEntry);
constexpr uint16_t kEntryStateInUse = 0x8000;

// A slot's writeMark while a time stamp write is under way; a complete
// write leaves 0, as peers that ignore the word expect.
constexpr uint32_t kWriteInProgress = 1;

template <typename T>
T load(T& field, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<T>(field).load(order);
}
template <typename T>
void store(T& field, T value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(field).store(value, order);
}

// The header lies in memory that any process may rewrite at any time, so its
// count is clamped to the slots that fit in this process's own mapping.
uint32_t slotCount(QvSETSShmHeader* header, const QvSETSShmEntry* entries,
                   uint32_t mappedSize) {
  const auto offset = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(entries) -
                                            reinterpret_cast<const uint8_t*>(header));
  const uint32_t fit = (mappedSize - offset) / kEntrySize;
  const uint32_t count = load(header->entryCount);
  return count < fit ? count : fit;
}

// The table's mutex is system-wide, its failures have codes of their own.
constexpr qv::LockCodes kTableLock{kMutexNotObtained, kMutexNotReleased};

enum class Probe { kFound, kMissing, kUnopenable, kTooLarge, kMalformed };

// Reads the header of an existing table (the caller holds the mutex, under
// which a creator writes it) and gives the byte size of the layout it
// states. Each field is read once: another process may change it meanwhile.
Probe probeHeader(uint32_t& layout) {
  QvCErrorListPool probe(0, 1, {20, 5, 300});
  void* memory =
      QvNRtosAbstraction::allocateSharedMemory(probe, kShmName, kHeaderSize, 0, false, nullptr);
  if (!memory) {
    const QvSErrorEntry e = probe.getErrorList().getEntry(0);
    const bool missing = e.code == QvEHErrors::kSharedMemoryFailed && e.arguments.size() == 2 &&
                         e.arguments[1].number == ENOENT;
    return missing ? Probe::kMissing : Probe::kUnopenable;
  }
  auto* header = static_cast<QvSETSShmHeader*>(memory);
  const uint32_t offset = load(header->entryOffset);
  const uint32_t count = load(header->entryCount);
  QvNRtosAbstraction::freeSharedMemory(probe, kShmName, kHeaderSize, 0, memory,
                                       kQvInvalidSocket);
  const uint64_t end = uint64_t{offset} + uint64_t{kEntrySize} * count;
  layout = static_cast<uint32_t>(end > 0x7FFFFFFF ? 0x7FFFFFFF : end);
  if (offset < kHeaderSize || offset % alignof(QvSETSShmEntry) != 0) return Probe::kMalformed;
  return end > kMaxSize ? Probe::kTooLarge : Probe::kFound;
}

}  // namespace

QvCETSShmem::QvCETSShmem()
    : mutex_(QvNRtosAbstraction::mutexInitializer()),
      mappedSize_(0),
      created_(false),
      header_(nullptr),
      entries_(nullptr),
      mappingHandle_(kQvInvalidSocket) {
  QvNRtosAbstraction::initGlobalMutex(&mutex_, kMutexName);
}

QvCETSShmem::~QvCETSShmem() {
  header_ = nullptr;
  QvNRtosAbstraction::deleteMutex(&mutex_);
}

QV_EXPORT QvCETSShmem& getETSShmem() {
  static QvCETSShmem instance;
  return instance;
}

bool QvCETSShmem::attached(QvCErrorListPool& errors, const char* function) const {
  if (header_) return true;
  qv::frame::record(errors, function, kNotInitialized);
  return false;
}

bool QvCETSShmem::validIndex(QvCErrorListPool& errors, uint32_t index,
                             const char* function) const {
  if (!attached(errors, function)) return false;
  if (index < slotCount(header_, entries_, mappedSize_)) return true;
  qv::frame::record(errors, function, kInvalidIndex);
  return false;
}

QvSETSShmEntry* QvCETSShmem::slot(uint32_t index) const { return entries_ + index; }

// Slot 0 and address 0 (the mark of a free slot) never match.
uint32_t QvCETSShmem::findSlot(uint32_t remoteIP) const {
  if (remoteIP == 0) return 0;
  const uint32_t count = slotCount(header_, entries_, mappedSize_);
  for (uint32_t i = 1; i < count; ++i) {
    if (load(slot(i)->remoteIP, std::memory_order_acquire) == remoteIP) return i;
  }
  return 0;
}

QV_EXPORT bool QvCETSShmem::init(QvCErrorListPool& errors, uint32_t entrySlots, bool create) {
  const qv::frame::Reporter report(errors, "QvCETSShmem::init");
  // In 64 bits: a slot count whose size wraps at 32 bits must not pass.
  const uint64_t size = kHeaderSize + uint64_t{kEntrySize} * entrySlots;
  if (size > kMaxSize) {
    const int shown = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    report(kShmemTooLarge, "%d%d", shown, static_cast<int>(kMaxSize));
    return false;
  }
  // Taken over only with the new mapping: a mapping still attached is
  // unmapped (and bounded) by the size it was made with.
  const auto mapped = static_cast<uint32_t>(size);

  qv::ReportingLock lock(&mutex_, report, -1, kTableLock);
  if (!lock.locked()) return false;
  bool ok = false;
  QvSocket handle = kQvInvalidSocket;
  bool made = false;
  // An attach maps the layout the creator wrote, whatever count was asked.
  uint32_t layout = 0;
  const Probe probe = probeHeader(layout);
  void* memory = nullptr;
  if (probe == Probe::kFound) {
    memory = QvNRtosAbstraction::allocateSharedMemory(errors, kShmName, layout, 0, false,
                                                      &handle);
  } else if (probe == Probe::kTooLarge) {
    report(kShmemTooLarge, "%d%d", static_cast<int>(layout), static_cast<int>(kMaxSize));
  } else if (probe == Probe::kMalformed) {
    report(QvEHErrors::kSharedMemoryFailed, "%s%i", kShmName, EINVAL);
  } else if (probe == Probe::kMissing && !create) {
    report(kShmemMissing);
  } else {
    // Missing with create, or not openable for another reason: the
    // companion's call records the real cause.
    memory = QvNRtosAbstraction::allocateSharedMemory(errors, kShmName, mapped, 0, create,
                                                      &handle, &made);
    if (made) {
      std::memset(memory, 0, mapped);
      *static_cast<QvSETSShmHeader*>(memory) = {1, 1, entrySlots, kHeaderSize};
      layout = mapped;
    } else if (memory) {
      // Made by another process between the probe and this call.
      QvCErrorListPool ignored(0, 1, {20, 5, 300});
      QvNRtosAbstraction::freeSharedMemory(ignored, kShmName, mapped, 0, memory, handle);
      memory = nullptr;
      report(kShmemMissing);
    }
  }
  if (memory) {
    auto* header = static_cast<QvSETSShmHeader*>(memory);
    if (header_) {
      // Attached already: let the earlier mapping go, keeping the name.
      QvCErrorListPool ignored(0, 1, {20, 5, 300});
      QvNRtosAbstraction::freeSharedMemory(ignored, kShmName, mappedSize_, 0, header_,
                                           mappingHandle_);
    }
    mappedSize_ = layout;
    header_ = header;
    entries_ = reinterpret_cast<QvSETSShmEntry*>(static_cast<uint8_t*>(memory) +
                                                 load(header->entryOffset));
    created_ = created_ || made;
    mappingHandle_ = handle;
    ok = true;
  }

  return lock.unlock() && ok;
}

QV_EXPORT bool QvCETSShmem::deinit(QvCErrorListPool& errors) {
  const uint32_t before = errors.getErrorCount();
  QvNRtosAbstraction::freeSharedMemory(errors, kShmName, mappedSize_, created_ ? 1 : 0, header_,
                                       mappingHandle_);
  if (errors.getErrorCount() != before) {
    qv::frame::record(errors, "QvCETSShmem::deinit", kShmemNotClosed);
    return false;
  }
  mappedSize_ = 0;
  created_ = false;
  header_ = nullptr;
  entries_ = nullptr;
  mappingHandle_ = kQvInvalidSocket;
  return true;
}

QV_EXPORT uint32_t QvCETSShmem::createTSEntry(QvCErrorListPool& errors, uint32_t remoteIP) {
  const qv::frame::Reporter report(errors, "QvCETSShmem::createTSEntry");
  if (!attached(errors, report.function())) return 0;
  // 0 marks a free slot; registering it would corrupt the table.
  if (remoteIP == 0) {
    report(QvEGenericError::kNullArgument);
    return 0;
  }
  qv::ReportingLock lock(&mutex_, report, -1, kTableLock);
  if (!lock.locked()) return 0;
  uint32_t index = findSlot(remoteIP);
  bool raised = false;
  if (index != 0) {
    QvSETSShmEntry* e = slot(index);
    store(e->instanceCounter, static_cast<uint16_t>(load(e->instanceCounter) + 1));
    raised = true;
  } else {
    const uint32_t count = slotCount(header_, entries_, mappedSize_);
    for (uint32_t i = 1; i < count && index == 0; ++i) {
      if (load(slot(i)->remoteIP) == 0) index = i;
    }
    if (index != 0) {
      QvSETSShmEntry* e = slot(index);
      store(e->tsVersionMajor, 1u);
      store(e->tsVersionMinor, 1u);
      store(e->instanceCounter, uint16_t{1});
      store(e->entryState, kEntryStateInUse);
      store(e->writeMark, 0u);
      std::memset(e->reserved1, 0, sizeof e->reserved1);
      e->hostTime = {kQvETSNoTimestamp, kQvETSNoTimestamp};
      e->targetTime = {kQvETSNoTimestamp, kQvETSNoTimestamp};
      e->relativeDrift = 0.0;
      // Last, so that a reader that finds the address sees the slot set up.
      store(e->remoteIP, remoteIP, std::memory_order_release);
    }
  }
  if (!lock.unlock()) {
    // The caller is told it holds no registration: the one counted above
    // is taken back.
    if (raised) {
      QvSETSShmEntry* e = slot(index);
      if (load(e->instanceCounter) >= 2) {
        store(e->instanceCounter, static_cast<uint16_t>(load(e->instanceCounter) - 1));
      }
    }
    return 0;
  }
  if (index == 0) report(kTableFull);
  return index;
}

QV_EXPORT bool QvCETSShmem::deleteTSEntry(QvCErrorListPool& errors, uint32_t index) {
  const qv::frame::Reporter report(errors, "QvCETSShmem::deleteTSEntry");
  if (!validIndex(errors, index, report.function())) return false;
  qv::ReportingLock lock(&mutex_, report, -1, kTableLock);
  if (!lock.locked()) return false;
  QvSETSShmEntry* e = slot(index);
  const uint16_t counter = load(e->instanceCounter);
  if (counter > 1) {
    store(e->instanceCounter, static_cast<uint16_t>(counter - 1));
  } else if (counter == 1) {
    store(e->remoteIP, 0u);
    store(e->instanceCounter, uint16_t{0});
    store(e->entryState, uint16_t{0});
    store(e->tsVersionMajor, 0u);
    store(e->tsVersionMinor, 0u);
    store(e->writeMark, 0u);
    std::memset(e->reserved1, 0, sizeof e->reserved1);
    e->hostTime = {0, 0};
    e->targetTime = {0, 0};
    e->relativeDrift = 0.0;
  }
  return lock.unlock();
}

QV_EXPORT uint32_t QvCETSShmem::getIndexByIP(QvCErrorListPool& errors, uint32_t remoteIP) {
  const qv::frame::Reporter report(errors, "QvCETSShmem::getIndexByIP");
  if (!attached(errors, report.function())) return 0;
  const uint32_t index = findSlot(remoteIP);
  if (index == 0) report(kEntryNotFound);
  return index;
}

QV_EXPORT uint32_t QvCETSShmem::getRemoteIP(QvCErrorListPool& errors, uint32_t index) {
  if (!validIndex(errors, index, "QvCETSShmem::getRemoteIP")) return 0;
  return load(slot(index)->remoteIP);
}

QV_EXPORT uint16_t QvCETSShmem::getInstanceCounter(QvCErrorListPool& errors, uint32_t index) {
  if (!validIndex(errors, index, "QvCETSShmem::getInstanceCounter")) return 0;
  return load(slot(index)->instanceCounter);
}

QV_EXPORT bool QvCETSShmem::getShmemVersion(QvCErrorListPool& errors, int32_t& major,
                                            int32_t& minor) {
  if (!attached(errors, "QvCETSShmem::getShmemVersion")) return false;
  major = static_cast<int32_t>(header_->shmemVersionMajor);
  minor = static_cast<int32_t>(header_->shmemVersionMinor);
  return true;
}

QV_EXPORT bool QvCETSShmem::getTSVersion(QvCErrorListPool& errors, uint32_t index,
                                         uint16_t& major, uint16_t& minor) {
  if (!validIndex(errors, index, "QvCETSShmem::getTSVersion")) return false;
  major = static_cast<uint16_t>(load(slot(index)->tsVersionMajor));
  minor = static_cast<uint16_t>(load(slot(index)->tsVersionMinor));
  return true;
}

QV_EXPORT bool QvCETSShmem::setTimestamp(QvCErrorListPool& errors, uint32_t index,
                                         TSTime hostTime, TSTime targetTime,
                                         double relativeDrift) {
  const qv::frame::Reporter report(errors, "QvCETSShmem::setTimestamp");
  if (!validIndex(errors, index, report.function())) return false;
  qv::ReportingLock lock(&mutex_, report, -1, kTableLock);
  if (!lock.locked()) return false;
  QvSETSShmEntry* e = slot(index);
  // A writer killed between the marks leaves the slot marked; readers then
  // see no time stamp until the next complete write.
  store(e->writeMark, kWriteInProgress);
  // Only the compiler could move the triple above the mark: the mutex orders
  // everything for the next holder, also after the writer's death.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  e->hostTime = hostTime;
  e->targetTime = targetTime;
  e->relativeDrift = relativeDrift;
  store(e->writeMark, 0u, std::memory_order_release);
  return lock.unlock();
}

QV_EXPORT bool QvCETSShmem::getTimestamp(QvCErrorListPool& errors, uint32_t index,
                                         TSTime& hostTime, TSTime& targetTime,
                                         double& relativeDrift) {
  if (!validIndex(errors, index, "QvCETSShmem::getTimestamp")) return false;
  // No record here (the readers' promise): the plain guard, whose release
  // still decides the answer.
  qv::MutexGuard lock(&mutex_);
  if (!lock.locked()) return false;
  QvSETSShmEntry* e = slot(index);
  if (load(e->writeMark, std::memory_order_acquire) != 0) {
    hostTime = targetTime = {kQvETSNoTimestamp, kQvETSNoTimestamp};
    relativeDrift = 0.0;
  } else {
    hostTime = e->hostTime;
    targetTime = e->targetTime;
    relativeDrift = e->relativeDrift;
  }
  return lock.unlock();
}
