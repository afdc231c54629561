// The performance commands built so far:
// - `chat_tune_cancel` asks a running chat-engine tuning to stop. The request stays set when no
//   tuning runs; the next job clears it before it tunes.
// - `rag_gpu_probe_snapshot` answers the current or last GPU probe run record (null before the
//   first run); `rag_gpu_probe_cancel` sets the stored run's cancel flag without waiting.
// None of them needs an open vault or takes the vault access gate.
#include <nlohmann/json.hpp>

#include "gui/command_family.h"
#include "gui/perf/gpu_probe.h"
#include "gui/perf_state.h"

namespace lorvex::gui {
namespace {

CommandResult chat_tune_cancel(CommandContext& ctx, const args::chat_tune_cancel&) {
  ctx.state.runtime->perf->chat_tune_cancel_requested.store(true);
  return nlohmann::json::object();
}

CommandResult rag_gpu_probe_snapshot(CommandContext& ctx, const args::rag_gpu_probe_snapshot&) {
  auto snapshot = gpu_probe_snapshot(*ctx.state.runtime->perf);
  if (!snapshot) return nlohmann::json(nullptr);
  return gpu_probe_snapshot_json(*snapshot);
}

CommandResult rag_gpu_probe_cancel(CommandContext& ctx, const args::rag_gpu_probe_cancel&) {
  auto& perf = *ctx.state.runtime->perf;
  {
    std::lock_guard guard(perf.probe_run_mutex);
    if (perf.probe_run && perf.probe_run->cancel) perf.probe_run->cancel->store(true);
  }
  return nlohmann::json::object();
}

}  // namespace

const CommandHandler rag_gpu_probe_snapshot_handler = command_handler<rag_gpu_probe_snapshot>();
const CommandHandler rag_gpu_probe_cancel_handler = command_handler<rag_gpu_probe_cancel>();
const CommandHandler chat_tune_cancel_handler = command_handler<chat_tune_cancel>();

}  // namespace lorvex::gui
