// Journal rows. Invariant: (kind, batch_key) names at most one row (a unique index enforces it),
// and find-or-create runs inside one immediate transaction, so two callers of the same batch get
// the same id.
#include "infra/platform_client/vault_request_journal.h"

#include "infra/common/ids.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::platform_client {
namespace {

// Stores and updates the request rows that give each (kind, batch key) pair its id. Every
// operation first locks the weak vault pointer, which keeps the vault alive until the call
// returns. Finding and resetting run in a write transaction and share one insert helper, while a
// state change is a single statement under the connection lock. The underlying database error is
// dropped on the way out, and callers see only one of two fixed codes.
PlatformCallError journal_error(std::string_view code) {
  return PlatformCallError{std::string(code), std::nullopt, false};
}

constexpr std::string_view kJournalLogFailed = "PLATFORM_REQUEST_LOG_FAILED";
constexpr std::string_view kJournalVaultClosed = "PLATFORM_VAULT_CLOSED";

// Must run inside the caller's transaction, after it has established that the pair has no row;
// otherwise the unique index makes the insert fail.
std::expected<std::string, vault::VaultError> insert_journal_row(sqlite::Connection& conn,
                                                                 std::string_view kind,
                                                                 std::string_view batch_key) {
  const std::string id = common::new_uuid_v4();
  // One timestamp is bound to both columns, so a new row starts with created_at equal to
  // updated_at.
  const std::string now = common::utc_now();
  auto r = conn.execute(
      "INSERT INTO platform_requests(id, kind, batch_key, state, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'pending', ?4, ?4)",
      id, kind, batch_key, now);
  if (!r) return std::unexpected(vault::VaultError::database(std::move(r.error())));
  return id;
}

}  // namespace

std::expected<std::string, PlatformCallError>
VaultPlatformRequestJournal::find_or_create_platform_request(std::string_view kind,
                                                             std::string_view batch_key) {
  auto vault = vault_.lock();
  if (!vault) return std::unexpected(journal_error(kJournalVaultClosed));
  auto id = vault::write_transaction(
      *vault, [&](sqlite::Connection& conn) -> std::expected<std::string, vault::VaultError> {
        auto found = conn.query_optional_text(
            "SELECT id FROM platform_requests WHERE kind = ?1 AND batch_key = ?2", kind, batch_key);
        if (!found) return std::unexpected(vault::VaultError::database(std::move(found.error())));
        // The outer value reports a query failure, the inner one whether a row exists. An existing
        // id is returned whatever its state, and that state is left unchanged.
        if (*found) return std::move(**found);
        return insert_journal_row(conn, kind, batch_key);
      });
  if (!id) return std::unexpected(journal_error(kJournalLogFailed));
  return std::move(*id);
}

std::expected<std::string, PlatformCallError> VaultPlatformRequestJournal::reset_platform_request(
    std::string_view kind, std::string_view batch_key) {
  auto vault = vault_.lock();
  if (!vault) return std::unexpected(journal_error(kJournalVaultClosed));
  auto id = vault::write_transaction(
      *vault, [&](sqlite::Connection& conn) -> std::expected<std::string, vault::VaultError> {
        // The delete has to come first because the pair is unique. Removing no row is not an
        // error, so a reset also works for a pair never seen before; in both cases the caller gets
        // a fresh id in state pending.
        auto removed = conn.execute(
            "DELETE FROM platform_requests WHERE kind = ?1 AND batch_key = ?2", kind, batch_key);
        if (!removed) {
          return std::unexpected(vault::VaultError::database(std::move(removed.error())));
        }
        return insert_journal_row(conn, kind, batch_key);
      });
  if (!id) return std::unexpected(journal_error(kJournalLogFailed));
  return std::move(*id);
}

std::expected<void, PlatformCallError> VaultPlatformRequestJournal::set_platform_request_state(
    std::string_view id, PlatformRequestState state) {
  auto vault = vault_.lock();
  if (!vault) return std::unexpected(journal_error(kJournalVaultClosed));
  auto db = vault->lock_db();
  // The previous state is not checked, so the order of transitions rests with the callers. An id
  // that matches no row still counts as success.
  auto r = db->execute("UPDATE platform_requests SET state = ?1, updated_at = ?2 WHERE id = ?3",
                       platform_request_state_name(state), common::utc_now(), id);
  if (!r) return std::unexpected(journal_error(kJournalLogFailed));
  return {};
}

}  // namespace lorvex::platform_client
