// Document synchronisation with the remote wiki: see document_sync.h.
#include "infra/collaboration/document_sync.h"

#include <fmt/format.h>

#include <map>

#include "core/helpers/unicode_text.h"
#include "core/text/normalize.h"
#include "infra/collaboration/wiki_bindings.h"
#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_records.h"
#include "infra/library/document_sync_list.h"
#include "infra/library/remote_sync_state.h"
#include "infra/library/version_writer.h"
#include "infra/processing/push_tasks.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::collaboration {
namespace {

using json = nlohmann::json;
using SK = SyncError::Kind;
using R = RemoteErrorCode;

// Indexed by the numeric value of SyncError::Kind, so the names must stand in the order of that
// enum. A kind added or moved there without the same change here prints a wrong name, or reads
// past the end of the array.
constexpr std::string_view kSyncKindNames[] = {
    "Vault",           "Push",          "Collaboration",    "NotConnected", "InvalidInput",
    "NoVersion",       "NeedsCategory", "ConflictRequired", "InProgress",   "Stale",
    "ApprovalPending", "RebindFailed",  "HashMismatch"};

std::unexpected<SyncError> sync_fail(SyncError e) { return std::unexpected(std::move(e)); }

// An absent value becomes an explicit null, so the key stays in the output.
template <class T>
json opt_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The session, or NotConnected / Collaboration.
std::expected<AccountSession, SyncError> require_session(vault::Vault& vault) {
  auto s = load_collaboration_session(vault);
  if (!s) return sync_fail(SyncError::of_remote(s.error()));
  if (!*s) return sync_fail(SyncError::of(SK::NotConnected));
  return std::move(**s);
}

// Gives the active binding only when it belongs to this session and tenant. One made under another
// account reads as no binding, not as an error, so callers then treat the document as unbound.
std::expected<std::optional<RemoteWikiBinding>, SyncError> load_session_binding(
    vault::Vault& vault, const AccountSession& s, std::string_view document_id) {
  auto b = get_active_wiki_binding(vault, document_id);
  if (!b) return sync_fail(SyncError::of_vault(std::move(b.error())));
  if (*b && ((*b)->account_session_id != s.id || (*b)->tenant_id != s.tenant_id)) {
    return std::optional<RemoteWikiBinding>{};
  }
  return std::move(*b);
}

// Filled by position: the order here must follow the fields of SyncBindingState. Several of them
// are text, so two swapped values could still compile.
SyncBindingState binding_state(const RemoteWikiBinding& b) {
  return SyncBindingState{b.target_category_id, b.target_article_id, b.wiki_content_hash,
                          b.synced_title,       b.save_status,       b.index_status};
}

library::RemoteArticleState article_state(const RemoteArticleMeta& m) {
  return library::RemoteArticleState{m.title, m.content_hash, m.edit_version, m.status,
                                     m.allow_rag};
}

// The remote article of a check row, when it counts for the category.
std::optional<RemoteArticleMeta> usable_remote(const ArticleCheckResultRow* row,
                                               std::string_view category_id) {
  // A missing row, an article reported missing and an article now in another category all give the
  // same answer, none. Callers save that as the remote state, so a moved article counts as gone
  // for this binding.
  if (!row || row->remote_missing || !row->remote) return std::nullopt;
  if (row->remote->category_id != category_id) return std::nullopt;
  return row->remote;
}

}  // namespace

SyncError SyncError::of(Kind k, std::string detail) {
  SyncError e;
  e.kind = k;
  e.detail = std::move(detail);
  return e;
}
SyncError SyncError::of_vault(vault::VaultError v) {
  SyncError e;
  e.kind = SK::Vault;
  e.vault = std::move(v);
  return e;
}
// A missing account gets its own kind, the same one require_session gives, so callers need not
// look for it among the remote codes.
SyncError SyncError::of_remote(RemoteErrorCode c) {
  if (c == R::AccountNotConnected) return of(SK::NotConnected);
  SyncError e;
  e.kind = SK::Collaboration;
  e.code = c;
  return e;
}
// A push error that only wraps a remote code is flattened to Collaboration with that code, and
// push stays empty. Other push errors are kept whole under Push.
SyncError SyncError::of_push(PushError p) {
  SyncError e;
  if (p.kind == PushError::Kind::Collaboration) {
    e.kind = SK::Collaboration;
    e.code = p.code;
    return e;
  }
  e.kind = SK::Push;
  e.push = std::move(p);
  return e;
}

// Kinds that carry a cause print it in brackets, the rest print the bare name; a Stale error, for
// one, prints as Stale without its detail. pull_remote_article puts this text into the detail of
// RebindFailed, so the text can be nested.
std::string sync_error_debug_text(const SyncError& e) {
  const std::string_view name = kSyncKindNames[static_cast<std::size_t>(e.kind)];
  switch (e.kind) {
    case SK::Vault:
      return fmt::format("{}({})", name, e.vault ? e.vault->message() : std::string());
    case SK::Push:
      return fmt::format("{}({})", name, e.push ? push_error_debug_text(*e.push) : std::string());
    case SK::Collaboration:
      return fmt::format("{}({})", name, remote_error_variant_name(e.code));
    case SK::RebindFailed:
      return fmt::format("{}(\"{}\")", name, e.detail);
    default:
      return std::string(name);
  }
}

// The remote, binding and push_preview keys are left out when there is nothing to show, while
// blockers is written even when empty. Inside remote, a missing checked_at is null.
json sync_status_json(const SyncStatus& s) {
  json out{{"document_id", s.document_id},
           {"state", s.state},
           {"action", s.action},
           {"local",
            {{"version_id", s.local.version_id},
             {"version_no", s.local.version_no},
             {"title", s.local.title},
             {"wiki_content_hash", s.local.wiki_content_hash}}},
           {"blockers", s.blockers}};
  if (s.remote) {
    out["remote"] = json{{"article_id", s.remote->article_id},
                         {"category_id", s.remote->category_id},
                         {"title", s.remote->title},
                         {"wiki_content_hash", s.remote->wiki_content_hash},
                         {"edit_version", s.remote->edit_version},
                         {"status", s.remote->status},
                         {"allow_rag", s.remote->allow_rag},
                         {"checked_at", opt_json(s.remote->checked_at)}};
  }
  if (s.binding) {
    out["binding"] = json{{"target_category_id", s.binding->target_category_id},
                          {"target_article_id", s.binding->target_article_id},
                          {"synced_hash", s.binding->synced_hash},
                          {"synced_title", s.binding->synced_title},
                          {"save_status", s.binding->save_status},
                          {"index_status", s.binding->index_status}};
  }
  if (s.push_preview) out["push_preview"] = push_preview_json(*s.push_preview);
  return out;
}

// Reads an execution request and stops at the first member that does not fit. Unknown members are
// ignored, and values are taken as they stand: trimming and the check of the resolution are left
// to execute_sync.
std::expected<SyncExecution, std::string> read_sync_execution(const json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: expected a sync execution object");
  SyncExecution e;
  // Returns the error message, or nothing on success, so a filled result means failure. A null is
  // refused here even for a member that may be missing, because it is not a string.
  auto text = [&](std::string_view key, std::string& out,
                  bool required) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end()) {
      if (required) return fmt::format("missing field `{}`", key);
      return std::nullopt;
    }
    if (!it->is_string()) return fmt::format("invalid type for `{}`: expected a string", key);
    out = it->get<std::string>();
    return std::nullopt;
  };
  // Unlike the helper above, null counts the same as a missing member and leaves the field empty.
  auto optional_text = [&](std::string_view key,
                           std::optional<std::string>& out) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return fmt::format("invalid type for `{}`: expected a string", key);
    out = it->get<std::string>();
    return std::nullopt;
  };
  if (auto m = text("document_id", e.document_id, true)) return std::unexpected(*m);
  if (auto m = text("resolution", e.resolution, true)) return std::unexpected(*m);
  if (auto m = text("expected_action", e.expected_action, false)) return std::unexpected(*m);
  if (auto m = optional_text("target_category_id", e.target_category_id))
    return std::unexpected(*m);
  if (auto m = optional_text("target_category_name", e.target_category_name)) {
    return std::unexpected(*m);
  }
  if (auto m = optional_text("expected_remote_hash", e.expected_remote_hash)) {
    return std::unexpected(*m);
  }
  if (auto it = v.find("expected_edit_version"); it != v.end() && !it->is_null()) {
    // nlohmann counts unsigned values as integers too and parses non-negative numbers as unsigned,
    // so this branch takes the negative ones. The next takes the rest up to 9223372036854775807;
    // one more would not fit an int64 and is refused, as are 1.5 and "4".
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      e.expected_edit_version = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      e.expected_edit_version = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else {
      return std::unexpected("invalid value for `expected_edit_version`: expected an i64");
    }
  }
  return e;
}

json sync_action_result_json(const SyncActionResult& r) {
  json out{{"document_id", r.document_id}, {"result", r.result}};
  if (r.wiki_article_id) out["wiki_article_id"] = *r.wiki_article_id;
  if (r.version_id) out["version_id"] = *r.version_id;
  if (r.index_status) out["index_status"] = *r.index_status;
  return out;
}

// A missing error key means that the remote check of this document's group succeeded.
json sync_state_entry_json(const SyncStateEntry& e) {
  json out{{"document_id", e.document_id}, {"state", e.state}};
  if (e.checked_at) out["checked_at"] = *e.checked_at;
  if (e.error) out["error"] = *e.error;
  return out;
}

// Blank text counts as not given. With the id " " and the name "Harbour" the target has an empty
// category_id and that name; with both blank there is no target, which callers turn into
// needs_category.
std::optional<SyncTarget> sync_target_from_input(const std::optional<std::string>& id,
                                                 const std::optional<std::string>& name) {
  const std::string_view tid = id ? helpers::trim_white_space(*id) : std::string_view();
  const std::string_view tname = name ? helpers::trim_white_space(*name) : std::string_view();
  if (tid.empty() && tname.empty()) return std::nullopt;
  SyncTarget t;
  t.category_id = std::string(tid);
  if (!tname.empty()) t.category_name = std::string(tname);
  return t;
}

// Works out how a document stands against the wiki and what a sync would do. An unbound document
// is judged by a push preview for the given category. A bound one is judged by asking the wiki
// about its article, saving the answer in the binding and deriving the state from the saved
// binding. Asking for the status therefore writes to the vault. Failures of the vault, the session
// or the remote call are returned as errors, while a conflict is a normal status.
std::expected<SyncStatus, SyncError> compute_sync_status(
    const RemoteContext& ctx, std::string_view document_id,
    const std::optional<std::string>& category_id,
    const std::optional<std::string>& category_name) {
  vault::Vault& vault = *ctx.vault;
  auto brief = library::get_document_brief(vault, document_id);
  if (!brief) return sync_fail(SyncError::of_vault(std::move(brief.error())));
  auto versions = library::list_document_versions(vault, document_id);
  if (!versions) return sync_fail(SyncError::of_vault(std::move(versions.error())));
  if (versions->empty()) return sync_fail(SyncError::of(SK::NoVersion));
  // The last entry is taken as the latest version, so this depends on list_document_versions
  // returning them in ascending order.
  const auto& latest = versions->back();
  auto local_hash = library::version_wiki_content_hash(vault, latest.id);
  if (!local_hash) return sync_fail(SyncError::of_vault(std::move(local_hash.error())));
  auto session = require_session(vault);
  if (!session) return sync_fail(std::move(session.error()));
  auto binding = load_session_binding(vault, *session, document_id);
  if (!binding) return sync_fail(std::move(binding.error()));

  SyncStatus status;
  status.document_id = std::string(document_id);
  status.local = SyncLocalState{latest.id, latest.version_no, brief->title, *local_hash};
  // Blockers are only collected here and do not end the computation, so the status can still be
  // shown. execute_sync is what refuses to act on them.
  auto active = processing::has_active_push_task(vault, document_id);
  if (!active) return sync_fail(SyncError::of_vault(std::move(active.error())));
  if (*active) status.blockers.push_back("push_in_progress");
  const auto target = sync_target_from_input(category_id, category_name);
  auto retry = processing::has_push_awaiting_recovery(vault, document_id);
  if (!retry) return sync_fail(SyncError::of_vault(std::move(retry.error())));
  if (*retry) status.blockers.push_back("push_needs_retry");

  if (!*binding) {
    if (!target) {
      status.state = status.action = "needs_category";
      return status;
    }
    // Without a target article and an operation the preview is left to choose the operation, and
    // its choice is the answer for an unbound document.
    auto preview = preview_push(ctx, document_id, target->category_id, target->category_name,
                                std::nullopt, std::nullopt);
    if (!preview) {
      // The preview reports a conflicting remote article as an error. Here that is a finding about
      // the document, so it becomes a status; other errors are passed on.
      if (preview.error().kind == PushError::Kind::RemoteConflict) {
        status.state = status.action = "conflict";
        return status;
      }
      return sync_fail(SyncError::of_push(std::move(preview.error())));
    }
    const std::string& op = preview->operation;
    // The action set here is what the caller must send back as expected_action. An operation other
    // than skip, create and update is treated as a conflict, so that nothing is pushed without a
    // decision.
    if (op == "skip") {
      status.state = "synced";
      status.action = "none";
    } else if (op == "create") {
      status.state = "unsynced";
      status.action = "create";
    } else if (op == "update") {
      status.state = "local_changed";
      status.action = "push";
    } else {
      status.state = status.action = "conflict";
    }
    // The preview knows only the article, its category and perhaps its edit version, so the title,
    // hash and other remote fields keep their defaults. An unknown edit version is given as 0.
    if (preview->target_article_id) {
      SyncRemoteState r;
      r.article_id = *preview->target_article_id;
      r.category_id = preview->target_category_id;
      r.edit_version = preview->expected_edit_version.value_or(0);
      status.remote = std::move(r);
    }
    // The move comes last because op refers to text inside the preview.
    status.push_preview = std::move(*preview);
    return status;
  }

  const RemoteWikiBinding first = **binding;
  auto prints = library::version_fingerprint(vault, latest.id);
  if (!prints) return sync_fail(SyncError::of_vault(std::move(prints.error())));
  auto rows =
      check_remote_articles(ctx, first.target_category_id, std::nullopt,
                            {ArticleCheckItem{std::string(document_id), prints->stored, *local_hash,
                                              brief->title, first.target_article_id}});
  if (!rows) return sync_fail(SyncError::of_remote(rows.error()));
  // The row is looked up by document id, not taken by position. An answer without a row for the
  // one document asked about is an integrity failure and leaves the binding untouched.
  const ArticleCheckResultRow* row = nullptr;
  for (const auto& r : *rows) {
    if (r.document_id == document_id) {
      row = &r;
      break;
    }
  }
  if (!row) return sync_fail(SyncError::of_remote(R::IntegrityFailure));
  const auto remote = usable_remote(row, first.target_category_id);
  // The result is saved even when there is no usable article: passing none records that, and the
  // state computed below relies on it.
  if (auto u = library::update_wiki_binding_remote_state(
          vault, document_id, session->id, session->tenant_id,
          remote ? std::optional<library::RemoteArticleState>(article_state(*remote))
                 : std::nullopt);
      !u) {
    return sync_fail(SyncError::of_vault(std::move(u.error())));
  }
  // The binding is read again so that the state follows from what was just stored. If it vanished
  // in the meantime, the copy read before the remote call is used.
  auto reread = load_session_binding(vault, *session, document_id);
  if (!reread) return sync_fail(std::move(reread.error()));
  const RemoteWikiBinding bound = *reread ? **reread : first;
  status.state = library::document_sync_status(std::optional<RemoteWikiBinding>(bound), *local_hash,
                                               brief->title);
  // The binding may have been changed while the wiki was being asked, so the article is shown only
  // if it lies in the category the binding names now.
  if (remote && remote->category_id == bound.target_category_id) {
    status.remote = SyncRemoteState{remote->wiki_article_id, remote->category_id,  remote->title,
                                    remote->content_hash,    remote->edit_version, remote->status,
                                    remote->allow_rag,       remote->updated_at};
  }
  status.binding = binding_state(bound);
  // A running push overrides the computed state, because that state may change at any moment. This
  // comes after the remote state is saved. A push that needs a retry does not override it; the
  // blocker alone tells of that.
  if (std::find(status.blockers.begin(), status.blockers.end(), "push_in_progress") !=
      status.blockers.end()) {
    status.state = "syncing";
    status.action = "none";
    return status;
  }
  if (status.state == "conflict") {
    status.action = "conflict";
  } else if (status.state == "local_changed") {
    // Only this case needs a preview, and it is fixed to an update of the bound article.
    // execute_sync submits this very preview when the resolution is auto.
    status.action = "push";
    auto preview = preview_push(ctx, document_id, bound.target_category_id, std::nullopt,
                                bound.target_article_id, std::string("update"));
    if (!preview) return sync_fail(SyncError::of_push(std::move(preview.error())));
    status.push_preview = std::move(*preview);
  } else if (status.state == "remote_changed") {
    status.action = "pull";
  } else if (status.state == "remote_missing") {
    status.action = "remote_missing";
  } else {
    status.action = "none";
  }
  return status;
}

// Submits a preview and turns the outcome into an action result. An operation result other than
// created or updated is reported as skipped. The version id is the one the preview was made for.
std::expected<SyncActionResult, SyncError> push_confirmed_preview(const RemoteContext& ctx,
                                                                  const PushPreview& preview) {
  auto outcome = submit_push(ctx, preview, true);
  if (!outcome) return sync_fail(SyncError::of_push(std::move(outcome.error())));
  SyncActionResult r;
  r.document_id = preview.document_id;
  r.result = outcome->operation_result == "created"   ? "created"
             : outcome->operation_result == "updated" ? "updated"
                                                      : "skipped";
  r.wiki_article_id = outcome->wiki_article_id;
  r.version_id = preview.version_id;
  r.index_status = outcome->index_status;
  return r;
}

// Brings the remote text into the local document as a new version. The article is fetched and
// checked first, then written in one transaction, and at the end a push with operation skip goes
// to the same article. Errors up to the commit leave the document unchanged. Errors after it, from
// the preview or as RebindFailed, leave the pulled version in place.
std::expected<SyncActionResult, SyncError> pull_remote_article(const RemoteContext& ctx,
                                                               std::string_view document_id,
                                                               const SyncStatus& status,
                                                               const SyncExecution& execution) {
  std::string article;
  // The article just seen on the wiki goes before the one in the binding. With neither there is
  // nothing to pull from.
  if (status.remote) {
    article = status.remote->article_id;
  } else if (status.binding) {
    article = status.binding->target_article_id;
  } else {
    return sync_fail(SyncError::of(SK::ConflictRequired));
  }
  auto snapshot = fetch_article_snapshot(ctx, article);
  if (!snapshot) return sync_fail(SyncError::of_remote(snapshot.error()));
  // The hash and edit version the user reviewed are optional, and each is compared only when
  // given. If version 4 was reviewed and the wiki is now at 5, the pull stops as Stale before
  // anything is written.
  if (execution.expected_remote_hash && *execution.expected_remote_hash != snapshot->content_hash) {
    return sync_fail(SyncError::of(SK::Stale, "the remote content changed since it was reviewed"));
  }
  if (execution.expected_edit_version &&
      *execution.expected_edit_version != snapshot->edit_version) {
    return sync_fail(
        SyncError::of(SK::Stale, "the remote edit version changed since it was reviewed"));
  }
  // Line ends: CR LF and lone CR become LF.
  std::string text;
  text.reserve(snapshot->markdown.size());
  // For example "a\r\nb\rc" becomes "a\nb\nc": the LF after a CR is skipped, so a CR LF pair gives
  // one line end and not two.
  for (std::size_t i = 0; i < snapshot->markdown.size(); ++i) {
    const char c = snapshot->markdown[i];
    if (c == '\r') {
      text.push_back('\n');
      if (i + 1 < snapshot->markdown.size() && snapshot->markdown[i + 1] == '\n') ++i;
    } else {
      text.push_back(c);
    }
  }
  // Checked before the transaction opens, so text that does not match its announced hash never
  // reaches the database.
  if (text::normalized_text_sha256(text) != snapshot->content_hash) {
    return sync_fail(SyncError::of_vault(vault::VaultError::invalid_operation(
        "SYNC_HASH_MISMATCH", "downloaded content does not match the announced hash")));
  }
  const std::string title(helpers::trim_white_space(snapshot->title));
  std::optional<std::string> version_id;
  bool wrote = false;
  {
    // The blob lock comes before the database lock. Both are released at the end of this block,
    // before the caches are touched and before the preview and the push go out to the wiki.
    std::shared_lock blobs(ctx.vault->blob_lock());
    auto db = ctx.vault->lock_db();
    auto tx = sqlite::Transaction::begin(db.conn(), sqlite::TransactionMode::Immediate);
    if (!tx)
      return sync_fail(SyncError::of_vault(vault::VaultError::database(std::move(tx.error()))));
    // For failures between begin and commit: undoes the transaction and wraps the error. A failed
    // commit is returned without it.
    auto rollback = [&](vault::VaultError e) {
      tx->rollback();
      return sync_fail(SyncError::of_vault(std::move(e)));
    };
    std::string local_title;
    std::optional<std::string> latest;
    std::optional<std::string> latest_hash;
    {
      // Read inside the immediate transaction, so no other writer can add a version between this
      // look and the insert. Both subqueries use the same order, so the id and the hash belong to
      // the same version; for a document without versions both are NULL.
      auto st = db->prepare(
          "SELECT d.title, (SELECT v.id FROM document_version v WHERE v.document_id = d.id ORDER "
          "BY v.version_no DESC LIMIT 1), (SELECT v.wiki_content_hash FROM document_version v "
          "WHERE v.document_id = d.id ORDER BY v.version_no DESC LIMIT 1) FROM local_document d "
          "WHERE d.id = ?1");
      if (!st) return rollback(vault::VaultError::database(std::move(st.error())));
      if (auto b = st->bind(1, document_id); !b) {
        return rollback(vault::VaultError::database(std::move(b.error())));
      }
      auto step = st->step();
      if (!step) return rollback(vault::VaultError::database(std::move(step.error())));
      if (!*step) return rollback(library::sync_document_missing_error());
      local_title = st->column_text(0);
      if (!st->is_null(1)) latest = st->column_text(1);
      if (!st->is_null(2)) latest_hash = st->column_text(2);
    }
    // When the text and the title already agree, no version is added and the latest one is
    // reported. A version without a stored hash never matches. The push at the end still runs,
    // since the binding may be out of date even then.
    if (latest && latest_hash == snapshot->content_hash &&
        helpers::trim_white_space(local_title) == title) {
      version_id = latest;
      if (auto c = tx->commit(); !c) {
        return sync_fail(SyncError::of_vault(vault::VaultError::database(std::move(c.error()))));
      }
    } else {
      // The slot gives the next version number and the version that becomes the parent. It is
      // taken in the same transaction as the insert, so the number cannot be used twice.
      auto slot = library::detail::next_version_slot(db.conn(), document_id);
      if (!slot) return rollback(std::move(slot.error()));
      const std::string id = common::new_uuid_v4();
      library::detail::VersionRow row;
      row.id = id;
      row.document_id = std::string(document_id);
      row.version_no = slot->first;
      row.kind = "parsed";
      row.parent_version_id = slot->second;
      row.markdown = text;
      row.outline = "[]";
      row.structure = "{}";
      row.quality = json{{"eligibility", "clean"}, {"warnings", json::array()}}.dump();
      row.data_boundary = "corvane_server";
      // The origin records the article and its edit version, so the version tells which remote
      // state it was taken from.
      row.source_location =
          json{{"locations", json::array()},
               {"origin", fmt::format("wiki://{}@{}", article, snapshot->edit_version)}}
              .dump();
      if (auto w = library::detail::insert_version_row(db.conn(), row); !w) {
        return rollback(std::move(w.error()));
      }
      // The title and the draft status change in the same transaction as the version, so a reader
      // never sees the new text under the old title.
      if (auto u = db->execute(
              "UPDATE local_document SET title = ?2, content_status = 'draft', updated_at = "
              "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1",
              document_id, title);
          !u) {
        return rollback(vault::VaultError::database(std::move(u.error())));
      }
      if (auto c = tx->commit(); !c) {
        return sync_fail(SyncError::of_vault(vault::VaultError::database(std::move(c.error()))));
      }
      version_id = id;
      wrote = true;
    }
  }
  // Done only after the commit and with the locks released. Had the caches been filled earlier, a
  // failed commit would leave text in them that the database does not hold.
  if (wrote) {
    library::cache_version_markdown(*ctx.vault, *version_id, text);
    library::invalidate_document_cache(*ctx.vault, document_id);
    library::notify_rag_runner(*ctx.vault);
  }
  // An unbound document has no category of its own yet, so the one the article lies in is used.
  const std::string category =
      status.binding ? status.binding->target_category_id : snapshot->category_id;
  auto preview =
      preview_push(ctx, document_id, category, std::nullopt, article, std::string("skip"));
  if (!preview) return sync_fail(SyncError::of_push(std::move(preview.error())));
  auto rebound = push_confirmed_preview(ctx, *preview);
  if (!rebound)
    return sync_fail(SyncError::of(SK::RebindFailed, sync_error_debug_text(rebound.error())));
  SyncActionResult r;
  r.document_id = std::string(document_id);
  r.result = "pulled";
  r.wiki_article_id = article;
  r.version_id = version_id;
  r.index_status = rebound->index_status;
  return r;
}

// Creates a new article for the document and binds it to that one instead of the old. An unbound
// document needs a category from the request. For a bound one the old binding is given up first
// and its category is used again.
std::expected<SyncActionResult, SyncError> recreate_remote_article(const RemoteContext& ctx,
                                                                   std::string_view document_id,
                                                                   const SyncStatus& status,
                                                                   const SyncExecution& execution) {
  auto session = require_session(*ctx.vault);
  if (!session) return sync_fail(std::move(session.error()));
  std::string category_id;
  std::optional<std::string> category_name;
  if (!status.binding) {
    auto target =
        sync_target_from_input(execution.target_category_id, execution.target_category_name);
    if (!target) return sync_fail(SyncError::of(SK::NeedsCategory));
    category_id = target->category_id;
    category_name = target->category_name;
  } else {
    (void)unbind_remote_article(ctx, status.binding->target_article_id);
    // The answer of the remote unbind is not looked at, since the old article may no longer exist;
    // only the local archiving must succeed. It comes before the preview, so that the create runs
    // for a document without an active binding.
    if (auto a =
            library::archive_wiki_binding(*ctx.vault, document_id, session->id, session->tenant_id);
        !a) {
      return sync_fail(SyncError::of_vault(std::move(a.error())));
    }
    category_id = status.binding->target_category_id;
    category_name = execution.target_category_name;
  }
  auto preview = preview_push(ctx, document_id, category_id, category_name, std::nullopt,
                              std::string("create"));
  if (!preview) return sync_fail(SyncError::of_push(std::move(preview.error())));
  return push_confirmed_preview(ctx, *preview);
}

// A document that is not bound also gets the result unbound, so repeating the call does no harm.
// As above, the remote answer is ignored and a failure to archive is returned.
std::expected<SyncActionResult, SyncError> unbind_for_sync(const RemoteContext& ctx,
                                                           const AccountSession& session,
                                                           std::string_view document_id,
                                                           const SyncStatus& status) {
  if (status.binding) {
    (void)unbind_remote_article(ctx, status.binding->target_article_id);
    if (auto a =
            library::archive_wiki_binding(*ctx.vault, document_id, session.id, session.tenant_id);
        !a) {
      return sync_fail(SyncError::of_vault(std::move(a.error())));
    }
  }
  return SyncActionResult{std::string(document_id), "unbound", std::nullopt, std::nullopt,
                          std::nullopt};
}

// Carries out a reviewed sync. The status is computed afresh and compared with the action the user
// saw, then the resolution picks the way: auto follows the computed action, local pushes, remote
// pulls, unbind drops the binding, copy and recreate make a new article. Because the status comes
// first, even a request that is then refused may have refreshed the stored remote state of the
// binding.
std::expected<SyncActionResult, SyncError> execute_sync(const RemoteContext& ctx,
                                                        const SyncExecution& execution) {
  const std::string id(helpers::trim_white_space(execution.document_id));
  if (id.empty()) return sync_fail(SyncError::of(SK::InvalidInput));
  auto status =
      compute_sync_status(ctx, id, execution.target_category_id, execution.target_category_name);
  if (!status) return sync_fail(std::move(status.error()));
  // Checked before the action is compared. A running push changes the action of a bound document
  // to none, and the user should then learn that a push is in progress, not that the review is
  // stale.
  for (const auto& b : status->blockers) {
    if (b == "push_in_progress" || b == "push_needs_retry")
      return sync_fail(SyncError::of(SK::InProgress));
  }
  // If the user approved a push and the article has since been edited, the action is now conflict
  // and the request ends here, before anything is overwritten.
  if (helpers::trim_white_space(execution.expected_action) != status->action) {
    return sync_fail(
        SyncError::of(SK::Stale, "the document's sync action changed since it was reviewed"));
  }
  auto session = load_collaboration_session(*ctx.vault);
  if (!session) return sync_fail(SyncError::of_remote(session.error()));
  if (!*session) return sync_fail(SyncError::of(SK::NotConnected));
  std::string resolution(helpers::trim_white_space(execution.resolution));
  if (resolution.empty()) resolution = "auto";
  const std::string& action = status->action;
  if (resolution == "auto") {
    // The preview submitted is the one computed a moment ago in this call, not one the user sent
    // along.
    if (action == "push" || action == "create") {
      if (!status->push_preview) {
        return sync_fail(SyncError::of(SK::Stale, "the push preview is no longer available"));
      }
      return push_confirmed_preview(ctx, *status->push_preview);
    }
    if (action == "none") {
      // Only an unbound document can have the action none together with a preview: its content
      // already matches an article. The preview is submitted all the same, while a bound document
      // in sync gets its answer without another push.
      if (status->push_preview && status->push_preview->operation == "skip") {
        return push_confirmed_preview(ctx, *status->push_preview);
      }
      SyncActionResult r;
      r.document_id = id;
      r.result = "skipped";
      if (status->binding) {
        r.wiki_article_id = status->binding->target_article_id;
        r.index_status = status->binding->index_status;
      } else if (status->remote) {
        r.wiki_article_id = status->remote->article_id;
      }
      r.version_id = status->local.version_id;
      return r;
    }
    if (action == "pull") return pull_remote_article(ctx, id, *status, execution);
    // Auto never picks a side. The caller has to repeat the request with a resolution such as
    // local, remote or recreate.
    if (action == "conflict" || action == "remote_missing") {
      return sync_fail(SyncError::of(SK::ConflictRequired));
    }
    if (action == "needs_category") return sync_fail(SyncError::of(SK::NeedsCategory));
    return SyncActionResult{id, "skipped", std::nullopt, status->local.version_id, std::nullopt};
  }
  if (resolution == "local") {
    // Keeping the local side has three cases: the bound article still exists and is updated, the
    // binding has lost its article and a new one is created, or the document was never bound and
    // is created in the category of the request.
    if (status->binding && status->remote) {
      auto preview =
          preview_push(ctx, id, status->binding->target_category_id, execution.target_category_name,
                       status->binding->target_article_id, std::string("update"));
      if (!preview) return sync_fail(SyncError::of_push(std::move(preview.error())));
      return push_confirmed_preview(ctx, *preview);
    }
    if (status->binding) return recreate_remote_article(ctx, id, *status, execution);
    auto target =
        sync_target_from_input(execution.target_category_id, execution.target_category_name);
    if (!target) return sync_fail(SyncError::of(SK::NeedsCategory));
    auto preview = preview_push(ctx, id, target->category_id, target->category_name, std::nullopt,
                                std::string("create"));
    if (!preview) return sync_fail(SyncError::of_push(std::move(preview.error())));
    return push_confirmed_preview(ctx, *preview);
  }
  // Works for any action, a conflict included; the expected hash and edit version, when given, are
  // still checked inside the pull.
  if (resolution == "remote") return pull_remote_article(ctx, id, *status, execution);
  if (resolution == "unbind") return unbind_for_sync(ctx, **session, id, *status);
  if (resolution == "copy" || resolution == "recreate") {
    return recreate_remote_article(ctx, id, *status, execution);
  }
  return sync_fail(SyncError::of(SK::InvalidInput));
}

// Asks the wiki about the bound documents of the current session, stores what it learns and
// returns one entry per document asked about. Documents are grouped by category because each check
// names one category. A remote failure is noted on the entries of its group and the other groups
// go on; a vault failure outside the collecting loop ends the call.
std::expected<std::vector<SyncStateEntry>, SyncError> refresh_sync_states(
    const RemoteContext& ctx, const std::optional<std::vector<std::string>>& document_ids) {
  vault::Vault& vault = *ctx.vault;
  auto session = require_session(vault);
  if (!session) return sync_fail(std::move(session.error()));
  auto loaded = library::load_active_wiki_bindings(vault);
  if (!loaded) return sync_fail(SyncError::of_vault(std::move(loaded.error())));
  auto bindings = list_active_wiki_bindings(vault);
  if (!bindings) return sync_fail(SyncError::of_vault(std::move(bindings.error())));
  std::map<std::string, std::vector<ArticleCheckItem>> groups;
  for (const auto& b : *bindings) {
    if (b.account_session_id != session->id || b.tenant_id != session->tenant_id) continue;
    // No list means each binding of the session, while an empty list selects none.
    if (document_ids && std::find(document_ids->begin(), document_ids->end(), b.document_id) ==
                            document_ids->end()) {
      continue;
    }
    auto versions = library::list_document_versions(vault, b.document_id);
    // A document whose versions, fingerprint or brief cannot be read is passed over and gets no
    // entry, so the answer can be shorter than the list asked for.
    if (!versions || versions->empty()) continue;
    auto prints = library::version_fingerprint(vault, versions->back().id);
    auto brief = library::get_document_brief(vault, b.document_id);
    if (!prints || !brief) continue;
    const auto entry = loaded->find(b.document_id);
    const std::string local_hash =
        entry != loaded->end() && entry->second.local_hash ? *entry->second.local_hash : "";
    groups[b.target_category_id].push_back(ArticleCheckItem{
        b.document_id, prints->stored, local_hash, brief->title, b.target_article_id});
  }
  std::vector<SyncStateEntry> out;
  for (const auto& [category, items] : groups) {
    std::optional<RemoteErrorCode> failure;
    std::vector<ArticleCheckResultRow> rows;
    // At most 100 documents go into one request: 250 are sent as 0 to 99, 100 to 199 and 200 to
    // 249. The first failure ends the loop for this category.
    for (std::size_t start = 0; start < items.size() && !failure; start += 100) {
      const std::vector<ArticleCheckItem> batch(
          items.begin() + static_cast<std::ptrdiff_t>(start),
          items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), start + 100)));
      auto answer = check_remote_articles(ctx, category, std::nullopt, batch);
      if (!answer) {
        failure = answer.error();
      } else {
        for (auto& r : *answer) rows.push_back(std::move(r));
      }
    }
    // Nothing is stored unless all batches of the category succeeded. Otherwise the documents of
    // the failed batch would have no row and be recorded as missing on the wiki.
    if (!failure) {
      for (const auto& item : items) {
        const ArticleCheckResultRow* row = nullptr;
        for (const auto& r : rows) {
          if (r.document_id == item.document_id) {
            row = &r;
            break;
          }
        }
        // The binding is read again because it may have changed during the remote calls. The
        // article is judged against the category it names now, and without a row or a binding the
        // state passed on is none.
        auto active = get_active_wiki_binding(vault, item.document_id);
        if (!active) return sync_fail(SyncError::of_vault(std::move(active.error())));
        std::optional<library::RemoteArticleState> state;
        if (*active) {
          if (auto remote = usable_remote(row, (*active)->target_category_id)) {
            state = article_state(*remote);
          }
        }
        if (auto u = library::update_wiki_binding_remote_state(vault, item.document_id, session->id,
                                                               session->tenant_id, state);
            !u) {
          return sync_fail(SyncError::of_vault(std::move(u.error())));
        }
      }
    }
    // Loaded again after the updates, so the states below reflect them. After a remote failure the
    // same reading gives the last stored state, which is returned together with the error.
    auto reloaded = library::load_active_wiki_bindings(vault);
    if (!reloaded) return sync_fail(SyncError::of_vault(std::move(reloaded.error())));
    for (const auto& item : items) {
      auto brief = library::get_document_brief(vault, item.document_id);
      const std::string title = brief ? brief->title : std::string();
      const auto found = reloaded->find(item.document_id);
      SyncStateEntry e;
      e.document_id = item.document_id;
      // A binding that has disappeared since the start leaves the document to be judged as
      // unbound, with the local hash collected earlier. The same hash stands in when the reloaded
      // entry has none.
      if (found != reloaded->end()) {
        e.state = library::document_sync_status(
            std::optional<RemoteWikiBinding>(found->second.binding),
            found->second.local_hash.value_or(item.wiki_content_hash), title);
        e.checked_at = found->second.binding.remote_checked_at;
      } else {
        e.state = library::document_sync_status(std::nullopt, item.wiki_content_hash, title);
      }
      if (failure) e.error = std::string(chat::remote_error_code_word(*failure));
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace lorvex::collaboration
