// The local chat engine commands of the performance page; see chat_engine_control.h.
// - `chat_engine_warmup` starts a warm-up when it can work and answers at once ("{}"); it takes
//   no vault gate.
// - `chat_tune_redetect` asks for a performance job that tunes the chat engine again and answers
//   the profile.
// - `chat_gpu_device_select`, `chat_engine_select` and `chat_llama_model_select` store a checked
//   choice and answer the profile measured afterwards.
// The last four hold the vault access gate shared for their whole work (VAULT_BUSY while a vault
// is being opened, replaced or closed); none needs an open vault.
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/chat/chat_services.h"
#include "gui/command_family.h"
#include "gui/local_models/chat_model_status.h"
#include "gui/local_models/rag_model_download.h"
#include "gui/model_downloads.h"
#include "gui/perf/chat_engine_control.h"
#include "gui/perf/perf_job.h"
#include "gui/perf/perf_settings.h"
#include "infra/config/model_catalog_lookups.h"
#include "infra/llama/chat_warmup.h"
#include "infra/llama/cuda_driver.h"
#include "infra/llama/local_chat.h"
#include "infra/llama/probed_devices.h"

namespace lorvex::gui {
namespace {

// Shared by the device and the engine choice, so the page gets the same code for an unknown device
// and for a misspelt engine word.
CommandError chat_engine_invalid() {
  return command_error("CHAT_ENGINE_INVALID", "backend.error.chat_engine_invalid",
                       "backend.next.chat_engine_invalid", false);
}

CommandError chat_model_invalid() {
  return command_error("CHAT_MODEL_INVALID", "backend.error.chat_model_invalid",
                       "backend.next.chat_model_invalid", false);
}

CommandError chat_local_model_not_ready() {
  return command_error("CHAT_LOCAL_MODEL_NOT_READY", "backend.error.chat_local_model_not_ready",
                       "backend.next.chat_local_model_not_ready", false);
}

// Measures anew instead of echoing what was stored, so call it after the change has taken effect.
std::expected<PerfProfile, CommandError> measured_profile(const AppState& state) {
  return measure_perf_profile(state, state.config_file_in_use);
}

// What every accepted engine choice does after its configuration was stored: the engine loads
// again with it on the next turn, the chat services follow, the page hears of it.
void after_chat_engine_change(const AppState& state, const PerfContext& context,
                              const config::GlobalConfig& config) {
  // The caller passes the configuration as `update_settings` returned it, and any switch of the
  // active chat model has to come before this call, since the services and the status sent here
  // follow the active model.
  const ServiceHandles handles = service_handles(state);
  llama::unload_local_chat_engine(*local_chat_engine_slot(*state.runtime));
  rebuild_chat_services(handles, config);
  emit_perf_profile(context);
  emit_chat_model_status(handles);
}

}  // namespace

// A status that cannot be built counts as not ready, so callers need no error path of their own.
bool chat_model_ready(const ServiceHandles& handles, const catalog::ChatModelSpec& model) {
  auto status = build_chat_model_status(handles, model.format == "gguf", model);
  return status && status->state == "ready";
}

// True means that the thread was started, not that the engine loaded: the result of the load is
// dropped in the thread. False covers every reason not to start, and nothing here tries again
// later.
bool start_chat_warmup(const AppState& state, const config::GlobalConfig& config) {
  auto model = catalog::chat_model_registry();
  if (!model) return false;
  llama::LocalEngineSettings settings = local_engine_settings(config);
  if (state.runtime->perf->perf_job_running.load()) return false;
  if (!chat_model_ready(service_handles(state), **model)) return false;
  if (!llama::llama_runtime_installed()) return false;
  // The thread may outlive the caller, so it takes the slot as a shared pointer and its own copies
  // of the model handle and the settings, and captures neither `state` nor `config` by reference.
  std::shared_ptr<llama::LocalEngineSlot> slot = local_chat_engine_slot(*state.runtime);
  return start_detached_thread(std::string(kChatWarmupThreadName),
                               [slot, spec = *model, settings = std::move(settings)] {
                                 (void)llama::warm_up_chat_engine(*slot, *spec, settings);
                               });
}

// Returns the text to store, trimmed but otherwise as typed. Automatic (empty) and the processor
// are decided before the probe result is looked at, so both can be chosen when no probe has run;
// every other name needs a probed device that matches.
std::expected<std::string, CommandError> check_chat_device_choice(
    std::string_view device, const std::optional<std::vector<llama::ProbeDevice>>& probed) {
  const std::string value(helpers::trim_white_space(device));
  if (value.empty()) return value;
  // The length test makes this the whole word: "Cpu" is accepted and keeps its letter case, while
  // "cpu0" goes on to the device list.
  if (value.size() == 3 && helpers::ascii_iequals(value, "cpu")) return value;
  if (!probed) return std::unexpected(chat_engine_invalid());
  for (const auto& d : *probed) {
    // The typed value is returned, not the probed key. With "Vulkan0|AMD Radeon RX 7900" probed, "
    // Vulkan9|amd radeon rx 7900 " is stored as "Vulkan9|amd radeon rx 7900".
    if (llama::match_probe_device(d, value)) return value;
  }
  return std::unexpected(chat_engine_invalid());
}

std::expected<PerfProfile, CommandError> select_chat_device(const AppState& state,
                                                            std::string_view device) {
  // The guard lives until the function returns, so the store, the unload and the closing
  // measurement all happen before a vault can be opened or closed.
  auto guard = state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const PerfContext context = make_perf_context(state);
  auto value = check_chat_device_choice(device, llama::probed_llama_devices());
  if (!value) return std::unexpected(std::move(value.error()));
  // The callback hands back the refusal of `set_setting`, if there is one. On success `config` is
  // the updated configuration, and the steps below use it instead of loading the file again.
  auto config = update_settings(state, [&](config::GlobalConfig& c) {
    return set_setting(c, "performance.chat_gpu_device", *value);
  });
  if (!config) return std::unexpected(std::move(config.error()));
  // The old engine has to go before the warm-up below, which loads into the same slot with the new
  // device. This differs from the other two choices, which leave the loading to the next turn.
  llama::unload_local_chat_engine(*local_chat_engine_slot(*state.runtime));
  rebuild_chat_services(service_handles(state), *config);
  (void)start_chat_warmup(state, *config);
  emit_perf_profile(context);
  return measured_profile(state);
}

std::expected<PerfProfile, CommandError> select_chat_engine(const AppState& state,
                                                            const std::string& engine) {
  auto guard = state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Compared exactly, without trimming or folding case: " llama" and "Llama" are refused, unlike a
  // device choice, which is trimmed first.
  if (!engine.empty() && engine != "llama" && engine != "ort") {
    return std::unexpected(chat_engine_invalid());
  }
  // The empty word withdraws the choice, so it is accepted even when no chat model is installed.
  if (!engine.empty()) {
    // Readiness of the model active now, whichever engine is chosen.
    auto active = catalog::chat_model_registry();
    if (!active) return std::unexpected(rag_download_command_error(active.error()));
    if (!chat_model_ready(service_handles(state), **active)) {
      return std::unexpected(chat_local_model_not_ready());
    }
  }
  const PerfContext context = make_perf_context(state);
  // The return type is spelled out because the branches return an optional error and
  // `std::nullopt`, from which no common type can be deduced. A refusal of either setting leaves
  // the callback early and is passed on as the command's error.
  auto config = update_settings(state, [&](config::GlobalConfig& c) -> std::optional<CommandError> {
    if (auto refused = set_setting(c, "performance.chat_engine", engine)) return refused;
    // This choice also drops the selected GGUF model and makes the catalogue default active, so
    // the stored model and the active one agree.
    if (engine == "ort") {
      if (auto refused = set_setting(c, "performance.chat_llama_model", "")) return refused;
      (void)catalog::chat_model_spec("");
    }
    return std::nullopt;
  });
  if (!config) return std::unexpected(std::move(config.error()));
  after_chat_engine_change(state, context, *config);
  return measured_profile(state);
}

std::expected<PerfProfile, CommandError> select_chat_llama_model(const AppState& state,
                                                                 const std::string& model_id) {
  auto guard = state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The id must match the catalogue exactly, letter case included. The empty id passes unchecked
  // because it stands for the default.
  if (!model_id.empty() && !config::is_llama_chat_model(model_id)) {
    return std::unexpected(chat_model_invalid());
  }
  // The catalogue default is stored as the empty text, so it follows a catalogue change.
  std::string value = model_id;
  // A registry that fails to load is no error here: the id is then stored as it was given.
  if (auto registry = catalog::load_chat_model_registry();
      registry && (*registry)->default_chat_model_id == model_id) {
    value.clear();
  }
  const PerfContext context = make_perf_context(state);
  auto config = update_settings(state, [&](config::GlobalConfig& c) {
    return set_setting(c, "performance.chat_llama_model", value);
  });
  if (!config) return std::unexpected(std::move(config.error()));
  // Looking a model up also makes it the active one, which is why the results are dropped. If the
  // stored choice cannot be activated, the default is used. This has to precede the call below,
  // which rebuilds the services for the active model.
  if (!catalog::chat_model_spec(value)) (void)catalog::chat_model_spec("");
  after_chat_engine_change(state, context, *config);
  return measured_profile(state);
}

// Answers without waiting for the job it starts, so the returned profile can still show the old
// tuning. A job that is already running is no error: the caller gets the current profile and no
// request is left behind.
std::expected<PerfProfile, CommandError> redetect_chat_tuning(const AppState& state) {
  auto guard = state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const PerfContext context = make_perf_context(state);
  PerfState& perf = *state.runtime->perf;
  // A running job is left to finish; its own results reach the page.
  if (!perf.perf_job_running.load()) {
    // Raised before the job starts, because the job's tuning stage looks for it; set afterwards,
    // it could come too late for that stage.
    perf.chat_retune_requested.store(true);
    (void)start_perf_job(context, "chat");
    emit_perf_profile(context);
  }
  return measured_profile(state);
}

namespace {

// A configuration that cannot be loaded is the one error reported. Whether a warm-up started is
// not told: the answer is an empty object either way.
CommandResult chat_engine_warmup(CommandContext& ctx, const args::chat_engine_warmup&) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  (void)start_chat_warmup(ctx.state, *config);
  return nlohmann::json::object();
}

CommandResult chat_tune_redetect(CommandContext& ctx, const args::chat_tune_redetect&) {
  auto profile = redetect_chat_tuning(ctx.state);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // Returning `*profile` plainly would copy it, since the implicit move of a returned local does
  // not reach into the value it holds.
  return std::move(*profile);
}

CommandResult chat_gpu_device_select(CommandContext& ctx, const args::chat_gpu_device_select& a) {
  auto profile = select_chat_device(ctx.state, a.device);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return std::move(*profile);
}

CommandResult chat_engine_select(CommandContext& ctx, const args::chat_engine_select& a) {
  auto profile = select_chat_engine(ctx.state, a.engine);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return std::move(*profile);
}

CommandResult chat_llama_model_select(CommandContext& ctx, const args::chat_llama_model_select& a) {
  auto profile = select_chat_llama_model(ctx.state, a.modelId);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return std::move(*profile);
}

}  // namespace

const CommandHandler chat_engine_warmup_handler = command_handler<chat_engine_warmup>();
const CommandHandler chat_tune_redetect_handler = command_handler<chat_tune_redetect>();
const CommandHandler chat_gpu_device_select_handler = command_handler<chat_gpu_device_select>();
const CommandHandler chat_engine_select_handler = command_handler<chat_engine_select>();
const CommandHandler chat_llama_model_select_handler = command_handler<chat_llama_model_select>();

}  // namespace lorvex::gui
