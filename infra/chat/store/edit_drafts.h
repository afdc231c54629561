// Edit drafts (`chat_edit_draft`): per session and document, the proposed Markdown of an edit
// the assistant suggested, the text replacements that produced it and the version it was based
// on, with a revision counter; and the session's edit focus (`chat_edit_focus`), the document it
// last drafted an edit for. Plus the small helpers the draft commands use.
//
// Every operation holds the connection mutex for its whole run. A save is one transaction (the
// upsert that raises the revision inside the statement, the read-back and the focus update), so
// it leaves no partial state. Discarding a draft leaves the focus where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/document_edits.h"
#include "infra/library/document_reads.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

using chat::TextEdit;

struct EditDraft {
  std::string session_id;
  std::string document_id;
  std::string base_version_id;
  std::string markdown;
  std::vector<TextEdit> edits;
  std::int64_t revision = 0;
};

struct EditDraftSummary {
  std::string document_id;
  std::string title;
  std::string base_version_id;
  std::optional<std::int64_t> base_version_no;  // none when the base row is gone
  std::string head_version_id;                  // the document's newest version
  std::int64_t head_version_no = 0;
  std::int64_t revision = 0;
  std::int64_t edit_count = 0;
  std::string updated_at;
  bool stale = false;  // the base is not the newest version
};

struct EditFocus {
  std::string document_id;
  std::string title;
};

// The `edits` column: [{"old_text":..,"new_text":..},...], "[]" for none.
std::expected<std::string, vault::VaultError> serialize_text_edits(std::span<const TextEdit> edits);
// Strict: an array of objects with exactly `old_text` and `new_text` (or two-string arrays);
// failures are "edit draft payload is malformed: " + the reader's text.
std::expected<std::vector<TextEdit>, vault::VaultError> read_text_edits(std::string_view text);

std::expected<std::optional<EditDraft>, vault::VaultError> load_edit_draft(
    vault::Vault& vault, std::string_view session_id, std::string_view document_id);
// Inserts the draft at revision 1 or replaces it with revision + 1, and points the session's
// focus at the document; returns the revision after the save.
std::expected<std::int64_t, vault::VaultError> save_edit_draft(
    vault::Vault& vault, std::string_view session_id, std::string_view document_id,
    std::string_view base_version_id, std::string_view markdown, std::span<const TextEdit> edits);
// True when a draft was deleted.
std::expected<bool, vault::VaultError> delete_edit_draft(vault::Vault& vault,
                                                         std::string_view session_id,
                                                         std::string_view document_id);
std::expected<std::int64_t, vault::VaultError> count_edit_drafts(vault::Vault& vault,
                                                                 std::string_view session_id);
// The session's drafts (of one document when given), oldest change first. A draft whose
// document has no version at all is not listed.
std::expected<std::vector<EditDraftSummary>, vault::VaultError> list_edit_drafts_with_versions(
    vault::Vault& vault, std::string_view session_id,
    const std::optional<std::string>& document_id);
std::expected<std::optional<EditFocus>, vault::VaultError> load_edit_focus(
    vault::Vault& vault, std::string_view session_id);
// The id of the document's version with the highest number.
std::expected<std::optional<std::string>, vault::VaultError> latest_version_id(
    vault::Vault& vault, std::string_view document_id);
// On a connection the caller holds; the database no-rows error for an unknown version.
std::expected<std::int64_t, vault::VaultError> version_number(sqlite::Connection& conn,
                                                              std::string_view version_id);

// (added lines, removed lines) between two texts: lines split at LF (a CR before it dropped),
// the common leading and trailing lines taken off, the rest counted.
std::pair<std::size_t, std::size_t> count_changed_lines(std::string_view old_text,
                                                        std::string_view new_text);

// The brief used when a document's brief cannot be read: title "文档", empty category and status.
library::DocumentBrief default_document_brief(const vault::VaultError& error);

// "NoMatch { index: 2 }", "Ambiguous { index: 0, count: 2 }", "OutOfRange { index: 1, total: 9 }":
// the kind, then its fields, the index counted from 0.
std::string format_edit_failure(const chat::EditError& error);

}  // namespace lorvex::chat_store
