// The local chat engine as the performance page controls it: the warm-up that loads the active
// model and runs one token before the first turn needs it, the choice of its device, engine and
// model, and a forced re-tuning.
//
// Every choice is checked before anything is written; a refused choice changes nothing. An
// accepted one is stored (saved when the commands work with config.toml), empties the engine
// slot so that the next turn loads the engine with it, rebuilds the chat services and tells the
// page the new performance profile.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/perf/perf_profile.h"
#include "infra/catalog/chat_models.h"
#include "infra/config/global_config.h"
#include "infra/llama/probe_protocol.h"

namespace lorvex::gui {

inline constexpr std::string_view kChatWarmupThreadName = "lorvex-chat-warmup";

// Starts the warm-up thread when it can work: the active local chat model resolves and is ready
// (not absent, downloading or being verified), no performance job runs and the engine libraries
// are installed. The thread tries the engine slot without waiting and ends at once when it is
// busy. True when a thread was started.
bool start_chat_warmup(const AppState& state, const config::GlobalConfig& config);

// Whether the catalogue entry is installed and verified, with no download or check running.
bool chat_model_ready(const ServiceHandles& handles, const catalog::ChatModelSpec& model);

// The chat device choice: empty (white space only) for automatic, "cpu" in any letter case, or
// a selection one of the probed engine devices accepts; CHAT_ENGINE_INVALID otherwise (also
// before the devices were probed). The trimmed text that is stored. `probed`: the probe result,
// none before the first probe.
std::expected<std::string, CommandError> check_chat_device_choice(
    std::string_view device, const std::optional<std::vector<llama::ProbeDevice>>& probed);

std::expected<PerfProfile, CommandError> select_chat_device(const AppState& state,
                                                            std::string_view device);
// "llama" or "ort" (stored as "llama"; "ort" also makes the catalogue default active), or empty
// to clear the choice.
std::expected<PerfProfile, CommandError> select_chat_engine(const AppState& state,
                                                            const std::string& engine);
// A GGUF chat model of the catalogue; empty (or the catalogue default's id) stores the empty
// text, which follows the catalogue default.
std::expected<PerfProfile, CommandError> select_chat_llama_model(const AppState& state,
                                                                 const std::string& model_id);
// Asks for a performance job that tunes the chat engine again (none when one runs already) and
// answers the profile.
std::expected<PerfProfile, CommandError> redetect_chat_tuning(const AppState& state);

}  // namespace lorvex::gui
