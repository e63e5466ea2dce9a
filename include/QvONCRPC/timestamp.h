// Time stamping: follow the clocks of targets that run a PTP (IEEE 1588-2002,
// version 1) master towards this host, by unicast UDP on ports 9929 and 9930.
//
// One process per host runs the engine (QVETS_init .. QVETS_deinit): each
// target registered with QVETS_connectDevice gets a PTP slave clock on the
// library's worker thread, which keeps the target's latest pair of time
// stamps (host clock, target clock at the same moment) and their relative
// drift in the shared time stamp table (timestamp_shm.h). Any other process
// may attach (QVETS_initAP .. QVETS_deinitAP) and read the same targets by
// the same handles: a handle is the target's slot in that table.
//
// Times are nanoseconds. The host clock is the companion library's tick
// counter (QvRtosAbstractionTime_getTicks64), a monotonic clock.
//
// Every export takes the caller's error list first and records one error per
// failure. Results: 0 success, -1 failure, and, where stated, -2 (the slot
// holds no time stamp yet) and -3 (the value is extrapolated from a pair 30 s
// old or older). Addresses are IPv4 in network byte order.
//
// Threads: every export may be called from any thread at any time; the
// readers (QVETS_getTimestamp, QVETS_getCurrentTimestamp, QVETS_getHandle,
// QVETS_getTicPeriod) take no lock of this family.
#ifndef QVONCRPC_TIMESTAMP_H
#define QVONCRPC_TIMESTAMP_H

#include <QvErrorHandling/QvExport.h>

#include <cstdint>

class QvCErrorListPool;

// Codes of this family (time stamping table, group 1).
namespace QvEETSError {
constexpr uint32_t kInvalidHandle = 0x1B000800;      // "%d": the handle
constexpr uint32_t kInvalidRemoteIp = 0x1B000801;    // "%d": the address
constexpr uint32_t kNoPerformanceCounter = 0x1B000802;
}  // namespace QvEETSError

// Creates the table (100 slots, so at most 99 targets), opens the PTP
// sockets and starts the worker thread. -1 when the table cannot be made or
// the network cannot be opened (ports 9929/9930 taken: 0x1B001001 in the
// thread's master error list).
QV_EXPORT int32_t QVETS_init(QvCErrorListPool& errors);
// Releases every device, detaches the table, closes the engine and ends the
// worker, waiting for it at most 5 s. -1 without QVETS_init (nothing
// recorded) or when the worker did not end in time.
QV_EXPORT int32_t QVETS_deinit(QvCErrorListPool& errors);
// Attaches to the table another process created; 0 at once in the process
// that runs the engine. -1 (0x1B000003) when no table exists.
QV_EXPORT int32_t QVETS_initAP(QvCErrorListPool& errors);
// Detaches; in the engine's process it leaves the table alone.
QV_EXPORT int32_t QVETS_deinitAP(QvCErrorListPool& errors);
// The worker's loop: returns 0 once QVETS_deinit asks it to end, -1 when
// the engine is not running. The library runs it on its own thread.
QV_EXPORT int32_t QVETS_run(QvCErrorListPool& errors);

// Registers a target; the same address again returns the same handle and
// counts one more registration. With 99 targets the next distinct one fails
// (0x1B000006) and leaves no clock behind.
QV_EXPORT int32_t QVETS_connectDevice(QvCErrorListPool& errors, uint32_t remoteIP,
                                      uint32_t& handle);
// Drops one registration; the last one stops the target's clock and frees
// its slot. -1 (0x1B000800) for a handle no device has.
QV_EXPORT int32_t QVETS_disconnectDevice(QvCErrorListPool& errors, uint32_t handle);
// The handle of a registered address, in any process attached to the table;
// handle is 0 and the result -1 (0x1B000801) when the address has none.
QV_EXPORT int32_t QVETS_getHandle(QvCErrorListPool& errors, uint32_t remoteIP,
                                  uint32_t& handle);
// Seconds per tick of the host clock.
QV_EXPORT int32_t QVETS_getTicPeriod(QvCErrorListPool& errors, double& secondsPerTick);
// The latest pair; -2 (outputs untouched) before the first one.
QV_EXPORT int32_t QVETS_getTimestamp(QvCErrorListPool& errors, uint32_t handle,
                                     uint64_t& hostNs, uint64_t& targetNs);
// The target's time now, extrapolated from the latest pair and its drift;
// -2 before the first pair, -3 (value written) from a pair 30 s old or more.
QV_EXPORT int32_t QVETS_getCurrentTimestamp(QvCErrorListPool& errors, uint32_t handle,
                                            uint64_t& targetNs);
// 1 when the device's target has sent its clock nothing for more than
// 300 s, else 0 (also on failure: 0x1B000800 for an unknown handle).
QV_EXPORT unsigned char QVETS_reconnectRequired(QvCErrorListPool& errors, uint32_t handle);

#endif
