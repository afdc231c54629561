// Usage merging; no state.
#include "infra/chat/model/chat_stream_record.h"

namespace lorvex::chat {

// Folds one round's usage into a running total; a cached count once lost stays lost, so rounds
// reporting 10, none and 5 end with none, not 15.
void merge_usage(std::optional<UsageStats>& total, const UsageStats& more) {
  if (!total) {
    total = more;
  } else {
    total->prompt_tokens += more.prompt_tokens;
    total->completion_tokens += more.completion_tokens;
    if (total->cached_tokens && more.cached_tokens) {
      *total->cached_tokens += *more.cached_tokens;
    } else {
      total->cached_tokens.reset();
    }
  }
  total->snippet_count = 0;
  total->snippet_tokens = 0;
  total->reused_chunks = 0;
}

}  // namespace lorvex::chat
