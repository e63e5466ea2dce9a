// qvtool text CODE...: the texts behind error codes.
#include "cli.h"

#include <memory>
#include <vector>

namespace qvtool {

void addText(CLI::App& app, Command& run) {
  auto codes = std::make_shared<std::vector<std::string>>();
  CLI::App* command =
      addCommand(app, "text", "Show the texts of error codes",
                 "Codes are decimal or 0x hexadecimal: the library's registered codes and the "
                 "generic codes 1024, 1025, 1027 and 1028.");
  command->add_option("CODE", *codes, "Error code")
      ->required()
      ->check(number(UINT32_MAX))
      ->type_name("NUMBER");
  // The job shares ownership of the vector that parsing fills, so the codes outlive this function
  // and the callback.
  command->callback([codes, &run] {
    run = [codes] {
      for (const std::string& text : *codes) {
        const auto code = static_cast<uint32_t>(numberOf(text));
        const char* message = codeText(code);
        // A code without a text does not stop the loop or change the exit status: if 1024 had
        // none, its line would read 0x00000400 (no text).
        std::printf("0x%08X %s\n", code, message ? message : "(no text)");
      }
      return kExitOk;
    };
  });
}

}  // namespace qvtool
