/*
 * Turns the CLI11 command tree into two texts, a man(7) page and a bash completion script. Both
 * builders hand walk a lambda that appends to their local strings, and walk visits a command
 * before its children, so the output follows the tree's order. Text taken from the tree passes
 * through roff into the page, while the script takes names as they are. The tree is read as it
 * stands at the call, so its subcommands and options have to be added first.
 */
#include "reference.h"

#include <functional>
#include <vector>

namespace qvtool {
namespace {

// Text as man(7) shows it literally.
std::string roff(const std::string& text) {
  // Works in one pass, so the backslashes it adds are not escaped again. Apply it once, and join
  // markup such as \fI on outside the call, or it would show as text.
  std::string out;
  bool lineStart = true;
  for (const char c : text) {
    // At the start of a line man takes . or ' for a request; the zero-width \& in front prevents
    // that, so .x becomes \&.x.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Every command in the tree, each with the words that lead to it.
void walk(const CLI::App& app, const std::string& path,
          const std::function<void(const CLI::App&, const std::string&)>& visit) {
  visit(app, path);
  // The empty filter yields the subcommands as defined; without an argument CLI11 would give those
  // parsed from the command line.
  for (const CLI::App* sub : app.get_subcommands({})) {
    walk(*sub, path + " " + sub->get_name(), visit);
  }
}

std::vector<const CLI::Option*> shownOptions(const CLI::App& app) {
  // An empty group name is how CLI11 hides an option, and the page follows that.
  return app.get_options([&app](const CLI::Option* option) {
    return option != app.get_help_ptr() && !option->get_group().empty();
  });
}

std::string synopsis(const CLI::App& app) {
  std::string words;
  for (const CLI::Option* option : shownOptions(app)) {
    if (!option->get_positional()) continue;
    const std::string name = option->get_name(true);
    const bool many = option->get_items_expected_max() > 1;
    // Brackets mark what may be left out: rpcinfo's HOST gives " [HOST]", the required, repeatable
    // CODE of text gives " CODE...".
    words += " " + std::string(option->get_required() ? "" : "[") + name + (many ? "..." : "") +
             (option->get_required() ? "" : "]");
  }
  if (!app.get_subcommands({}).empty()) words += " SUBCOMMAND";
  return words;
}

}  // namespace

std::string manualPage(const CLI::App& app, const std::string& version) {
  std::string page = ".TH QVTOOL 1 \"\" \"" + roff(version) + "\" \"User Commands\"\n";
  page += ".SH NAME\nqvtool \\- " + roff("ONC RPC, socket FIFOs, file transfer and time stamps "
                                          "from the command line") + "\n";
  page += ".SH SYNOPSIS\n.B qvtool\n.I COMMAND\n[\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n.br\n"
          ".B qvtool\n\\-\\-help | \\-\\-version\n";
  page += ".SH DESCRIPTION\n" + roff(app.get_description()) + "\n";
  page += ".PP\nHelp and version go to standard output with exit status 0; "
          "\\fBqvtool\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR explains one command.\n";
  page += ".SH COMMANDS\n";
  walk(app, "qvtool", [&page](const CLI::App& command, const std::string& path) {
    // The root's description already stands under DESCRIPTION; skipping it also keeps the
    // get_parent() calls below off a null pointer.
    if (command.get_parent() == nullptr) return;
    page += ".SS \"" + roff(path + synopsis(command)) + "\"\n";
    page += roff(command.get_description()) + "\n";
    std::string footer = command.get_footer();
    while (!footer.empty() && footer.front() == '\n') footer.erase(0, 1);
    while (!footer.empty() && footer.back() == '\n') footer.pop_back();
    // A subcommand inherits its parent's footer: shown once, with the parent.
    const bool inherited = command.get_parent()->get_footer() == command.get_footer();
    if (!footer.empty() && !inherited) page += ".PP\n" + roff(footer) + "\n";
    for (const CLI::Option* option : shownOptions(command)) {
      page += ".TP\n.B " + roff(option->get_name(true, true));
      const std::string type = option->get_type_name();
      // A flag can do without a value, so no type follows its name.
      if (!option->get_positional() && option->get_expected_min() > 0 && !type.empty()) {
        page += " \\fI" + roff(type) + "\\fR";
      }
      page += "\n" + roff(option->get_description());
      if (!option->get_default_str().empty()) {
        page += " (default: " + roff(option->get_default_str()) + ")";
      }
      page += "\n";
    }
  });
  page += ".SH ENVIRONMENT\n"
          ".TP\n.B QV_PMAP_PORT\n" +
          roff("The port mapper's port (default 111) for the tool's port mapper clients and "
               "for qvtool portmap; a decimal port 1..65535, any other value leaves 111.") +
          "\n.TP\n.B QV_FTP_PASSWORD\n" +
          roff("The password for qvtool ftp --user; without it the tool asks on the terminal.") +
          "\n";
  page += ".SH EXIT STATUS\n.TP\n0\nThe work was done.\n.TP\n1\n" +
          roff("The work failed: a peer did not answer, or the library reported an error "
               "(its entries are printed with their texts on standard error).") +
          "\n.TP\n2\n" + roff("The command line is wrong (one line on standard error).") + "\n";
  page += ".SH SEE ALSO\n.BR rpcinfo (8)\n";
  return page;
}

std::string bashCompletion(const CLI::App& app) {
  std::string paths;
  std::string cases;
  walk(app, "", [&](const CLI::App& command, const std::string& path) {
    // The walk starts from an empty path, so ts dump becomes " ts dump" with a leading space, just
    // what "$path $word" yields in the script.
    if (!path.empty()) paths += (paths.empty() ? "" : "|") + std::string("\"") + path + "\"";
    std::string words;
    for (const CLI::App* sub : command.get_subcommands({})) words += sub->get_name() + " ";
    for (const CLI::Option* option : command.get_options()) {
      if (option->get_positional()) continue;
      for (const std::string& name : option->get_snames()) words += "-" + name + " ";
      for (const std::string& name : option->get_lnames()) words += "--" + name + " ";
    }
    if (!words.empty()) words.pop_back();
    cases += "    \"" + path + "\") words=\"" + words + "\" ;;\n";
  });
  // The loop stops before the word being typed, and a word that leads to no known path, such as an
  // option, leaves path alone. For "qvtool ts du" path ends as " ts", and compgen picks dump from
  // that command's words.
  return "# bash completion for qvtool, written by qvtool from its own command tree.\n"
         "_qvtool() {\n"
         "  local current=${COMP_WORDS[COMP_CWORD]} path=\"\" word words i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    case \"$path $word\" in\n"
         "      " + paths + ") path=\"$path $word\" ;;\n"
         "    esac\n"
         "  done\n"
         "  case \"$path\" in\n" + cases +
         "    *) words=\"\" ;;\n"
         "  esac\n"
         "  COMPREPLY=($(compgen -W \"$words\" -- \"$current\"))\n"
         "}\n"
         "complete -o default -F _qvtool qvtool\n";
}

}  // namespace qvtool
