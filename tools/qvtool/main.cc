// qvtool: the library's services from the command line. Each command lives
// in a file of its own and registers itself here; `qvtool --help` lists
// them, `qvtool COMMAND --help` explains one.
#include "cli.h"
#include "reference.h"

#include <QvONCRPC/diagnostics.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#ifndef QVTOOL_VERSION
#error "QVTOOL_VERSION comes from the build"
#endif

namespace {

// CLI11 says only "A subcommand is required" for a word that names no
// subcommand where one is needed ("qvtool ftp HOST frob"): the word the
// command line has there, or nullopt.
std::optional<std::string> unknownSubcommand(CLI::App& app, int argc, char** argv) {
  CLI::App* current = &app;
  std::string path = "qvtool";
  size_t positionals = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.size() > 1 && word[0] == '-') {
      const std::string name = word.substr(0, word.find('='));
      const CLI::Option* option = current->get_option_no_throw(name);
      if (option && option->get_expected_min() > 0 && name.size() == word.size()) ++i;
      continue;
    }
    const auto named = current->get_subcommands([&word](CLI::App* sub) {
      return sub->get_name() == word;
    });
    if (!named.empty()) {
      current = named.front();
      path += " " + word;
      positionals = 0;
      continue;
    }
    const size_t slots = current->get_options([](const CLI::Option* option) {
      return option->get_positional();
    }).size();
    if (positionals < slots) {
      ++positionals;
      continue;
    }
    if (current->get_require_subcommand_min() == 0) return std::nullopt;
    std::string known;
    for (const CLI::App* sub : current->get_subcommands({})) {
      known += (known.empty() ? "" : ", ") + sub->get_name();
    }
    return "'" + word + "' is not a subcommand of '" + path + "' (" + known + ")";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A command-line tool shows the library's diagnostics (clnt_perror and
  // the like) on standard error.
  rpc_set_diagnostic_sink(rpc_diagnostic_stderr, nullptr);
  // Local file names reach the file transfer calls as wide text, converted
  // back in the user's locale.
  std::setlocale(LC_CTYPE, "");

  CLI::App app{"qvtool: ONC RPC, socket FIFOs, file transfer and time stamps from the command "
               "line.\nThe port mapper port is 111 unless QV_PMAP_PORT names another one, for "
               "this tool's clients and its embedded port mapper alike.",
               "qvtool"};
  app.set_version_flag("--version", std::string("qvtool ") + QVTOOL_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);

  qvtool::Command run;
  qvtool::addDemo(app, run);
  qvtool::addText(app, run);
  qvtool::addRpcinfo(app, run);
  qvtool::addCall(app, run);
  qvtool::addPortmap(app, run);
  qvtool::addFtp(app, run);
  qvtool::addFifo(app, run);
  qvtool::addTs(app, run);
  qvtool::addXdr(app, run);
  qvtool::addEts(app, run);

  // The build writes the manual page and the completion from the tree
  // --help shows; these words are for it, not for users.
  if (argc == 2 && std::strcmp(argv[1], "--write-manual-page") == 0) {
    std::fputs(qvtool::manualPage(app, std::string("qvtool ") + QVTOOL_VERSION).c_str(), stdout);
    return qvtool::kExitOk;
  }
  if (argc == 2 && std::strcmp(argv[1], "--write-bash-completion") == 0) {
    std::fputs(qvtool::bashCompletion(app).c_str(), stdout);
    return qvtool::kExitOk;
  }

  // CLI11 would report a missing command for an unknown one.
  if (argc >= 2 && argv[1][0] != '-') {
    try {
      app.get_subcommand(argv[1]);
    } catch (const CLI::OptionNotFound&) {
      std::fprintf(stderr, "qvtool: unknown command '%s' (see qvtool --help)\n", argv[1]);
      return qvtool::kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version go to standard output with status 0; a wrong
    // command line is one line on standard error and status 2.
    if (e.get_exit_code() == 0) return app.exit(e);
    const bool noSubcommand = std::string(e.what()).find("A subcommand is required") == 0;
    if (const auto unknown = noSubcommand ? unknownSubcommand(app, argc, argv) : std::nullopt) {
      std::fprintf(stderr, "qvtool: %s (see qvtool --help)\n", unknown->c_str());
      return qvtool::kExitUsage;
    }
    std::fprintf(stderr, "qvtool: %s (see qvtool --help)\n", e.what());
    return qvtool::kExitUsage;
  }
  if (!run) return qvtool::kExitUsage;
  try {
    return run();
  } catch (const qvtool::UsageError& e) {
    std::fprintf(stderr, "qvtool: %s\n", e.text.c_str());
    return qvtool::kExitUsage;
  }
}
