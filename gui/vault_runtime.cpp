// The per-vault runtime: see vault_runtime.h.
#include "gui/vault_runtime.h"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/helpers/unicode_text.h"
#include "gui/app_log.h"
#include "gui/event_sinks.h"
#include "gui/runtime_callbacks.h"
#include "infra/catalog/model_registry.h"
#include "infra/common/file_io.h"
#include "infra/common/ids.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/config/config_save.h"
#include "infra/engine/resource_plan.h"
#include "infra/providers/provider_record.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/retrieval_state.h"
#include "infra/rag/sidecar.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using vault::VaultError;

// Writes "<what> not built yet" once per process, so each open does not repeat it.
void note_not_built(std::string_view what) {
  static std::mutex mutex;
  static std::vector<std::string> noted;
  std::lock_guard lock(mutex);
  if (std::find(noted.begin(), noted.end(), what) != noted.end()) return;
  noted.emplace_back(what);
  append_log_line(std::string(what) + " not built yet; the vault runtime runs without it");
}

// Step 7: retired local embedding models lose their folder, their index rows and their place in
// the configuration. Every failure here is ignored.
void remove_retired_models(const ServiceHandles& handles, vault::Vault& v) {
  auto registry = catalog::embedding_model_registry();
  if (!registry || (*registry)->retired_ids.empty()) return;
  const auto& retired = (*registry)->retired_ids;
  for (const auto& id : retired) {
    if (auto folder = catalog::rag_model_dir(id)) {
      std::error_code ec;
      fs::remove_all(*folder, ec);
    }
  }
  std::string placeholders;
  for (std::size_t i = 0; i < retired.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  if (auto db = rag::attach_rag_sidecar(v)) {
    (void)vault::immediate_transaction(
        db->conn(), [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
          for (const std::string sql :
               {"DELETE FROM rag.rag_chunk_embedding WHERE space_id IN (SELECT space_id FROM "
                "rag.rag_index_state WHERE source_kind = 'local' AND model_id IN (" +
                    placeholders + "))",
                "DELETE FROM rag.rag_index_state WHERE source_kind = 'local' AND model_id IN (" +
                    placeholders + ")"}) {
            auto st = conn.prepare(sql);
            if (!st) return std::unexpected(VaultError::database(std::move(st.error())));
            for (std::size_t i = 0; i < retired.size(); ++i) {
              if (auto b = st->bind_text(static_cast<int>(i + 1), retired[i]); !b) {
                return std::unexpected(VaultError::database(std::move(b.error())));
              }
            }
            if (auto r = st->run(); !r) {
              return std::unexpected(VaultError::database(std::move(r.error())));
            }
          }
          return {};
        });
  }
  if (!handles.config_file_in_use) return;
  std::lock_guard lock(config::config_lock());
  auto config = config::load_global_config();
  if (!config) return;
  if (std::find(retired.begin(), retired.end(), config->embedding.local.model) == retired.end()) {
    return;
  }
  config->embedding.local.model.clear();
  (void)config::save_global_config(*config);
}

// Step 8: the older external embedding and rerank settings of config.toml become provider
// records, and a key kept under the legacy account moves to the active provider's account.
std::expected<void, CommandError> reconcile_external_sources(const ServiceHandles& handles,
                                                             vault::Vault& v) {
  std::vector<config::LegacyExternalSettings> entries;
  if (auto file = config::config_file_path()) {
    if (auto text = common::read_file(*file)) {
      entries = config::find_legacy_external_settings(*text, config::kLegacyExternalCandidates);
    }
  }
  for (const auto& entry : entries) {
    auto active = providers::get_active_provider_config(v, entry.section);
    if (!active) return std::unexpected(io_error_record());
    if (*active) continue;
    providers::ProviderConfigInput input;
    input.id = common::new_uuid_v4();
    input.name = "migrated-external-" + entry.section;
    input.provider_type = "openai_compatible";
    input.endpoint = entry.endpoint;
    input.model_name = entry.model_name;
    input.is_active = true;
    input.model_type = entry.section;
    if (entry.dimensions > 0) input.dimensions = static_cast<std::int64_t>(entry.dimensions);
    if (auto saved = providers::save_provider_config(v, input); !saved) {
      return std::unexpected(io_error_record());
    }
  }
  for (const char* kind : {"embedding", "rerank"}) {
    auto active = providers::get_active_provider_config(v, kind);
    if (!active) return std::unexpected(io_error_record());
    if (!*active) continue;
    const std::string& id = (*active)->id;
    if (handles.secrets->get(platform::kProviderSecretService, id)) continue;
    const std::string legacy = std::string(kind) + "-external";
    auto old = handles.secrets->get(platform::kProviderSecretService, legacy);
    if (!old || helpers::trim_white_space(*old).empty()) continue;
    if (auto moved = handles.secrets->set(platform::kProviderSecretService, id, *old); !moved) {
      return std::unexpected(command_error("KEYCHAIN_UNAVAILABLE",
                                           "backend.error.keychain_unavailable.a0a4d9f0ba",
                                           "backend.next.keychain_unavailable.c0f79e3c06", true));
    }
    (void)handles.secrets->remove(platform::kProviderSecretService, legacy);
  }
  if (handles.config_file_in_use && !entries.empty()) {
    std::lock_guard lock(config::config_lock());
    auto config = config::load_global_config();
    if (!config) return std::unexpected(config_save_error(config.error()));
    // The writer drops the legacy keys of both sections.
    if (auto saved = config::save_global_config(*config); !saved) {
      return std::unexpected(config_save_error(saved.error()));
    }
  }
  return {};
}

// Step 12: chat turns and agent deliveries cut off by the last exit become interrupted.
void mark_interrupted_chat_work(vault::Vault& v) {
  const std::string now = common::utc_now();
  (void)vault::write_transaction(
      v, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        for (const char* sql : {"UPDATE chat_turn_checkpoint SET state = 'interrupted', updated_at "
                                "= ?1 WHERE state IN "
                                "('queued', 'running')",
                                "UPDATE agent_delivery_item SET state = 'interrupted', updated_at "
                                "= ?1 WHERE state IN "
                                "('queued', 'running')"}) {
          if (auto r = conn.execute(sql, now); !r) {
            return std::unexpected(VaultError::database(std::move(r.error())));
          }
        }
        return {};
      });
}

// Step 14: running agent work is suspended; the queued tasks, oldest first, are to be resumed.
std::expected<std::vector<std::string>, VaultError> recover_agent_tasks(vault::Vault& v) {
  const std::string now = common::utc_now();
  return vault::write_transaction(
      v, [&](sqlite::Connection& conn) -> std::expected<std::vector<std::string>, VaultError> {
        if (auto r = conn.execute(
                "UPDATE agent_task SET status = 'suspended', suspend_reason = 'interrupted', "
                "updated_at = ?1 WHERE status IN ('planning', 'running')",
                now);
            !r) {
          return std::unexpected(VaultError::database(std::move(r.error())));
        }
        if (auto r = conn.execute(
                "UPDATE agent_task_step SET status = 'cancelled', finished_at = ?1 WHERE status = "
                "'running'",
                now);
            !r) {
          return std::unexpected(VaultError::database(std::move(r.error())));
        }
        auto st = conn.prepare(
            "SELECT id FROM agent_task WHERE status = 'queued' ORDER BY "
            "created_at, id");
        if (!st) return std::unexpected(VaultError::database(std::move(st.error())));
        std::vector<std::string> ids;
        for (;;) {
          auto row = st->step();
          if (!row) return std::unexpected(VaultError::database(std::move(row.error())));
          if (!*row) break;
          ids.push_back(st->column_text(0));
        }
        return ids;
      });
}

std::expected<std::vector<std::string>, VaultError> select_ids(sqlite::Connection& conn,
                                                               const char* sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(VaultError::database(std::move(st.error())));
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(VaultError::database(std::move(row.error())));
    if (!*row) break;
    ids.push_back(st->column_text(0));
  }
  return ids;
}

std::optional<std::string> optional_text(sqlite::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_text(column);
}

std::expected<std::vector<CrawlerJobRecord>, VaultError> load_crawler_jobs(
    sqlite::Connection& conn, const std::vector<std::string>& ids) {
  std::vector<CrawlerJobRecord> jobs;
  auto st = conn.prepare(
      "SELECT id, plan_id, session_id, status, dataset_name, goal, window_minutes, deadline_at, "
      "started_at, finished_at, records_created, records_updated, records_skipped, "
      "pages_fetched, searches_used, model_calls, error_code, error_detail, created_at, "
      "updated_at FROM crawler_job WHERE id = ?1");
  if (!st) return std::unexpected(VaultError::database(std::move(st.error())));
  for (const auto& id : ids) {
    st->reset();
    if (auto b = st->bind_text(1, id); !b) {
      return std::unexpected(VaultError::database(std::move(b.error())));
    }
    auto row = st->step();
    if (!row) return std::unexpected(VaultError::database(std::move(row.error())));
    if (!*row) return std::unexpected(VaultError::invalid_operation("CRAWLER_NOT_FOUND"));
    CrawlerJobRecord j;
    j.id = st->column_text(0);
    j.plan_id = st->column_text(1);
    j.session_id = st->column_text(2);
    j.status = crawler_job_status_from_text(st->column_text(3)).value_or(CrawlerJobStatus::failed);
    j.dataset_name = st->column_text(4);
    j.goal = st->column_text(5);
    j.window_minutes = static_cast<std::uint64_t>(st->column_int64(6));
    j.deadline_at = st->column_text(7);
    j.started_at = optional_text(*st, 8);
    j.finished_at = optional_text(*st, 9);
    j.records_created = static_cast<std::uint64_t>(st->column_int64(10));
    j.records_updated = static_cast<std::uint64_t>(st->column_int64(11));
    j.records_skipped = static_cast<std::uint64_t>(st->column_int64(12));
    j.pages_fetched = static_cast<std::uint64_t>(st->column_int64(13));
    j.searches_used = static_cast<std::uint64_t>(st->column_int64(14));
    j.model_calls = static_cast<std::uint64_t>(st->column_int64(15));
    j.error_code = optional_text(*st, 16);
    j.error_detail = optional_text(*st, 17);
    j.created_at = st->column_text(18);
    j.updated_at = st->column_text(19);
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// Step 15: crawler jobs past their deadline become expired, every other unfinished one
// interrupted; each gets its conclusion and one status event.
std::expected<void, VaultError> recover_crawler_jobs(const AppState& state,
                                                     const std::shared_ptr<vault::Vault>& v) {
  std::vector<CrawlerJobRecord> jobs;
  {
    auto db = v->lock_db();
    auto& conn = db.conn();
    constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
    const std::string expired_where =
        std::string("status IN ('queued','running') AND deadline_at <= ") + kNow;
    auto expired = select_ids(conn, ("SELECT id FROM crawler_job WHERE " + expired_where).c_str());
    if (!expired) return std::unexpected(std::move(expired.error()));
    if (auto r =
            conn.execute(std::string("UPDATE crawler_job SET status = 'expired', finished_at = "
                                     "COALESCE(finished_at, ") +
                         kNow + "), updated_at = " + kNow + " WHERE " + expired_where);
        !r) {
      return std::unexpected(VaultError::database(std::move(r.error())));
    }
    auto interrupted =
        select_ids(conn, "SELECT id FROM crawler_job WHERE status IN ('queued','running')");
    if (!interrupted) return std::unexpected(std::move(interrupted.error()));
    if (auto r = conn.execute(std::string("UPDATE crawler_job SET status = 'interrupted', "
                                          "updated_at = ") +
                              kNow + " WHERE status IN ('queued','running')");
        !r) {
      return std::unexpected(VaultError::database(std::move(r.error())));
    }
    std::vector<std::string> ids = std::move(*expired);
    ids.insert(ids.end(), interrupted->begin(), interrupted->end());
    auto loaded = load_crawler_jobs(conn, ids);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    jobs = std::move(*loaded);
  }
  auto& starters = runtime_starters();
  for (const auto& job : jobs) {
    if (starters.write_crawler_conclusion) {
      starters.write_crawler_conclusion(v, job.id);
    } else {
      note_not_built("crawler conclusion report");
    }
  }
  const CrawlerEventSink sink(state.events);
  for (const auto& job : jobs) sink.status(job);
  return {};
}

CommandError io_failure() { return io_error_record(); }

}  // namespace

RuntimeStarters& runtime_starters() {
  static RuntimeStarters starters;
  return starters;
}

void stop_vault_runtime(const AppState& state) { close_vault_runtime(state); }

std::expected<void, CommandError> start_vault_runtime(const AppState& state, OpenVaultEntry entry) {
  RuntimeServices& rt = *state.runtime;
  auto& starters = runtime_starters();
  // 1, 2. The previous vault's services stop before anything new starts.
  close_mobile_sync_window(*state.mobile_sync);
  stop_runtime_workers(rt, *state.editor_requests);
  const std::shared_ptr<vault::Vault> v = entry.vault;
  const std::shared_ptr<rag::RetrievalState> retrieval = rag::retrieval_state_for(v);
  // 3. The runner's stop flag of this runtime (it lives in the vault's retrieval state).
  {
    std::lock_guard lock(rt.rag_runner_stop_mutex);
    rt.rag_runner_stop = std::shared_ptr<std::atomic<bool>>(retrieval, &retrieval->rag_runner_stop);
    rt.rag_runner_stop->store(false);
  }
  // 4, 5.
  const ServiceHandles handles = service_handles(state);
  auto config = load_config_for_command(handles.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  // 6.
  {
    std::lock_guard lock(rt.open_vault_mutex);
    rt.open_vault = v;
  }
  // 7.
  remove_retired_models(handles, *v);
  // 8.
  if (auto r = reconcile_external_sources(handles, *v); !r) {
    std::fprintf(stderr,
                 "lorvex: external source reconciliation skipped (%s), it runs again on the next "
                 "vault open\n",
                 r.error().message.c_str());
  }
  // 9.
  {
    const auto [budget_mb, precision] = engine::index_memory_budget(*config);
    std::unique_lock lock(retrieval->settings_lock);
    retrieval->settings.memory_budget_mb = budget_mb;
    retrieval->settings.vector_preference =
        precision == engine::VectorPrecision::F32   ? rag::VectorPreference::f32
        : precision == engine::VectorPrecision::Sq8 ? rag::VectorPreference::sq8
                                                    : rag::VectorPreference::automatic;
  }
  // 10. The indexing runner (it holds the vault only while a pass runs).
  try {
    rag::RagRunnerHandle runner = rag::start_rag_runner(make_runner_config(handles, v));
    std::lock_guard lock(rt.rag_runner_mutex);
    rt.rag_runner.emplace(std::move(runner));
  } catch (const std::system_error&) {
    close_vault_runtime(state);
    return std::unexpected(io_failure());
  }
  // 11.
  if (starters.build_chat_services) {
    auto services = starters.build_chat_services(handles, v, *config);
    std::lock_guard lock(rt.chat_services_mutex);
    rt.chat_services = std::move(services);
  } else {
    note_not_built("chat services bundle");
  }
  // 12.
  mark_interrupted_chat_work(*v);
  // 13.
  if (starters.start_chat_scheduler) {
    auto scheduler = starters.start_chat_scheduler(handles, v);
    std::lock_guard lock(rt.chat_scheduler_mutex);
    rt.chat_scheduler = std::move(scheduler);
  } else {
    note_not_built("chat scheduler");
  }
  // 14.
  auto resume = recover_agent_tasks(*v);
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
  // 15.
  if (auto r = recover_crawler_jobs(state, v); !r) {
    close_vault_runtime(state);
    return std::unexpected(io_failure());
  }
  // 16.
  if (starters.create_crawler_scheduler) {
    auto crawler = starters.create_crawler_scheduler(state, v);
    std::lock_guard lock(rt.crawler_scheduler_mutex);
    rt.crawler_scheduler = std::move(crawler);
  } else {
    note_not_built("crawler scheduler");
  }
  // 17. The warm-up thread ends on its own; a thread that cannot start is skipped.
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
  // 18. Publish; the previous entry is released outside the slot's lock.
  auto previous = state.vault_slot->replace(std::move(entry));
  previous.reset();
  // 19.
  if (starters.start_platform_client) {
    starters.start_platform_client(state);
  } else {
    note_not_built("platform client");
  }
  return {};
}

}  // namespace lorvex::gui
