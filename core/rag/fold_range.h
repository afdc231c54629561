// The run of older step messages a long conversation folds into one digest: after the first user
// message (the task's goal), every assistant message starts a group that holds it and the tool
// results and notices after it; the first group is always taken, later ones while the running
// estimate stays within half the budget. Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/chat/messages.h"

namespace lorvex::rag {

// Tokens of one message for folding: its content, 1024 per image, and each tool call's function
// name and argument text (role and tool call id are free).
std::uint64_t fold_message_tokens(const chat::ChatMessage& message);

// The half-open range [start, end) of the messages to fold, or nothing without an assistant
// message after the goal.
std::optional<std::pair<std::size_t, std::size_t>> select_fold_range(
    std::span<const chat::ChatMessage> messages, std::uint64_t budget);

}  // namespace lorvex::rag
