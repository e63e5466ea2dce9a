#include "rpc_text.h"

#include "cli.h"

#include <QvONCRPC/clnt.h>
#include <QvONCRPC/pmap.h>
#include <QvONCRPC/rpcdb.h>

#include <cstring>

namespace qvtool {

std::string protocolName(uint32_t protocol) {
  if (protocol == PMAP_PROTOCOL_TCP) return "tcp";
  if (protocol == PMAP_PROTOCOL_UDP) return "udp";
  return std::to_string(protocol);
}

std::string programName(uint32_t program) {
  const RpcEntry* known = getrpcbynumber(static_cast<int32_t>(program));
  return known ? known->name : "";
}

std::optional<uint32_t> programNumber(const std::string& text) {
  if (const auto value = parseNumber(text, UINT32_MAX)) return static_cast<uint32_t>(*value);
  if (const RpcEntry* known = getrpcbyname(text.c_str())) {
    return static_cast<uint32_t>(known->number);
  }
  return std::nullopt;
}

std::string createErrorText() {
  std::string text = clnt_spcreateerror("");
  // The classic text starts with the (empty) prefix and its ": ".
  if (text.rfind(": ", 0) == 0) text.erase(0, 2);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The classic text shows a socket error only by its number.
  const RpcError& error = rpc_createerr.error;
  const bool systemError =
      rpc_createerr.status == RpcSystemError ||
      (rpc_createerr.status == RpcPortMapperFailure &&
       (error.status == RpcCantSend || error.status == RpcCantReceive));
  // The words are added only where the classic text lacks them: it shows
  // those of a failed connection itself.
  if (systemError && error.errorNumber != 0) {
    const std::string words = std::strerror(error.errorNumber);
    if (text.find(words) == std::string::npos) text += " (" + words + ")";
  }
  return text;
}

}  // namespace qvtool
