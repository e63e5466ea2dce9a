// What the RPC client, server and multi-target client objects share: the
// numbering of their parameters and the codes they record.
#ifndef QVONCRPC_RPC_OBJECTS_H
#define QVONCRPC_RPC_OBJECTS_H

#include <cstdint>

// Parameter ids of setParameter / getParameter. One numbering for all three
// objects; each object knows only the ids it lists in its own header.
constexpr uint32_t QV_RPC_PARAM_PROGRAM = 1;   // interface number (mapped, see below)
constexpr uint32_t QV_RPC_PARAM_VERSION = 2;
constexpr uint32_t QV_RPC_PARAM_TCP = 3;       // 1 selects TCP and deselects UDP
constexpr uint32_t QV_RPC_PARAM_UDP = 4;       // 1 selects UDP and deselects TCP
constexpr uint32_t QV_RPC_PARAM_TIMEOUT = 6;   // total time-out per call, microseconds
constexpr uint32_t QV_RPC_PARAM_PORT = 10;     // multi-target calls: UDP port
constexpr uint32_t QV_RPC_PARAM_SEND_SIZE = 11;  // server: TCP send buffer size
constexpr uint32_t QV_RPC_PARAM_RECV_SIZE = 12;  // server: TCP receive buffer size
constexpr uint32_t QV_RPC_PARAM_ATTEMPTS = 13;   // attempts per call, 1 or 2
constexpr uint32_t QV_RPC_PARAM_REPORT_PROC_UNAVAIL = 14;  // record "procedure unavailable"

// Interface numbers below this are moved up by QV_RPC_INTERFACE_OFFSET, so
// client and server objects given the same interface number meet on the
// same program; larger numbers are program numbers as they stand.
constexpr uint32_t QV_RPC_INTERFACE_LIMIT = 0x2000000;
constexpr uint32_t QV_RPC_INTERFACE_OFFSET = 0x2004000;
constexpr uint32_t QvRpcInterfaceProgram(uint32_t interfaceNumber) {
  return interfaceNumber < QV_RPC_INTERFACE_LIMIT ? interfaceNumber + QV_RPC_INTERFACE_OFFSET
                                                  : interfaceNumber;
}

// Codes recorded by the objects (their texts come with the library). The
// format and arguments of each are given beside it.
namespace QvERpcObjectError {
// Client objects (QvCRpcClient and QvCRpcMultiCallClient).
constexpr uint32_t kNoHandle = 0x12100800;          // "%s%s%d%d" text, host, program, version
constexpr uint32_t kCallFailed = 0x12100801;        // "%s%d%d" text, time-out s, RpcStatus
constexpr uint32_t kFrozenParameter = 0x12100802;   // "%d%d" id, value
constexpr uint32_t kUnknownParameter = 0x12100803;  // "%d" id
constexpr uint32_t kBadValue = 0x12100804;          // "%d%d" value, id
constexpr uint32_t kAlreadyConnected = 0x12100805;  // none
constexpr uint32_t kNoTransport = 0x12100806;       // none
constexpr uint32_t kNoHost = 0x12100807;            // none
constexpr uint32_t kMutex = 0x12100809;             // none
constexpr uint32_t kMultiCallFailed = 0x1210080A;   // "%d" result
constexpr uint32_t kBroadcastFailed = 0x1210080B;   // "%d" result
constexpr uint32_t kTargetDown = 0x1210080C;        // "%s" host
constexpr uint32_t kProcedureUnavailable = 0x1210080D;  // "%s%d" host, procedure
// Server object (QvCRpcServer).
constexpr uint32_t kServerUnknownParameter = 0x12101000;  // "%d" id
constexpr uint32_t kServerBadValue = 0x12101001;          // "%d%d" value, id
constexpr uint32_t kServerNotRegistered = 0x12101002;     // "%s%08X%08X" "UDP"/"TCP", program, version
constexpr uint32_t kServerNoTransport = 0x12101006;       // none
constexpr uint32_t kServerNoTransportMade = 0x12101007;   // none
constexpr uint32_t kServerNoUdpTransport = 0x12101008;    // none
constexpr uint32_t kServerNoTcpTransport = 0x12101009;    // none
}  // namespace QvERpcObjectError

#endif
