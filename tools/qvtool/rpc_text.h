// RPC facts in words, for the commands that show them.
#ifndef QVTOOL_RPC_TEXT_H
#define QVTOOL_RPC_TEXT_H

#include <cstdint>
#include <optional>
#include <string>

namespace qvtool {

// "tcp", "udp" or the number.
std::string protocolName(uint32_t protocol);
// The program's name in the program database, or "".
std::string programName(uint32_t program);
// A program number or a name from the program database.
std::optional<uint32_t> programNumber(const std::string& text);
// Why the last client creation failed (rpc_createerr), on one line, with
// the system's text for a system error.
std::string createErrorText();

}  // namespace qvtool

#endif
