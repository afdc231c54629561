// Proposed new documents (`chat_create_draft`, per session and title) and proposed deletions
// (`chat_delete_draft`, per session and document) waiting for the user to commit or discard them.
//
// A create draft's Markdown is limited to 524,288 bytes; a save that would pass it is refused
// with CREATE_DRAFT_TOO_LARGE before anything is written, leaving a stored draft exactly as it
// was. Every operation holds the connection mutex for its whole run; a save is one transaction.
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

inline constexpr std::size_t kCreateDraftMaxBytes = 524'288;

struct CreateDraft {
  std::string id;  // "cdr-" + a UUID
  std::string session_id;
  std::string title;
  std::string category;  // a category name; empty for none
  std::string markdown;
  std::int64_t revision = 0;
  std::string updated_at;
};

struct CreateDraftSummary {
  std::string id;
  std::string title;
  std::string category;
  std::int64_t revision = 0;
  std::int64_t line_count = 0;  // LF characters + 1
  std::string updated_at;
};

struct DeleteDraft {
  std::string session_id;
  std::string document_id;
  std::string title;     // of the document
  std::string category;  // the document's category name, empty for none
  std::string reason;
  std::string updated_at;
};

std::expected<std::optional<CreateDraft>, vault::VaultError> load_create_draft(
    vault::Vault& vault, std::string_view session_id, std::string_view draft_id);
// Oldest change first.
std::expected<std::vector<CreateDraftSummary>, vault::VaultError> list_create_drafts(
    vault::Vault& vault, std::string_view session_id);
// Writes the session's draft of that title: new at revision 1, or replaced (or, with `append`,
// extended after a line feed) at revision + 1. Without a category the stored one is kept.
std::expected<CreateDraft, vault::VaultError> save_create_draft(
    vault::Vault& vault, std::string_view session_id, std::string_view title,
    const std::optional<std::string>& category, std::string_view markdown, bool append);
std::expected<std::int64_t, vault::VaultError> count_create_drafts(vault::Vault& vault,
                                                                   std::string_view session_id);

// None also when the document is gone.
std::expected<std::optional<DeleteDraft>, vault::VaultError> load_delete_draft(
    vault::Vault& vault, std::string_view session_id, std::string_view document_id);
std::expected<std::int64_t, vault::VaultError> count_delete_drafts(vault::Vault& vault,
                                                                   std::string_view session_id);

}  // namespace lorvex::chat_store
