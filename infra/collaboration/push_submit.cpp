// PROVISIONAL confirmed push and push task execution: see push_submit.h.
#include "infra/collaboration/push_submit.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/helpers/base64.h"
#include "core/text/normalize.h"
#include "core/text/push_chunks.h"
#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/index_chunks.h"
#include "infra/library/version_assets.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::collaboration {
namespace {

using json = nlohmann::json;
using K = PushError::Kind;
using R = RemoteErrorCode;

// An SQL expression spliced into the statement text, not a bound value, so SQLite evaluates it
// when the statement runs. It yields UTC text with milliseconds, such as 2024-05-01T10:20:30.123Z,
// which sorts in time order as plain text.
constexpr std::string_view kPushNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
// Added to unixepoch() when a task is leased, so it counts whole seconds: a lease lasts five
// minutes and can then be taken over.
constexpr int kLeaseSeconds = 300;

PushError db_failure(sqlite::Error e) {
  return PushError::of_vault(vault::VaultError::database(std::move(e)));
}

// The statuses the task and binding columns admit; anything else the platform says is kept as
// the nearest neutral value.
std::string save_status_value(std::string_view s) {
  // The match is exact and case-sensitive: "saved" is kept, while "Saved" or an unlisted word such
  // as "queued" falls through to "saving", so an unrecognised answer is never recorded as a
  // finished save.
  for (std::string_view ok : {"unbound", "saving", "saved", "failed"}) {
    if (s == ok) return std::string(s);
  }
  return "saving";
}
std::string index_status_value(std::string_view s) {
  for (std::string_view ok : {"unknown", "indexing", "ready", "failed", "archived"}) {
    if (s == ok) return std::string(s);
  }
  // An unlisted word claims nothing about the index: it becomes "unknown", not "failed" or
  // "ready".
  return "unknown";
}

// A copy of one push_task row, taken under the database lock and used after the lock is released.
// Later updates to the row do not reach it, so code that changes the row must also adjust the copy
// it reports from.
struct TaskRow {
  std::string id;
  std::string document_id;
  std::string account_session_id;
  std::string target_category_id;
  // Empty while no article is known, as for a create that has not been answered with an article
  // id.
  std::optional<std::string> target_article_id;
  std::string version_id;
  std::string version_fingerprint;
  std::string wiki_content_hash;
  // The JSON body as frozen at submission. Each attempt sends this text unchanged, so edits made
  // to the document afterwards do not alter a recorded push.
  std::string request;
  std::string operation;
  // Generated once, when the row is inserted, and sent with every attempt, so that the platform
  // can recognise a retry as the same push.
  std::string idempotency_key;
  std::string remote_save_status;
  std::string remote_index_status;
  std::string execution_status;
  // The endpoint and principal the push was confirmed under, as JSON. A row without it cannot be
  // sent: execute_push_task treats null as a changed identity and pauses the task.
  std::optional<std::string> identity;
  std::int64_t auto_attempts = 0;
};

// Returns the first matching row, or an empty optional when there is none, which is not an error.
// The condition is spliced into the SQL, so it must be fixed text with the single parameter ?1;
// only the key may carry outside data, because it is bound.
std::expected<std::optional<TaskRow>, PushError> load_task(vault::Vault& vault,
                                                           std::string_view where,
                                                           std::string_view key) {
  auto db = vault.lock_db();
  auto st = db->prepare(
      std::string("SELECT id, document_id, account_session_id, target_category_id, "
                  "target_article_id, version_id, version_fingerprint, wiki_content_hash, "
                  "request, operation, idempotency_key, remote_save_status, remote_index_status, "
                  "execution_status, identity, auto_attempts FROM push_task WHERE ") +
      std::string(where));
  if (!st) return std::unexpected(db_failure(std::move(st.error())));
  if (auto b = st->bind(1, key); !b) return std::unexpected(db_failure(std::move(b.error())));
  auto step = st->step();
  if (!step) return std::unexpected(db_failure(std::move(step.error())));
  if (!*step) return std::optional<TaskRow>{};
  TaskRow t;
  // The column numbers follow the order of the SELECT list above, from 0 for id to 15 for
  // auto_attempts. Adding or moving a column there means renumbering here.
  t.id = st->column_text(0);
  t.document_id = st->column_text(1);
  t.account_session_id = st->column_text(2);
  t.target_category_id = st->column_text(3);
  if (!st->is_null(4)) t.target_article_id = st->column_text(4);
  t.version_id = st->column_text(5);
  t.version_fingerprint = st->column_text(6);
  t.wiki_content_hash = st->column_text(7);
  t.request = st->column_text(8);
  t.operation = st->column_text(9);
  t.idempotency_key = st->column_text(10);
  t.remote_save_status = st->column_text(11);
  t.remote_index_status = st->column_text(12);
  t.execution_status = st->column_text(13);
  if (!st->is_null(14)) t.identity = st->column_text(14);
  t.auto_attempts = st->column_int64(15);
  return std::optional<TaskRow>(std::move(t));
}

// Statuses and article come from the row copy as it stands, so execute_push_task updates the copy
// before calling this for a fresh success. The operation result is passed in because the row does
// not store it.
PushOutcome outcome_of(const TaskRow& t, std::string operation_result) {
  return PushOutcome{t.id,
                     t.target_article_id,
                     std::move(operation_result),
                     t.remote_save_status,
                     t.remote_index_status,
                     t.idempotency_key};
}

// The identity of a push: a hash over session, document, version, category, target article,
// operation, content hash and chunk manifest. The nonce is left out, so previewing the same push
// again gives the same key and finds the task already recorded instead of creating a second one.
std::string logic_key_of(const PushPreview& p, const AccountSession& s) {
  // The values form a JSON array, so their order is part of the key and quoting keeps neighbouring
  // values apart: "ab","c" and "a","bc" hash differently. Reordering or adding a member would stop
  // new submissions from matching stored tasks.
  const json parts{s.id,
                   p.document_id,
                   p.version_id,
                   p.target_category_id,
                   p.target_article_id ? json(*p.target_article_id) : json(nullptr),
                   p.operation,
                   p.wiki_content_hash,
                   p.chunk_manifest_hash};
  return base::sha256_hex(parts.dump());
}

// The result reported when the platform's answer carries none, or when a finished task is asked
// for again. Whatever is not create, update or skip maps to "cancelled"; submit_push admits only
// cancel besides those three.
std::string operation_result_of(std::string_view operation) {
  if (operation == "create") return "created";
  if (operation == "update") return "updated";
  if (operation == "skip") return "skipped";
  return "cancelled";
}

// Records a failed attempt: the code, the lease released, the attempt counted.
void record_failure(vault::Vault& vault, std::string_view id, std::string_view code,
                    std::string_view execution_status) {
  // The write's own result is dropped so that the caller can still report the original failure. If
  // it does not reach the database, the row stays "running" and can be leased again once the lease
  // expires. The count stops at 3: 2 becomes 3, and 3 stays 3.
  auto db = vault.lock_db();
  (void)db->execute(std::string("UPDATE push_task SET status='failed', execution_status=?2, "
                                "error_code=?3, local_lease_until=NULL, lease_token=NULL, "
                                "auto_attempts=MIN(auto_attempts+1,3), updated_at=") +
                        std::string(kPushNow) + " WHERE id=?1",
                    id, execution_status, code);
}

// Gives the lease back without counting an attempt and without touching the status column, unlike
// record_failure. It serves the outcomes that are not a failed send: a session or identity problem
// found before sending, a cancel, or a local commit that failed after the platform had answered.
void release_lease(vault::Vault& vault, std::string_view id, std::string_view code,
                   std::string_view execution_status) {
  auto db = vault.lock_db();
  (void)db->execute(std::string("UPDATE push_task SET execution_status=?2, error_code=?3, "
                                "local_lease_until=NULL, lease_token=NULL, updated_at=") +
                        std::string(kPushNow) + " WHERE id=?1",
                    id, execution_status, code);
}

// The frozen request of a submission.
std::expected<std::string, PushError> build_request(
    vault::Vault& vault, const PushPreview& p, const std::vector<text::IndexChunk>& chunks,
    const std::vector<library::VersionAsset>& assets) {
  // Reads the markdown and document kind from the vault, while the chunks and assets arrive from
  // submit_push, which has already compared them with the confirmed preview. Keep that order,
  // since nothing is compared again here.
  auto markdown = library::read_version_markdown(vault, p.version_id);
  if (!markdown) return std::unexpected(PushError::of_vault(std::move(markdown.error())));
  auto kind = library::read_doc_kind(vault, p.document_id);
  if (!kind) return std::unexpected(PushError::of_vault(std::move(kind.error())));
  json chunk_list = json::array();
  for (const auto& c : chunks) {
    // A chunk without a source location is sent with an explicit null, so each entry has the same
    // three keys.
    chunk_list.push_back(json{{"ordinal", c.ordinal},
                              {"content", c.content},
                              {"sourceLocation", c.source_location ? *c.source_location : json()}});
  }
  json asset_list = json::array();
  for (const auto& a : assets) {
    asset_list.push_back(
        json{{"assetId", a.id},
             {"contentHash", a.content_hash},
             {"mime", a.mime},
             {"name", a.name},
             {"size", a.bytes.size()},
             {"data", helpers::base64_encode(std::span<const std::uint8_t>(a.bytes),
                                             helpers::Base64Alphabet::Standard, true)}});
  }
  // The nonce and the current time make the request text differ between two builds of the same
  // push. That is why a repeated submission is recognised by logic_key and not by the hash of the
  // request.
  BoundaryConfirmation confirmation{"corvane_server",
                                    "corvane_server",
                                    "wiki_push",
                                    {"title", "markdown", "chunks", "assets"},
                                    {"original_files", "chat_history", "other_versions"},
                                    p.confirmation_nonce,
                                    common::utc_now()};
  // Optional values are written as null instead of being left out, so the body has the same keys
  // for a create as for an update. On an update, expectedEditVersion carries the remote version
  // the user reviewed.
  json payload{
      {"documentId", p.document_id},
      {"categoryId", p.target_category_id},
      {"categoryName", p.target_category_name ? json(*p.target_category_name) : json()},
      {"wikiArticleId", p.target_article_id ? json(*p.target_article_id) : json()},
      {"versionId", p.version_id},
      {"versionFingerprint", p.version_fingerprint},
      {"wikiContentHash", p.wiki_content_hash},
      {"title", p.title},
      {"markdown", text::normalize_newlines(*markdown)},
      {"chunkerVersion", std::string(text::kChunkManifestVersion)},
      {"chunkManifestHash", p.chunk_manifest_hash},
      {"chunks", std::move(chunk_list)},
      {"sourceType", "local_document"},
      {"docKind", *kind},
      {"operation", p.operation},
      {"assets", std::move(asset_list)},
      {"confirmation", json::parse(boundary_confirmation_json(confirmation))},
      {"expectedEditVersion", p.expected_edit_version ? json(*p.expected_edit_version) : json()}};
  return payload.dump();
}

// Commits a successful answer: the task, and the document's binding to the article.
std::expected<void, PushError> commit_push(vault::Vault& vault, const TaskRow& t,
                                           const AccountSession& s, const std::string& title,
                                           const std::optional<std::string>& article,
                                           const std::string& save, const std::string& index,
                                           const std::optional<std::string>& remote_task) {
  // The task row and the binding change in one transaction, so a task is not marked as succeeded
  // while its document still points to the previous article. Immediate mode takes SQLite's write
  // lock at the start instead of at the first update.
  auto db = vault.lock_db();
  auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
  if (!tx) return std::unexpected(db_failure(std::move(tx.error())));
  // Each failed statement leaves through this helper, which undoes the earlier updates before the
  // error is passed on.
  auto fail = [&](sqlite::Error e) {
    tx->rollback();
    return std::unexpected(db_failure(std::move(e)));
  };
  // COALESCE keeps the stored article and remote task id when the answer names none. Clearing
  // error_code and both lease columns here also ends the lease, so a success needs no
  // release_lease call.
  if (auto u = db->execute(
          std::string("UPDATE push_task SET status='synced', execution_status='succeeded', "
                      "target_article_id=COALESCE(?2, target_article_id), remote_save_status=?3, "
                      "remote_index_status=?4, remote_task_id=COALESCE(?5, remote_task_id), "
                      "error_code=NULL, local_lease_until=NULL, lease_token=NULL, "
                      "last_verified_at=") +
              std::string(kPushNow) + ", updated_at=" + std::string(kPushNow) + " WHERE id=?1",
          t.id, article, save, index, remote_task);
      !u) {
    return fail(std::move(u.error()));
  }
  // Without an article id there is nothing to bind: the task still becomes synced, and the
  // document's existing binding stays active.
  if (article && t.operation != "cancel") {
    // Clears the way for the new binding on both sides. If document A was bound to article 7 and
    // is now pushed to 9, A's old binding is archived; if document B is pushed to 7 under the same
    // account, tenant and category, A's binding to 7 is archived too.
    if (auto u =
            db->execute(std::string("UPDATE remote_wiki_binding SET binding_status='archived', "
                                    "updated_at=") +
                            std::string(kPushNow) +
                            " WHERE binding_status='active' AND (document_id=?1 OR "
                            "(account_session_id=?2 AND tenant_id=?3 AND "
                            "target_category_id=?4 AND target_article_id=?5))",
                        t.document_id, s.id, s.tenant_id, t.target_category_id, *article);
        !u) {
      return fail(std::move(u.error()));
    }
    // Parameters ?9 and ?12 are each used twice: the pushed content hash and title are stored as
    // both the local and the remote values, since the two sides are taken to agree right after a
    // push. Later differences can be measured against them.
    if (auto u = db->execute(
            std::string(
                "INSERT INTO remote_wiki_binding (id, document_id, account_session_id, tenant_id, "
                "target_category_id, target_article_id, stable_version_id, version_fingerprint, "
                "wiki_content_hash, save_status, index_status, binding_status, last_success_at, "
                "last_verified_at, created_at, updated_at, synced_title, remote_title, "
                "remote_wiki_content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                "'active', ") +
                std::string(kPushNow) + ", " + std::string(kPushNow) + ", " +
                std::string(kPushNow) + ", " + std::string(kPushNow) + ", ?12, ?12, ?9)",
            common::new_uuid_v4(), t.document_id, s.id, s.tenant_id, t.target_category_id, *article,
            t.version_id, t.version_fingerprint, t.wiki_content_hash, save, index, title);
        !u) {
      return fail(std::move(u.error()));
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected(db_failure(std::move(c.error())));
  // Runs only after a successful commit, so the document is not dropped from the cache for changes
  // that were rolled back.
  library::invalidate_document_cache(vault, t.document_id);
  return {};
}

}  // namespace

// A missing article id is written as null, so the key is present in each outcome.
json push_outcome_json(const PushOutcome& o) {
  return json{{"task_id", o.task_id},
              {"wiki_article_id", o.wiki_article_id ? json(*o.wiki_article_id) : json(nullptr)},
              {"operation_result", o.operation_result},
              {"save_status", o.save_status},
              {"index_status", o.index_status},
              {"idempotency_key", o.idempotency_key}};
}

// Compares the session stored now with the one the preview was made under, and returns it so that
// the caller works with exactly the session that was checked. No stored session gives
// AccountNotConnected, while a different one gives TargetInvalid.
std::expected<AccountSession, PushError> verify_preview_authority(vault::Vault& vault,
                                                                  const PushPreview& preview) {
  auto session = load_collaboration_session(vault);
  if (!session) return std::unexpected(PushError::of_remote(session.error()));
  if (!*session) return std::unexpected(PushError::of_remote(R::AccountNotConnected));
  const AccountSession& s = **session;
  // Session id, endpoint and all three principal ids must match. Signing in again under a new
  // session id therefore invalidates a preview even for the same user, and a preview made without
  // an account is refused as well.
  const PushPreviewAuthority now{s.id, s.endpoint, {s.tenant_id, s.sys_user_id, s.sub_user_id}};
  if (!preview.authority || !(*preview.authority == now)) {
    return std::unexpected(PushError::of(
        K::TargetInvalid, "account session or authority changed; preview and confirm again"));
  }
  return std::move(**session);
}

// Turns a confirmed preview into a stored task and runs it. The checks go from cheap to costly:
// confirmation, operation, account, an already recorded task, then version, assets and chunks
// against the vault. Only when all agree is the request frozen and inserted.
std::expected<PushOutcome, PushError> submit_push(const RemoteContext& ctx,
                                                  const PushPreview& preview, bool confirm) {
  if (!confirm) return std::unexpected(PushError::of(K::ConfirmationRequired));
  const std::string& op = preview.operation;
  // A preview whose remote check did not settle on an action carries some other operation. It
  // stops here, before a task is written.
  if (op != "create" && op != "update" && op != "skip" && op != "cancel") {
    return std::unexpected(PushError::of(
        K::TargetInvalid,
        "remote check not complete; choose an explicit action and verify before sending"));
  }
  // An update needs both the article and the edit version the user saw; without the version the
  // request could not say which remote state it is meant to replace.
  if (op == "update" && (!preview.target_article_id || !preview.expected_edit_version)) {
    return std::unexpected(
        PushError::of(K::TargetInvalid, "update requires a reviewed remote version"));
  }
  auto session = verify_preview_authority(*ctx.vault, preview);
  if (!session) return std::unexpected(std::move(session.error()));
  const std::string logic_key = logic_key_of(preview, *session);
  auto existing = load_task(*ctx.vault, "logic_key = ?1", logic_key);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A repeat of the same push resumes the recorded task with its frozen request. The vault checks
  // below are skipped, because nothing is read from the document again.
  if (*existing) return execute_push_task(ctx, (*existing)->id);

  auto versions = library::list_document_versions(*ctx.vault, preview.document_id);
  if (!versions) return std::unexpected(PushError::of_vault(std::move(versions.error())));
  const bool version_exists =
      std::any_of(versions->begin(), versions->end(),
                  [&](const library::VersionSummary& v) { return v.id == preview.version_id; });
  if (!version_exists) {
    return std::unexpected(PushError::of(
        K::TargetInvalid, "push version no longer exists; preview and confirm again"));
  }
  auto assets = library::list_version_assets(*ctx.vault, preview.version_id);
  if (!assets) return std::unexpected(PushError::of_vault(std::move(assets.error())));
  // Each asset now stored for the version must appear in the preview with the same id and content
  // hash. An asset added or replaced after the preview therefore fails the submission instead of
  // being sent unseen.
  for (const auto& a : *assets) {
    const bool confirmed =
        std::any_of(preview.assets.begin(), preview.assets.end(), [&](const json& item) {
          // The preview's assets are free-form JSON that may have come back from the page, so
          // shape and types are tested before get, which throws on a wrong type. A malformed entry
          // simply matches nothing.
          if (!item.is_object()) return false;
          auto id = item.find("assetId");
          auto hash = item.find("contentHash");
          return id != item.end() && hash != item.end() && id->is_string() && hash->is_string() &&
                 id->get<std::string>() == a.id && hash->get<std::string>() == a.content_hash;
        });
    if (!confirmed) {
      return std::unexpected(PushError::of(K::TargetInvalid, "asset confirmation changed"));
    }
  }
  auto chunks = library::load_index_chunks(*ctx.vault, preview.version_id);
  if (!chunks) return std::unexpected(PushError::of_vault(std::move(chunks.error())));
  // The manifest is recomputed from the stored chunks and the version fingerprint, so rechunking
  // the version after the preview is caught before the chunks are copied into the request.
  if (text::chunk_manifest_hash(preview.version_fingerprint, *chunks) !=
      preview.chunk_manifest_hash) {
    return std::unexpected(
        PushError::of(K::IntegrityFailed, "push chunks no longer match the confirmed manifest"));
  }
  auto request = build_request(*ctx.vault, preview, *chunks, *assets);
  if (!request) return std::unexpected(std::move(request.error()));
  auto binding = identity_binding_of(*session);
  // Frozen beside the request so that a later run, perhaps after another sign-in, can tell whether
  // it still acts for the account that confirmed.
  const FrozenIdentity identity{session->endpoint,
                                {session->tenant_id, session->sys_user_id, session->sub_user_id},
                                binding.value_or("")};
  const std::string task_id = common::new_uuid_v4();
  {
    // The block releases the database lock before load_task and execute_push_task ask for it
    // again.
    auto db = ctx.vault->lock_db();
    // The conflict clause turns a second insert with the same logic_key into a no-op, not an
    // error. The id generated above may then belong to no row, which is why the task is looked up
    // by logic_key afterwards and not by task_id.
    auto inserted = db->execute(
        std::string(
            "INSERT INTO push_task (id, document_id, account_session_id, target_category_id, "
            "target_article_id, version_id, version_fingerprint, wiki_content_hash, "
            "chunker_version, chunk_manifest_hash, request, operation, logic_key, request_hash, "
            "idempotency_key, status, remote_save_status, remote_index_status, auto_attempts, "
            "created_by_sys_user_id, confirmed_at, created_at, updated_at, execution_status, "
            "identity) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'lorvex-chunk-v1', ?9, ?10, ?11, "
            "?12, ?13, ?14, 'queued', 'unbound', 'unknown', 0, ?15, ") +
            std::string(kPushNow) + ", " + std::string(kPushNow) + ", " + std::string(kPushNow) +
            ", 'queued', ?16) ON CONFLICT(logic_key) DO NOTHING",
        task_id, preview.document_id, session->id, preview.target_category_id,
        preview.target_article_id, preview.version_id, preview.version_fingerprint,
        preview.wiki_content_hash, preview.chunk_manifest_hash, *request, op, logic_key,
        base::sha256_hex(*request), common::new_uuid_v4(), session->sys_user_id,
        frozen_identity_json(identity));
    if (!inserted) return std::unexpected(db_failure(std::move(inserted.error())));
  }
  // A concurrent submission of the same push may have recorded it first: execute that one.
  auto recorded = load_task(*ctx.vault, "logic_key = ?1", logic_key);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (!*recorded) return std::unexpected(PushError::of(K::Serialization, "push task not recorded"));
  return execute_push_task(ctx, (*recorded)->id);
}

// Runs one attempt at a recorded task: take the lease, check the account, send the frozen request,
// commit the answer. After the lease is taken, each handled outcome writes a new execution status
// and clears the lease, so the task need not wait for the lease to expire.
std::expected<PushOutcome, PushError> execute_push_task(const RemoteContext& ctx,
                                                        std::string_view task_id) {
  auto loaded = load_task(*ctx.vault, "id = ?1", task_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    return std::unexpected(
        PushError::of_vault(vault::VaultError::invalid_operation("PUSH_TASK_NOT_FOUND")));
  }
  TaskRow task = std::move(**loaded);
  // A finished task is answered from its row without a lease or a remote call, so submitting a
  // completed push again does not send it twice.
  if (task.execution_status == "succeeded")
    return outcome_of(task, operation_result_of(task.operation));
  if (task.execution_status == "cancelled") return outcome_of(task, "cancelled");

  // The lease: one execution at a time, and none after the automatic attempts are used up.
  const std::string token = common::new_uuid_v4();
  {
    auto db = ctx.vault->lock_db();
    // The lease is a conditional update. Taken at second 1000 it runs until 1300; a second caller
    // is still refused at 1300 and admitted from 1301. "running" is among the admitted states so
    // that a task whose execution died can be picked up after that.
    auto leased = db->execute(
        std::string("UPDATE push_task SET execution_status='running', status='syncing', "
                    "lease_token=?2, local_lease_until=unixepoch()+") +
            std::to_string(kLeaseSeconds) + ", updated_at=" + std::string(kPushNow) +
            " WHERE id=?1 AND execution_status IN ('queued','failed','paused',"
            "'verification_pending','running') AND (local_lease_until IS NULL OR "
            "local_lease_until < unixepoch())",
        task_id, token);
    if (!leased) return std::unexpected(db_failure(std::move(leased.error())));
    // An update that matches no row is not an error, so the token is read back under the same
    // lock. Only the caller whose own fresh token is stored goes on; a missing row compares
    // unequal too.
    auto held = db->query_optional_text("SELECT lease_token FROM push_task WHERE id=?1", task_id);
    if (!held) return std::unexpected(db_failure(std::move(held.error())));
    if (*held != token) {
      return std::unexpected(
          PushError::of_vault(vault::VaultError::invalid_operation("PUSH_LEASE_OR_CONFIRMATION")));
    }
  }
  // The account must still be the one the push was confirmed under.
  auto session = load_active_session(ctx);
  if (!session) {
    // Paused is one of the states the lease accepts, so the task can be run again once the session
    // works. No attempt is counted, since nothing was sent.
    release_lease(*ctx.vault, task_id, chat::remote_error_code_word(session.error()), "paused");
    return std::unexpected(PushError::of_remote(session.error()));
  }
  auto frozen = task.identity ? read_frozen_identity(*task.identity)
                              : std::expected<FrozenIdentity, std::string>(std::unexpected(""));
  const Principal now{session->tenant_id, session->sys_user_id, session->sub_user_id};
  // Endpoint, principal and session id must all equal those of the submission. Missing or
  // unreadable identity text counts as a mismatch, so the push is held back when the account
  // cannot be established.
  if (!frozen || frozen->endpoint != session->endpoint || !(frozen->principal == now) ||
      session->id != task.account_session_id) {
    release_lease(*ctx.vault, task_id, "IDENTITY_CHANGED_AFTER_PUSH", "paused");
    return std::unexpected(
        PushError::of_vault(vault::VaultError::invalid_operation("IDENTITY_CHANGED_AFTER_PUSH")));
  }
  // Parsed without exceptions and only to obtain the title for the binding. The body sent below is
  // the stored text itself, not a new dump of this value.
  const json request = json::parse(task.request, nullptr, false);
  const std::string title =
      request.is_object() && request.contains("title") && request["title"].is_string()
          ? request["title"].get<std::string>()
          : std::string();
  // A cancel is settled locally: no remote call and no change to the binding. Its execution status
  // then answers later calls through the early return above.
  if (task.operation == "cancel") {
    release_lease(*ctx.vault, task_id, "", "cancelled");
    return outcome_of(task, "cancelled");
  }
  // The database lock is not held during the call, so other work on the vault can proceed; the
  // lease is what keeps a second execution away meanwhile.
  auto answer = remote_data_call(ctx, "POST", kArticlePushPath, task.request, task.idempotency_key);
  if (!answer) {
    const auto code = answer.error();
    // Account problems pause the task until the user acts. With NetworkUnavailable it is unknown
    // whether the platform received the push, hence "verification_pending"; other codes are plain
    // failures. All three states can be leased again, and each counts as an attempt.
    const bool session_problem = code == R::CredentialExpired ||
                                 code == R::AccountIdentityChanged || code == R::PermissionDenied;
    record_failure(*ctx.vault, task_id, chat::remote_error_code_word(code),
                   session_problem                 ? "paused"
                   : code == R::NetworkUnavailable ? "verification_pending"
                                                   : "failed");
    return std::unexpected(PushError::of_remote(code));
  }
  const json data = json::parse(*answer, nullptr, false);
  // Text that is not JSON parses to a discarded value, which is not an object either, so this one
  // test covers both malformed and unexpected answers.
  if (!data.is_object()) {
    record_failure(*ctx.vault, task_id, "REMOTE_FAILURE", "failed");
    return std::unexpected(PushError::of_remote(R::RemoteFailure));
  }
  // A key that is absent or holds something other than a string gives nothing, so each caller
  // below supplies its own fallback.
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> article = text_of("wikiArticleId");
  // An answer without an article id keeps the target of the task. For a create this can leave
  // none, and commit_push then writes no binding.
  if (!article) article = task.target_article_id;
  const std::string save = save_status_value(text_of("saveStatus").value_or("saving"));
  const std::string index = index_status_value(text_of("indexStatus").value_or("unknown"));
  const std::string result =
      text_of("operationResult").value_or(operation_result_of(task.operation));
  if (auto committed = commit_push(*ctx.vault, task, *session, title, article, save, index,
                                   text_of("remoteTaskId"));
      !committed) {
    // The platform has accepted the push but the local record failed, so the task is left to be
    // checked, not marked as failed. Running it again sends the same body with the same
    // idempotency key.
    release_lease(*ctx.vault, task_id, "LOCAL_STORAGE_FAILURE", "verification_pending");
    return std::unexpected(std::move(committed.error()));
  }
  // Brings the row copy in line with what was just committed, because the outcome is built from it
  // without reading the row again.
  task.target_article_id = article;
  task.remote_save_status = save;
  task.remote_index_status = index;
  return outcome_of(task, result);
}

// The stricter way into submit_push: it previews the push again, including the remote check, and
// goes on only if the result equals what the user reviewed.
std::expected<PushOutcome, PushError> submit_fresh_push(const RemoteContext& ctx,
                                                        const PushPreview& preview, bool confirm) {
  if (!confirm) return std::unexpected(PushError::of(K::ConfirmationRequired));
  const std::string& op = preview.operation;
  if (op != "create" && op != "update" && op != "skip" && op != "cancel") {
    return std::unexpected(PushError::of(
        K::TargetInvalid,
        "remote check not complete; choose an explicit action and verify before sending"));
  }
  auto authority = verify_preview_authority(*ctx.vault, preview);
  if (!authority) return std::unexpected(std::move(authority.error()));
  // The same reviewed push submitted again runs the task its first submission recorded.
  auto existing = load_task(*ctx.vault, "logic_key = ?1", logic_key_of(preview, *authority));
  if (!existing) return std::unexpected(std::move(existing.error()));
  // This lookup has to come before the new preview. Once the first submission has reached the
  // remote wiki, its state may differ from the reviewed one, and the comparison below would refuse
  // a harmless repeat as stale.
  if (*existing) return execute_push_task(ctx, (*existing)->id);
  // The reviewed article and operation are passed in as explicit choices, so the new preview
  // resolves the same action and differs only where the document, the account or the remote side
  // has changed.
  auto fresh = preview_push(ctx, preview.document_id, preview.target_category_id,
                            preview.target_category_name, preview.target_article_id, op);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (!same_preview_content(*fresh, preview)) {
    return std::unexpected(
        PushError::of(K::TargetInvalid, "push preview is stale; preview and confirm again"));
  }
  // The reviewed preview is submitted, not the new one, so the request carries the nonce the user
  // confirmed. The comparison above ignores the nonce, which is fresh in each preview.
  return submit_push(ctx, preview, true);
}

// Handles one preview of a batch and reports trouble in the entry instead of returning an error,
// so one document does not stop the others. It passes confirm as true itself, so the caller must
// already hold the user's confirmation.
PushBatchEntry execute_reviewed_preview(const RemoteContext& ctx, const PushPreview& preview) {
  PushBatchEntry entry;
  entry.document_id = preview.document_id;
  if (!verify_preview_authority(*ctx.vault, preview)) {
    entry.message_key = "backend.collaboration.authority_changed";
    return entry;
  }
  auto fresh =
      preview_push(ctx, preview.document_id, preview.target_category_id,
                   preview.target_category_name, preview.target_article_id, preview.operation);
  if (!fresh) {
    entry.message_key = "backend.collaboration.preview_expired";
    return entry;
  }
  if (!same_preview_content(*fresh, preview)) {
    entry.message_key = "backend.collaboration.preview_changed";
    return entry;
  }
  // A skip ends here without a task or an outcome, whereas submit_push would record it and send
  // it. The comparison has still run, so a stale skip is reported as changed.
  if (preview.operation == "skip") {
    entry.skipped = true;
    return entry;
  }
  auto pushed = submit_push(ctx, preview, true);
  if (pushed) {
    entry.outcome = std::move(*pushed);
    return entry;
  }
  const PushError& e = pushed.error();
  entry.error = push_error_debug_text(e);
  // The switch has no default, so a new error kind needs its own case here; otherwise the entry
  // keeps its error text but gets no message key.
  switch (e.kind) {
    case K::Vault:
      entry.message_key = "backend.collaboration.vault_failed";
      break;
    case K::Collaboration:
      // The plan limit has a message of its own; the other remote codes share one message and pass
      // the code word as its parameter.
      if (e.code == R::PlanLimitReached) {
        entry.message_key = "backend.error.plan_limit_reached";
      } else {
        entry.message_key = "backend.collaboration.request_failed";
        entry.param = {"code", std::string(chat::remote_error_code_word(e.code))};
      }
      break;
    case K::NoVersion:
      entry.message_key = "backend.collaboration.no_version";
      break;
    case K::IntegrityFailed:
      entry.message_key = "backend.collaboration.integrity_failed";
      break;
    case K::ConfirmationRequired:
      entry.message_key = "backend.collaboration.confirmation_required";
      break;
    case K::TargetInvalid:
      entry.message_key = "backend.collaboration.target_invalid";
      break;
    case K::RemoteConflict:
      entry.message_key = "backend.collaboration.remote_conflict";
      break;
    case K::Serialization:
      entry.message_key = "backend.collaboration.serialization_failed";
      break;
  }
  return entry;
}

}  // namespace lorvex::collaboration
