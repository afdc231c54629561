// The push side of the collaboration family: the preview of one document, its confirmed push,
// the preview of every document and the confirmed batch, the live status of every binding, the
// bound documents, and one remote article's snapshot and status. Also the task centre's push
// resume and the chat's remote article source, installed with the handlers.
//
// A confirmed push never trusts the preview the page sends back: the single push builds the
// preview again and refuses one that changed (stale), the batch does the same per preview, and
// both re-check the account, the version, its assets and chunks before a task is recorded.
#include <map>
#include <nlohmann/json.hpp>

#include "gui/agent/task_centre.h"
#include "gui/chat/chat_documents.h"
#include "gui/command_family.h"
#include "gui/commands/collaboration_support.h"
#include "gui/vault_frame.h"
#include "infra/collaboration/category_runner.h"
#include "infra/collaboration/push_submit.h"
#include "infra/collaboration/wiki_articles.h"
#include "infra/collaboration/wiki_bindings.h"
#include "infra/i18n/format.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_sync_list.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
using collaboration::PushError;
using collaboration::PushPreview;

// Handed as the last argument to the three run_category_groups calls in this file, so the batch,
// the preview of all documents and the live status share one worker error.
CommandError panic_error() {
  return command_error("IPC_WORKER_PANIC", i18n::keys::backend::error::ipc_worker_panic_6bb8292e4e,
                       i18n::keys::backend::next::ipc_worker_panic_13417ccc7a, true);
}
// Answers a worker count of exactly 0. A negative count is refused earlier, by jobs_of, as a
// malformed argument; the commands check for 0 themselves, at the point where they need workers.
CommandError jobs_zero_error() {
  return command_error("INVALID_INPUT", i18n::keys::backend::error::invalid_input_fb978f1dea,
                       "error.invalid_input_next_step", false);
}
// The untranslated half of an entry's error: the message key and its parameters. message_of makes
// readable text from the same pair, so an entry that uses both must pass the same key and params
// to each.
json message_json(std::string_view key, const std::map<std::string, std::string>& params = {}) {
  return json{{"message_key", key}, {"params", params}};
}
// Copies the map into the argument list that format_message takes. The params map outlives the
// call, so an argument may refer to its strings without owning them.
std::string message_of(std::string_view key,
                       const std::map<std::string, std::string>& params = {}) {
  std::vector<i18n::MessageArg> args;
  for (const auto& [k, v] : params) args.push_back({k, v});
  return i18n::format_message(key, std::span<const i18n::MessageArg>(args));
}

// The entry message of a push failure of the batch preview.
std::pair<std::string, std::map<std::string, std::string>> push_error_message(const PushError& e) {
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when PushError gains a kind.
  switch (e.kind) {
    case PushError::Kind::Vault:
      return {"backend.collaboration.vault_failed", {}};
    case PushError::Kind::Collaboration:
      // The plan limit has a message of its own. The other remote codes share one message and are
      // told apart by the code word in its "code" parameter.
      if (e.code == chat::RemoteErrorCode::PlanLimitReached) {
        return {"backend.error.plan_limit_reached", {}};
      }
      return {"backend.collaboration.request_failed",
              {{"code", std::string(chat::remote_error_code_word(e.code))}}};
    case PushError::Kind::NoVersion:
      return {"backend.collaboration.no_version", {}};
    case PushError::Kind::IntegrityFailed:
      return {"backend.collaboration.integrity_failed", {}};
    case PushError::Kind::ConfirmationRequired:
      return {"backend.collaboration.confirmation_required", {}};
    case PushError::Kind::TargetInvalid:
      return {"backend.collaboration.target_invalid", {}};
    case PushError::Kind::RemoteConflict:
      return {"backend.collaboration.remote_conflict", {}};
    case PushError::Kind::Serialization:
      return {"backend.collaboration.serialization_failed", {}};
  }
  // Reached only if kind holds a value outside the enumerators; it gives the same message as a
  // serialization failure.
  return {"backend.collaboration.serialization_failed", {}};
}

// Turns the optional jobs argument into a worker count: absent gives 8, -1 is rejected, 3 gives 3.
// Zero passes through, so each caller has to test for it before it starts workers.
std::expected<std::size_t, Rejection> jobs_of(std::string_view command,
                                              const std::optional<std::int64_t>& jobs) {
  // The sign must be tested before the cast below, because -1 cast to std::size_t would become the
  // largest possible worker count.
  if (jobs && *jobs < 0)
    return std::unexpected(Rejection::text(invalid_args_text(command, "jobs", "expected a u64")));
  return static_cast<std::size_t>(jobs.value_or(8));
}

// Makes a blank value the same as a missing one: absent and "  " both give nullopt, while " Notes
// " gives "Notes". Callers can then test presence alone.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string t(helpers::trim_white_space(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Builds the preview of one document and records nothing itself. The page later hands the returned
// JSON back to collab_push_execute, or in a list to collab_execute_push_batch, so
// push_preview_json and read_push_preview must stay in step.
CommandResult collab_push_preview(CommandContext& ctx, const args::collab_push_preview& args) {
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    // The reference given to the callback is left unnamed because collaboration_context takes the
    // vault handle; the handle is therefore fetched from the slot.
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    const std::string doc(helpers::trim_white_space(args.documentId));
    const std::string category(helpers::trim_white_space(args.targetCategoryId));
    const auto name = trimmed_or_none(args.targetCategoryName);
    // The target may be given by id or by name, so an empty category id is accepted as long as a
    // name that isn't blank comes with it. A missing document id is refused in either case.
    if (doc.empty() || (category.empty() && !name)) {
      return std::unexpected(command_error("INVALID_INPUT",
                                           i18n::keys::backend::error::invalid_input_995da1191a,
                                           "error.invalid_input_next_step", false));
    }
    auto preview =
        collaboration::preview_push(collaboration_context(ctx.state, *vault), doc, category, name,
                                    args.targetArticleId, args.specifiedOp);
    if (!preview) return std::unexpected(push_error_to_command_error(preview.error()));
    return collaboration::push_preview_json(*preview);
  });
}

// Parses the returned preview before the vault is entered, so a malformed one is rejected as a bad
// argument whether or not a vault is open.
CommandResult collab_push_execute(CommandContext& ctx, const args::collab_push_execute& args) {
  auto preview = collaboration::read_push_preview(args.preview);
  if (!preview) {
    return std::unexpected(
        Rejection::text(invalid_args_text("collab_push_execute", "preview", preview.error())));
  }
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    // The confirm flag is passed on and not tested here; a refusal comes back as a push error and
    // goes through push_error_to_command_error like the other failures.
    auto outcome = collaboration::submit_fresh_push(collaboration_context(ctx.state, *vault),
                                                    *preview, args.confirm);
    if (!outcome) return std::unexpected(push_error_to_command_error(outcome.error()));
    return collaboration::push_outcome_json(*outcome);
  });
}

// Runs a list of reviewed previews and answers one entry per preview that was worked on. The order
// of checks decides which error the caller sees: arguments first, then the gate, the confirmation,
// the zero worker count and last the open vault.
CommandResult collab_execute_push_batch(CommandContext& ctx,
                                        const args::collab_execute_push_batch& args) {
  constexpr std::string_view kName = "collab_execute_push_batch";
  // The test is needed because nlohmann::json also iterates over objects and null: null would pass
  // as an empty list and answer a confirmed batch with no entries.
  if (!args.previews.is_array()) {
    return std::unexpected(
        Rejection::text(invalid_args_text(kName, "previews", "expected a list")));
  }
  std::vector<PushPreview> previews;
  // The whole list is parsed before any push starts, so one malformed preview refuses the batch
  // instead of leaving it half done.
  for (const auto& v : args.previews) {
    auto p = collaboration::read_push_preview(v);
    if (!p)
      return std::unexpected(Rejection::text(invalid_args_text(kName, "previews", p.error())));
    previews.push_back(std::move(*p));
  }
  auto jobs = jobs_of(kName, args.jobs);
  if (!jobs) return std::unexpected(jobs.error());
  // The guard is a local of the function, so the shared entry is held until the batch has finished
  // and its answer is built. Narrowing its scope would let the workers' calls run outside the
  // gate.
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!args.confirm) {
    return std::unexpected(
        command_error("USER_CONFIRMATION_REQUIRED",
                      i18n::keys::backend::error::user_confirmation_required_97c1f75bf2,
                      i18n::keys::backend::next::user_confirmation_required_9197cfeaf6, false));
  }
  if (*jobs == 0) return std::unexpected(jobs_zero_error());
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  const auto remote = collaboration_context(ctx.state, *vault);
  // The work answers a vector because run_category_groups is shared with collab_push_all, where
  // one item is a whole category and gives many entries. Here one preview gives exactly one.
  std::function<std::expected<std::vector<json>, CommandError>(const PushPreview&)> work =
      [&](const PushPreview& p) -> std::expected<std::vector<json>, CommandError> {
    // A failed push is returned as data inside the entry and not as the CommandError of the work,
    // so its cause stays attached to its document.
    auto e = collaboration::execute_reviewed_preview(remote, p);
    std::map<std::string, std::string> params;
    // The result carries at most one named parameter, while message_of and message_json take a
    // map.
    if (e.param) params[e.param->first] = e.param->second;
    json entry{
        {"document_id", e.document_id},
        {"skipped", e.skipped},
        {"outcome", e.outcome ? collaboration::push_outcome_json(*e.outcome) : json(nullptr)},
        {"error", nullptr},
        {"error_presentation", nullptr}};
    // Without a message key both error fields stay null. With one, the text is the result's own
    // error if it has one, otherwise the formatted message; the presentation comes from the key in
    // both cases.
    if (e.message_key) {
      entry["error"] = e.error ? *e.error : message_of(*e.message_key, params);
      entry["error_presentation"] = message_json(*e.message_key, params);
    }
    return std::vector<json>{std::move(entry)};
  };
  auto entries = collaboration::run_category_groups<PushPreview, json, CommandError>(
      previews, *jobs, work, panic_error());
  if (!entries) return std::unexpected(entries.error());
  return json{{"confirmed", true}, {"entries", std::move(*entries)}};
}

// The documents that share one target category. Grouping them lets the remote check ask about many
// documents of a category in one call.
struct PushGroup {
  std::string category_id;
  std::vector<std::string> documents;
};

// Previews the push of all listed documents in three stages: choose a category for each document,
// group the documents by category, then check and resolve each group in a worker. Documents that
// drop out in the first stage still get an entry, so the page can show why they are missing from
// the push.
CommandResult collab_push_all(CommandContext& ctx, const args::collab_push_all& args) {
  auto jobs = jobs_of("collab_push_all", args.jobs);
  if (!jobs) return std::unexpected(jobs.error());
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (*jobs == 0) return std::unexpected(jobs_zero_error());
  // This command only previews, so a confirmed call is refused outright. The confirmed step is
  // collab_execute_push_batch, which takes the previews themselves.
  if (args.confirm) {
    return std::unexpected(command_error("INVALID_INPUT",
                                         i18n::keys::backend::error::invalid_input_d15d8707a1,
                                         "error.invalid_input_next_step", false));
  }
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  vault::Vault& v = **vault;
  auto session = collaboration::load_collaboration_session(v);
  // The session has two layers: the outer one fails when it can't be loaded, the inner one is
  // empty when no account is connected. Both must be passed before (*session)-> is used below.
  if (!session) {
    return std::unexpected(command_error("COLLAB_ERROR",
                                         i18n::keys::backend::error::collab_error_064a6b3ce3,
                                         i18n::keys::backend::next::collab_error_2bbfb75d79, true));
  }
  if (!*session) {
    return std::unexpected(command_error(
        "ACCOUNT_NOT_CONNECTED", i18n::keys::backend::error::account_not_connected_a2ac70d984,
        i18n::keys::backend::next::account_not_connected_6116357be0, false));
  }
  auto bindings = collaboration::list_active_wiki_bindings(v);
  if (!bindings) return std::unexpected(map_vault_error(bindings.error()));
  auto documents = library::list_documents_with_sync(v);
  if (!documents) return std::unexpected(map_vault_error(documents.error()));
  // Starts with the documents refused before any remote call; the entries of the groups are
  // appended at the end, so refusals come first in the answer.
  json rejected = json::array();
  // An ordered map, so the groups are handed to the workers in order of category id.
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& row : *documents) {
    const std::string& id = row.document.id;
    auto versions = library::list_document_versions(v, id);
    // A failed read ends the whole command, whereas a document that simply has no versions only
    // gets a rejected entry and the loop goes on.
    if (!versions) return std::unexpected(map_vault_error(versions.error()));
    // Writes an entry with the same six fields as the group work below, so the page can read both
    // kinds alike. The category is null because none has been settled at this point.
    auto reject = [&](std::string_view key, std::map<std::string, std::string> params) {
      rejected.push_back(json{{"document_id", id},
                              {"category_id", nullptr},
                              {"preview", nullptr},
                              {"outcome", nullptr},
                              {"error", message_of(key, params)},
                              {"error_presentation", message_json(key, params)}});
    };
    if (versions->empty()) {
      reject("backend.collaboration.no_versions", {{"status", row.document.content_status}});
      continue;
    }
    // A category given by the caller applies to all documents and takes precedence over their
    // bindings; the bindings are searched only without one.
    std::optional<std::string> category = args.categoryId;
    if (!category) {
      for (const auto& b : *bindings) {
        // A binding counts only if both the account session and the tenant match the connected
        // account. One made under another account leaves the document unbound here. The first
        // match wins.
        if (b.document_id == id && b.account_session_id == (*session)->id &&
            b.tenant_id == (*session)->tenant_id) {
          category = b.target_category_id;
          break;
        }
      }
    }
    if (!category) {
      reject("backend.collaboration.unbound_document", {});
      continue;
    }
    groups[*category].push_back(id);
  }
  std::vector<PushGroup> list;
  // The key of a map entry is const and gets copied; the document list is moved out, which is fine
  // because groups isn't read again.
  for (auto& [c, d] : groups) list.push_back({c, std::move(d)});
  const auto remote = collaboration_context(ctx.state, *vault);
  const bool force = args.force;
  std::function<std::expected<std::vector<json>, CommandError>(const PushGroup&)> work =
      [&](const PushGroup& g) -> std::expected<std::vector<json>, CommandError> {
    // Prepare every document, check the prepared ones in calls of at most 100, resolve each.
    std::vector<std::expected<collaboration::PushCandidate, PushError>> candidates;
    // Holds only the documents that could be prepared, so its positions differ from those of
    // candidates, which keeps one slot per document. With three documents of which the second
    // fails, candidates has 3 elements and items 2.
    std::vector<collaboration::ArticleCheckItem> items;
    for (const auto& id : g.documents) {
      candidates.push_back(collaboration::build_push_candidate(v, id, g.category_id));
      if (candidates.back())
        items.push_back(collaboration::candidate_check_item(*candidates.back(), std::nullopt));
    }
    std::vector<collaboration::ArticleCheckResultRow> rows;
    std::optional<chat::RemoteErrorCode> failure;
    // For 250 items the calls cover 0 to 99, 100 to 199 and 200 to 249; std::min cuts the last one
    // short. The first failed call stops the loop, and with no items no call is made.
    for (std::size_t start = 0; start < items.size() && !failure; start += 100) {
      const std::vector<collaboration::ArticleCheckItem> batch(
          items.begin() + static_cast<std::ptrdiff_t>(start),
          items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), start + 100)));
      auto answer =
          collaboration::check_remote_articles(remote, g.category_id, std::nullopt, batch);
      if (!answer) {
        failure = answer.error();
      } else {
        for (auto& r : *answer) rows.push_back(std::move(r));
      }
    }
    std::vector<json> entries;
    for (std::size_t i = 0; i < g.documents.size(); ++i) {
      // Only a placeholder, since expected needs a value to start from; each branch below replaces
      // it.
      std::expected<PushPreview, PushError> preview = std::unexpected(PushError{});
      // A failed check answers for the whole group: the rows of earlier successful calls are
      // dropped, and a document whose preparation failed also shows the remote error.
      if (failure) {
        preview = std::unexpected(PushError::of_remote(*failure));
      } else if (!candidates[i]) {
        preview = std::unexpected(candidates[i].error());
      } else {
        const collaboration::ArticleCheckResultRow* row = nullptr;
        // Rows are matched by document id and not by position, because documents that failed
        // preparation were not sent and the rows may be fewer than the documents.
        for (const auto& r : rows) {
          if (r.document_id == g.documents[i]) {
            row = &r;
            break;
          }
        }
        // The check succeeded but said nothing about this document. Treating that as an integrity
        // failure avoids guessing whether the article exists.
        if (!row) {
          preview = std::unexpected(PushError::of_remote(chat::RemoteErrorCode::IntegrityFailure));
        } else {
          // The candidate is moved out, so candidates[i] must not be read after this; each index
          // is visited once.
          preview = collaboration::resolve_push_target(std::move(*candidates[i]), *row,
                                                       std::nullopt, std::nullopt);
          // With force, a document that would be skipped is offered as an update. Other operations
          // and failed previews are left as they are.
          if (preview && force && preview->operation == "skip") preview->operation = "update";
        }
      }
      json entry{{"document_id", g.documents[i]},
                 {"category_id", g.category_id},
                 {"preview", nullptr},
                 {"outcome", nullptr},
                 {"error", nullptr},
                 {"error_presentation", nullptr}};
      if (preview) {
        entry["preview"] = collaboration::push_preview_json(*preview);
      } else {
        // The two error fields differ on purpose of use: "error" carries the debug text of the
        // failure, "error_presentation" the message key and parameters for display.
        const auto [key, params] = push_error_message(preview.error());
        entry["error"] = collaboration::push_error_debug_text(preview.error());
        entry["error_presentation"] = message_json(key, params);
      }
      entries.push_back(std::move(entry));
    }
    return entries;
  };
  auto previewed = collaboration::run_category_groups<PushGroup, json, CommandError>(
      list, *jobs, work, panic_error());
  if (!previewed) return std::unexpected(previewed.error());
  // Adds the group results behind the early refusals, which makes one list with one shape of
  // entry.
  for (auto& e : *previewed) rejected.push_back(std::move(e));
  // dry_run repeats the caller's argument, while confirmed is fixed to false because a confirmed
  // call was refused above.
  return json{{"dry_run", args.dryRun}, {"confirmed", false}, {"entries", std::move(rejected)}};
}

// Shows the bindings of the connected account, either from local data alone or with a live status
// fetched for each. The live path also stores the fetched status in the vault, so it writes as
// well as reads.
CommandResult collab_status_all(CommandContext& ctx, const args::collab_status_all& args) {
  auto jobs = jobs_of("collab_status_all", args.jobs);
  if (!jobs) return std::unexpected(jobs.error());
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    vault::Vault& v = **vault;
    auto session = collaboration::load_collaboration_session(v);
    if (!session) {
      return std::unexpected(
          command_error("COLLAB_ERROR", i18n::keys::backend::error::collab_error_064a6b3ce3,
                        i18n::keys::backend::next::collab_error_2bbfb75d79, true));
    }
    if (!*session) {
      return std::unexpected(command_error(
          "ACCOUNT_NOT_CONNECTED", i18n::keys::backend::error::account_not_connected_a2ac70d984,
          i18n::keys::backend::next::account_not_connected_72e39d9c56, false));
    }
    auto all = collaboration::list_active_wiki_bindings(v);
    if (!all) return std::unexpected(map_vault_error(all.error()));
    std::vector<collaboration::RemoteWikiBinding> kept;
    for (auto& b : *all) {
      // Keeps only bindings of the current session and tenant, as the live requests below are made
      // with that account. The bindings are moved, so the full list must not be used afterwards.
      if (b.account_session_id == (*session)->id && b.tenant_id == (*session)->tenant_id) {
        kept.push_back(std::move(b));
      }
    }
    // The cached answer makes no remote request and needs no workers. It returns before the zero
    // check, so jobs of 0 is accepted here and refused only for the live status.
    if (args.cached) {
      json entries = json::array();
      for (const auto& b : kept) {
        entries.push_back(json{{"binding", collaboration::wiki_binding_json(b)},
                               {"live", nullptr},
                               {"error", nullptr},
                               {"error_presentation", nullptr}});
      }
      return json{{"cached", true}, {"entries", std::move(entries)}};
    }
    if (*jobs == 0) return std::unexpected(jobs_zero_error());
    const auto remote = collaboration_context(ctx.state, *vault);
    // Named copies that the work captures by reference; they live until run_category_groups has
    // returned.
    const std::string session_id = (*session)->id, tenant = (*session)->tenant_id;
    std::function<std::expected<std::vector<json>, CommandError>(
        const collaboration::RemoteWikiBinding&)>
        work = [&](const collaboration::RemoteWikiBinding& b)
        -> std::expected<std::vector<json>, CommandError> {
      json entry{{"binding", collaboration::wiki_binding_json(b)},
                 {"live", nullptr},
                 {"error", nullptr},
                 {"error_presentation", nullptr}};
      auto live = collaboration::fetch_remote_article_status(remote, b.target_article_id);
      // A remote failure stays in the entry of its binding: the variant name as error, and a
      // display message in which only the plan limit has its own key. The cached status isn't
      // touched in this case.
      if (!live) {
        entry["error"] = std::string(collaboration::remote_error_variant_name(live.error()));
        entry["error_presentation"] =
            live.error() == chat::RemoteErrorCode::PlanLimitReached
                ? message_json("backend.error.plan_limit_reached")
                : message_json("backend.collaboration.request_failed",
                               {{"code", std::string(chat::remote_error_code_word(live.error()))}});
        return std::vector<json>{std::move(entry)};
      }
      // The local cache is written before the live status goes into the entry. A failed write is
      // returned as the CommandError of the work, unlike a remote failure, because it concerns the
      // vault and not one article.
      if (!collaboration::update_sync_status_cache(v, session_id, tenant, b.target_category_id,
                                                   b.target_article_id, live->save_status,
                                                   live->index_status)) {
        return std::unexpected(
            command_error("STATUS_CACHE_UPDATE_FAILED",
                          i18n::keys::backend::error::status_cache_update_failed_4cae3d6382,
                          i18n::keys::backend::next::status_cache_update_failed_093698acc4, true));
      }
      entry["live"] = collaboration::article_summary_json(*live);
      return std::vector<json>{std::move(entry)};
    };
    auto entries =
        collaboration::run_category_groups<collaboration::RemoteWikiBinding, json, CommandError>(
            kept, *jobs, work, panic_error());
    if (!entries) return std::unexpected(entries.error());
    return json{{"cached", false}, {"entries", std::move(*entries)}};
  });
}

// Lists bindings from the vault alone, without loading a session. Unlike collab_status_all it
// doesn't filter by account, so bindings made under other accounts appear too.
CommandResult collab_list_local_articles(CommandContext& ctx,
                                         const args::collab_list_local_articles& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto bindings = collaboration::list_active_wiki_bindings(v);
    if (!bindings) return std::unexpected(map_vault_error(bindings.error()));
    // Started as an array so that no match answers [] and not null, which a default json would
    // give.
    json out = json::array();
    for (const auto& b : *bindings) {
      // Without a category argument nothing is filtered; with one, the id must match exactly, as
      // it isn't trimmed here.
      if (args.categoryId && b.target_category_id != *args.categoryId) continue;
      out.push_back(collaboration::wiki_binding_json(b));
    }
    return out;
  });
}

// The shared frame of the snapshot and status reads: opens the vault, trims the article id,
// refuses an empty one, and turns a remote code into a command error. Fetch gets the context and
// the trimmed id and must return expected<json, RemoteErrorCode>.
template <class Fetch>
CommandResult article_read(const AppState& state, const std::string& raw_id,
                           std::string_view fallback_code, Fetch&& fetch) {
  return with_open_vault(state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    const std::string id(helpers::trim_white_space(raw_id));
    if (id.empty()) {
      return std::unexpected(command_error("INVALID_INPUT",
                                           i18n::keys::backend::error::invalid_input_b144966213,
                                           "error.invalid_input_next_step", false));
    }
    auto answer = fetch(collaboration_context(state, *vault), id);
    if (!answer) {
      // The caller chooses only the fallback code, SNAPSHOT_FAILED or STATUS_FAILED; both commands
      // share the two message keys.
      return std::unexpected(remote_code_error(
          answer.error(), {fallback_code, i18n::keys::backend::error::status_failed_f06bc194b7,
                           i18n::keys::backend::next::status_failed_6c130310e5}));
    }
    return *answer;
  });
}

// The callback converts the snapshot to JSON itself, so article_read needs to know nothing of the
// remote types and can serve both commands.
CommandResult collab_article_snapshot(CommandContext& ctx,
                                      const args::collab_article_snapshot& args) {
  return article_read(ctx.state, args.wikiArticleId, "SNAPSHOT_FAILED",
                      [](const collaboration::RemoteContext& c,
                         const std::string& id) -> std::expected<json, chat::RemoteErrorCode> {
                        auto s = collaboration::fetch_article_snapshot(c, id);
                        if (!s) return std::unexpected(s.error());
                        return collaboration::article_snapshot_json(*s);
                      });
}

// Reads the live status of one article. Unlike collab_status_all it doesn't write the result to
// the sync status cache.
CommandResult collab_article_status(CommandContext& ctx, const args::collab_article_status& args) {
  return article_read(ctx.state, args.wikiArticleId, "STATUS_FAILED",
                      [](const collaboration::RemoteContext& c,
                         const std::string& id) -> std::expected<json, chat::RemoteErrorCode> {
                        auto s = collaboration::fetch_remote_article_status(c, id);
                        if (!s) return std::unexpected(s.error());
                        return collaboration::article_summary_json(*s);
                      });
}

// The chat's remote wiki references read the article through the same client.
class CollaborationArticleSource final : public RemoteArticleSource {
 public:
  // Weak handles: the process-wide slot must not keep a program's state alive after it ended.
  explicit CollaborationArticleSource(const AppState& state)
      : vault_slot_(state.vault_slot), secrets_(state.secrets) {}
  // The vault passed in is ignored: the context needs the handle from the slot, so the article is
  // read with the vault that is open at the time of the call.
  std::expected<ArticleSnapshot, RemoteErrorCode> fetch_article_snapshot(
      vault::Vault&, std::string_view article_id) override {
    // The locked pointers are held to the end of the call, so the slot and the secret store can't
    // be destroyed during the fetch.
    auto slot = vault_slot_.lock();
    auto secrets = secrets_.lock();
    // A state that has ended and a vault that isn't open both answer account_not_connected, so the
    // chat sees a missing connection and not a remote fault.
    if (!slot || !secrets) return std::unexpected(RemoteErrorCode::account_not_connected);
    auto vault = require_open_vault(*slot);
    if (!vault) return std::unexpected(RemoteErrorCode::account_not_connected);
    auto s =
        collaboration::fetch_article_snapshot(collaboration_context(secrets, *vault), article_id);
    if (!s) {
      // Translates between two separate enums: the client's chat::RemoteErrorCode and the
      // RemoteErrorCode of the article source. Codes without a case of their own, such as
      // PlanLimitReached and IntegrityFailure, become remote_failure, so a new client code lands
      // there until it gets a case.
      switch (s.error()) {
        case chat::RemoteErrorCode::AccountNotConnected:
          return std::unexpected(RemoteErrorCode::account_not_connected);
        case chat::RemoteErrorCode::CredentialExpired:
          return std::unexpected(RemoteErrorCode::credential_expired);
        case chat::RemoteErrorCode::AccountIdentityChanged:
          return std::unexpected(RemoteErrorCode::account_identity_changed);
        case chat::RemoteErrorCode::NetworkUnavailable:
          return std::unexpected(RemoteErrorCode::network_unavailable);
        case chat::RemoteErrorCode::PermissionDenied:
          return std::unexpected(RemoteErrorCode::permission_denied);
        default:
          return std::unexpected(RemoteErrorCode::remote_failure);
      }
    }
    return ArticleSnapshot{s->title, s->markdown};
  }

 private:
  std::weak_ptr<VaultSlot> vault_slot_;
  std::weak_ptr<platform::SecretStore> secrets_;
};

}  // namespace

// The source takes only weak handles from state and doesn't keep the reference, so state may go
// out of scope after this call.
void install_collaboration_services(const AppState& state) {
  install_remote_article_source(std::make_shared<CollaborationArticleSource>(state));
}

// Each handler ties a command function to the message key for a failed worker. The two executing
// commands and collab_push_all also pass a key for the next step.
const CommandHandler collab_push_preview_handler =
    command_handler<collab_push_preview>(i18n::keys::backend::error::ipc_worker_failed_61f1f0d8e4);
const CommandHandler collab_push_execute_handler =
    command_handler<collab_push_execute>(i18n::keys::backend::error::ipc_worker_failed_b956552e9d,
                                         i18n::keys::backend::next::ipc_worker_failed_4027dd6224);
const CommandHandler collab_execute_push_batch_handler = command_handler<collab_execute_push_batch>(
    i18n::keys::backend::error::ipc_worker_failed_9a97bf8bbb,
    i18n::keys::backend::next::ipc_worker_failed_4027dd6224);
const CommandHandler collab_push_all_handler =
    command_handler<collab_push_all>(i18n::keys::backend::error::ipc_worker_failed_6eaefa0ea5,
                                     i18n::keys::backend::next::ipc_worker_failed_4027dd6224);
const CommandHandler collab_status_all_handler =
    command_handler<collab_status_all>(i18n::keys::backend::error::ipc_worker_failed_3f8a6df73c);
// Passes no message keys, so command_handler's defaults apply.
const CommandHandler collab_list_local_articles_handler =
    command_handler<collab_list_local_articles>();
// The snapshot and status handlers share one worker failure key, so a change to its text shows in
// both.
const CommandHandler collab_article_snapshot_handler = command_handler<collab_article_snapshot>(
    i18n::keys::backend::error::ipc_worker_failed_f6aedfe1c4);
const CommandHandler collab_article_status_handler = command_handler<collab_article_status>(
    i18n::keys::backend::error::ipc_worker_failed_f6aedfe1c4);

}  // namespace lorvex::gui
