// The commands behind the chat's draft bar: the session's pending knowledge-base drafts, the
// comparison and replay of an edit draft, and the commit or discard of each kind of draft. The
// work is the chat store's (infra/chat/store/draft_settlement.h); these bodies only word it.
//
// Only the three commits change the library, so only they take the vault access gate on its
// shared side; the views, lists, replays and discards need just an open vault.
#include <nlohmann/json.hpp>

#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/draft_settlement.h"
#include "infra/chat/store/store_errors.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
using chat_store::DraftKind;

// These words are the `kind` values the front end receives, so they are part of the command's
// contract. `DraftKind::deletion` is sent as "delete", not under its enumerator name.
std::string_view kind_word(DraftKind kind) {
  switch (kind) {
    case DraftKind::edit:
      return "edit";
    case DraftKind::create:
      return "create";
    case DraftKind::deletion:
      return "delete";
  }
  // Reached only for a value outside the three enumerators. The switch has no default, so a
  // compiler that checks switches can point out a newly added kind.
  return "edit";
}

// All three kinds share one row shape, so fields that do not apply are still sent: a create draft
// has an empty `documentId`, and an absent base version becomes null rather than a missing key.
json draft_entry_json(const chat_store::DraftListEntry& e) {
  json out = {{"kind", kind_word(e.kind)},
              {"key", e.key},
              {"documentId", e.document_id},
              {"title", e.title},
              {"category", e.category},
              {"baseVersionNo", e.base_version_no ? json(*e.base_version_no) : json(nullptr)},
              {"headVersionNo", e.head_version_no},
              {"revision", e.revision},
              {"editCount", e.edit_count},
              {"lineCount", e.line_count},
              {"stale", e.stale},
              {"updatedAt", e.updated_at}};
  // `reason` is the one optional key. It is left out when empty or when the draft is not a
  // deletion, so a reader must test for its presence.
  if (e.kind == DraftKind::deletion && !e.reason.empty()) out["reason"] = e.reason;
  return out;
}

// Despite the name, the list covers create and delete drafts as well as edits; the `kind` of each
// row tells them apart.
CommandResult chat_edit_drafts(CommandContext& ctx, const args::chat_edit_drafts& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto drafts = chat_store::list_session_drafts(v, args.sessionId);
    if (!drafts) return std::unexpected(map_vault_error(drafts.error()));
    // Starting from an explicit array makes a session without drafts return [], where a
    // default-constructed json would return null.
    json out = json::array();
    for (const auto& e : *drafts) out.push_back(draft_entry_json(e));
    return out;
  });
}

// Sends both full texts and leaves the line comparison to the caller. The `revision` sent along is
// the one a later commit has to name.
CommandResult chat_edit_draft_diff(CommandContext& ctx, const args::chat_edit_draft_diff& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto diff = chat_store::diff_edit_draft(v, args.sessionId, args.documentId);
    if (!diff) return std::unexpected(map_vault_error(diff.error()));
    return json{{"documentId", diff->document_id},     {"title", diff->title},
                {"revision", diff->revision},          {"baseVersionNo", diff->base_version_no},
                {"baseMarkdown", diff->base_markdown}, {"draftMarkdown", diff->draft_markdown}};
  });
}

// Reapplies the draft's edits to the document's current version. Success moves the draft onto that
// version and raises its revision, so the caller must fetch the new revision before committing.
CommandResult chat_edit_draft_replay(CommandContext& ctx,
                                     const args::chat_edit_draft_replay& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto replay = chat_store::replay_edit_draft(v, args.sessionId, args.documentId);
    if (!replay) return std::unexpected(map_vault_error(replay.error()));
    // An edit that no longer applies is an ordinary result with `ok` false, not a failed command;
    // only a store error takes the branch above. `failedIndex` and `reason` are null when the
    // store gives none.
    return json{{"ok", replay->ok},
                {"failedIndex", replay->failed_index ? json(*replay->failed_index) : json(nullptr)},
                {"reason", replay->reason ? json(*replay->reason) : json(nullptr)}};
  });
}

// `revision` ties the commit to the text the user looked at: if the draft has changed since, for
// example through a replay, the store refuses it. A draft whose base version is no longer the head
// is refused too.
CommandResult chat_edit_draft_commit(CommandContext& ctx,
                                     const args::chat_edit_draft_commit& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto commit = chat_store::commit_edit_draft(v, args.sessionId, args.documentId, args.revision);
    if (!commit) return std::unexpected(map_vault_error(commit.error()));
    return json{{"versionId", commit->version_id}, {"versionNo", commit->version_no}};
  });
}

// Returns whether a draft was there to remove. Discarding twice is therefore no error: the first
// call gives true, the second false.
CommandResult chat_edit_draft_discard(CommandContext& ctx,
                                      const args::chat_edit_draft_discard& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto removed = chat_store::discard_edit_draft(v, args.sessionId, args.documentId);
    if (!removed) return std::unexpected(map_vault_error(removed.error()));
    return json(*removed);
  });
}

CommandResult chat_create_draft_view(CommandContext& ctx,
                                     const args::chat_create_draft_view& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto draft = chat_store::load_create_draft(v, args.sessionId, args.draftId);
    if (!draft) return std::unexpected(map_vault_error(draft.error()));
    // The load has two layers: the outer one carries a store error, the inner one is empty when no
    // such draft exists. The empty case must be turned into an error before the draft is
    // dereferenced below.
    if (!*draft) return std::unexpected(map_vault_error(chat_store::edit_draft_not_found()));
    return json{{"key", (*draft)->id},
                {"title", (*draft)->title},
                {"revision", (*draft)->revision},
                {"markdown", (*draft)->markdown}};
  });
}

// The title and category come from the user's call, not from the model's proposal. The title
// returned is the stored one, which can differ from the argument: " Luna " comes back as "Luna".
CommandResult chat_create_draft_commit(CommandContext& ctx,
                                       const args::chat_create_draft_commit& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto commit = chat_store::commit_create_draft(v, args.sessionId, args.draftId, args.revision,
                                                  args.title, args.category);
    if (!commit) return std::unexpected(map_vault_error(commit.error()));
    return json{{"documentId", commit->document_id},
                {"versionId", commit->version_id},
                {"title", commit->title}};
  });
}

CommandResult chat_create_draft_discard(CommandContext& ctx,
                                        const args::chat_create_draft_discard& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto removed = chat_store::discard_create_draft(v, args.sessionId, args.draftId);
    if (!removed) return std::unexpected(map_vault_error(removed.error()));
    return json(*removed);
  });
}

// Unlike the other two commits this one takes no revision. A missing draft is an error, so the
// result is true or a refusal, never false.
CommandResult chat_delete_draft_commit(CommandContext& ctx,
                                       const args::chat_delete_draft_commit& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto done = chat_store::commit_delete_draft(v, args.sessionId, args.documentId);
    if (!done) return std::unexpected(map_vault_error(done.error()));
    return json(true);
  });
}

// Removes only the proposal; the document it named stays in the library.
CommandResult chat_delete_draft_discard(CommandContext& ctx,
                                        const args::chat_delete_draft_discard& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto removed = chat_store::discard_delete_draft(v, args.sessionId, args.documentId);
    if (!removed) return std::unexpected(map_vault_error(removed.error()));
    return json(*removed);
  });
}

// Given to the handlers of the three commits; the other handlers are made without a key.
constexpr std::string_view kCommitWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_04c688f057;

}  // namespace

// Each body is bound to its handler at compile time as a template argument. The bodies have
// internal linkage, so these objects are what the rest of the program can reach, and being const
// they need a visible extern declaration to be shared.
const CommandHandler chat_edit_drafts_handler = command_handler<chat_edit_drafts>();
const CommandHandler chat_edit_draft_diff_handler = command_handler<chat_edit_draft_diff>();
const CommandHandler chat_edit_draft_replay_handler = command_handler<chat_edit_draft_replay>();
const CommandHandler chat_edit_draft_commit_handler =
    command_handler<chat_edit_draft_commit>(kCommitWorkerKey);
const CommandHandler chat_edit_draft_discard_handler = command_handler<chat_edit_draft_discard>();
const CommandHandler chat_create_draft_view_handler = command_handler<chat_create_draft_view>();
const CommandHandler chat_create_draft_commit_handler =
    command_handler<chat_create_draft_commit>(kCommitWorkerKey);
const CommandHandler chat_create_draft_discard_handler =
    command_handler<chat_create_draft_discard>();
const CommandHandler chat_delete_draft_commit_handler =
    command_handler<chat_delete_draft_commit>(kCommitWorkerKey);
const CommandHandler chat_delete_draft_discard_handler =
    command_handler<chat_delete_draft_discard>();

}  // namespace lorvex::gui
