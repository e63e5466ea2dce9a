// The time stamp table in shared memory. Fields that other threads or
// processes read without the mutex (versions, counter, address) are written
// and read as single atomic words; the time stamp triple only under it.
#include <QvONCRPC/timestamp_shm.h>

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvErrorHandling/QvNRtosAbstraction.h>
#include <QvONCRPC/frame.h>

#include "frame/library.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

static_assert(sizeof(TSTime) == 8);
static_assert(sizeof(QvSETSShmHeader) == 16);
static_assert(sizeof(QvSETSShmEntry) == 56);
static_assert(offsetof(QvSETSShmEntry, instanceCounter) == 8);
static_assert(offsetof(QvSETSShmEntry, entryState) == 10);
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

void record(QvCErrorListPool& errors, uint32_t code, uint32_t line, const char* function) {
  errors.getErrorList().setError(code, line, function, nullptr);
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
  record(errors, kNotInitialized, __LINE__, function);
  return false;
}

bool QvCETSShmem::validIndex(QvCErrorListPool& errors, uint32_t index,
                             const char* function) const {
  if (!attached(errors, function)) return false;
  if (index < slotCount(header_, entries_, mappedSize_)) return true;
  record(errors, kInvalidIndex, __LINE__, function);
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
  static constexpr const char* kName = "QvCETSShmem::init";
  // In 64 bits: a slot count whose size wraps at 32 bits must not pass.
  const uint64_t size = kHeaderSize + uint64_t{kEntrySize} * entrySlots;
  if (size > kMaxSize) {
    const int shown = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    errors.getErrorList().setError(kShmemTooLarge, __LINE__, kName, "%d%d", shown,
                                   static_cast<int>(kMaxSize));
    return false;
  }
  // Taken over only with the new mapping: a mapping still attached is
  // unmapped (and bounded) by the size it was made with.
  const auto mapped = static_cast<uint32_t>(size);

  if (QvNRtosAbstraction::lockMutex(&mutex_, -1) != 0) {
    record(errors, kMutexNotObtained, __LINE__, kName);
    return false;
  }
  bool ok = false;
  QvSocket handle = kQvInvalidSocket;
  // Not finding the object is expected here; only the outcome is reported.
  QvCErrorListPool probe(0, 1, {20, 5, 300});
  void* memory =
      QvNRtosAbstraction::allocateSharedMemory(probe, kShmName, mapped, 0, false, &handle);
  bool made = false;
  if (!memory && create) {
    memory = QvNRtosAbstraction::allocateSharedMemory(errors, kShmName, mapped, 0, true,
                                                      &handle, &made);
  }
  if (memory) {
    auto* header = static_cast<QvSETSShmHeader*>(memory);
    if (made) {
      std::memset(memory, 0, mapped);
      *header = {1, 1, entrySlots, kHeaderSize};
    }
    // Another creator's layout must lie inside what this process mapped.
    // Each field is read once: the other side may change it meanwhile.
    const uint32_t offset = load(header->entryOffset);
    const uint32_t count = load(header->entryCount);
    const uint64_t end = uint64_t{offset} + uint64_t{kEntrySize} * count;
    if (offset >= kHeaderSize && offset % alignof(QvSETSShmEntry) == 0 && end <= mapped) {
      if (header_) {
        // Attached already: let the earlier mapping go, keeping the name.
        QvCErrorListPool ignored(0, 1, {20, 5, 300});
        QvNRtosAbstraction::freeSharedMemory(ignored, kShmName, mappedSize_, 0, header_,
                                             mappingHandle_);
      }
      mappedSize_ = mapped;
      header_ = header;
      entries_ = reinterpret_cast<QvSETSShmEntry*>(static_cast<uint8_t*>(memory) + offset);
      created_ = created_ || made;
      mappingHandle_ = handle;
      ok = true;
    } else {
      QvCErrorListPool ignored(0, 1, {20, 5, 300});
      QvNRtosAbstraction::freeSharedMemory(ignored, kShmName, mapped, 0, memory, handle);
    }
  }
  if (!ok) record(errors, kShmemMissing, __LINE__, kName);

  if (QvNRtosAbstraction::unlockMutex(&mutex_) != 0) {
    record(errors, kMutexNotReleased, __LINE__, kName);
    return false;
  }
  return ok;
}

QV_EXPORT bool QvCETSShmem::deinit(QvCErrorListPool& errors) {
  const uint32_t before = errors.getErrorCount();
  QvNRtosAbstraction::freeSharedMemory(errors, kShmName, mappedSize_, created_ ? 1 : 0, header_,
                                       mappingHandle_);
  if (errors.getErrorCount() != before) {
    record(errors, kShmemNotClosed, __LINE__, "QvCETSShmem::deinit");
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
  static constexpr const char* kName = "QvCETSShmem::createTSEntry";
  if (!attached(errors, kName)) return 0;
  // 0 marks a free slot; registering it would corrupt the table.
  if (remoteIP == 0) {
    qv::frame::recordGeneric(errors, QvEGenericError::kNullArgument, __LINE__, kName);
    return 0;
  }
  if (QvNRtosAbstraction::lockMutex(&mutex_, -1) != 0) {
    record(errors, kMutexNotObtained, __LINE__, kName);
    return 0;
  }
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
      std::memset(e->reserved0, 0, sizeof e->reserved0);
      std::memset(e->reserved1, 0, sizeof e->reserved1);
      e->hostTime = {kQvETSNoTimestamp, kQvETSNoTimestamp};
      e->targetTime = {kQvETSNoTimestamp, kQvETSNoTimestamp};
      e->relativeDrift = 0.0;
      // Last, so that a reader that finds the address sees the slot set up.
      store(e->remoteIP, remoteIP, std::memory_order_release);
    }
  }
  if (QvNRtosAbstraction::unlockMutex(&mutex_) != 0) {
    record(errors, kMutexNotReleased, __LINE__, kName);
    if (raised) {
      QvSETSShmEntry* e = slot(index);
      if (load(e->instanceCounter) >= 2) {
        store(e->instanceCounter, static_cast<uint16_t>(load(e->instanceCounter) - 1));
      }
    }
    return 0;
  }
  if (index == 0) record(errors, kTableFull, __LINE__, kName);
  return index;
}

QV_EXPORT bool QvCETSShmem::deleteTSEntry(QvCErrorListPool& errors, uint32_t index) {
  static constexpr const char* kName = "QvCETSShmem::deleteTSEntry";
  if (!validIndex(errors, index, kName)) return false;
  if (QvNRtosAbstraction::lockMutex(&mutex_, -1) != 0) {
    record(errors, kMutexNotObtained, __LINE__, kName);
    return false;
  }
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
    std::memset(e->reserved0, 0, sizeof e->reserved0);
    std::memset(e->reserved1, 0, sizeof e->reserved1);
    e->hostTime = {0, 0};
    e->targetTime = {0, 0};
    e->relativeDrift = 0.0;
  }
  if (QvNRtosAbstraction::unlockMutex(&mutex_) != 0) {
    record(errors, kMutexNotReleased, __LINE__, kName);
    return false;
  }
  return true;
}

QV_EXPORT uint32_t QvCETSShmem::getIndexByIP(QvCErrorListPool& errors, uint32_t remoteIP) {
  static constexpr const char* kName = "QvCETSShmem::getIndexByIP";
  if (!attached(errors, kName)) return 0;
  const uint32_t index = findSlot(remoteIP);
  if (index == 0) record(errors, kEntryNotFound, __LINE__, kName);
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
  static constexpr const char* kName = "QvCETSShmem::setTimestamp";
  if (!validIndex(errors, index, kName)) return false;
  if (QvNRtosAbstraction::lockMutex(&mutex_, -1) != 0) {
    record(errors, kMutexNotObtained, __LINE__, kName);
    return false;
  }
  QvSETSShmEntry* e = slot(index);
  e->hostTime = hostTime;
  e->targetTime = targetTime;
  e->relativeDrift = relativeDrift;
  if (QvNRtosAbstraction::unlockMutex(&mutex_) != 0) {
    record(errors, kMutexNotReleased, __LINE__, kName);
    return false;
  }
  return true;
}

QV_EXPORT bool QvCETSShmem::getTimestamp(QvCErrorListPool& errors, uint32_t index,
                                         TSTime& hostTime, TSTime& targetTime,
                                         double& relativeDrift) {
  if (!validIndex(errors, index, "QvCETSShmem::getTimestamp")) return false;
  if (QvNRtosAbstraction::lockMutex(&mutex_, -1) != 0) return false;
  const QvSETSShmEntry* e = slot(index);
  hostTime = e->hostTime;
  targetTime = e->targetTime;
  relativeDrift = e->relativeDrift;
  return QvNRtosAbstraction::unlockMutex(&mutex_) == 0;
}
