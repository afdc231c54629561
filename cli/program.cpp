// The program entry: see program.h.
//
// Modes by argument count and exact text: `--llama-probe` first is the probe child (exit 0);
// no arguments, `--vault`/`-v` followed by one path, or one `--vault=<path>` argument is the
// interactive session; anything else is one table command. `--version` and `-V` alone print
// the program's version.
#include "cli/program.h"

#include <stdio.h>

#include <optional>

#include "cli/commands/command_vault.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/dispatcher.h"
#include "cli/output/terminal.h"
#include "cli/tui/docs_rm_tui.h"
#include "cli/tui/settings_tui.h"
#include "cli/workbench_tui/workbench.h"
#include "infra/i18n/catalog.h"
#include "infra/library/office_parsers.h"
#include "infra/library/pdf_parser_registration.h"
#include "infra/llama/probe_child.h"
#include "lorvex_version.h"

namespace lorvex::cli {
namespace {

// A session that failed keeps a console window readable until Enter is pressed.
int start_session(SessionRunner session, const std::optional<std::string>& vault) {
  const int code = session(vault);
  if (code == 0) return 0;
  if (output::is_console(0)) {
    output::print_error_line(i18n::message_text("cli.main.press_enter_to_exit"));
    char buffer[256];
    (void)std::fgets(buffer, sizeof buffer, stdin);
  }
  return code;
}

}  // namespace

int run_program(std::span<const std::string> arguments, SessionRunner session) {
  if (!arguments.empty() && arguments[0] == llama::kLlamaProbeSwitch) {
    llama::run_probe_child();
    return 0;
  }
  // Every format the build carries is parsed by every command that imports or re-parses.
  library::install_office_parsers();
  library::register_pdf_parser();
  commands::register_full_screen_openers(
      {workbench::open_workbench_view, tui::open_docs_rm_tui, tui::run_settings_tui});
  if (arguments.empty()) return start_session(session, std::nullopt);
  if (arguments.size() == 2 && (arguments[0] == "--vault" || arguments[0] == "-v")) {
    return start_session(session, arguments[1]);
  }
  if (arguments.size() == 1 && arguments[0].starts_with("--vault=")) {
    return start_session(session, arguments[0].substr(8));
  }
  if (arguments.size() == 1 && (arguments[0] == "--version" || arguments[0] == "-V")) {
    output::print_line(std::string("lorvex ") + LORVEX_VERSION);
    return 0;
  }
  return dispatch_command(arguments);
}

}  // namespace lorvex::cli
