// The performance commands built so far: `chat_tune_cancel` asks a running chat-engine tuning to
// stop. The request stays set when no tuning runs; the next job clears it before it tunes.
#include <nlohmann/json.hpp>

#include "gui/command_family.h"
#include "gui/perf_state.h"

namespace lorvex::gui {
namespace {

CommandResult chat_tune_cancel(CommandContext& ctx, const args::chat_tune_cancel&) {
  ctx.state.runtime->perf->chat_tune_cancel_requested.store(true);
  return nlohmann::json::object();
}

}  // namespace

const CommandHandler chat_tune_cancel_handler = command_handler<chat_tune_cancel>();

}  // namespace lorvex::gui
