// The connection status registry: a singly linked list, newest first, at
// most one entry per address, guarded by the registry mutex.
#include <QvONCRPC/connection_status.h>

#include "frame/connection_status_internal.h"
#include "frame/library.h"
#include "frame/owners.h"
#include "frame/record.h"

#include <QvErrorHandling/QvCErrorManager.h>
#include <QvONCRPC/frame.h>

#include <cstdlib>

namespace {

// Setter and getter refuse this key before they lock, so no entry carries it.
constexpr uint32_t kInvalidAddress = 0xFFFFFFFFu;

// Keys are 32-bit: unsigned long was 32 bits wide where callers come from, so
// only the low half counts, and ~0ul or a sign-extended -1 is the invalid key.
uint32_t keyOf(unsigned long address) { return static_cast<uint32_t>(address); }

struct Entry {
  uint32_t address;
  QvEConnectionStatus status;
  Entry* next;
};

// Guarded by qv::frame::registryMutex().
Entry* g_head = nullptr;

// The caller must hold the registry mutex for as long as it uses the result, since a reset frees
// the entries.
Entry* find(uint32_t address) {
  for (Entry* e = g_head; e; e = e->next) {
    if (e->address == address) return e;
  }
  return nullptr;
}

// Takes no lock itself. It leaves g_head null, so a later call finds nothing to free and a later
// set starts a new list.
void freeAll() {
  while (g_head) {
    Entry* next = g_head->next;
    std::free(g_head);
    g_head = next;
  }
}

}  // namespace

QV_EXPORT long QvConnectionStatus_setStatus(QvCErrorListPool& errors, unsigned long address,
                                            QvEConnectionStatus status) {
  const qv::frame::Reporter report(errors, "QvConnectionStatus_setStatus");
  const uint32_t key = keyOf(address);
  // Refused without recording an error; the caller sees only the -1.
  if (key == kInvalidAddress) return -1;
  qv::ReportingLock lock(qv::frame::registryMutex(), report);
  if (!lock.locked()) return -1;
  long result = 0;
  if (Entry* e = find(key)) {
    // Updating in place keeps one entry per address and leaves the list order alone.
    e->status = status;
  } else if (auto* fresh = static_cast<Entry*>(std::malloc(sizeof(Entry)))) {
    *fresh = Entry{key, status, g_head};
    // The new entry already points to the old head, so this completes the insertion.
    g_head = fresh;
  } else {
    report(QvEGenericError::kOutOfMemory);
    result = -1;
  }
  // Released by hand so that a failed release turns into -1; the stored status stays in the list
  // even then.
  if (!lock.unlock()) return -1;
  return result;
}

QV_EXPORT long QvConnectionStatus_getStatus(QvCErrorListPool& errors, unsigned long address,
                                            QvEConnectionStatus* status) {
  const qv::frame::Reporter report(errors, "QvConnectionStatus_getStatus");
  const uint32_t key = keyOf(address);
  if (key == kInvalidAddress) return -1;
  if (!status) {
    report(QvEGenericError::kNullArgument);
    return -1;
  }
  qv::ReportingLock lock(qv::frame::registryMutex(), report);
  if (!lock.locked()) return -1;
  const Entry* e = find(key);
  *status = e ? e->status : QvEConnectionStatus_Unknown;
  // By now *status is written, so a -1 from here comes with a filled output.
  if (!lock.unlock()) return -1;
  return 0;
}

QV_EXPORT long QvConnectionStatus_resetAllStatuses(QvCErrorListPool& errors) {
  const qv::frame::Reporter report(errors, "QvConnectionStatus_resetAllStatuses");
  qv::ReportingLock lock(qv::frame::registryMutex(), report);
  if (!lock.locked()) return -1;
  freeAll();
  if (!lock.unlock()) return -1;
  return 0;
}

namespace qv::frame {

// Must not lock: ~Library calls this right after it deletes the registry mutex.
void freeConnectionStatuses() { freeAll(); }

size_t connectionStatusCount() {
  size_t n = 0;
  // Held until the count is complete, as a concurrent reset would free entries under the loop.
  MutexGuard guard(registryMutex());
  for (Entry* e = g_head; e; e = e->next) ++n;
  return n;
}

}  // namespace qv::frame
