// The knowledge part of a turn's usage: the chunk ids the turn sends (in passage order, repeats
// kept), how many of them the session's previous answer already had, and roughly how many tokens
// they take. Stored with the answer's usage, so the next turn can tell what it reused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/model/chat_error.h"
#include "infra/chat/store/message_values.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_turn {

struct KnowledgeUsage {
  std::vector<std::string> chunk_ids;
  std::optional<std::uint32_t> reused_chunks;
  std::uint32_t snippet_count = 0;
  std::uint32_t snippet_tokens = 0;
};

// `request_tokens`: the estimate of the last request message (the user message that carries the
// knowledge block); `note_tokens`: the estimates of the turn's added notes and web answer rules.
// CHAT_STORAGE_FAILED when the previous answer's usage cannot be read or is not JSON.
std::expected<KnowledgeUsage, chat::ChatError> knowledge_usage_stats(
    vault::Vault& vault, std::string_view session_id, std::string_view user_message_id,
    std::span<const chat_store::Citation> passages, std::uint64_t request_tokens,
    std::uint64_t note_tokens);

// Appends the tool snippets of a round; the sums stop at the 32-bit maximum.
void add_tool_snippets(KnowledgeUsage& usage, std::span<const std::string> chunk_ids,
                       std::uint64_t tokens);

// The usage figures of the rounds completed with the knowledge figures.
chat_store::UsageStats complete_turn_usage(chat_store::UsageStats rounds,
                                           const KnowledgeUsage& knowledge);

}  // namespace lorvex::chat_turn
