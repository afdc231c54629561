// The local chat model status: see chat_model_status.h.
#include "gui/local_models/chat_model_status.h"

#include <nlohmann/json.hpp>

#include "gui/local_models/chat_engine_state.h"
#include "gui/local_models/rag_model_download.h"
#include "infra/common/json_text.h"
#include "infra/engine/hardware_facts.h"
#include "infra/engine/performance_profile.h"
#include "infra/model_pack/pack_manifest.h"

namespace lorvex::gui {
namespace {

// Builds the status record of one local chat model, turns it into JSON and broadcasts it.
// build_chat_model_status is the centre: it takes the state from the first source that has an
// answer, then adds the engine report, for which it loads the configuration and takes the shared
// engine slot. emit_chat_model_status runs that builder over the catalogue and sends one event per
// record built. The same file resolves the engine word and model id that the chat model commands
// receive, and derives the engine settings from the configuration and the machine.
std::string_view pack_state_word(model_pack::ModelPackStateKind kind) {
  switch (kind) {
    case model_pack::ModelPackStateKind::downloading:
      return "downloading";
    case model_pack::ModelPackStateKind::verifying:
      return "verifying";
    case model_pack::ModelPackStateKind::ready:
      return "ready";
    case model_pack::ModelPackStateKind::error:
      return "error";
    case model_pack::ModelPackStateKind::absent:
      break;
  }
  return "absent";
}

// Guards the check and creation of `local_chat_engine`. There is one mutex for the process,
// whichever RuntimeServices is passed.
std::mutex g_local_engine_mutex;

}  // namespace

nlohmann::json chat_model_status_json(const ChatModelStatus& s) {
  return nlohmann::json{
      {"modelId", s.model_id},
      {"label", s.label},
      {"engineKind", s.engine_kind},
      {"state", s.state},
      {"error", s.error},
      {"downloadedBytes", s.downloaded_bytes},
      {"totalBytes", s.total_bytes},
      {"estimatedSize", s.estimated_size},
      {"format", s.format},
      {"quantization", s.quantization},
      {"installPath", s.install_path},
      {"engine",
       {{"backend", common::json_text_or_null(s.engine.backend)},
        {"reason", common::json_text_or_null(s.engine.reason)},
        {"device", common::json_text_or_null(s.engine.device)},
        {"loaded", s.engine.loaded}}},
  };
}

llama::LocalChatSettings load_hardware_profile(const config::GlobalConfig& config,
                                               const std::optional<profile::HardwareFacts>& facts) {
  // Given facts replace the hardware probe entirely, which lets a caller fix the processor count.
  const auto machine = facts ? *facts : engine::build_hardware_facts(engine::probe_hardware());
  const auto stored = engine::read_performance_profile(config.performance.hardware_profile);
  // A null profile pointer tells the settings that no stored profile could be read; that is not an
  // error here.
  auto settings = llama::local_chat_runtime_settings(config, machine.logical_cores,
                                                     stored ? &*stored : nullptr);
  (void)local_chat_engine_state(config.performance.hardware_profile);
  return settings;
}

llama::LocalEngineSettings local_engine_settings(
    const config::GlobalConfig& config, const std::optional<profile::HardwareFacts>& facts) {
  return llama::engine_load_settings(load_hardware_profile(config, facts),
                                     config.performance.chat_engine == "llama");
}

std::shared_ptr<llama::LocalEngineSlot> local_chat_engine_slot(RuntimeServices& runtime) {
  // Check and creation share one lock, so two threads asking first at the same time get the same
  // slot. The returned shared pointer is copied before the lock is released.
  std::lock_guard lock(g_local_engine_mutex);
  if (!runtime.local_chat_engine) runtime.local_chat_engine = llama::LocalEngineSlot::create();
  return runtime.local_chat_engine;
}

std::expected<ChatModelStatus, CommandError> build_chat_model_status(
    const ServiceHandles& handles, bool is_llama, const catalog::ChatModelSpec& model) {
  ChatModelStatus s;
  ModelDownloadState& downloads = handles.runtime->downloads;
  bool decided = false;
  // The slot is shared with engine installations, whose labels look like "engine:llama" and so
  // match no such model id. An empty slot has no label and compares unequal too.
  if (downloads.slot_label() == model.model_id) {
    s.state = "downloading";
    std::tie(s.downloaded_bytes, s.total_bytes) = downloads.progress();
    decided = true;
  }
  if (!decided) {
    // A remembered failure of another model is passed over, and this model's state then comes from
    // the disk.
    if (auto failure = downloads.chat_failure(); failure && failure->model_id == model.model_id) {
      s.state = "error";
      s.error = failure->message;
      decided = true;
    }
  }
  if (!decided) {
    auto disk = llama::local_chat_model_status(model);
    if (!disk) {
      s.state = "error";
      s.error = disk.error();
    } else {
      s.state = std::string(pack_state_word(disk->kind));
      // The code is copied for the error kind alone; with the other kinds `error` stays empty.
      if (disk->kind == model_pack::ModelPackStateKind::error) s.error = disk->code;
    }
  }
  // An unresolved folder leaves the path empty and does not fail the record.
  if (auto dir = llama::chat_model_dir(model)) s.install_path = dir->string();
  // An unreadable configuration fails the whole call, even when the state is already decided.
  auto config = load_config_for_command(handles.config_file_in_use);
  if (!config) return std::unexpected(config.error());
  auto slot = local_chat_engine_slot(*handles.runtime);
  const llama::GpuStateReport report =
      llama::local_engine_gpu_state(*slot, model, local_engine_settings(*config));
  s.engine.backend = report.state;
  if (report.reason) s.engine.reason = std::string(llama::cpu_reason_word(*report.reason));
  s.engine.device = report.device;
  s.engine.loaded = report.loaded;
  s.model_id = model.model_id;
  s.label = model.label.empty() ? model.model_id : model.label;
  s.format = model.format.empty() ? "onnx" : model.format;
  s.quantization = model.quantization.empty() ? "int4" : model.quantization;
  // A size of 0 counts as not given, so the record then shows 550000000.
  s.estimated_size = model.estimated_bytes == 0 ? kDefaultChatModelEstimate : model.estimated_bytes;
  s.engine_kind = is_llama ? "llama" : "ort";
  return s;
}

std::expected<bool, CommandError> parse_chat_engine(std::string_view engine) {
  if (engine == "llama") return true;
  if (engine == "ort") return false;
  return std::unexpected(command_error("CHAT_ENGINE_INVALID", "backend.error.chat_engine_invalid",
                                       "backend.next.chat_engine_invalid", false));
}

std::expected<catalog::ChatModelSpecHandle, CommandError> resolve_local_chat_model(
    bool is_llama, const std::optional<std::string>& model_id) {
  const auto invalid = [] {
    return command_error("CHAT_MODEL_INVALID", "backend.error.chat_model_invalid",
                         "backend.next.chat_model_invalid", false);
  };
  // This branch comes before the engine check, so a missing id yields the current model for "ort"
  // as well.
  if (!model_id || model_id->empty()) {
    auto current = catalog::chat_model_registry();
    if (!current) return std::unexpected(rag_download_command_error(current.error()));
    return *current;
  }
  if (!is_llama) return std::unexpected(invalid());
  auto registry = catalog::load_chat_model_registry();
  if (!registry) return std::unexpected(invalid());
  for (const auto& entry : (*registry)->chat_models) {
    // Both must match: a known id with another format is refused like an unknown one.
    if (entry->model_id == *model_id && entry->format == "gguf") return entry;
  }
  return std::unexpected(invalid());
}

void emit_chat_model_status(const ServiceHandles& handles) {
  auto registry = catalog::load_chat_model_registry();
  if (!registry || !*registry) return;
  for (const auto& model : (*registry)->chat_models) {
    if (!model || model->format != "gguf") continue;
    auto status = build_chat_model_status(handles, true, *model);
    // One failed record skips that model; the loop goes on with the next.
    if (!status) continue;
    emit_app_event(*handles.events, AppEvent::ChatModelStatus, chat_model_status_json(*status));
  }
}

}  // namespace lorvex::gui
