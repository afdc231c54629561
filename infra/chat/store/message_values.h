// The values that travel with chat messages, with their stored forms: the role and status texts
// of `chat_message`, the `Citation` list of the `citations` column, the `UsageStats` object of
// the `usage` column and the `WebSnippet` list of a tool step's `web_items` column.
//
// Writers produce compact JSON with the members in the fixed order of each record; readers are
// strict about what they read (required members present, none given twice, values of the right
// JSON type) and skip members they do not know, so a payload written by a newer program still
// reads. A NULL column is the caller's business: it means the empty list or no usage.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"
#include "core/chat/web_snippet.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

using chat::ChatRole;
using chat::WebSnippet;
using vault::VaultError;

enum class ChatMessageStatus : std::uint8_t {
  complete = 0,
  cancelled = 1,
  failed = 2,
  no_hit = 3,
  generating = 4,
};

// "complete", "cancelled", "failed", "no_hit", "generating".
std::string_view chat_status_text(ChatMessageStatus status);
// "assistant" for the assistant role and "user" for every other role (only those two are stored).
std::string_view chat_role_text(ChatRole role);

// Exactly "user" or "assistant"; anything else is the integrity error
// "unknown chat role '<text>'".
std::expected<ChatRole, VaultError> read_role(std::string_view text);
// One of the five status texts; anything else is "unknown chat status '<text>'".
std::expected<ChatMessageStatus, VaultError> read_status(std::string_view text);

// A knowledge-base passage an answer relies on; cited in the answer text as [ref].
struct Citation {
  std::uint64_t ref = 0;
  std::string document_id;
  std::string version_id;
  std::vector<std::string> chunk_ids;
  std::string title;
  std::string heading_path;
  std::uint64_t start_byte = 0;  // byte range of the passage in the version's text
  std::uint64_t end_byte = 0;
  std::string excerpt;
  float score = 0.0f;
  bool operator==(const Citation&) const = default;
};

// The token usage of one answer.
struct UsageStats {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<std::uint64_t> cached_tokens;   // absent: the provider gave no cache figure
  std::optional<std::uint32_t> snippet_count;   // knowledge chunks sent with the turn
  std::optional<std::uint32_t> snippet_tokens;  // tokens attributed to them
  std::optional<std::uint32_t> reused_chunks;   // of those, also sent with the previous answer
  bool operator==(const UsageStats&) const = default;
};

// "[" + the citations as objects with the keys ref, documentId, versionId, chunkIds, title,
// headingPath, startByte, endByte, excerpt, score + "]"; "[]" for none. A text that is not
// valid UTF-8 is the malformed-payload error.
std::expected<std::string, VaultError> serialize_citations(std::span<const Citation> citations);

// The `usage` column: promptTokens, completionTokens, cachedTokens (null when absent), then
// snippetCount, snippetTokens and reusedChunks when present, then chunkIds when `chunk_ids` is
// not empty.
std::expected<std::string, VaultError> serialize_usage(const UsageStats& usage,
                                                       std::span<const std::string> chunk_ids);

// The `web_items` text of one step's snippets; none for an empty list (stored as NULL).
std::expected<std::optional<std::string>, VaultError> serialize_web_snippets(
    std::span<const WebSnippet> snippets);

// Readers of the three columns; failures are "chat payload is malformed: " + the reader's text.
std::expected<std::vector<Citation>, VaultError> read_citations(std::string_view text);
std::expected<UsageStats, VaultError> read_usage(std::string_view text);
std::expected<std::vector<WebSnippet>, VaultError> read_web_items(std::string_view text);

}  // namespace lorvex::chat_store
