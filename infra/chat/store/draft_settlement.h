// Settling the drafts the assistant proposed for the knowledge base: the session's list of pending
// edit, create and delete drafts, the comparison and replay of an edit draft, and the user's
// commit or discard of each kind, each leaving a record in the conversation (an assistant message
// ending with the hidden "<!--lorvex:doc_op:{...}-->" marker).
//
// Invariants the commits keep:
// - An edit commit writes its version only while the draft's base is still the document's newest
//   version, checked inside the very transaction that writes the version (which also takes the
//   number MAX(version_no) + 1 there): two commits against one document can never both write on
//   the same base, so a document's history never forks.
// - A delete commit deletes only on the user's commit, only while the proposal is still pending
//   and the document's newest version is the one the proposal was made against; the proposal's
//   check and the clean-up of the session's draft rows run inside the deletion's transaction.
// - A follow-up step after a committed change (removing the settled draft, the edit focus) that
//   fails writes one "Lorvex:" line to standard error and the commit still succeeds; a
//   conversation record that cannot be appended is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

inline constexpr std::string_view kEditDraftRevisionChanged = "EDIT_DRAFT_REVISION_CHANGED";
inline constexpr std::string_view kEditDraftBaseStale = "EDIT_DRAFT_BASE_STALE";
inline constexpr std::string_view kEditDraftBaseMissing = "EDIT_DRAFT_BASE_MISSING";

enum class DraftKind { edit, create, deletion };

// One pending draft of a session, as the draft list shows it.
struct DraftListEntry {
  DraftKind kind = DraftKind::edit;
  std::string key;          // the document id; the draft id of a create draft
  std::string document_id;  // empty for a create draft
  std::string title;
  std::string category;
  std::optional<std::int64_t> base_version_no;  // edit drafts; none when the base is gone
  std::int64_t head_version_no = 0;             // edit drafts
  std::int64_t revision = 1;
  std::int64_t edit_count = 0;
  std::int64_t line_count = 0;  // create drafts: line feeds + 1
  bool stale = false;
  std::string updated_at;
  std::string reason;  // delete drafts
};

// Edit drafts, then create drafts, then delete drafts, stably sorted by `updated_at`.
std::expected<std::vector<DraftListEntry>, vault::VaultError> list_session_drafts(
    vault::Vault& vault, std::string_view session_id);

struct EditDraftDiff {
  std::string document_id;
  std::string title;
  std::int64_t revision = 0;
  std::int64_t base_version_no = 0;
  std::string base_markdown;
  std::string draft_markdown;
};
std::expected<EditDraftDiff, vault::VaultError> diff_edit_draft(vault::Vault& vault,
                                                                std::string_view session_id,
                                                                std::string_view document_id);

struct EditDraftReplay {
  bool ok = true;
  std::optional<std::size_t> failed_index;  // 1-based
  std::optional<std::string> reason;        // "no_match" or "ambiguous_match"
};
// Re-bases a stale draft on the document's newest version by applying its edits again; a draft
// whose base is the newest version is left as it is.
std::expected<EditDraftReplay, vault::VaultError> replay_edit_draft(vault::Vault& vault,
                                                                    std::string_view session_id,
                                                                    std::string_view document_id);

struct EditDraftCommit {
  std::string version_id;
  std::int64_t version_no = 0;
};
// `revision` is the draft revision the user was shown.
std::expected<EditDraftCommit, vault::VaultError> commit_edit_draft(vault::Vault& vault,
                                                                    std::string_view session_id,
                                                                    std::string_view document_id,
                                                                    std::int64_t revision);
// True when a draft was removed.
std::expected<bool, vault::VaultError> discard_edit_draft(vault::Vault& vault,
                                                          std::string_view session_id,
                                                          std::string_view document_id);

struct CreateDraftCommit {
  std::string document_id;
  std::string version_id;
  std::string title;
};
// `title` replaces the draft's title when it is not blank; `category` (trimmed, possibly empty
// for none) replaces the draft's category when given.
std::expected<CreateDraftCommit, vault::VaultError> commit_create_draft(
    vault::Vault& vault, std::string_view session_id, std::string_view draft_id,
    std::int64_t revision, const std::optional<std::string>& title,
    const std::optional<std::string>& category);
std::expected<bool, vault::VaultError> discard_create_draft(vault::Vault& vault,
                                                            std::string_view session_id,
                                                            std::string_view draft_id);

std::expected<void, vault::VaultError> commit_delete_draft(vault::Vault& vault,
                                                           std::string_view session_id,
                                                           std::string_view document_id);
std::expected<bool, vault::VaultError> discard_delete_draft(vault::Vault& vault,
                                                            std::string_view session_id,
                                                            std::string_view document_id);

// Lines of a text: LF-terminated (a CR before the LF belongs to the ending), the rest a line only
// when not empty; an empty text has none.
std::size_t markdown_line_count(std::string_view text);

}  // namespace lorvex::chat_store
