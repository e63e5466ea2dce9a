// The operating-system layer: mutexes, conditions, threads, time, sockets,
// IPv4 text, shared memory. Every OS call of the library's own families goes
// through here, with EINTR retries, close-on-exec, MSG_NOSIGNAL and errno
// classification written once.
#ifndef QVERRORHANDLING_QVNRTOSABSTRACTION_H
#define QVERRORHANDLING_QVNRTOSABSTRACTION_H

#include <QvErrorHandling/QvExport.h>

#include <cstddef>
#include <cstdint>

class QvCErrorListPool;
struct sockaddr;

// Pointer-sized handles, passed by address. A handle holding
// mutexInitializer() (null) is created on its first lock.
using QvMutex = void*;
using QvCond = void*;
// A socket is an int file descriptor kept in 64 bits; -1 is invalid.
using QvSocket = int64_t;
constexpr QvSocket kQvInvalidSocket = -1;

// A set of sockets for select: a count and an array, in insertion order.
constexpr uint32_t kQvFdSetSize = 4096;
struct QvFdSet {
  uint32_t count;
  QvSocket sockets[kQvFdSetSize];
};

struct QvThread;
using QvThreadHandle = QvThread*;
using QvThreadBody = void (*)(void* argument);

// Time source seam: tests install one to step ticks instead of waiting.
// now() returns ticks (nanoseconds); sleep() is what usleep() does.
struct QvTimeSource {
  uint64_t (*now)(void* context);
  void (*sleep)(void* context, uint64_t microseconds);
  void* context;
};

namespace QvNRtosAbstraction {

// ---- mutexes (local and system-wide) ---------------------------------------
QV_EXPORT QvMutex mutexInitializer();
QV_EXPORT bool initMutex(QvMutex* mutex);
// A mutex shared by every process on the host under name (a plain word, no
// '/', at most 200 bytes). It survives a holder that dies: the next lockMutex
// obtains it. A process that finds the object being made waits up to 1 s for
// its maker; false then, as for a bad name or a system failure.
QV_EXPORT bool initGlobalMutex(QvMutex* mutex, const char* name);
// Frees the handle (not the system-wide object); the handle becomes null.
QV_EXPORT bool deleteMutex(QvMutex* mutex);
// timeoutMs -1 waits without limit, 0 only tries. 0 = obtained; anything
// else (an errno value: ETIMEDOUT, EINVAL for a null handle, EDEADLK for a
// recursive lock) = not obtained. Recursive locking is not supported.
QV_EXPORT int lockMutex(QvMutex* mutex, long timeoutMs);
// 0 = released; EPERM when the caller does not hold it.
QV_EXPORT int unlockMutex(QvMutex* mutex);

// ---- conditions (local mutexes only; a handle must be initCond'ed) ----------
QV_EXPORT bool initCond(QvCond* cond);
QV_EXPORT bool deleteCond(QvCond* cond);
// Called with mutex held; 0 = signalled, 1 = timed out, -1 = error.
QV_EXPORT int condWait(QvCond* cond, QvMutex* mutex, long timeoutMs);
QV_EXPORT bool condSignal(QvCond* cond);
QV_EXPORT bool condBroadcast(QvCond* cond);

// ---- threads ---------------------------------------------------------------
// Starts body(argument) in a new thread; true once it runs. handle null makes
// a detached thread; otherwise *handle must be passed to joinThread exactly
// once. stackSize 0 = default; priority and flags are accepted and ignored.
// On failure records QvEHErrors::kThreadNotCreated into errors.
QV_EXPORT bool createThread(QvCErrorListPool& errors, QvThreadHandle* handle,
                            unsigned long stackSize, int priority,
                            const char* name, QvThreadBody body, void* argument,
                            unsigned long flags);
// Waits for the thread and frees the handle.
QV_EXPORT bool joinThread(QvThreadHandle handle);

// ---- time ------------------------------------------------------------------
QV_EXPORT void usleep(unsigned long microseconds);
// Installs a time source for ticks and usleep; null restores the real clock.
// The source must stay valid until it is replaced.
QV_EXPORT void setTimeSource(const QvTimeSource* source);

// ---- sockets ---------------------------------------------------------------
// Starting the socket layer is a no-op on this platform; always true.
QV_EXPORT bool initSocket(QvCErrorListPool& errors);
// All sockets are close-on-exec. -1 on failure (errno set).
QV_EXPORT QvSocket socket(int domain, int type, int protocol);
QV_EXPORT int bind(QvSocket s, const struct sockaddr* address, uint32_t length);
QV_EXPORT int listen(QvSocket s, int backlog);
// Retries EINTR. length may be null.
QV_EXPORT QvSocket accept(QvSocket s, struct sockaddr* address, uint32_t* length);
QV_EXPORT int connect(QvSocket s, const struct sockaddr* address, uint32_t length);
// Bytes moved, or -1. send always adds MSG_NOSIGNAL; both retry EINTR.
QV_EXPORT long send(QvSocket s, const void* data, size_t length, int flags);
QV_EXPORT long recv(QvSocket s, void* buffer, size_t length, int flags);
QV_EXPORT long sendto(QvSocket s, const void* data, size_t length, int flags,
                      const struct sockaddr* to, uint32_t toLength);
QV_EXPORT long recvfrom(QvSocket s, void* buffer, size_t length, int flags,
                        struct sockaddr* from, uint32_t* fromLength);
QV_EXPORT int closesocket(QvSocket s);
QV_EXPORT int shutdown(QvSocket s, int how);
// The local and the peer address; *length is in/out as for the OS calls.
QV_EXPORT int getsockname(QvSocket s, struct sockaddr* address, uint32_t* length);
QV_EXPORT int getpeername(QvSocket s, struct sockaddr* address, uint32_t* length);
QV_EXPORT int setsockopt(QvSocket s, int level, int name, const void* value,
                         uint32_t length);
// length by value: the size of value's buffer.
QV_EXPORT int getsockopt(QvSocket s, int level, int name, void* value,
                         uint32_t length);
// FIONBIO (nonzero *argument = non-blocking) and FIONREAD; any other
// request fails with EINVAL.
QV_EXPORT int ioctl(QvSocket s, unsigned long request, unsigned long* argument);
QV_EXPORT int setSocketMode(QvSocket s, bool blocking);
QV_EXPORT int getErrorNo();
// True when a send/recv result means the connection is gone: 0 from recv,
// or -1 with a connection error (reset, broken pipe, not connected, ...).
QV_EXPORT bool isSocketConnectionError(long result);
// Classify the last failure (errno): positive = retry, negative = give up,
// 0 = in progress (connect: wait until writable; accept: nothing pending).
// connect reports "in progress" as EINPROGRESS here; its EAGAIN (the same
// value as EWOULDBLOCK) means no free local port or a full local listener,
// so it counts as retry.
QV_EXPORT int checkAcceptError();
QV_EXPORT int checkConnectError();
QV_EXPORT int checkSelectError();

// Waits until a socket of the sets is ready, like the classic select but
// built on poll, so any descriptor number works. Sets may be null; on return
// each holds only its ready sockets. timeoutUs -1 = no limit. Returns the
// number of ready sockets, 0 on time-out, -1 on error (errno set; EBADF
// when a socket of the sets is not open, EINVAL for a count above the array).
QV_EXPORT int select(QvFdSet* readSet, QvFdSet* writeSet, QvFdSet* exceptSet,
                     long timeoutUs);
QV_EXPORT void fdZero(QvFdSet* set);
// Appends (no duplicate check); false when the set is full.
QV_EXPORT bool fdSet(QvSocket s, QvFdSet* set);
QV_EXPORT void fdClear(QvSocket s, QvFdSet* set);
QV_EXPORT bool fdIsSet(QvSocket s, const QvFdSet* set);

// A wake descriptor (an eventfd): put it in a watched set, and signalWake
// from another thread makes the waiting select/poll return. drainWake resets
// it. Close it with closesocket.
QV_EXPORT QvSocket createWake();
QV_EXPORT bool signalWake(QvSocket wake);
QV_EXPORT void drainWake(QvSocket wake);

// ---- addresses -------------------------------------------------------------
// Dotted IPv4 text to an address in network byte order. A bad or null text
// gives 0xFFFFFFFF and records QvEHErrors::kInvalidIpText into errors.
QV_EXPORT unsigned long stringToIpV4(QvCErrorListPool& errors, const char* text);
// Network-order address to dotted text; false when size is below 16.
QV_EXPORT bool ipToString(unsigned long address, char* buffer, size_t size);

// ---- shared memory ---------------------------------------------------------
// Maps the named object (a plain word) of size bytes, mode 0600. create false
// only opens an existing object; create true opens it or makes it (zero
// filled). *created (may be null) tells whether this call made it; *handle
// receives the descriptor (handle null: it is closed at once, the mapping
// stays valid). flag is reserved (pass 0). Null on failure, with
// QvEHErrors::kSharedMemoryFailed recorded, or kSharedMemoryTooLarge when
// size is 0, above 1 GiB or larger than the existing object.
QV_EXPORT void* allocateSharedMemory(QvCErrorListPool& errors, const char* name,
                                     size_t size, unsigned long flag, bool create,
                                     QvSocket* handle, bool* created = nullptr);
// Unmaps and closes the handle. The object itself stays for other processes;
// flag 1 also removes the name (the last user's choice).
QV_EXPORT bool freeSharedMemory(QvCErrorListPool& errors, const char* name,
                                size_t size, unsigned long flag, void* address,
                                QvSocket handle);

}  // namespace QvNRtosAbstraction

namespace QvNRtosTasks::HostIfManager::FifoConnect {
// Thread name of the socket FIFO connect thread.
QV_EXPORT extern const char* const Name;
}

extern "C" {
// Monotonic ticks (nanoseconds of CLOCK_MONOTONIC unless a time source is
// installed) and their rate.
QV_EXPORT uint64_t QvRtosAbstractionTime_getTicks64(void);
QV_EXPORT uint64_t QvRtosAbstractionTime_getTicksPerSec(void);
}

#endif
