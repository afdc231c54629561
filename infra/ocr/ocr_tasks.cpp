// The local OCR tasks: see ocr_tasks.h.
#include "infra/ocr/ocr_tasks.h"

#include <nlohmann/json.hpp>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "infra/blob/blob_store.h"
#include "infra/common/ids.h"
#include "infra/common/json_text.h"
#include "infra/library/blob_sweep.h"
#include "infra/library/document_reads.h"
#include "infra/library/store_parsed.h"
#include "infra/library/version_assets.h"
#include "infra/library/version_writer.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::ocr {
namespace {

using vault::db_error;

// Keeps OCR work as rows of processing_task and moves them from a user's confirmation to a stored
// result. A task is created or found again by create_or_resume_ocr_task, must be leased before a
// run works on it, has its lease extended while pages are sent, and ends in complete_ocr_task,
// which writes the text as a new document version. The functions share no memory: the state is in
// the row, and the conditions inside the UPDATE statements decide who may lease or extend.
constexpr const char* kOcrTimestamp = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

VaultError ocr_refusal(std::string code, std::string message) {
  return VaultError::invalid_operation(std::move(code), std::move(message));
}

}  // namespace

// The text is both stored and hashed, so the member order and the lack of spaces are part of the
// format: a change to either gives the same confirmation another hash.
std::string stored_confirmation_json(const OcrConfirmation& c) {
  using common::json_quoted;
  return R"({"provider":)" + json_quoted(c.provider) + R"(,"model_version":)" +
         json_quoted(c.model_version) + R"(,"endpoint":)" + json_quoted(c.endpoint) +
         R"(,"data_boundary":)" + json_quoted(c.data_boundary) + R"(,"subject":)" +
         json_quoted(c.subject) + R"(,"confirmation_id":)" + json_quoted(c.confirmation_id) +
         R"(,"confirmed_at":)" + json_quoted(c.confirmed_at) + "}";
}

// All or nothing: invalid JSON, a value that is not an object, or one missing or non-string member
// gives none, and create_or_resume_ocr_task then refuses to resume the task. Members beyond the
// seven are ignored.
std::optional<OcrConfirmation> read_stored_confirmation(std::string_view text) {
  auto doc = common::parse_json_no_repeats(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  OcrConfirmation c;
  const std::pair<const char*, std::string*> members[] = {
      {"provider", &c.provider},        {"model_version", &c.model_version},
      {"endpoint", &c.endpoint},        {"data_boundary", &c.data_boundary},
      {"subject", &c.subject},          {"confirmation_id", &c.confirmation_id},
      {"confirmed_at", &c.confirmed_at}};
  for (const auto& [key, out] : members) {
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return c;
}

// Looks for the document's newest unfinished task first. If there is one, it is either resumed or
// the call is refused, so a second task is not started beside it; only without one is a new row
// inserted.
std::expected<std::string, VaultError> create_or_resume_ocr_task(Vault& vault,
                                                                 std::string_view document_id,
                                                                 std::string_view input_version_id,
                                                                 const OcrConfirmation& c) {
  // The transaction commits only after an insert; a resume or a refusal rolls back (nothing
  // was written either way).
  auto created = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::string, VaultError> {
        // A task in a status outside this list, such as succeeded, does not block a new one. A
        // missing model version is read as an empty string, so it can be compared with the
        // confirmation below.
        auto st = conn.prepare(
            "SELECT id, input_version_id, provider_name, COALESCE(model_version, ''), "
            "confirmation FROM processing_task WHERE document_id = ?1 AND task_type = 'ocr' AND "
            "status IN ('queued','running','paused','failed','verification_pending') "
            "ORDER BY created_at DESC LIMIT 1");
        if (!st) return std::unexpected(db_error(std::move(st.error())));
        if (auto b = st->bind_all(document_id); !b) return std::unexpected(db_error(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_error(std::move(row.error())));
        if (*row) {
          auto id = st->get_text(0);
          auto input = st->get_text(1);
          auto provider = st->get_text(2);
          auto model = st->get_text(3);
          auto stored = st->get_text(4);
          for (auto* r : {&id, &input, &provider, &model, &stored}) {
            if (!*r) return std::unexpected(db_error(std::move(r->error())));
          }
          auto old = read_stored_confirmation(*stored);
          if (!old) {
            return std::unexpected(ocr_refusal(
                "OCR_LEGACY_CONFIRMATION",
                "existing task '" + *id +
                    "' was confirmed under legacy or incompatible provider; run 'jobs cancel " +
                    *id + "' before submitting new OCR"));
          }
          // The endpoint is taken from the stored confirmation, as the query does not select it
          // from a column of its own. Data boundary, subject, confirmation id and time are not
          // compared, so confirming the same work again at a later time still resumes the old
          // task.
          if (*input == input_version_id && *provider == c.provider && *model == c.model_version &&
              old->endpoint == c.endpoint) {
            // An error is the way to leave without a commit, so the task id is carried in its
            // diagnostic text and turned back into a normal result after the transaction.
            return std::unexpected(VaultError::invalid_operation("__RESUME__", *id));
          }
          return std::unexpected(
              ocr_refusal("OCR_RESUME_MISMATCH",
                          "resume requires original input and provider; run 'jobs "
                          "cancel " +
                              *id + "' before submitting new confirmation"));
        }
        // Counts the version under both ids, so an unknown version and one of another document are
        // refused alike, before any row is written.
        auto owned = conn.query_int64(
            "SELECT COUNT(*) FROM document_version WHERE id = ?1 AND document_id = ?2",
            input_version_id, document_id);
        if (!owned) return std::unexpected(db_error(std::move(owned.error())));
        if (*owned == 0) {
          return std::unexpected(
              ocr_refusal("OCR_INPUT_MISMATCH", "ocr input belongs to another document"));
        }
        const std::string id = common::new_uuid_v4();
        const std::string stored = stored_confirmation_json(c);
        // The hash covers exactly the text bound to the confirmation column, so it can be computed
        // again from that column alone.
        const std::string digest = base::to_hex(base::blake3(stored));
        // The timestamp expression is joined into the statement because the database must evaluate
        // it; bound as a parameter it would be stored as plain text. The row starts as queued with
        // 0 attempts, which lets lease_local_ocr_task take it.
        auto ins = conn.execute(
            std::string("INSERT INTO processing_task (id, document_id, input_version_id, "
                        "task_type, provider_type, provider_name, model_version, data_boundary, "
                        "confirmation_id, confirmation_hash, confirmation_at, status, attempts, "
                        "confirmation, created_at, updated_at) VALUES (?1, ?2, ?3, 'ocr', "
                        "'openai_compatible', ?4, ?5, ?6, ?7, ?8, ?9, 'queued', 0, ?10, ") +
                kOcrTimestamp + ", " + kOcrTimestamp + ")",
            id, document_id, input_version_id, c.provider, c.model_version, c.data_boundary,
            c.confirmation_id, digest, c.confirmed_at, stored);
        if (!ins) return std::unexpected(db_error(std::move(ins.error())));
        return id;
      });
  // A resumed task travels out of the rolled-back transaction as this marker.
  if (!created) {
    // The marker is matched by code, so the refusals and database errors raised above pass through
    // unchanged.
    if (const auto* op = created.error().operation(); op != nullptr && op->code == "__RESUME__") {
      return op->diagnostic;
    }
  }
  return created;
}

// The check and the change are one statement. A task already marked running can be leased again
// once its lease has run out, which is how work left by a stopped run is picked up. Attempts count
// leases, not failures: with a limit of 5, a task at 4 is leased and goes to 5, and the next call
// is refused.
std::expected<void, VaultError> lease_local_ocr_task(Vault& vault, std::string_view task_id) {
  auto db = vault.lock_db();
  sqlite::Connection& conn = db.conn();
  auto u = conn.execute(
      "UPDATE processing_task SET status = 'running', attempts = attempts + 1, "
      "local_lease_until = unixepoch() + ?2 WHERE id = ?1 AND task_type = 'ocr' AND status IN "
      "('queued','running','failed','paused','verification_pending') AND attempts < ?3 AND "
      "(local_lease_until IS NULL OR local_lease_until <= unixepoch())",
      task_id, kOcrLeaseSeconds, kOcrMaxAttempts);
  if (!u) return std::unexpected(db_error(std::move(u.error())));
  // The count belongs to the connection's last statement, so it is read while the vault lock is
  // still held. Zero rows covers an unknown id, a finished task, a live lease and a used-up
  // budget, all with the same refusal.
  if (conn.changes() != 1) {
    return std::unexpected(
        ocr_refusal("OCR_LEASE_OR_RETRY_LIMIT", "ocr leased or retry budget exhausted"));
  }
  return {};
}

std::expected<bool, VaultError> extend_ocr_task_lease(Vault& vault, std::string_view task_id,
                                                      std::int64_t seconds) {
  auto db = vault.lock_db();
  sqlite::Connection& conn = db.conn();
  // MAX keeps a longer lease: with one ending at 1000 and the clock at 950, asking for 30 seconds
  // gives 980 and the lease stays at 1000, while asking for 90 moves it to 1040. A null lease
  // counts as 0, so the new time wins.
  auto u = conn.execute(
      "UPDATE processing_task SET local_lease_until = MAX(COALESCE(local_lease_until, 0), "
      "unixepoch() + ?2) WHERE id = ?1 AND task_type = 'ocr' AND status = 'running'",
      task_id, seconds);
  if (!u) return std::unexpected(db_error(std::move(u.error())));
  return conn.changes() == 1;
}

// Refuses with SOURCE_ORIGINAL_RELEASED when the row says the original is no longer kept, before
// the blob store is tried.
std::expected<std::vector<std::uint8_t>, VaultError> read_source_original(Vault& vault,
                                                                          std::string_view id) {
  std::string blob;
  {
    // The lock covers just the row read; the hash is moved out so that loading a large file does
    // not hold up other users of the vault.
    auto db = vault.lock_db();
    auto row =
        db.conn().query_row("SELECT blob_hash, original_retained FROM source WHERE id = ?1", id);
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    auto hash = row->get_text(0);
    auto retained = row->get_int64(1);
    if (!hash) return std::unexpected(db_error(std::move(hash.error())));
    if (!retained) return std::unexpected(db_error(std::move(retained.error())));
    if (*retained == 0) {
      return std::unexpected(
          VaultError::invalid_operation("SOURCE_ORIGINAL_RELEASED", "SOURCE_ORIGINAL_RELEASED"));
    }
    blob = std::move(*hash);
  }
  return blob::read_blob(vault.path(), blob);
}

// The version is stored and its assets are copied before the task row changes, because the row has
// to name a version that exists. An error in either step returns with the task's status untouched.
std::expected<std::string, VaultError> complete_ocr_task(Vault& vault, std::string_view document_id,
                                                         std::string_view input_version_id,
                                                         std::string_view task_id,
                                                         std::string_view text) {
  const std::string version_id = common::new_uuid_v4();
  auto added = library::add_document_version(vault, version_id, document_id, "parsed",
                                             std::string(input_version_id), text,
                                             R"({"quality_passed":true})", {});
  if (!added) return std::unexpected(added.error());
  if (auto copied = library::copy_version_assets(vault, input_version_id, version_id); !copied) {
    return std::unexpected(copied.error());
  }
  const bool keep = library::keep_originals_enabled();
  // Task status, document status and the release of the originals commit together or not at all.
  // When originals are kept, the list of hashes is empty and no blob is looked at afterwards.
  auto released = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::vector<std::string>, VaultError> {
        auto t = conn.execute(
            std::string("UPDATE processing_task SET status = 'succeeded', result_version_id = "
                        "?2, updated_at = ") +
                kOcrTimestamp + " WHERE id = ?1",
            task_id, version_id);
        if (!t) return std::unexpected(db_error(std::move(t.error())));
        auto d = conn.execute(std::string("UPDATE local_document SET content_status = 'draft', "
                                          "updated_at = ") +
                                  kOcrTimestamp + " WHERE id = ?1",
                              document_id);
        if (!d) return std::unexpected(db_error(std::move(d.error())));
        if (keep) return std::vector<std::string>{};
        return library::release_source_originals(conn, document_id);
      });
  if (!released) return std::unexpected(released.error());
  // Blobs are handled only after the commit: files cannot be rolled back, so removing them earlier
  // could leave rows that still point at them.
  if (!released->empty()) library::release_unreferenced_blobs(vault, *released);
  return version_id;
}

}  // namespace lorvex::ocr
