// qvtool: the library's services from the command line. Each command lives
// in a file of its own and registers itself here; `qvtool --help` lists
// them, `qvtool COMMAND --help` explains one.
#include "cli.h"

#include <QvONCRPC/diagnostics.h>

#include <clocale>
#include <cstdio>

#ifndef QVTOOL_VERSION
#error "QVTOOL_VERSION comes from the build"
#endif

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
