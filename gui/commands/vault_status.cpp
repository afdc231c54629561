// The vault status record: see vault_status.h.
#include "gui/commands/vault_status.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "gui/program_info.h"
#include "infra/common/json_text.h"
#include "infra/providers/provider_record.h"
#include "infra/vault/database.h"

namespace lorvex::gui {
namespace {

using vault::VaultError;

std::string trim(std::string_view s) { return std::string(helpers::trim_white_space(s)); }

// The vault id of a closed vault's file, read without the lock file or migrations.
std::optional<std::string> probe_vault_id(const std::filesystem::path& path) {
  if (!is_plain_file(path)) return std::nullopt;
  auto conn = vault::apply_connection_pragmas(path);
  if (!conn) return std::nullopt;
  auto id = conn->query_optional_text("SELECT vault_id FROM vault_meta LIMIT 1");
  conn->close();
  if (!id || !*id) return std::nullopt;
  return **id;
}

}  // namespace

bool is_plain_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::optional<CollaborationSession>, VaultError> load_collaboration_session(
    vault::Vault& v) {
  auto db = v.lock_db();
  auto st = db->prepare(
      "SELECT s.status, s.endpoint, s.sys_user_id, s.permission_snapshot FROM "
      "collaboration_account c JOIN account_session s ON s.id = c.account_session_id WHERE "
      "c.id = 1");
  if (!st) return std::unexpected(VaultError::database(std::move(st.error())));
  auto row = st->step();
  if (!row) return std::unexpected(VaultError::database(std::move(row.error())));
  if (!*row) return std::optional<CollaborationSession>();
  CollaborationSession s;
  s.status = st->column_text(0);
  if (!st->is_null(1)) s.endpoint = st->column_text(1);
  s.sys_user_id = st->column_text(2);
  s.permission_snapshot = st->column_text(3);
  return std::optional<CollaborationSession>(std::move(s));
}

std::optional<std::string> account_display_name(const CollaborationSession& session) {
  const auto snapshot = nlohmann::json::parse(session.permission_snapshot, nullptr, false);
  if (snapshot.is_object()) {
    for (const char* member : {"subUser", "sysUser", "tenant"}) {
      auto it = snapshot.find(member);
      if (it == snapshot.end() || !it->is_object()) continue;
      auto name = it->find("name");
      if (name == it->end() || !name->is_string()) continue;
      std::string trimmed = trim(name->get<std::string>());
      if (!trimmed.empty()) return trimmed;
    }
  }
  std::string id = trim(session.sys_user_id);
  if (!id.empty()) return id;
  return std::nullopt;
}

std::expected<std::optional<std::string>, VaultError> active_provider_name(
    vault::Vault& v, std::string_view model_type) {
  auto active = providers::get_active_provider_config(v, model_type);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return std::optional<std::string>();
  return std::optional<std::string>((*active)->name);
}

VaultStatus read_vault_status(const AppState& state) {
  VaultStatus status;
  status.app_version = std::string(kProgramVersion);
  const auto entry = state.vault_slot->entry();
  if (!entry) {
    const VaultPathState current = state.vault_path->get();
    if (current.path) {
      status.vault_path = base::utf8_lossy(current.path->native());
      status.vault_id = probe_vault_id(*current.path);
      status.initialized = status.vault_id.has_value();
    }
    return status;
  }
  status.initialized = true;
  status.open = true;
  status.vault_path = entry->vault_path;
  status.vault_id = entry->vault_id;
  vault::Vault& v = *entry->vault;
  {
    auto db = v.lock_db();
    auto st = db->prepare(
        "SELECT (SELECT COUNT(*) FROM local_document), (SELECT COUNT(*) FROM processing_task "
        "WHERE status IN ('queued','running')) + (SELECT COUNT(*) FROM push_task WHERE status "
        "IN ('queued','syncing')), (SELECT COUNT(*) FROM processing_task WHERE status = "
        "'failed') + (SELECT COUNT(*) FROM push_task WHERE status = 'failed')");
    if (st) {
      if (auto row = st->step(); row && *row) {
        status.total_documents = st->column_int64(0);
        status.pending_tasks = st->column_int64(1);
        status.failed_tasks = st->column_int64(2);
      }
    }
  }
  if (auto provider = active_provider_name(v, "chat")) status.current_provider = *provider;
  if (auto session = load_collaboration_session(v); session && *session) {
    if ((*session)->status == "active") {
      status.account_connected = true;
      status.account_name = account_display_name(**session);
    }
  }
  return status;
}

nlohmann::json vault_status_json(const VaultStatus& s) {
  return nlohmann::json{{"initialized", s.initialized},
                        {"open", s.open},
                        {"vault_path", common::json_text_or_null(s.vault_path)},
                        {"vault_id", common::json_text_or_null(s.vault_id)},
                        {"total_documents", s.total_documents},
                        {"pending_tasks", s.pending_tasks},
                        {"failed_tasks", s.failed_tasks},
                        {"current_provider", common::json_text_or_null(s.current_provider)},
                        {"account_connected", s.account_connected},
                        {"account_name", common::json_text_or_null(s.account_name)},
                        {"app_version", s.app_version}};
}

}  // namespace lorvex::gui
