// The cleaning tasks: see clean_tasks.h.
#include "infra/processing/clean_tasks.h"

#include <nlohmann/json.hpp>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "infra/common/ids.h"
#include "infra/common/json_text.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::processing {
namespace {

using vault::db_error;

// A resume travels out of the transaction (which must not commit) as this refusal.
constexpr std::string_view kResumeMarker = "__RESUME__";

}  // namespace

// Keeps cleaning tasks as rows of `processing_task`. A confirmation is written into its row as
// JSON; at the next request for the document that text is read back and compared with the new
// confirmation, which decides between returning the old id, refusing, or inserting a new queued
// row. The id must then be leased, which counts an attempt, and the lease can be moved further
// only while the row is running. No state is held in memory between calls: status, attempts and
// lease live in the row, and the SQL conditions decide on them.
std::string stored_cleaning_confirmation_json(const CleaningConfirmation& c) {
  using common::json_quoted;
  // Member order and the lack of white space are part of the stored form: the digest is taken over
  // these exact bytes, so swapping two members would change the hash of the same confirmation.
  std::string out = R"({"provider":)" + json_quoted(c.provider) + R"(,"model_version":)" +
                    json_quoted(c.model_version) + R"(,"endpoint":)" + json_quoted(c.endpoint) +
                    R"(,"data_boundary":)" + json_quoted(c.data_boundary) + R"(,"subject":)" +
                    json_quoted(c.subject) + R"(,"confirmation_id":)" +
                    json_quoted(c.confirmation_id) + R"(,"confirmed_at":)" +
                    json_quoted(c.confirmed_at) + R"(,"selected_assets":[)";
  for (std::size_t i = 0; i < c.selected_assets.size(); ++i) {
    // The comma goes before each element but the first: two assets a and b give ["a","b"], and no
    // assets give [].
    if (i > 0) out += ',';
    out += json_quoted(c.selected_assets[i]);
  }
  out += "]}";
  return out;
}

std::optional<CleaningConfirmation> read_cleaning_confirmation(std::string_view text) {
  auto doc = common::parse_json_no_repeats(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  CleaningConfirmation c;
  const std::pair<const char*, std::string*> members[] = {
      {"provider", &c.provider},        {"model_version", &c.model_version},
      {"endpoint", &c.endpoint},        {"data_boundary", &c.data_boundary},
      {"subject", &c.subject},          {"confirmation_id", &c.confirmation_id},
      {"confirmed_at", &c.confirmed_at}};
  for (const auto& [key, out] : members) {
    const auto it = doc->find(key);
    // A missing member and one of another type, null included, end alike: the whole text is
    // refused, so no half-filled confirmation reaches the comparison on resume.
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  // Absence leaves the list empty, but a member that is present must be an array of strings; an
  // explicit null is refused.
  if (const auto it = doc->find("selected_assets"); it != doc->end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& a : *it) {
      if (!a.is_string()) return std::nullopt;
      c.selected_assets.push_back(a.get<std::string>());
    }
  }
  return c;
}

// Lookup, cancellation and insert share one write transaction, so the decision and the row it
// leads to belong together. The callback returns the new id to commit, or an error to leave the
// vault unchanged.
std::expected<std::string, VaultError> create_or_resume_clean_task(
    Vault& vault, std::string_view document_id, std::string_view input_version_id,
    const CleaningConfirmation& c) {
  auto created = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::string, VaultError> {
        // Only the newest unfinished row is judged. A NULL model version is read as empty text, so
        // it equals a confirmation whose model version is empty.
        auto st = conn.prepare(
            "SELECT id, input_version_id, provider_name, COALESCE(model_version, ''), "
            "confirmation, account_session_id, status FROM processing_task WHERE document_id = "
            "?1 AND task_type = 'clean' AND status IN "
            "('queued','running','paused','failed','verification_pending') ORDER BY created_at "
            "DESC LIMIT 1");
        if (!st) return std::unexpected(db_error(std::move(st.error())));
        if (auto b = st->bind_all(document_id); !b) return std::unexpected(db_error(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_error(std::move(row.error())));
        if (*row) {
          auto id = st->get_text(0);
          auto input = st->get_optional_text(1);
          auto provider = st->get_text(2);
          auto model = st->get_text(3);
          auto stored = st->get_text(4);
          auto session = st->get_optional_text(5);
          auto status = st->get_text(6);
          if (!id) return std::unexpected(db_error(std::move(id.error())));
          if (!input) return std::unexpected(db_error(std::move(input.error())));
          if (!provider) return std::unexpected(db_error(std::move(provider.error())));
          if (!model) return std::unexpected(db_error(std::move(model.error())));
          if (!stored) return std::unexpected(db_error(std::move(stored.error())));
          if (!session) return std::unexpected(db_error(std::move(session.error())));
          if (!status) return std::unexpected(db_error(std::move(status.error())));
          auto old = read_cleaning_confirmation(*stored);
          // This comes before the status is looked at, so an unreadable confirmation stops the
          // request even when the old task has failed.
          if (!old) return std::unexpected(VaultError::integrity("invalid cleaning confirmation"));
          // The endpoint has no column in this query and is taken from the stored JSON. Subject,
          // assets, data boundary and confirmation id are not compared, so a resumed task keeps
          // those it was first confirmed with. A row bound to an account session never matches.
          const bool matches = input->has_value() && **input == input_version_id &&
                               *provider == c.provider && *model == c.model_version &&
                               old->endpoint == c.endpoint && !session->has_value();
          if (*status != "failed") {
            if (matches) {
              // The task id rides in the diagnostic field of the refusal and is unpacked after the
              // transaction has ended.
              return std::unexpected(
                  VaultError::invalid_operation(std::string(kResumeMarker), *id));
            }
            return std::unexpected(VaultError::invalid_operation(
                "CLEAN_RESUME_MISMATCH",
                "resume requires original input and provider; cancel old task before new "
                "confirmation"));
          }
          // `lease_clean_task` also accepts failed rows, so leaving this one as it is would let it
          // run beside its replacement. The cancellation shares the fate of the insert: if a later
          // check refuses, the old row stays failed.
          auto cancel = conn.execute(
              std::string("UPDATE processing_task SET status = 'cancelled', local_lease_until = "
                          "NULL, updated_at = ") +
                  std::string(kTaskTimestampSql) + " WHERE id = ?1",
              *id);
          if (!cancel) return std::unexpected(db_error(std::move(cancel.error())));
        }
        // Both ids must meet in one row, so an unknown version is refused in the same way as one
        // that belongs to another document.
        auto owned = conn.query_int64(
            "SELECT COUNT(*) FROM document_version WHERE id = ?1 AND document_id = ?2",
            input_version_id, document_id);
        if (!owned) return std::unexpected(db_error(std::move(owned.error())));
        if (*owned == 0) {
          return std::unexpected(VaultError::invalid_operation(
              "CLEAN_INPUT_MISMATCH", "cleaning input belongs to another document"));
        }
        const std::string id = common::new_uuid_v4();
        // One string feeds both the digest and the `confirmation` column; serialising twice would
        // let the two drift apart.
        const std::string stored = stored_cleaning_confirmation_json(c);
        const std::string digest = base::to_hex(base::blake3(stored));
        // The row starts with no attempts, no lease and no account session; a session would keep
        // it from matching a later resume.
        auto ins = conn.execute(
            std::string("INSERT INTO processing_task (id, document_id, input_version_id, "
                        "task_type, provider_type, provider_name, model_version, data_boundary, "
                        "confirmation_id, confirmation_hash, confirmation_at, status, attempts, "
                        "confirmation, created_at, updated_at) VALUES (?1, ?2, ?3, 'clean', "
                        "'openai_compatible', ?4, ?5, ?6, ?7, ?8, ?9, 'queued', 0, ?10, ") +
                std::string(kTaskTimestampSql) + ", " + std::string(kTaskTimestampSql) + ")",
            id, document_id, input_version_id, c.provider, c.model_version, c.data_boundary,
            c.confirmation_id, digest, c.confirmed_at, stored);
        if (!ins) return std::unexpected(db_error(std::move(ins.error())));
        return id;
      });
  if (!created) {
    // Only the marker is turned back into a success. `operation()` is null for other kinds of
    // error, which fall through unchanged, as do the real refusals.
    if (const auto* op = created.error().operation(); op != nullptr && op->code == kResumeMarker) {
      return op->diagnostic;
    }
  }
  return created;
}

// One UPDATE both tests and takes the lease, so two runners cannot both win. Attempts 0, 1 and 2
// pass and become 1, 2 and 3; at 3 the row is refused. A lease taken at second 1000 ends at 1075:
// refused at 1074, free again at 1075, even if the row still says running.
std::expected<void, VaultError> lease_clean_task(Vault& vault, std::string_view task_id) {
  auto db = vault.lock_db();
  sqlite::Connection& conn = db.conn();
  auto u = conn.execute(
      "UPDATE processing_task SET status = 'running', attempts = attempts + 1, "
      "local_lease_until = unixepoch() + ?2 WHERE id = ?1 AND task_type = 'clean' AND status IN "
      "('queued','running','failed','paused','verification_pending') AND attempts < ?3 AND "
      "(local_lease_until IS NULL OR local_lease_until <= unixepoch())",
      task_id, kCleanLeaseSeconds, kCleanMaxAttempts);
  if (!u) return std::unexpected(db_error(std::move(u.error())));
  // The change count belongs to the connection's last statement, so it is read while `db` still
  // holds the lock. Zero also covers an unknown id, another task type and a final status.
  if (conn.changes() != 1) {
    return std::unexpected(VaultError::invalid_operation(
        "CLEAN_LEASE_OR_RETRY_LIMIT", "cleaning leased or retry budget exhausted"));
  }
  return {};
}

std::expected<bool, VaultError> extend_clean_task_lease(Vault& vault, std::string_view task_id,
                                                        std::int64_t seconds) {
  auto db = vault.lock_db();
  sqlite::Connection& conn = db.conn();
  // MAX keeps the lease from shrinking: with an end of 1075, asking for 30 seconds at 1010 leaves
  // 1075, while 120 gives 1130. COALESCE is needed because SQLite's two-argument MAX returns NULL
  // when either side is NULL. Attempts stay as they are.
  auto u = conn.execute(
      "UPDATE processing_task SET local_lease_until = MAX(COALESCE(local_lease_until, 0), "
      "unixepoch() + ?2) WHERE id = ?1 AND task_type = 'clean' AND status = 'running'",
      task_id, seconds);
  if (!u) return std::unexpected(db_error(std::move(u.error())));
  return conn.changes() == 1;
}

}  // namespace lorvex::processing
