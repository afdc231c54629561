// Fold range selection; see fold_range.h.
#include "core/rag/fold_range.h"

#include <vector>

#include "core/rag/budget.h"

namespace lorvex::rag {

std::uint64_t fold_message_tokens(const chat::ChatMessage& message) {
  std::uint64_t tokens = estimate_tokens(message.content) + 1024 * message.images.size();
  for (const chat::ChatToolCall& call : message.tool_calls) {
    tokens += estimate_tokens(call.name) + estimate_tokens(call.arguments);
  }
  return tokens;
}

std::optional<std::pair<std::size_t, std::size_t>> select_fold_range(
    std::span<const chat::ChatMessage> messages, std::uint64_t budget) {
  // Without a user message this stays 0, so grouping may begin at the very first message.
  std::size_t from = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == chat::ChatRole::user) {
      from = i + 1;
      break;
    }
  }
  std::vector<std::size_t> starts;
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (messages[i].role == chat::ChatRole::assistant) starts.push_back(i);
  }
  if (starts.empty()) return std::nullopt;
  // Integer division rounds down, so a budget of 1 gives a threshold of 0.
  const std::uint64_t threshold = budget / 2;
  std::uint64_t total = 0;
  std::size_t end = starts.front();
  for (std::size_t g = 0; g < starts.size(); ++g) {
    // A group ends where the next one starts; the last runs to the end of the messages.
    const std::size_t group_end = g + 1 < starts.size() ? starts[g + 1] : messages.size();
    std::uint64_t group = 0;
    for (std::size_t i = starts[g]; i < group_end; ++i) group += fold_message_tokens(messages[i]);
    // Stopping rather than skipping keeps the range contiguous, even if a later, smaller group
    // would fit. A sum equal to the threshold is still taken.
    if (g > 0 && total + group > threshold) break;
    total += group;
    end = group_end;
  }
  return std::make_pair(starts.front(), end);
}

}  // namespace lorvex::rag
