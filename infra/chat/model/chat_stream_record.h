// What a turn's model rounds write while they stream: the answer text shown so far, the reasoning
// byte count, the token usage added across rounds, the provider label of a failover, and the
// flags that tell whether any answer reached the user and whether the answer hit the output
// limit. Owned by the caller; written by one thread at a time (the round's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "infra/chat/store/message_values.h"

namespace lorvex::chat {

using chat_store::UsageStats;

struct ChatStreamRecord {
  std::string answer;            // every content piece emitted, in order
  bool content_emitted = false;  // set by the first content piece
  std::uint64_t reasoning_bytes = 0;
  std::optional<UsageStats> usage;            // absent until a round reports usage
  std::optional<std::string> provider_label;  // "<name> · <model>" after a failover
  bool output_truncated = false;              // the last answer stopped at the output limit
};

// Adds usage to a total: the total becomes it when absent; otherwise prompt, completion and
// cached tokens are added, cached tokens staying known only when known on both sides. The
// snippet figures of the knowledge context are set to 0 either way (the turn fills them later).
void merge_usage(std::optional<UsageStats>& total, const UsageStats& more);

}  // namespace lorvex::chat
