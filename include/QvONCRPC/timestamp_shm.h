// The time stamp table: named shared memory "QvETSTimeSyncShm" that holds,
// per connected target, the latest pair of host and target time stamps.
// One process creates it and runs the PTP engine; any other process on the
// host may attach and read. Every change and every time stamp read is
// serialised across processes by the system-wide mutex "QvETSTimeSyncMutex",
// which survives a holder that dies.
//
// The layout below is an external format shared between processes: host
// byte order (little-endian) except remoteIP, which is network byte order.
#ifndef QVONCRPC_TIMESTAMP_SHM_H
#define QVONCRPC_TIMESTAMP_SHM_H

#include <QvErrorHandling/QvExport.h>

#include <cstdint>

class QvCErrorListPool;
class QvCETSShmem;

// The process's instance, made on first use; it lives until the library
// unloads.
QV_EXPORT QvCETSShmem& getETSShmem();

// Seconds and nanoseconds. Both halves 0xFEFEFEFE: no time stamp yet.
struct TSTime {
  uint32_t seconds;
  uint32_t nanoseconds;
};
constexpr uint32_t kQvETSNoTimestamp = 0xFEFEFEFEu;

// At offset 0 of the table.
struct QvSETSShmHeader {
  uint32_t shmemVersionMajor;  // 1
  uint32_t shmemVersionMinor;  // 1
  uint32_t entryCount;         // slots
  uint32_t entryOffset;        // of slot 0 from the start (16)
};

// Slot i lies at entryOffset + 56 * i. Slot 0 is never used: index 0 means
// "no entry" everywhere. A free slot is all zero.
struct QvSETSShmEntry {
  uint32_t tsVersionMajor;   // 1 in use, 0 free
  uint32_t tsVersionMinor;   // 1 in use, 0 free
  uint16_t instanceCounter;  // registrations of this target over all processes
  uint16_t entryState;       // 0x8000 from creation on
  // Reserved in the format (0). This library sets it while it writes the
  // time stamp triple, so that a writer killed half-way leaves a slot that
  // reads as holding no time stamp until the next complete write.
  uint32_t writeMark;
  uint32_t remoteIP;  // IPv4, network byte order; 0 = free slot
  uint8_t reserved1[12];
  TSTime hostTime;       // host tick clock at the last update
  TSTime targetTime;     // the target's PTP time at the same moment
  double relativeDrift;  // IEEE 754
};

// Codes recorded by QvCETSShmem (time stamping table, group 0). Only
// kShmemTooLarge takes arguments ("%d%d": requested size, 32768).
namespace QvEETSShmemError {
constexpr uint32_t kShmemTooLarge = 0x1B000000;
constexpr uint32_t kMutexNotObtained = 0x1B000001;
constexpr uint32_t kMutexNotReleased = 0x1B000002;
constexpr uint32_t kShmemMissing = 0x1B000003;
constexpr uint32_t kShmemNotClosed = 0x1B000004;
constexpr uint32_t kNotInitialized = 0x1B000005;
constexpr uint32_t kTableFull = 0x1B000006;
constexpr uint32_t kInvalidIndex = 0x1B000007;
constexpr uint32_t kEntryNotFound = 0x1B000008;
}  // namespace QvEETSShmemError

// One process's view of the table; there is exactly one, getETSShmem().
// It is detached until init succeeds and again after deinit.
//
// Every method takes the caller's error list first and records one error
// per failure (codes above; generic 1024 for remote address 0). An index is
// valid below the header's entryCount and within this process's mapping.
// Methods that change the table or read a time stamp take the mutex
// (unbounded wait); getIndexByIP, getRemoteIP, getInstanceCounter,
// getShmemVersion and getTSVersion read single fields without it. The caller's threads and the engine's worker may
// call concurrently, except that init and deinit must not overlap any other
// call of this process.
class QV_EXPORT QvCETSShmem {
 public:
  QvCETSShmem(const QvCETSShmem&) = delete;
  QvCETSShmem& operator=(const QvCETSShmem&) = delete;

  // Attaches to the table of entrySlots slots (16 + 56 * entrySlots bytes,
  // at most 32,768), opening an existing one first; with create it makes a
  // new one when none exists. An attaching process maps the layout that the
  // table's header states (entryCount, entryOffset), whatever entrySlots
  // asks for. Refusals name their cause: 0x1B000003 when no table exists
  // (and create is false), 0x1B000000 for a header whose layout exceeds
  // 32,768 bytes, the companion's shared memory codes for a table that
  // cannot be opened or is smaller than its header states.
  bool init(QvCErrorListPool& errors, uint32_t entrySlots, bool create);
  // Unmaps the table (no mutex). The creator also removes the name, so no
  // process attaches to a table whose engine has stopped; processes still
  // attached keep their mapping.
  bool deinit(QvCErrorListPool& errors);

  // Registers remoteIP (network byte order): the slot that already holds it
  // has its counter raised, else the lowest free slot from 1 is set up with
  // no time stamp. Returns the slot, or 0 on failure.
  uint32_t createTSEntry(QvCErrorListPool& errors, uint32_t remoteIP);
  // Drops one registration; the last one frees the slot. A slot whose
  // counter is already 0 is left alone.
  bool deleteTSEntry(QvCErrorListPool& errors, uint32_t index);

  // The slot holding remoteIP, or 0 (recorded) when none does.
  uint32_t getIndexByIP(QvCErrorListPool& errors, uint32_t remoteIP);
  // 0 on failure.
  uint32_t getRemoteIP(QvCErrorListPool& errors, uint32_t index);
  uint16_t getInstanceCounter(QvCErrorListPool& errors, uint32_t index);
  bool getShmemVersion(QvCErrorListPool& errors, int32_t& major, int32_t& minor);
  // The low 16 bits of the slot's version words.
  bool getTSVersion(QvCErrorListPool& errors, uint32_t index, uint16_t& major,
                              uint16_t& minor);

  // The slot's time stamp triple, written and read as one.
  bool setTimestamp(QvCErrorListPool& errors, uint32_t index, TSTime hostTime,
                              TSTime targetTime, double relativeDrift);
  // A slot whose last write did not complete (its writer died) reads as
  // holding no time stamp (both times 0xFEFEFEFE, drift 0). A failure of
  // the mutex returns false without a record.
  bool getTimestamp(QvCErrorListPool& errors, uint32_t index, TSTime& hostTime,
                              TSTime& targetTime, double& relativeDrift);

 private:
  QvCETSShmem();
  // Runs at library unload: releases the mutex handle, leaves the mapping
  // (that is deinit's).
  virtual ~QvCETSShmem();
  friend QvCETSShmem& getETSShmem();

  bool attached(QvCErrorListPool& errors, const char* function) const;
  bool validIndex(QvCErrorListPool& errors, uint32_t index, const char* function) const;
  QvSETSShmEntry* slot(uint32_t index) const;
  uint32_t findSlot(uint32_t remoteIP) const;

  // The companion library's handle types, spelled out: QvMutex, QvSocket.
  void* mutex_;              // "QvETSTimeSyncMutex"
  uint32_t mappedSize_;      // what this process mapped; 0 while detached
  bool created_;             // this process made the object
  QvSETSShmHeader* header_;  // null while detached
  QvSETSShmEntry* entries_;  // slot 0
  int64_t mappingHandle_;    // descriptor of the shared memory object
};

#endif
