// Session snapshot reads: see session_snapshot.h.
#include "cli/repl/session_snapshot.h"

#include <nlohmann/json.hpp>

#include "infra/config/value_text.h"

namespace lorvex::cli::repl {
namespace {

using vault::VaultError;

std::optional<std::string> snapshot_name(const std::string& snapshot, const char* member) {
  nlohmann::json value = nlohmann::json::parse(snapshot, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto it = value.find(member);
  if (it == value.end() || !it->is_object()) return std::nullopt;
  auto name = it->find("name");
  if (name == it->end() || !name->is_string()) return std::nullopt;
  const auto& text = name->get_ref<const std::string&>();
  if (config::trim_unicode_whitespace(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

std::expected<std::optional<CollaborationSession>, VaultError> load_collaboration_session(
    vault::Vault& vault) {
  auto db = vault.lock_db();
  auto st = db->prepare(
      "SELECT s.status, s.permission_snapshot, COALESCE(s.sub_user_id, s.sys_user_id), "
      "s.tenant_id FROM collaboration_account c JOIN account_session s ON s.id = "
      "c.account_session_id WHERE c.id = 1");
  if (!st) return std::unexpected(VaultError::database(std::move(st.error())));
  auto row = st->step();
  if (!row) return std::unexpected(VaultError::database(std::move(row.error())));
  if (!*row) return std::optional<CollaborationSession>();
  return CollaborationSession{st->column_text(0), st->column_text(1), st->column_text(2),
                              st->column_text(3)};
}

std::string session_user_label(const CollaborationSession& session) {
  if (auto name = snapshot_name(session.permission_snapshot, "subUser")) return *name;
  if (auto name = snapshot_name(session.permission_snapshot, "sysUser")) return *name;
  return session.user_id;
}

std::string session_tenant_label(const CollaborationSession& session) {
  if (auto name = snapshot_name(session.permission_snapshot, "tenant")) return *name;
  return session.tenant_id;
}

std::expected<std::uint64_t, VaultError> count_pending_tasks(vault::Vault& vault) {
  auto db = vault.lock_db();
  auto n =
      db->query_int64("SELECT COUNT(*) FROM processing_task WHERE status IN ('running', 'queued')");
  if (!n) return std::unexpected(VaultError::database(std::move(n.error())));
  return static_cast<std::uint64_t>(*n);
}

std::expected<std::optional<std::string>, VaultError> active_provider_name(vault::Vault& vault) {
  auto db = vault.lock_db();
  auto name = db->query_optional_text(
      "SELECT name FROM provider_config WHERE is_active = 1 ORDER BY created_at, name LIMIT 1");
  if (!name) return std::unexpected(VaultError::database(std::move(name.error())));
  return std::move(*name);
}

}  // namespace lorvex::cli::repl
