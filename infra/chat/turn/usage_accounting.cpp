// Knowledge usage accounting; see the header.
#include "infra/chat/turn/usage_accounting.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace lorvex::chat_turn {
namespace {

// Works out the knowledge figures of a turn in 64 bits and stores them clamped to 32 bits, so a
// huge sum stays at the maximum instead of wrapping to a small number. The figures start from the
// passages and the session's previous answer, grow with the snippets that tools add, and are
// finally copied into the usage of the rounds. A KnowledgeUsage value carries them between these
// steps.
std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}

}  // namespace

std::expected<KnowledgeUsage, chat::ChatError> knowledge_usage_stats(
    vault::Vault& vault, std::string_view session_id, std::string_view user_message_id,
    std::span<const chat_store::Citation> passages, std::uint64_t request_tokens,
    std::uint64_t note_tokens) {
  KnowledgeUsage out;
  for (const auto& p : passages) {
    out.chunk_ids.insert(out.chunk_ids.end(), p.chunk_ids.begin(), p.chunk_ids.end());
  }
  // Stays unset when there is no earlier answer or its usage is NULL; reused_chunks is then unset
  // too, which differs from a known 0.
  std::optional<std::string> previous_usage;
  {
    auto db = vault.lock_db();
    // Takes the nearest assistant message before the user message. An unknown message id makes the
    // subquery NULL, so no row matches and the turn counts as having no previous answer.
    auto st = db->prepare(
        "SELECT usage FROM chat_message WHERE session_id = ?1 AND role = 'assistant' AND ordinal "
        "< (SELECT ordinal FROM chat_message WHERE id = ?2) ORDER BY ordinal DESC LIMIT 1");
    if (!st) return std::unexpected(chat::chat_failure("CHAT_STORAGE_FAILED"));
    if (!st->bind_all(session_id, user_message_id)) {
      return std::unexpected(chat::chat_failure("CHAT_STORAGE_FAILED"));
    }
    auto row = st->step();
    if (!row) return std::unexpected(chat::chat_failure("CHAT_STORAGE_FAILED"));
    if (*row && !st->is_null(0)) previous_usage = st->column_text(0);
  }
  if (previous_usage) {
    // With exceptions switched off, bad JSON comes back as a discarded value, which is tested
    // before use.
    const auto value = nlohmann::json::parse(*previous_usage, nullptr, false);
    if (value.is_discarded()) {
      chat::ChatError e = chat::chat_failure("CHAT_STORAGE_FAILED");
      e.detail = "chat payload is malformed: usage is not JSON";
      return std::unexpected(std::move(e));
    }
    const auto ids = value.is_object() ? value.find("chunkIds") : value.end();
    // Valid JSON without a chunkIds array of strings is no error; it leaves reused_chunks unset.
    if (value.is_object() && ids != value.end() && ids->is_array() &&
        std::all_of(ids->begin(), ids->end(), [](const auto& v) { return v.is_string(); })) {
      std::unordered_set<std::string> previous;
      for (const auto& v : *ids) previous.insert(v.template get<std::string>());
      std::uint64_t reused = 0;
      // Repeats count each time: ids a, a, b against a previous a give 2 reused out of 3.
      for (const auto& id : out.chunk_ids) reused += previous.contains(id) ? 1 : 0;
      out.reused_chunks = saturate_u32(reused);
    }
  }
  out.snippet_count = saturate_u32(out.chunk_ids.size());
  // Unsigned subtraction would wrap when the notes outweigh the request, so 500 against 600 gives
  // 0.
  out.snippet_tokens =
      saturate_u32(request_tokens > note_tokens ? request_tokens - note_tokens : 0);
  return out;
}

void add_tool_snippets(KnowledgeUsage& usage, std::span<const std::string> chunk_ids,
                       std::uint64_t tokens) {
  // The reused count is not updated here, so it covers the passages alone.
  usage.chunk_ids.insert(usage.chunk_ids.end(), chunk_ids.begin(), chunk_ids.end());
  usage.snippet_count =
      saturate_u32(static_cast<std::uint64_t>(usage.snippet_count) + chunk_ids.size());
  usage.snippet_tokens = saturate_u32(static_cast<std::uint64_t>(usage.snippet_tokens) + tokens);
}

chat_store::UsageStats complete_turn_usage(chat_store::UsageStats rounds,
                                           const KnowledgeUsage& knowledge) {
  rounds.snippet_count = knowledge.snippet_count;
  rounds.snippet_tokens = knowledge.snippet_tokens;
  rounds.reused_chunks = knowledge.reused_chunks;
  return rounds;
}

}  // namespace lorvex::chat_turn
