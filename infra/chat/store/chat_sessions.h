// Chat sessions (`chat_session`) with their per-session settings, and the rolling history
// summary of a session (`chat_session_summary`).
//
// Every operation takes the vault's connection mutex for its own statements and releases it
// before it returns, also on failure. `update_chat_session` is not atomic: it loads, then writes
// title and scope whole, then loads again, each step under the mutex on its own, so a change made
// by another thread in between is overwritten. Times are written by SQLite inside the writing
// statement (UTC, milliseconds, "Z"). Deleting a session cascades to everything that belongs to
// it (see chat_deletion.h for the deletion that also releases attachment blobs).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/config/global_config.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

using config::ThinkingEffort;
using config::WebSearchMode;
using vault::Vault;
using vault::VaultError;

// A session's settings, stored as JSON in `chat_session.scope` (NULL reads as the default).
struct ChatSessionScope {
  std::vector<std::string> category_ids;  // "categoryIds"
  std::optional<std::string> skill_id;    // "skillId"
  bool grounded_only = true;              // "groundedOnly": answer from the knowledge base
  bool web_search = false;                // "webSearch": the older on/off switch
  bool remote_kb = false;                 // "remoteKb"
  WebSearchMode web_search_mode = WebSearchMode::Off;  // "webSearchMode"
  std::optional<ThinkingEffort> thinking_effort;       // "thinkingEffort"
  bool operator==(const ChatSessionScope&) const = default;
};

struct ChatSessionRecord {
  std::string id;
  std::string title;  // empty until set
  ChatSessionScope scope;
  std::string created_at;
  std::string updated_at;
};

struct SessionSummary {
  std::string summary;
  std::int64_t covered_ordinal = 0;  // messages up to this ordinal are folded into `summary`
};

// {"categoryIds":[...],"groundedOnly":..,"webSearch":..,"webSearchMode":"..","remoteKb":..}
// followed by "thinkingEffort" and "skillId" only when set. A text that is not valid UTF-8 is
// the malformed-payload error.
std::expected<std::string, VaultError> serialize_session_scope(const ChatSessionScope& scope);

// Reads a stored scope (none: the column is NULL) and fills in the missing web-search field
// from the other: a missing mode is `on` when webSearch is true, else `off`; a missing
// webSearch is true exactly when the mode is not `off`. A repeated key, a value of the wrong
// type, a word outside its set or text after the object is the malformed-payload error.
std::expected<ChatSessionScope, VaultError> read_session_scope(
    std::optional<std::string_view> text);

// Writes a new session: a fresh id, an empty title, the scope, created_at = updated_at = now;
// returns it as loaded.
std::expected<ChatSessionRecord, VaultError> create_chat_session(Vault& vault,
                                                                 const ChatSessionScope& scope);

// CHAT_SESSION_NOT_FOUND, the malformed-payload error or a database error.
std::expected<ChatSessionRecord, VaultError> load_chat_session(Vault& vault,
                                                               std::string_view session_id);

// Writes the given title (stored exactly as given) and scope, or the stored ones where none is
// given, and moves updated_at; returns the session as read afterwards.
std::expected<ChatSessionRecord, VaultError> update_chat_session(
    Vault& vault, std::string_view session_id, const std::optional<std::string>& title,
    const std::optional<ChatSessionScope>& scope);

// None when the session has no summary.
std::expected<std::optional<SessionSummary>, VaultError> load_session_summary(
    Vault& vault, std::string_view session_id);
// Inserts or replaces the session's summary; an unknown session is refused by the foreign key.
std::expected<void, VaultError> save_session_summary(Vault& vault, std::string_view session_id,
                                                     std::string_view summary,
                                                     std::int64_t covered_ordinal);
// Drops the summary when it covers `ordinal` or beyond (its coverage lost a message).
std::expected<void, VaultError> delete_session_summaries_from(Vault& vault,
                                                              std::string_view session_id,
                                                              std::int64_t ordinal);

}  // namespace lorvex::chat_store
