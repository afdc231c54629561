// History compaction of a chat turn: the messages outside the kept window are folded into the
// session's running summary, then the oldest kept turns are folded (or, when no summary can be
// had, elided) until the history fits its budget; the last resort keeps only the newest messages
// that fit. A summary is stored only with the ordinal of the last message that went into it, so a
// stored summary always covers everything up to its ordinal; an elision is never stored.
//
// Nothing here fails the turn: a failed, cancelled or empty summarising round only changes the
// result, and a failed store is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"
#include "infra/rag/compaction_request.h"
#include "infra/rag/model_call.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_turn {

struct CompactionRequest {
  std::string session_id;
  // The key the summaries' request ids derive from (with each summarised text): the turn's
  // request id.
  std::string key;
  std::optional<std::string> stored_summary;
  std::vector<rag::HistoryEntry> older;  // `position` is the stored message's ordinal
  std::vector<rag::HistoryEntry> kept;
  std::uint64_t budget = 0;  // `history_budgets(...).history`
};

// The history to send. `round` makes the summaries (silent, no tools).
std::vector<chat::ChatMessage> compact_history(vault::Vault& vault, const rag::ModelCall& round,
                                               const rag::ChatPrompts& prompts,
                                               CompactionRequest request);

// The sum of the content estimates of the messages.
std::uint64_t sum_message_tokens(std::span<const chat::ChatMessage> messages);

}  // namespace lorvex::chat_turn

namespace lorvex::chat_turn {

struct BatchedSummary {
  std::string summary;
  std::int64_t covered_ordinal = 0;  // the ordinal of the last message folded in
};

// Folds a running summary over the first `count` entries (1..size), cut into whole user turns and
// packed greedily into batches of at most `batch_budget` estimated tokens (a turn larger than the
// budget is a batch of its own); one summarising round per batch, in order. None when any round
// fails or answers blank.
std::optional<BatchedSummary> summarize_history_in_batches(
    const rag::ModelCall& round, std::string_view key, const rag::ChatPrompts& prompts,
    const std::optional<std::string>& previous_summary, std::span<const rag::HistoryEntry> entries,
    std::size_t count, std::uint64_t batch_budget, std::uint64_t history_budget);

}  // namespace lorvex::chat_turn
