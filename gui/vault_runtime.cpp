// The per-vault runtime: see vault_runtime.h.
#include "gui/vault_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "gui/app_log.h"
#include "gui/event_sinks.h"
#include "gui/model_warmup.h"
#include "gui/runtime_callbacks.h"
#include "infra/crawler/crawler_transitions.h"
#include "infra/engine/resource_plan.h"
#include "infra/i18n/message_keys.h"
#include "infra/maintenance/interrupted_work.h"
#include "infra/providers/legacy_external_sources.h"
#include "infra/rag/retired_models.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {
namespace {

// Writes "<what> not built yet" once per process, so each open does not repeat it.
void note_not_built(std::string_view what) {
  static std::mutex mutex;
  static std::vector<std::string> noted;
  std::lock_guard lock(mutex);
  if (std::find(noted.begin(), noted.end(), what) != noted.end()) return;
  noted.emplace_back(what);
  append_log_line(std::string(what) + " not built yet; the vault runtime runs without it");
}

// The legacy external sources become providers (see legacy_external_sources.h), worded as the
// desktop's command errors.
std::expected<void, CommandError> reconcile_external_sources(const ServiceHandles& handles,
                                                             vault::Vault& v) {
  auto done =
      providers::reconcile_legacy_external_sources(v, *handles.secrets, handles.config_file_in_use);
  if (done) return {};
  switch (done.error().kind) {
    case providers::LegacySourceError::Kind::storage:
      break;
    case providers::LegacySourceError::Kind::secret_store:
      return std::unexpected(command_error(
          "KEYCHAIN_UNAVAILABLE", i18n::keys::backend::error::keychain_unavailable_a0a4d9f0ba,
          i18n::keys::backend::next::keychain_unavailable_c0f79e3c06, true));
    case providers::LegacySourceError::Kind::config:
      if (done.error().config_error) {
        return std::unexpected(config_save_error(*done.error().config_error));
      }
      break;
  }
  return std::unexpected(io_error_record());
}

// Unfinished crawler jobs are closed (expired past their deadline, else interrupted); each gets
// its conclusion and one status event.
std::expected<void, vault::VaultError> recover_crawler_jobs(
    const AppState& state, const std::shared_ptr<vault::Vault>& v) {
  const CrawlerEventSink sink(state.events);
  return crawler::recover_crawler_jobs(*v, sink);
}

CommandError io_failure() { return io_error_record(); }

}  // namespace

void apply_index_memory_settings(rag::RetrievalState& retrieval,
                                 const config::GlobalConfig& config) {
  const auto [budget_mb, precision] = engine::index_memory_budget(config);
  std::unique_lock lock(retrieval.settings_lock);
  retrieval.settings.memory_budget_mb = budget_mb;
  retrieval.settings.vector_preference =
      precision == engine::VectorPrecision::F32   ? rag::VectorPreference::f32
      : precision == engine::VectorPrecision::Sq8 ? rag::VectorPreference::sq8
                                                  : rag::VectorPreference::automatic;
}

RuntimeStarters& runtime_starters() {
  static RuntimeStarters starters = [] {
    RuntimeStarters built;
    built.model_warmup = model_warmup;
    return built;
  }();
  return starters;
}

void stop_vault_runtime(const AppState& state) { close_vault_runtime(state); }

std::expected<void, CommandError> start_vault_runtime(const AppState& state, OpenVaultEntry entry) {
  RuntimeServices& rt = *state.runtime;
  auto& starters = runtime_starters();
  // The previous vault's services stop before anything new starts.
  close_mobile_sync_window(*state.mobile_sync);
  stop_runtime_workers(rt, *state.editor_requests);
  clear_chat_staging(*state.chat_staging);
  const std::shared_ptr<vault::Vault> v = entry.vault;
  const std::shared_ptr<rag::RetrievalState> retrieval = rag::retrieval_state_for(v);
  // The runner's stop flag of this runtime (it lives in the vault's retrieval state).
  {
    std::lock_guard lock(rt.rag_runner_stop_mutex);
    rt.rag_runner_stop = std::shared_ptr<std::atomic<bool>>(retrieval, &retrieval->rag_runner_stop);
    rt.rag_runner_stop->store(false);
  }
  // The service handles and the configuration this runtime starts with.
  const ServiceHandles handles = service_handles(state);
  auto config = load_config_for_command(handles.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  // The vault the runtime's callbacks reach.
  {
    std::lock_guard lock(rt.open_vault_mutex);
    rt.open_vault = v;
  }
  // Repairs of what the catalogue and an older configuration left behind.
  rag::remove_retired_embedding_models(*v, handles.config_file_in_use);
  if (auto r = reconcile_external_sources(handles, *v); !r) {
    std::fprintf(stderr,
                 "lorvex: external source reconciliation skipped (%s), it runs again on the next "
                 "vault open\n",
                 r.error().message.c_str());
  }
  // The index memory budget and vector precision of the configuration.
  apply_index_memory_settings(*retrieval, *config);
  // The indexing runner (it holds the vault only while a pass runs).
  try {
    rag::RagRunnerHandle runner = rag::start_rag_runner(make_runner_config(handles, v));
    std::lock_guard lock(rt.rag_runner_mutex);
    rt.rag_runner.emplace(std::move(runner));
  } catch (const std::system_error&) {
    close_vault_runtime(state);
    return std::unexpected(io_failure());
  }
  // The chat services bundle.
  if (starters.build_chat_services) {
    auto services = starters.build_chat_services(handles, v, *config);
    std::lock_guard lock(rt.chat_services_mutex);
    rt.chat_services = std::move(services);
  } else {
    note_not_built("chat services bundle");
  }
  // Chat turns and agent deliveries an exit cut off become interrupted before the chat
  // scheduler starts on the vault.
  (void)maintenance::mark_interrupted_chat_work(*v);
  if (starters.start_chat_scheduler) {
    auto scheduler = starters.start_chat_scheduler(handles, v);
    std::lock_guard lock(rt.chat_scheduler_mutex);
    rt.chat_scheduler = std::move(scheduler);
  } else {
    note_not_built("chat scheduler");
  }
  // Agent work an exit cut off is suspended; the agent threads resume the queued tasks, oldest
  // first.
  auto resume = maintenance::suspend_interrupted_agent_tasks(*v);
  if (!resume) {
    close_vault_runtime(state);
    return std::unexpected(io_failure());
  }
  if (starters.start_agent_scheduler) {
    auto agents = starters.start_agent_scheduler(state, v, std::move(*resume));
    if (!agents) {
      close_vault_runtime(state);
      return std::unexpected(io_failure());
    }
    std::lock_guard lock(rt.agent_scheduler_mutex);
    rt.agent_scheduler = std::move(*agents);
  } else {
    note_not_built("agent scheduler");
  }
  // Unfinished crawler jobs are closed before the crawler scheduler exists.
  if (auto r = recover_crawler_jobs(state, v); !r) {
    close_vault_runtime(state);
    return std::unexpected(io_failure());
  }
  // The crawler scheduler (no thread yet).
  if (starters.create_crawler_scheduler) {
    auto crawler = starters.create_crawler_scheduler(state, v);
    std::lock_guard lock(rt.crawler_scheduler_mutex);
    rt.crawler_scheduler = std::move(crawler);
  } else {
    note_not_built("crawler scheduler");
  }
  // The model warm-up thread ends on its own; a thread that cannot start is skipped.
  if (starters.model_warmup) {
    try {
      std::thread([handles, weak = std::weak_ptr<vault::Vault>(v), body = starters.model_warmup] {
        (void)pthread_setname_np(pthread_self(), "lorvex-model-wa");
        body(handles, weak);
      }).detach();
    } catch (const std::system_error&) {
    }
  } else {
    note_not_built("model warm-up");
  }
  // Publish; the previous entry is released outside the slot's lock.
  auto previous = state.vault_slot->replace(std::move(entry));
  previous.reset();
  // The platform client for relayed AI requests.
  if (starters.start_platform_client) {
    starters.start_platform_client(state);
  } else {
    note_not_built("platform client");
  }
  return {};
}

}  // namespace lorvex::gui
