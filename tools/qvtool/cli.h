// What every qvtool command shares: exit statuses, strict number parsing,
// library error lists rendered as text, and the registration of commands.
#ifndef QVTOOL_CLI_H
#define QVTOOL_CLI_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QvCErrorListPool;

namespace qvtool {

// Exit statuses: 0 done, 1 the work failed (a peer, the system, the
// library), 2 the command line is wrong.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A wrong argument found after parsing (an unknown program name, a bad
// hex text): main prints it as one line and exits with kExitUsage.
struct UsageError {
  std::string text;
};

// The command chosen on the command line; set by its callback, run by main.
using Command = std::function<int()>;

// A whole decimal or 0x-prefixed hexadecimal number no larger than max.
// Signs, blanks, suffixes and overflow are refused.
std::optional<uint64_t> parseNumber(std::string_view text, uint64_t max);
// The same, at least min, as a CLI11 check on an option or positional
// kept as text.
CLI::Validator number(uint64_t max, uint64_t min = 0);
// A number option or positional kept as text and checked by number().
CLI::Option* addNumber(CLI::App* app, const std::string& name, std::string& value,
                       const std::string& help, uint64_t max, uint64_t min = 0);
// A command with a one-line summary for the command list and its details
// under its own --help.
CLI::App* addCommand(CLI::App& parent, const std::string& name, const std::string& summary,
                     const std::string& details = "");
// The HOST positional (required) and its address: the first IPv4 address
// of a name or dotted text; nullopt after telling why on standard error
// ("qvtool COMMAND: unknown host ...").
CLI::Option* addHost(CLI::App* app, std::string& host);
std::optional<uint32_t> hostAddress(const char* command, const std::string& host);
// The --json flag: JSON lines on standard output, one object per record
// (what names the records).
CLI::Option* addJsonFlag(CLI::App* app, bool& json, const std::string& records);
// The value of a text that passed number(max).
uint64_t numberOf(const std::string& text);

// The text for a code: the library's registered one, the generic codes'
// names, or null.
const char* codeText(uint32_t code);

// One line per entry ("0x13500814 in QvCFTPClient::connect: ..."), then
// empties the list.
void printErrors(QvCErrorListPool& errors, std::FILE* stream = stderr, const char* indent = "  ");

// An error list for one command.
QvCErrorListPool& commandErrors();

// The commands, each registered by its own file.
void addDemo(CLI::App& app, Command& run);
void addText(CLI::App& app, Command& run);
void addRpcinfo(CLI::App& app, Command& run);
void addCall(CLI::App& app, Command& run);
void addPortmap(CLI::App& app, Command& run);
void addFtp(CLI::App& app, Command& run);
void addFifo(CLI::App& app, Command& run);
void addTs(CLI::App& app, Command& run);
void addXdr(CLI::App& app, Command& run);
void addEts(CLI::App& app, Command& run);

}  // namespace qvtool

#endif
