// The handler table: see register_commands.h. It is made from the rows of the command list, so
// a command gets its body by naming the handler in its row and nothing else.
#include "gui/commands/register_commands.h"

#include <array>
#include <nlohmann/json.hpp>

#include "gui/agent/task_centre.h"
#include "gui/command_handler.h"
#include "gui/commands/docs_import.h"
#include "gui/perf/perf_hooks.h"

namespace lorvex::gui {
namespace {

constexpr std::array<const CommandHandler*, kCommandCount> kHandlers{{
#define LORVEX_COMMAND(name, family, run, handler, ...) &handler##_handler,
#include "gui/command_list.def"
}};

}  // namespace

std::span<const CommandHandler* const> command_handlers() { return kHandlers; }

void register_all_commands(Dispatcher& dispatcher) {
  // Every format the build carries is parsed by the commands that import or re-parse, as in the
  // command-line program; without this the desktop program refused every Office file, image
  // and PDF as an unknown format.
  install_document_parsers();
  // The warm-up detects the performance profile, and a first embedding load while the automatic
  // device choice is open runs the automatic GPU probe.
  install_perf_hooks();
  // The task centre's retry of a failed import runs the import family's run.
  install_import_rerun(rerun_import_task);
  install_speech_hand_over();
  dispatcher.install(kHandlers);
}

}  // namespace lorvex::gui
