// New-document drafts: the one procedure through which a tool that wrote the text of a new
// document (kb_create, and the fill and template tools) stores it as a create draft of the chat
// session. It checks the scope, that no document already has the title, the category (never
// created here), and the session's limit of pending drafts, then saves; the user creates the
// document from the draft later. A failure stores nothing and comes back as the outcome the
// calling tool returns unchanged.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/store_errors.h"
#include "infra/chat/tools/tool.h"
#include "infra/library/category_store.h"
#include "infra/vault/vault_error.h"

namespace lorvex::tools {

inline constexpr std::int64_t kCreateDraftsPerSession = 3;

// The names of the categories (only those among `scope_ids` when there are any), in listing
// order, at most 20, joined by "、"; "（无）" when there is none.
std::string available_categories_text(std::span<const library::CategoryRecord> categories,
                                      std::span<const std::string> scope_ids);

// Whether a draft of the list has exactly this title (bytes).
bool has_pending_draft_titled(std::span<const chat_store::CreateDraftSummary> drafts,
                              std::string_view title);

// The outcome of a failed save: CREATE_DRAFT_TOO_LARGE is limit_reached (rejected) with its
// sentence; anything else retrieval_failed.
ToolOutcome create_draft_error_outcome(const vault::VaultError& error);

// `title` is trimmed and checked by the caller; `markdown` is stored as given.
std::expected<chat_store::CreateDraft, ToolOutcome> draft_new_document(
    vault::Vault& vault, const ToolSettings& settings, std::string_view title,
    const std::optional<std::string>& category, std::string_view markdown, bool append);

}  // namespace lorvex::tools
