// The local chat model download task: see chat_model_download.h.
#include "gui/local_models/chat_model_download.h"

#include <nlohmann/json.hpp>

#include "gui/local_models/chat_model_status.h"
#include "gui/vault_runtime.h"
#include "infra/common/json_text.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"
#include "infra/download/download_error.h"
#include "infra/llama/local_chat.h"

namespace lorvex::gui {
namespace {

// Carries a local chat model download from the command's start to the closing status broadcast.
// The start claims the download slot and passes a task to a detached thread, which downloads the
// pack, frees the slot, records the outcome and, if asked, switches the configuration to the new
// model. The cancel flag that comes with the slot is shared by the task and its progress callback,
// and it decides whether a failure is reported as a cancellation.
constexpr std::chrono::milliseconds kChatProgressInterval{250};

// Without a default case a compiler can warn about a new phase; a value not listed reads as
// "download".
std::string_view chat_phase_word(model_pack::DownloadPhase phase) {
  switch (phase) {
    case model_pack::DownloadPhase::verify:
      return "verify";
    case model_pack::DownloadPhase::ready:
      return "ready";
    case model_pack::DownloadPhase::error:
      return "error";
    case model_pack::DownloadPhase::download:
      break;
  }
  return "download";
}

void emit_chat_progress_event(const ServiceHandles& handles, bool is_llama,
                              const std::string& model_id, const std::string& file,
                              std::uint64_t downloaded, std::uint64_t total, std::string_view phase,
                              const std::optional<std::string>& code) {
  emit_app_event(*handles.events, AppEvent::ChatModelProgress,
                 nlohmann::json{{"engineKind", is_llama ? "llama" : "ort"},
                                {"modelId", model_id},
                                {"file", file},
                                {"downloaded", downloaded},
                                {"total", total},
                                {"phase", phase},
                                {"code", common::json_text_or_null(code)}});
}

// The progress callback of one download.
struct ChatProgressEmitter {
  std::shared_ptr<std::atomic<bool>> cancel;
  ServiceHandles handles;
  // Held by pointer so that copies of the callback share one throttle, and so that the const call
  // operator can still advance it.
  std::shared_ptr<ThrottleCell> throttle = std::make_shared<ThrottleCell>();
  bool is_llama = true;
  std::string model_id;

  void operator()(const model_pack::ModelDownloadProgress& p) const {
    const std::string_view phase = chat_phase_word(p.phase);
    switch (p.phase) {
      case model_pack::DownloadPhase::error:
        // A cancelled download gets its error event from `run_chat_model_download`, with the
        // cancellation code; sending this one too would show the page a different code first.
        if (cancel->load()) return;
        break;
      case model_pack::DownloadPhase::download:
      case model_pack::DownloadPhase::verify:
        // The stored numbers are updated before the throttle: a report 100 ms after the last event
        // sends nothing but still counts here. The ready and error phases skip the throttle, so a
        // final event is not swallowed.
        handles.runtime->downloads.set_progress(p.downloaded, p.total);
        if (!throttle->pass(std::chrono::steady_clock::now(), kChatProgressInterval)) return;
        break;
      case model_pack::DownloadPhase::ready:
        break;
    }
    emit_chat_progress_event(handles, is_llama, model_id, p.file, p.downloaded, p.total, phase,
                             p.code);
  }
};

// Makes the downloaded model the active local chat model; failures change nothing further.
void activate_chat_model(const ChatModelDownloadTask& task) {
  // Held to the end of the function, so that loading, changing and saving form one step for others
  // who take this lock.
  std::lock_guard config_guard(config::config_lock());
  auto config = load_config_for_command(task.handles.config_file_in_use);
  if (!config) return;
  if (!config::set_config_value(*config, "performance.chat_engine",
                                task.is_llama ? "llama" : "ort")) {
    return;
  }
  if (task.is_llama) {
    const auto default_id = catalog::default_chat_model_id();
    // The default model is stored as a blank value instead of its id. If the default id cannot be
    // read, the model's own id is stored.
    const std::string value =
        default_id && *default_id == task.model->model_id ? std::string() : task.model->model_id;
    if (!config::set_config_value(*config, "performance.chat_llama_model", value)) return;
    if (!catalog::chat_model_spec(value)) (void)catalog::chat_model_spec("");
  }
  if (task.handles.config_file_in_use) (void)config::save_global_config(*config);
  // The loaded engine may belong to the model that was active before, so it is dropped before the
  // services are rebuilt.
  llama::unload_local_chat_engine(*local_chat_engine_slot(*task.handles.runtime));
  // The chat services of the open vault are built again from the changed settings.
  RuntimeServices& rt = *task.handles.runtime;
  std::shared_ptr<vault::Vault> vault;
  {
    // The lock covers only the step from weak to shared pointer. The shared pointer then keeps the
    // vault alive during the build, and without an open vault nothing is rebuilt.
    std::lock_guard lock(rt.open_vault_mutex);
    vault = rt.open_vault.lock();
  }
  if (vault && runtime_starters().build_chat_services) {
    auto services = runtime_starters().build_chat_services(task.handles, vault, *config);
    // The services are built before this lock is taken, so readers wait only for the assignment.
    std::lock_guard lock(rt.chat_services_mutex);
    rt.chat_services = std::move(services);
  }
}

}  // namespace

void run_chat_model_download(ChatModelDownloadTask task) {
  ModelDownloadState& downloads = task.handles.runtime->downloads;
  // The "downloading" status goes out from this thread, before its final one: sent from the
  // starting command, it could arrive after a quick failure and leave the page downloading.
  emit_chat_model_status(task.handles);
  const ChatProgressEmitter emitter{task.cancel, task.handles, std::make_shared<ThrottleCell>(),
                                    task.is_llama, task.model->model_id};
  std::expected<void, model_pack::ModelPackError> outcome;
  // A folder that cannot be determined becomes an ordinary failed outcome, so it takes the same
  // reporting path as a failed download.
  if (auto folder = llama::chat_model_dir(*task.model); !folder) {
    outcome = std::unexpected(folder.error());
  } else {
    outcome = model_pack::download_model_pack(*folder, llama::chat_model_base_url(*task.model),
                                              catalog::chat_model_manifest_digest(*task.model),
                                              emitter, *task.cancel, task.options);
  }
  downloads.clear_slot();
  if (!outcome) {
    std::string code;
    // The flag decides, not the error: any failure after a cancel request counts as cancelled and
    // is not remembered. A download that completes despite the flag still counts as a success.
    if (task.cancel->load()) {
      code = std::string(download::kRagModelDownloadCancelled);
    } else {
      downloads.set_chat_failure(ChatModelFailure{task.model->model_id, outcome.error().message});
      code = outcome.error().code;
    }
    // Sent directly, because the emitter stays silent about errors once the cancel flag is up.
    emit_chat_progress_event(task.handles, task.is_llama, task.model->model_id, "", 0, 0, "error",
                             code);
    emit_chat_model_status(task.handles);
    return;
  }
  downloads.set_chat_failure(std::nullopt);
  // Activation comes before the broadcast, so the final status goes out after the switch has been
  // made.
  if (task.select) activate_chat_model(task);
  emit_chat_model_status(task.handles);
}

std::expected<void, CommandError> start_chat_model_download(
    const ServiceHandles& handles, std::string_view engine, catalog::ChatModelSpecHandle model,
    bool select, model_pack::PackDownloadOptions options) {
  if (engine != "llama" && engine != "ort") {
    return std::unexpected(command_error("CHAT_ENGINE_INVALID", "backend.error.chat_engine_invalid",
                                         "backend.next.chat_engine_invalid", false));
  }
  ModelDownloadState& downloads = handles.runtime->downloads;
  // Testing and claiming the slot are one call, which also yields the cancel flag. `model` must
  // not be null here.
  auto cancel = downloads.try_fill_slot(model->model_id);
  if (!cancel) {
    return std::unexpected(
        command_error("CHAT_MODEL_BUSY", "backend.operation.chat_model_busy", "", true));
  }
  // Reset only once the slot is claimed; done earlier, a refused start would wipe the numbers of
  // the running download.
  downloads.set_progress(0, 0);
  downloads.set_chat_failure(std::nullopt);
  ChatModelDownloadTask task{std::move(model),  cancel, handles,
                             engine == "llama", select, std::move(options)};
  auto shared = std::make_shared<ChatModelDownloadTask>(std::move(task));
  // The thread moves the task out of the shared holder, so this callable may run only once.
  if (!start_detached_thread("lorvex-chat-model-download",
                             [shared] { run_chat_model_download(std::move(*shared)); })) {
    // No thread exists to free the slot, and leaving it filled would make later starts fail as
    // busy.
    downloads.clear_slot();
    return std::unexpected(command_error("CHAT_MODEL_STORAGE_FAILED",
                                         "backend.error.chat_model_download_failed", "", true));
  }
  return {};
}

namespace {
std::mutex g_pack_agent_mutex;
std::optional<model_pack::PackAgentFactory> g_pack_agent;
}  // namespace

model_pack::PackDownloadOptions chat_model_pack_options() {
  model_pack::PackDownloadOptions options;
  // The factory is copied under the lock, so a later change does not affect options already handed
  // out.
  std::lock_guard lock(g_pack_agent_mutex);
  if (g_pack_agent) options.agent_for = *g_pack_agent;
  return options;
}

void set_chat_model_pack_agent(std::optional<model_pack::PackAgentFactory> agent) {
  std::lock_guard lock(g_pack_agent_mutex);
  g_pack_agent = std::move(agent);
}

void cancel_chat_model_download(const ServiceHandles& handles) {
  // Only asks for the stop; the download thread itself frees the slot and sends the closing
  // events.
  handles.runtime->downloads.cancel_running();
}

}  // namespace lorvex::gui
