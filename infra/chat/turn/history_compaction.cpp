// History compaction; see the header. The loop folds at most four kept turns per request, so a
// turn makes at most five summarising rounds.
#include "infra/chat/turn/history_compaction.h"

#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/trace/decision_trace.h"

namespace lorvex::chat_turn {
namespace {

std::vector<chat::ChatMessage> messages_of_entries(std::span<const rag::HistoryEntry> entries) {
  std::vector<chat::ChatMessage> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

// The end (exclusive) of the oldest turn of the kept entries: the run that starts at the first
// entry and ends before the next user message after it. 0 for no entries.
std::size_t oldest_turn_end(std::span<const rag::HistoryEntry> kept) {
  if (kept.empty()) return 0;
  // The first entry belongs to the run whatever its role. Roles user, assistant, user give 2;
  // assistant, user gives 1.
  std::size_t end = 1;
  while (end < kept.size() && kept[end].message.role != chat::ChatRole::user) ++end;
  return end;
}

}  // namespace

std::uint64_t sum_message_tokens(std::span<const chat::ChatMessage> messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += rag::estimate_tokens(m.content);
  return total;
}

// Returns the messages to send, compacted towards the budget. Entries in older are folded into the
// summary first, then the oldest kept turns go one at a time, summarised if possible and otherwise
// dropped. Trimming is the last resort. The newest summary is also saved for the session.
std::vector<chat::ChatMessage> compact_history(vault::Vault& vault, const rag::ModelCall& round,
                                               const rag::ChatPrompts& prompts,
                                               CompactionRequest request) {
  std::optional<std::string> summary;
  if (request.stored_summary) {
    const std::string_view trimmed = helpers::trim_white_space(*request.stored_summary);
    if (!trimmed.empty()) summary = std::string(trimmed);
  }
  // Once set, no more summaries are requested in this call; further turns are only dropped.
  bool elided = false;
  bool persistable = true;
  std::optional<std::pair<std::string, std::int64_t>> to_store;
  std::uint64_t rounds = 0;
  const std::string& instruction = prompts.history_compaction_request;

  if (!request.older.empty()) {
    const auto older = messages_of_entries(request.older);
    auto text =
        rag::summarize_history(round, request.key, instruction, summary, older, request.budget);
    if (text) {
      summary = *text;
      to_store.emplace(*text, static_cast<std::int64_t>(request.older.back().position));
    } else {
      elided = true;
      // The older entries are in no summary, so storing a later position would mark them as
      // covered when they are not.
      persistable = false;
    }
  }

  std::vector<rag::HistoryEntry>& kept = request.kept;
  std::vector<chat::ChatMessage> history;
  while (true) {
    history = rag::build_compacted_messages(prompts, summary, elided, kept);
    const std::uint64_t tokens = sum_message_tokens(history);
    if (history.empty() || tokens <= request.budget) {
      if (to_store || elided) {
        trace::append_decision_trace("history_compaction rounds=" + std::to_string(rounds));
      }
      break;
    }
    const std::size_t turn_end = oldest_turn_end(kept);
    // Tested before the increment, so rounds 0 to 3 may fold a turn and a fifth pass still over
    // budget is trimmed.
    if (rounds > 3 || kept.empty() || turn_end == 0) {
      history = rag::trim_history_to_budget(history, request.budget);
      break;
    }
    ++rounds;
    // Both spans point into kept and become invalid at the erase, so the position must be read
    // before it.
    const std::span<const rag::HistoryEntry> turn(kept.data(), turn_end);
    const std::span<const rag::HistoryEntry> rest(kept.data() + turn_end, kept.size() - turn_end);
    if (!elided) {
      const auto turn_messages = messages_of_entries(turn);
      auto text = rag::summarize_history(round, request.key, instruction, summary, turn_messages,
                                         request.budget);
      if (text) {
        const auto candidate = rag::build_compacted_messages(prompts, text, false, rest);
        // The fold counts only if it makes the history strictly smaller; a summary as long as its
        // turn falls through to dropping the turn.
        if (sum_message_tokens(candidate) < tokens) {
          summary = *text;
          if (persistable) {
            to_store.emplace(*text, static_cast<std::int64_t>(turn.back().position));
          }
          kept.erase(kept.begin(), kept.begin() + static_cast<long>(turn_end));
          continue;
        }
      }
    }
    // Drops the oldest turn unsummarised. to_store is left alone, so the saved position does not
    // move past a turn the summary lacks.
    const auto candidate = rag::build_compacted_messages(prompts, summary, true, rest);
    if (sum_message_tokens(candidate) < tokens) {
      elided = true;
      kept.erase(kept.begin(), kept.begin() + static_cast<long>(turn_end));
      continue;
    }
    history = rag::trim_history_to_budget(history, request.budget);
    break;
  }

  if (to_store) {
    // Saved once after the loop, with the latest summary only. If saving fails, just the trace
    // line is missing and the history is still returned.
    auto saved = chat_store::save_session_summary(vault, request.session_id, to_store->first,
                                                  to_store->second);
    if (saved) {
      trace::append_decision_trace("history_compaction persist covered=" +
                                   std::to_string(to_store->second));
    }
  }
  return history;
}

}  // namespace lorvex::chat_turn

namespace lorvex::chat_turn {

// Summarises the first count entries batch by batch, each batch extending the summary of the one
// before. It is all or nothing: one failed batch, or nothing to summarise, gives nullopt.
std::optional<BatchedSummary> summarize_history_in_batches(
    const rag::ModelCall& round, std::string_view key, const rag::ChatPrompts& prompts,
    const std::optional<std::string>& previous_summary, std::span<const rag::HistoryEntry> entries,
    std::size_t count, std::uint64_t batch_budget, std::uint64_t history_budget) {
  count = std::min(count, entries.size());
  if (count == 0) return std::nullopt;
  std::optional<std::string> summary;
  if (previous_summary) {
    const std::string_view trimmed = helpers::trim_white_space(*previous_summary);
    if (!trimmed.empty()) summary = std::string(trimmed);
  }
  // Segments: [start, end) runs that begin at a user message (or at 0).
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  for (std::size_t i = 0; i < count; ++i) {
    // A segment opens empty and grows by the next line, so a leading non-user entry still gets
    // one.
    if (i == 0 || entries[i].message.role == chat::ChatRole::user) segments.emplace_back(i, i);
    segments.back().second = i + 1;
  }
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::uint64_t batch_tokens = 0;
  for (const auto& [start, end] : segments) {
    std::uint64_t tokens = 0;
    for (std::size_t i = start; i < end; ++i)
      tokens += rag::estimate_tokens(entries[i].message.content);
    // Whole segments are packed greedily and not split. With a budget of 100, segments of 40, 50,
    // 30 and 120 tokens become batches of 90, 30 and 120, the last one over budget on its own.
    if (!batches.empty() && batch_tokens + tokens <= batch_budget) {
      batches.back().second = end;
      batch_tokens += tokens;
    } else {
      batches.emplace_back(start, end);
      batch_tokens = tokens;
    }
  }
  for (const auto& [start, end] : batches) {
    const auto messages = messages_of_entries(entries.subspan(start, end - start));
    auto text = rag::summarize_history(round, key, prompts.history_compaction_request, summary,
                                       messages, history_budget);
    if (!text) return std::nullopt;
    summary = std::move(*text);
  }
  // count is at least 1 here, so at least one batch ran and summary is set. The position is that
  // of the last entry covered.
  return BatchedSummary{*summary, static_cast<std::int64_t>(entries[count - 1].position)};
}

}  // namespace lorvex::chat_turn
