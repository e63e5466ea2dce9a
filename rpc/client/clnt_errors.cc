// Texts of call statuses, authentication failures and creation errors.
#include "xdr/diagnostic.h"

#include <QvONCRPC/clnt.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

struct StatusText {
  RpcStatus status;
  const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {RpcSuccess, "RPC: Success"},
    {RpcCantEncodeArgs, "RPC: Can't encode arguments"},
    {RpcCantDecodeResult, "RPC: Can't decode result"},
    {RpcCantSend, "RPC: Unable to send"},
    {RpcCantReceive, "RPC: Unable to receive"},
    {RpcTimedOut, "RPC: Timed out"},
    {RpcVersionMismatch, "RPC: Incompatible versions of RPC"},
    {RpcAuthError, "RPC: Authentication error"},
    {RpcProgramUnavailable, "RPC: Program unavailable"},
    {RpcProgramVersionMismatch, "RPC: Program/version mismatch"},
    {RpcProcedureUnavailable, "RPC: Procedure unavailable"},
    {RpcCantDecodeArgs, "RPC: Server can't decode arguments"},
    {RpcSystemError, "RPC: Remote system error"},
    {RpcUnknownHost, "RPC: Unknown host"},
    {RpcUnknownProtocol, "RPC: Unknown protocol"},
    {RpcPortMapperFailure, "RPC: Port mapper failure"},
    {RpcProgramNotRegistered, "RPC: Program not registered"},
    {RpcFailed, "RPC: Failed (unspecified error)"},
};

constexpr const char* kAuthTexts[] = {
    "Authentication OK",          "Invalid client credential", "Server rejected credential",
    "Invalid client verifier",    "Server rejected verifier",  "Client credential too weak",
    "Invalid server verifier",    "Failed (unspecified error)",
};

// The one buffer the composing functions share; see the header.
char g_text[RPC_ERROR_TEXT_SIZE];

// Appends to g_text, cutting what does not fit.
void append(size_t* used, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(size_t* used, const char* format, ...) {
  if (*used >= sizeof g_text - 1) return;
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(g_text + *used, sizeof g_text - *used, format, arguments);
  va_end(arguments);
  if (written > 0) *used += static_cast<size_t>(written);
  if (*used > sizeof g_text - 1) *used = sizeof g_text - 1;
}

// The system's text for an error number, or null when it has none.
const char* systemText(int32_t errorNumber) { return strerrordesc_np(errorNumber); }

size_t startWith(const char* prefix, RpcStatus status) {
  size_t used = 0;
  g_text[0] = '\0';
  append(&used, "%s: %s", prefix != nullptr ? prefix : "", clnt_sperrno(status));
  return used;
}

}  // namespace

const char* clnt_sperrno(RpcStatus status) {
  for (const StatusText& row : kStatusTexts) {
    if (row.status == status) return row.text;
  }
  return "RPC: (unknown error code)";
}

// A caller of the print functions asks to see the text: with no sink set
// it goes to standard error.
void clnt_perrno(RpcStatus status) { qv::xdr::showDiagnostic(clnt_sperrno(status)); }

char* clnt_sperror(CLIENT* client, const char* prefix) {
  RpcError error{};
  client->ops->getError(client, &error);
  size_t used = startWith(prefix, error.status);
  switch (error.status) {
    case RpcCantSend:
    case RpcCantReceive:
      if (const char* text = systemText(error.errorNumber)) {
        append(&used, "; errno = %s", text);
      } else {
        append(&used, "Error %d, ", error.errorNumber);
      }
      break;
    case RpcVersionMismatch:
    case RpcProgramVersionMismatch:
      append(&used, "; low version = %lu, high version = %lu",
             static_cast<unsigned long>(error.versions.low),
             static_cast<unsigned long>(error.versions.high));
      break;
    case RpcAuthError:
      if (error.why >= 0 && error.why < static_cast<int32_t>(std::size(kAuthTexts))) {
        append(&used, "; why = %s", kAuthTexts[error.why]);
      } else {
        append(&used, "; why = (unknown authentication error - %d)", static_cast<int>(error.why));
      }
      break;
    default:
      if (error.status > RpcUnknownProtocol) {
        append(&used, "; s1 = %lu, s2 = %lu",
               static_cast<unsigned long>(static_cast<uint32_t>(error.pair.s1)),
               static_cast<unsigned long>(static_cast<uint32_t>(error.pair.s2)));
      }
      break;
  }
  append(&used, "\n");
  return g_text;
}

void clnt_perror(CLIENT* client, const char* prefix) {
  qv::xdr::showDiagnostic(clnt_sperror(client, prefix));
}

char* clnt_spcreateerror(const char* prefix) {
  size_t used = startWith(prefix, rpc_createerr.status);
  if (rpc_createerr.status == RpcSystemError) {
    const int32_t number = rpc_createerr.error.errorNumber;
    // Errors of the socket layer (a failed connection) show the system's
    // words ("Connection refused"). Other system errors (no memory) keep the
    // fixed text, and numbers without a system text keep "Error %d": callers
    // may compare those two.
    const bool socketError = number >= ENOTSOCK && number <= EINPROGRESS;
    const char* text = number < 1 ? nullptr : systemText(number);
    if (text == nullptr) {
      append(&used, " - Error %d", number);
    } else if (socketError) {
      append(&used, " - %s", text);
    } else {
      append(&used, " - internal rpc error");
    }
  } else if (rpc_createerr.status == RpcPortMapperFailure) {
    append(&used, " - %s", clnt_sperrno(rpc_createerr.error.status));
  }
  append(&used, "\n");
  return g_text;
}

void clnt_pcreateerror(const char* prefix) {
  qv::xdr::showDiagnostic(clnt_spcreateerror(prefix));
}
