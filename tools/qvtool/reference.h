// The manual page and the bash completion, written from the same command
// tree as --help, so that neither can drift from it.
#ifndef QVTOOL_REFERENCE_H
#define QVTOOL_REFERENCE_H

#include <CLI/CLI.hpp>

#include <string>

namespace qvtool {

// qvtool.1 in man(7) markup.
std::string manualPage(const CLI::App& app, const std::string& version);
// A bash completion script: commands, subcommands and options by position.
std::string bashCompletion(const CLI::App& app);

}  // namespace qvtool

#endif
