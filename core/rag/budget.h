// Token estimate and budget cutting: keeping prompt context and chat history inside a model's
// context window without consulting any real tokenizer.
//
// `estimate_tokens` counts each CJK ideograph (basic block, extensions A and B, compatibility
// ideographs), kana or Hangul syllable as one token and every other character as a quarter
// token, rounded up over the whole text. The estimate of a prefix is computed over the prefix
// alone. None of these routines fails; an empty input gives an empty result.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"
#include "core/rag/passages.h"

namespace lorvex::rag {

// A passage that does not fit is shortened only when at least this many tokens remain.
inline constexpr std::uint64_t kMinTokensToShortenPassage = 80;

std::uint64_t estimate_tokens(std::string_view text);

// The history's share of a turn's context window. Every caller that sizes a history (the turn's
// compaction, the batched summary, forced compaction, the context preview and the agent's
// history) takes its figures from here so that they agree: `remaining` is the window less the
// fixed parts (system prompt, user part, rules, tool definitions, maximum output), 0 when they
// do not fit; the history gets 35 % of it and a summarising batch a quarter of that, at least 1.
struct HistoryBudgets {
  std::uint64_t remaining = 0;
  std::uint64_t history = 0;
  std::uint64_t batch = 0;
  bool operator==(const HistoryBudgets&) const = default;
};
HistoryBudgets history_budgets(std::uint64_t context_window, std::uint64_t fixed_cost);

// Keeps passages in order while their content estimates fit the budget. The first passage that
// does not fit is dropped when fewer than 80 tokens remain; otherwise its content is cut to the
// longest affordable prefix, ending just after the last line feed inside it when there is one,
// and its end_byte becomes start_byte plus the new length. Every later passage is dropped.
std::vector<ContextPassage> fit_to_token_budget(std::vector<ContextPassage> passages,
                                                std::uint64_t budget);

// Keeps the newest messages whose content estimates fit the budget, in chronological order,
// then drops leading messages until one with the user role leads (empty when none does). Only
// the content counts: images, tool calls and the tool call id are free.
std::vector<chat::ChatMessage> trim_history_to_budget(std::span<const chat::ChatMessage> history,
                                                      std::uint64_t budget);

}  // namespace lorvex::rag
