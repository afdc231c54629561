// Session snapshot reads: see session_snapshot.h.
#include "cli/repl/session_snapshot.h"

namespace lorvex::cli::repl {
namespace {

using vault::VaultError;

}  // namespace

// Answers two questions about a vault with one SQL query each, holding the lock_db handle for the
// whole function and turning a failed query into a database VaultError.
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
  // The outer result is known good here; an empty optional inside it is a success too.
  return std::move(*name);
}

}  // namespace lorvex::cli::repl
