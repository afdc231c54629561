// Token estimate and budget cutting.
//
// The estimate is one pass over the bytes without allocation. A byte that does not start a valid
// UTF-8 sequence counts as one light character and is never split from, so cuts always fall on
// the boundaries the estimate walked.
#include "core/rag/budget.h"

#include <algorithm>

#include "core/base/utf8.h"

namespace lorvex::rag {
namespace {

bool is_dense(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) ||    // CJK unified ideographs
         (c >= 0x3400 && c <= 0x4DBF) ||    // extension A
         (c >= 0x20000 && c <= 0x2A6DF) ||  // extension B
         (c >= 0xF900 && c <= 0xFAFF) ||    // compatibility ideographs
         (c >= 0x3040 && c <= 0x30FF) ||    // hiragana and katakana
         (c >= 0xAC00 && c <= 0xD7AF);      // hangul syllables
}

std::uint64_t combine(std::uint64_t dense, std::uint64_t light) {
  return dense + light / 4 + (light % 4 != 0 ? 1 : 0);
}

// Advances `pos` over one character; reports whether it was dense.
bool next_is_dense(std::string_view text, std::size_t& pos) {
  if (static_cast<unsigned char>(text[pos]) < 0x80) {
    ++pos;
    return false;
  }
  std::optional<char32_t> c = base::utf8_next(text, pos);
  return c && is_dense(*c);
}

}  // namespace

HistoryBudgets history_budgets(std::uint64_t context_window, std::uint64_t fixed_cost) {
  HistoryBudgets b;
  b.remaining = context_window > fixed_cost ? context_window - fixed_cost : 0;
  b.history = b.remaining * 35 / 100;
  b.batch = std::max<std::uint64_t>(b.remaining * 35 / 400, 1);
  return b;
}

std::uint64_t estimate_tokens(std::string_view text) {
  std::uint64_t dense = 0;
  std::uint64_t light = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (next_is_dense(text, pos)) {
      ++dense;
    } else {
      ++light;
    }
  }
  return combine(dense, light);
}

std::vector<ContextPassage> fit_to_token_budget(std::vector<ContextPassage> passages,
                                                std::uint64_t budget) {
  std::vector<ContextPassage> kept;
  std::uint64_t used = 0;
  for (ContextPassage& passage : passages) {
    const std::uint64_t remaining = used > budget ? 0 : budget - used;
    const std::uint64_t cost = estimate_tokens(passage.content);
    if (cost <= remaining) {
      kept.push_back(std::move(passage));
      used += cost;
      continue;
    }
    // The first passage that does not fit ends the walk: shortened or dropped.
    if (remaining < kMinTokensToShortenPassage) break;
    const std::string_view text(passage.content);
    std::uint64_t dense = 0;
    std::uint64_t light = 0;
    std::size_t whole_chars = 0;  // bytes of the longest affordable prefix
    std::size_t to_newline = 0;   // bytes of that prefix up to and including its last LF
    bool has_newline = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t start = pos;
      if (next_is_dense(text, pos)) {
        ++dense;
      } else {
        ++light;
      }
      if (combine(dense, light) > remaining) break;
      whole_chars = pos;
      if (text[start] == '\n') {
        to_newline = pos;
        has_newline = true;
      }
    }
    const std::size_t cut = has_newline ? to_newline : whole_chars;
    passage.content.resize(cut);
    passage.end_byte = passage.start_byte + cut;
    kept.push_back(std::move(passage));
    break;
  }
  return kept;
}

std::vector<chat::ChatMessage> trim_history_to_budget(std::span<const chat::ChatMessage> history,
                                                      std::uint64_t budget) {
  std::uint64_t sum = 0;
  std::size_t first_kept = history.size();
  while (first_kept > 0) {
    sum += estimate_tokens(history[first_kept - 1].content);
    if (sum > budget) break;
    --first_kept;
  }
  // A kept history always begins with a user message.
  while (first_kept < history.size() && history[first_kept].role != chat::ChatRole::user) {
    ++first_kept;
  }
  return std::vector<chat::ChatMessage>(history.begin() + static_cast<std::ptrdiff_t>(first_kept),
                                        history.end());
}

}  // namespace lorvex::rag
