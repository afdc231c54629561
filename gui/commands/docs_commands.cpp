// The document read and bookkeeping commands: docs_list, docs_view, docs_versions,
// docs_version_diff, docs_assets_data, docs_search, docs_pending_imports, docs_ignore_source,
// docs_retry_source, docs_delete, docs_update_title and docs_create_from_text.
//
// The reads (list, view, versions, diff, asset data, search, pending sources, ignore) take no
// side of the vault access gate: they rely on the vault handle's own locks, so they answer even
// while a vault is being opened or closed. Every other command runs on the gate's shared side.
// Ids and titles are trimmed of Unicode white space before any check (the rows' rules); a blank
// id is refused before the vault is looked at, except where a command checks the open vault
// first.
#include <nlohmann/json.hpp>
#include <set>

#include "core/helpers/base64.h"
#include "core/helpers/unicode_text.h"
#include "gui/app_log.h"
#include "gui/command_family.h"
#include "gui/commands/collaboration_support.h"
#include "gui/commands/docs_records.h"
#include "gui/vault_frame.h"
#include "infra/collaboration/wiki_articles.h"
#include "infra/collaboration/wiki_bindings.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_deletion.h"
#include "infra/library/document_rename.h"
#include "infra/library/document_search.h"
#include "infra/library/source_operations.h"
#include "infra/library/source_status.h"
#include "infra/library/version_assets.h"
#include "infra/library/version_view.h"
#include "infra/library/warning_presentation.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// Answers document commands with JSON built from calls into the library layer. A command borrows
// the vault through with_vault_handle or with_open_vault, does its vault work inside the lambda,
// and returns a JSON value or an error, mostly one mapped from the vault's own. The functions
// share no mutable state, so what one command changes reaches the next through the vault. Deletion
// stands apart: it gathers a failure record for each document it could not remove and still
// succeeds as a whole. The handler constants at the end wrap the functions, with a message key for
// those that use with_open_vault. The limit below is 48 * 1,048,576 bytes, counted before base64
// encoding.
constexpr std::uint64_t kAssetDataLimit = 50'331'648;

// Returns an owned copy, so the result stays valid after the string it was cut from is gone.
std::string trimmed(std::string_view text) { return std::string(helpers::trim_white_space(text)); }

// Both cases share one code and one piece of advice; the message key alone tells the page which
// side of a comparison is missing. True picks the key for the earlier version, false the key for
// the later one.
CommandError version_not_found_error(bool baseline) {
  return command_error("VERSION_NOT_FOUND",
                       baseline ? i18n::keys::backend::error::version_not_found_28e24cb55d
                                : i18n::keys::backend::error::version_not_found_d921cd8ea4,
                       i18n::keys::backend::next::version_not_found_c72f902bdd, false);
}

// --- docs_list / docs_view -------------------------------------------------------------------

CommandResult docs_list(CommandContext& ctx, const args::docs_list&) {
  return with_vault_handle(ctx.state, [](vault::Vault& v) -> CommandResult {
    // One call brings each document together with its sync state, so the loop below makes no
    // further vault query per row.
    auto rows = library::list_documents_with_sync(v);
    if (!rows) return std::unexpected(map_vault_error(rows.error()));
    json out = json::array();
    for (const auto& row : *rows) {
      json entry = document_summary_json(row);
      // The failure key is added just when the status and stored code yield an explanation. A
      // failed document with PARSER_EMPTY gets a reason and advice, one with no stored code gets a
      // reason alone, and one with an unrecognised code gets no failure key, so readers must treat
      // both levels as optional.
      if (auto failure =
              document_failure(row.document.content_status, row.document.last_error_code)) {
        json f = json::object();
        f["reason"] = localized_message_json(failure->reason);
        if (failure->advice) f["advice"] = localized_message_json(*failure->advice);
        entry["failure"] = std::move(f);
      }
      out.push_back(std::move(entry));
    }
    return out;
  });
}

// Turns one stored warning string into a message key and named parameters that the page can
// localise. HIDDEN_ROWS_SKIPPED:3:Sheet:2 gives count "3" and name "Sheet:2". A string of no
// recognised form gives an empty key and an empty params object, so the output still has one entry
// per warning.
json warning_presentation_json(std::string_view warning) {
  const auto shown = library::present_version_warning(warning);
  json params = json::object();
  for (const auto& [name, value] : shown.params) params[name] = value;
  return json{{"message_key", shown.message_key}, {"params", std::move(params)}};
}

// Resolves which version to show, reads it, then adds the warnings and their presentations. The
// brief is read first, so an unknown document fails there, before any version is looked up. A
// document without versions is still a success and gets a stand-alone warning in place of text.
CommandResult docs_view(CommandContext& ctx, const args::docs_view& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    const std::string& id = args.documentId;
    if (id.empty()) return std::unexpected(arg_error(kDocumentIdRequired));
    auto brief = library::get_document_brief(v, id);
    if (!brief) return std::unexpected(map_vault_error(brief.error()));
    // An explicit number is passed on as given, and a number that does not exist is refused by
    // read_version. Without one the last entry of the version list is taken, which relies on that
    // list being in ascending order. With versions 1, 2 and 3 the default is 3; with none, wanted
    // stays empty.
    std::optional<std::int64_t> wanted = args.versionNo;
    if (!wanted) {
      auto versions = library::list_document_versions(v, id);
      if (!versions) return std::unexpected(map_vault_error(versions.error()));
      if (!versions->empty()) wanted = versions->back().version_no;
    }
    auto view = library::read_version(v, id, wanted);
    if (!view) return std::unexpected(map_vault_error(view.error()));
    const bool has_versions = !view->versions.empty();
    // assign replaces whatever warnings the reader returned with exactly one. For a document whose
    // status is failed the result is CONTENT_UNAVAILABLE:failed. This must run before the
    // presentations are built, or the two warning lists would no longer match.
    if (!has_versions) {
      // The reader names the document's status, which the page words itself.
      view->warnings.assign(1, "CONTENT_UNAVAILABLE:" + brief->content_status);
    }
    // A document without versions reports 1 here although no version 1 exists. A caller has to
    // look at the versions array to tell the two cases apart.
    const std::int64_t shown = wanted.value_or(1);
    json assets = json::array();
    for (const auto& a : view->assets) {
      assets.push_back(
          json{{"id", a.id}, {"name", a.name}, {"mime", a.mime}, {"source_location", *a.location}});
    }
    // Presentations are pushed in the order of the warnings, one for one, so the page can pair the
    // two arrays by index.
    json presentations = json::array();
    bool unacknowledged = false;
    for (const auto& w : view->warnings) {
      presentations.push_back(warning_presentation_json(w));
      // One warning without the acknowledged prefix is enough to set the flag. A version whose
      // warnings all carry the prefix, or that has none, leaves it false.
      if (!std::string_view(w).starts_with(library::kAcknowledgedWarningPrefix)) {
        unacknowledged = true;
      }
    }
    json out = json::object();
    out["id"] = id;
    out["title"] = brief->title;
    out["status"] = brief->content_status;
    out["current_version_no"] = shown;
    out["markdown"] = view->markdown;
    out["versions"] = version_list_json(view->versions);
    out["source_locations"] = view->source_paths;
    out["source_spans"] = *view->source_location;
    out["assets"] = std::move(assets);
    out["warnings"] = view->warnings;
    out["warning_presentations"] = std::move(presentations);
    // has_versions has to come first: the short circuit keeps back() from being called on an empty
    // list. With head 3, viewing version 1 gives false even if it has open warnings, since
    // acknowledging works on the latest version.
    out["warnings_acknowledgeable"] =
        has_versions && shown == view->versions.back().version_no && unacknowledged;
    return out;
  });
}

// --- versions, diff, asset data --------------------------------------------------------------

CommandResult docs_versions(CommandContext& ctx, const args::docs_versions& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto versions = library::list_document_versions(v, args.documentId);
    if (!versions) return std::unexpected(map_vault_error(versions.error()));
    return version_list_json(*versions);
  });
}

CommandResult docs_version_diff(CommandContext& ctx, const args::docs_version_diff& args) {
  const std::string& id = args.documentId;
  const std::int64_t before_no = args.beforeVersionNo;
  const std::int64_t after_no = args.afterVersionNo;
  // Needs nothing from the vault, so it is refused even while no vault is open.
  if (before_no == after_no) {
    return std::unexpected(
        invalid_input_error(i18n::keys::backend::error::invalid_input_84329f756e));
  }
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto versions = library::list_document_versions(v, id);
    if (!versions) return std::unexpected(map_vault_error(versions.error()));
    // Returns a pointer into the versions list, which therefore must stay alive and unchanged
    // until both entries have been written to the output. A null result means that the number is
    // not in the list.
    auto find = [&](std::int64_t no) -> const library::VersionSummary* {
      for (const auto& e : *versions) {
        if (e.version_no == no) return &e;
      }
      return nullptr;
    };
    // The earlier side is checked first, so when both numbers are missing, as with 9 and 8 on a
    // three-version document, the error names the baseline. The numbers need not be ascending;
    // comparing 3 with 1 is allowed.
    const auto* before = find(before_no);
    if (before == nullptr) return std::unexpected(version_not_found_error(true));
    const auto* after = find(after_no);
    if (after == nullptr) return std::unexpected(version_not_found_error(false));
    // Both texts are loaded after both numbers are known to exist, so a missing version gets its
    // own VERSION_NOT_FOUND error and not one mapped from the vault.
    auto before_text = library::version_markdown_by_number(v, id, before_no);
    if (!before_text) return std::unexpected(map_vault_error(before_text.error()));
    auto after_text = library::version_markdown_by_number(v, id, after_no);
    if (!after_text) return std::unexpected(map_vault_error(after_text.error()));
    json out = json::object();
    out["document_id"] = id;
    out["before"] = version_entry_json(*before);
    out["after"] = version_entry_json(*after);
    out["before_markdown"] = std::move(*before_text);
    out["after_markdown"] = std::move(*after_text);
    return out;
  });
}

// Returns the assets of one version with their bytes inlined as data URLs. It picks the version,
// adds up the raw sizes, and encodes after the total has passed the limit.
CommandResult docs_assets_data(CommandContext& ctx, const args::docs_assets_data& args) {
  const std::optional<std::int64_t>& version_no = args.versionNo;
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    const std::string& id = args.documentId;
    if (id.empty()) return std::unexpected(arg_error(kDocumentIdRequired));
    auto versions = library::list_document_versions(v, id);
    if (!versions) return std::unexpected(map_vault_error(versions.error()));
    // Points into the versions list and stays null when the requested number is absent or the
    // document has no versions.
    const library::VersionSummary* chosen = nullptr;
    if (version_no) {
      for (const auto& e : *versions) {
        if (e.version_no == *version_no) {
          chosen = &e;
          break;
        }
      }
    } else if (!versions->empty()) {
      chosen = &versions->back();
    }
    // A missing version is answered with an empty array, unlike docs_view and docs_version_diff,
    // which refuse it. Asking for version 99 of a two-version document gives [].
    if (chosen == nullptr) return json::array();
    auto assets = library::list_version_assets(v, chosen->id);
    if (!assets) return std::unexpected(map_vault_error(assets.error()));
    // The limit applies to the sum over the version, not to each asset. An asset of 50,000,000
    // bytes and one of 331,648 come to exactly the limit and pass; one more byte is refused.
    std::uint64_t total = 0;
    for (const auto& a : *assets) total += a.bytes.size();
    // Checking before the loop avoids building a reply that would be thrown away. Base64 adds a
    // third: 50,331,648 bytes in one asset become 67,108,864 characters.
    if (total > kAssetDataLimit) {
      return std::unexpected(command_error(
          "EDITOR_ASSET_TOO_LARGE", i18n::keys::backend::error::editor_asset_too_large_834c66e72a,
          i18n::keys::backend::next::editor_asset_too_large_2c4c3cfd3e, false));
    }
    json out = json::array();
    for (const auto& a : *assets) {
      // The false argument turns parse exceptions off, so text that is not JSON comes back as a
      // discarded value. It is replaced with null, because a discarded value must not end up in
      // the reply; one bad location then does not cost the caller the other assets.
      json location = json::parse(a.source_location, nullptr, false);
      if (location.is_discarded()) location = nullptr;
      out.push_back(json{{"id", a.id},
                         {"name", a.name},
                         {"mime", a.mime},
                         {"data_url", "data:" + a.mime + ";base64," +
                                          helpers::base64_encode(
                                              a.bytes, helpers::Base64Alphabet::Standard, true)},
                         {"source_location", std::move(location)}});
    }
    return out;
  });
}

// --- search and sources ----------------------------------------------------------------------

CommandResult docs_search(CommandContext& ctx, const args::docs_search& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    const std::string& q = args.query;
    // A query that is blank after trimming matches nothing and does not list everything. The check
    // sits inside the vault frame, so without an open vault the caller gets the vault error and
    // not an empty list.
    if (q.empty()) return json::array();
    auto hits = library::search_documents(v, q);
    if (!hits) return std::unexpected(map_vault_error(hits.error()));
    json out = json::array();
    for (const auto& hit : *hits) {
      out.push_back(json{{"document", document_summary_json(hit.document)},
                         {"excerpt", hit.excerpt},
                         {"position", hit.position},
                         {"push_status", "unpushed"}});
    }
    return out;
  });
}

// A source leaves this list once it is ignored. Each entry carries both ids: source_id is what the
// ignore and retry commands take, document_id names the document it belongs to.
CommandResult docs_pending_imports(CommandContext& ctx, const args::docs_pending_imports&) {
  return with_vault_handle(ctx.state, [](vault::Vault& v) -> CommandResult {
    auto pending = library::list_pending_imports(v);
    if (!pending) return std::unexpected(map_vault_error(pending.error()));
    json out = json::array();
    for (const auto& p : *pending) {
      out.push_back(json{{"source_id", p.source_id},
                         {"document_id", p.document_id},
                         {"title", p.title},
                         {"status", p.status},
                         {"path", p.path}});
    }
    return out;
  });
}

CommandResult docs_ignore_source(CommandContext& ctx, const args::docs_ignore_source& args) {
  const std::string& id = args.sourceId;
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // Ignoring a source a second time succeeds and keeps the first time stamp, so a caller may
    // repeat the command. An unknown source is an error. Success carries no data and answers JSON
    // null.
    if (auto r = library::ignore_source(v, id); !r) {
      return std::unexpected(map_vault_error(r.error()));
    }
    return json(nullptr);
  });
}

CommandResult docs_retry_source(CommandContext& ctx, const args::docs_retry_source& args) {
  const std::string& id = args.sourceId;
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // Takes the source off the ignored list if it was there and parses it, so the returned summary
    // already shows the new status, for example draft.
    auto entry = library::retry_source(v, id);
    if (!entry) return std::unexpected(map_vault_error(entry.error()));
    return document_summary_json(*entry);
  });
}

// --- deletion --------------------------------------------------------------------------------

std::string deletion_title(vault::Vault& v, std::string_view id) {
  auto brief = library::get_document_brief(v, id);
  std::string title = brief ? trimmed(brief->title) : std::string();
  if (title.empty()) {
    title = std::string(i18n::message_text("gui.account_collaboration.untitled_document"));
  }
  return title;
}

// The stage tells how far a deletion got: remote_lookup, remote or local. Deleting just the local
// copy is offered for the first two, since there the local deletion was not tried; after a local
// failure it would repeat the step that failed.
json delete_failure_json(std::string_view id, const std::string& title, std::string_view stage,
                         std::string message) {
  return json{{"document_id", std::string(id)},
              {"title", title},
              {"stage", std::string(stage)},
              {"message", std::move(message)},
              {"can_delete_local_only", stage != "local"}};
}

// The reason of a failed remote deletion, by its code.
std::string_view delete_reason_key(chat::RemoteErrorCode code) {
  using C = chat::RemoteErrorCode;
  switch (code) {
    case C::AccountNotConnected:
    case C::CredentialExpired:
    case C::AccountIdentityChanged:
      return "backend.delete.reason.relogin";
    case C::CredentialStoreUnavailable:
    case C::IntegrityFailure:
    case C::LocalStorageFailure:
      return "backend.delete.reason.local_failure";
    case C::NetworkUnavailable:
      return "backend.delete.reason.network_unavailable";
    case C::PermissionDenied:
    case C::ResourceNotFoundOrForbidden:
      return "backend.delete.reason.permission";
    case C::RemoteTargetGone:
      return "backend.delete.reason.remote_gone";
    case C::PlanLimitReached:
      return "backend.delete.reason.plan_limit";
    default:
      return "backend.delete.reason.server_error";
  }
}

// Works through the ids one by one and goes on after a failure, so the command can succeed with
// some or all documents still present. Callers must read failures and not rely on success alone.
// Confirmation is checked before the list, and both before the vault.
CommandResult docs_delete(CommandContext& ctx, const args::docs_delete& args) {
  const std::vector<std::string>& ids = args.documentIds;
  if (!args.confirm) {
    return std::unexpected(
        command_error("USER_CONFIRMATION_REQUIRED",
                      i18n::keys::backend::error::user_confirmation_required_d7a421e8c4,
                      i18n::keys::backend::next::user_confirmation_required_9b39b8fabc, false));
  }
  if (ids.empty()) {
    return std::unexpected(
        invalid_input_error(i18n::keys::backend::error::invalid_input_6b1fb07eff));
  }
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    std::uint64_t deleted = 0, remote_deleted = 0;
    json failures = json::array();
    // Duplicates are not removed. The second occurrence of an id finds nothing to delete and
    // yields a local failure, while requested counts both.
    for (const std::string& id : ids) {
      if (args.remote) {
        // Two levels of result: an error means the binding could not be read, an empty value means
        // the document has none. In the error case the document is skipped, as deleting it could
        // drop a binding that still names a remote article. In the empty case the code goes
        // straight to the local deletion.
        auto binding = collaboration::get_active_wiki_binding(v, id);
        if (!binding) {
          const std::string code = vault::vault_error_code_text(binding.error());
          (void)append_failure_log("delete_remote_lookup", code);
          const std::string title = deletion_title(v, id);
          const std::string reason =
              i18n::format_message("backend.delete.reason.binding_lookup", {{"code", code}});
          failures.push_back(
              delete_failure_json(id, title, "remote_lookup",
                                  i18n::format_message("backend.delete.remote_lookup_failed",
                                                       {{"title", title}, {"reason", reason}})));
          continue;
        }
        if (*binding) {
          // The remote article goes first; when that fails the document and its binding stay,
          // so no remote article is ever left without the local record that names it.
          const std::string title = deletion_title(v, id);
          auto vault = require_open_vault(*ctx.state.vault_slot);
          // When the open vault cannot be obtained, the failure is expressed as
          // LocalStorageFailure, so the branch below handles both kinds of failure in one way.
          auto removed =
              vault ? collaboration::delete_remote_article(collaboration_context(ctx.state, *vault),
                                                           (*binding)->target_article_id)
                    : std::expected<void, chat::RemoteErrorCode>(
                          std::unexpected(chat::RemoteErrorCode::LocalStorageFailure));
          if (!removed) {
            const std::string code(chat::remote_error_code_word(removed.error()));
            (void)append_failure_log("delete_remote", code);
            const std::string reason =
                i18n::format_message(delete_reason_key(removed.error()), {{"code", code}});
            failures.push_back(
                delete_failure_json(id, title, "remote",
                                    i18n::format_message("backend.delete.remote_failed",
                                                         {{"title", title}, {"reason", reason}})));
            continue;
          }
          // Counted as soon as the remote article is gone. If the local deletion then fails,
          // remote_deleted still includes this document and deleted does not, so the two numbers
          // can differ.
          ++remote_deleted;
        }
      }
      // Three outcomes: true means deleted, false means that no such document exists, and an error
      // means that the deletion failed. The last two are reported with separate messages, and just
      // the error has a code to log.
      auto gone = library::delete_document(v, id);
      if (gone && *gone) {
        ++deleted;
        continue;
      }
      const std::string title = deletion_title(v, id);
      if (gone) {
        failures.push_back(delete_failure_json(
            id, title, "local",
            i18n::format_message("backend.delete.local_not_found", {{"title", title}})));
        continue;
      }
      const std::string code = vault::vault_error_code_text(gone.error());
      (void)append_failure_log("delete_local", code);
      failures.push_back(delete_failure_json(
          id, title, "local",
          i18n::format_message("backend.delete.local_failed", {{"title", title}, {"code", code}})));
    }
    json out = json::object();
    // Counts the ids as sent, duplicates included: for the same id twice and an unknown one it is
    // 3, with 1 deleted and 2 failures.
    out["requested"] = ids.size();
    out["deleted"] = deleted;
    out["remote_deleted"] = remote_deleted;
    out["failures"] = std::move(failures);
    return out;
  });
}

// --- title and creation ----------------------------------------------------------------------

CommandResult docs_update_title(CommandContext& ctx, const args::docs_update_title& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    const std::string& id = args.documentId;
    // Checked inside the vault frame, so without an open vault the answer is VAULT_NOT_OPEN even
    // for blank arguments.
    if (id.empty()) return std::unexpected(arg_error(kDocumentIdRequired));
    const std::string& title = args.title;
    if (title.empty()) return std::unexpected(arg_error(kTitleRequired));
    // An unknown id is refused by the library. The summary returned is the changed row, with the
    // title as stored.
    auto entry = library::rename_document(v, id, title);
    if (!entry) return std::unexpected(map_vault_error(entry.error()));
    return document_summary_json(*entry);
  });
}

CommandResult docs_create_from_text(CommandContext& ctx, const args::docs_create_from_text& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    const std::string& title = args.title;
    if (title.empty()) return std::unexpected(arg_error(kTitleRequired));
    // A category left out becomes an empty string, which the reply repeats, so the caller finds
    // the key in either case.
    const std::string category = args.category.value_or(std::string());
    auto created = library::create_document(v, title, category, args.markdown);
    if (!created) return std::unexpected(map_vault_error(created.error()));
    // The keys are in camel case here, unlike the snake case of the summary records. The pair
    // holds the document id first and the id of its first version second.
    return json{{"documentId", created->first},
                {"versionId", created->second},
                {"title", title},
                {"category", category}};
  });
}

// Shared by the delete, title and creation handlers; the retry handler passes a key of its own.
constexpr std::string_view kDocsWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_38aaa94a56;

}  // namespace

// The reads run outside the worker frame; an abnormal end answers IO_ERROR.
const CommandHandler docs_list_handler = command_handler<docs_list>();
const CommandHandler docs_view_handler = command_handler<docs_view>();
const CommandHandler docs_versions_handler = command_handler<docs_versions>();
const CommandHandler docs_version_diff_handler = command_handler<docs_version_diff>();
const CommandHandler docs_assets_data_handler = command_handler<docs_assets_data>();
const CommandHandler docs_search_handler = command_handler<docs_search>();
const CommandHandler docs_pending_imports_handler = command_handler<docs_pending_imports>();
// Ignoring writes to the vault, yet it gets no message key, in line with its use of
// with_vault_handle.
const CommandHandler docs_ignore_source_handler = command_handler<docs_ignore_source>();
const CommandHandler docs_retry_source_handler =
    command_handler<docs_retry_source>(i18n::keys::backend::error::ipc_worker_failed_92fe928cef);
const CommandHandler docs_delete_handler = command_handler<docs_delete>(kDocsWorkerKey);
const CommandHandler docs_update_title_handler = command_handler<docs_update_title>(kDocsWorkerKey);
const CommandHandler docs_create_from_text_handler =
    command_handler<docs_create_from_text>(kDocsWorkerKey);

}  // namespace lorvex::gui
