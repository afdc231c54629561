// The application state and the stop of the per-vault workers: see app_state.h.
#include "gui/app_state.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "infra/catalog/catalog_lookups.h"
#include "infra/mobile_sync/host.h"

namespace lorvex::gui {
namespace {

constexpr std::string_view kAccountService = "com.corvane.lorvex.account";
constexpr std::string_view kAccountEntry = "platform-account";

// Takes a slot's content out under its mutex.
template <typename T>
T take(std::mutex& mutex, T& slot) {
  std::lock_guard lock(mutex);
  return std::exchange(slot, T{});
}

// A copy of a slot's content, taken under its mutex.
template <typename T>
T copy(std::mutex& mutex, const T& slot) {
  std::lock_guard lock(mutex);
  return slot;
}

}  // namespace

CredentialStore::CredentialStore(std::shared_ptr<platform::SecretBackend> backend)
    : backend_(std::move(backend)) {}

std::expected<std::optional<std::string>, platform::SecretError> CredentialStore::load() {
  auto r = backend_->read(kAccountService, kAccountEntry);
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().kind == platform::SecretError::Kind::NotFound) return std::optional<std::string>();
  return std::unexpected(r.error());
}

std::expected<void, platform::SecretError> CredentialStore::save(std::string_view credential) {
  return backend_->write(kAccountService, kAccountEntry, credential);
}

std::expected<void, platform::SecretError> CredentialStore::remove() {
  auto r = backend_->remove(kAccountService, kAccountEntry);
  if (!r && r.error().kind == platform::SecretError::Kind::NotFound) return {};
  return r;
}

void close_mobile_sync_window(MobileSyncService& service) {
  std::shared_ptr<mobile_sync::MobileSyncHost> host;
  {
    std::lock_guard lock(service.host_mutex);
    host = service.host;
  }
  if (host) host->close_window();
}

std::shared_ptr<const ChatServices> RuntimeServices::current_chat_services() {
  std::lock_guard lock(chat_services_mutex);
  return chat_services;
}

bool stop_worker_service(WorkerService& service, std::chrono::milliseconds wait) {
  service.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!service.finished()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kWorkerStopPoll);
  }
  return true;
}

void AppState::emit(AppEvent event, nlohmann::json payload) const {
  emit_app_event(*events, event, std::move(payload));
}

ServiceHandles service_handles(const AppState& state) {
  return ServiceHandles{state.runtime,
                        state.events,
                        state.secrets,
                        state.credentials,
                        state.transport,
                        state.config_file_in_use,
                        state.pending_deck_prompts};
}

AppState make_app_state(AppStateOptions options) {
  // Settings that name a catalogue model (the embedding and rerank models) are checked against
  // the real catalogue; without this every such setting would be refused.
  catalog::install_catalog_model_lookups();
  AppState state;
  state.vault_path = std::make_shared<VaultPathSlot>();
  state.vault_path->set(
      VaultPathState{options.startup_vault_path, options.startup_vault_path.has_value()});
  state.vault_slot = std::make_shared<VaultSlot>();
  state.secrets = options.secrets ? options.secrets : platform::open_secret_store();
  state.credentials = std::make_shared<CredentialStore>(
      std::shared_ptr<platform::SecretBackend>(state.secrets, &state.secrets->backend()));
  state.transport = std::make_shared<HttpTransport>();
  state.gate = std::make_shared<VaultAccessGate>();
  state.runtime = std::make_shared<RuntimeServices>();
  state.events = std::make_shared<EventSinkSlot>();
  state.editor_requests = std::make_shared<EditorRequestRegistry>();
  state.mobile_sync = std::make_shared<MobileSyncService>();
  state.config_file_in_use = options.config_file_in_use;
  return state;
}

void stop_runtime_workers(RuntimeServices& rt, EditorRequestRegistry& editor) {
  // 1. Every queued and running chat turn is asked to stop: the chat scheduler holds their
  // flags. It stays in its slot until step 4, so deliveries the agent tasks hand it as they stop
  // are still taken (and cancelled there).
  // The turns that were running then record how they ended (a stopped turn keeps its partial
  // answer) before the vault goes: an exit or a vault switch would otherwise cut them off with a
  // question and no answer. The wait is bounded; a turn that takes longer is left to its worker.
  if (auto chat = copy(rt.chat_scheduler_mutex, rt.chat_scheduler)) {
    chat->cancel_requests();
    (void)chat->wait_started_requests(kChatTurnStopWait);
  }
  // 2, 3. The agent and crawler schedulers, each given a bounded time to let go of the vault.
  if (auto agents = take(rt.agent_scheduler_mutex, rt.agent_scheduler)) {
    (void)stop_worker_service(*agents);
  }
  if (auto crawler = take(rt.crawler_scheduler_mutex, rt.crawler_scheduler)) {
    (void)stop_worker_service(*crawler);
  }
  // 4. The chat scheduler: stopped and dropped without waiting.
  if (auto chat = take(rt.chat_scheduler_mutex, rt.chat_scheduler)) chat->request_stop();
  // 5, 6. The agent tasks' flags went with their scheduler (step 2); an import holds the vault
  // gate's shared side, which every caller of this stop waits out, so none runs now. A GPU probe.
  if (auto probe = take(rt.gpu_probe_mutex, rt.gpu_probe)) probe->stop->store(true);
  // 7, 8, 9.
  {
    std::lock_guard lock(rt.rag_runner_stop_mutex);
    rt.rag_runner_stop->store(true);
  }
  {
    std::lock_guard lock(rt.open_vault_mutex);
    rt.open_vault.reset();
  }
  rt.indexing.store(false);
  // 10. The runner: its handle raises the stop request, wakes it and waits at most 5 s.
  if (auto runner = take(rt.rag_runner_mutex, rt.rag_runner)) runner->stop();
  // 11. Editor requests. Staged images stay: the staging area belongs to the process, not to a
  // vault, and is emptied only by discarding.
  {
    std::lock_guard lock(editor.requests_mutex);
    for (auto& [id, flags] : editor.requests) flags->cancel.store(true);
    editor.requests.clear();
  }
  {
    std::lock_guard lock(editor.confirmations_mutex);
    editor.confirmations.clear();
  }
}

void clear_chat_staging(ChatStaging& staging) {
  {
    std::lock_guard lock(staging.attachments_mutex);
    staging.attachments.clear();
  }
  std::lock_guard lock(staging.documents_mutex);
  staging.documents.clear();
}

void close_vault_runtime(const AppState& state) {
  stop_runtime_workers(*state.runtime, *state.editor_requests);
  clear_chat_staging(*state.chat_staging);
  auto previous = state.vault_slot->replace(std::nullopt);
  previous.reset();  // released outside the slot's lock
}

bool cancel_running_import(RunningImports& imports, std::string_view task_id) {
  std::lock_guard lock(imports.mutex);
  auto it = imports.flags.find(std::string(task_id));
  if (it == imports.flags.end()) return false;
  it->second->store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace lorvex::gui
