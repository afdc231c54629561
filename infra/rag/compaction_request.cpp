// The history compaction request. Invariant: the request text depends only on its inputs, so the
// same request always carries the same id and a repeated compaction is recognisable downstream.
#include "infra/rag/compaction_request.h"

#include <algorithm>

#include "core/base/stable_uuid.h"
#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"

namespace lorvex::rag {
namespace {

// Stops at 0 because the operands are unsigned: 3 - 5 would otherwise wrap to a huge budget and
// the transcript would go out uncut.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The longest prefix at a character boundary whose estimate fits the budget.
std::string_view token_prefix(std::string_view text, std::uint64_t budget) {
  if (estimate_tokens(text) <= budget) return text;
  std::vector<std::size_t> bounds;  // character boundaries after each character
  // bounds[k - 1] becomes the byte length of the first k characters, which lets the search below
  // count in characters and cut in bytes.
  for (std::size_t pos = 0; pos < text.size();) {
    if (!base::utf8_next(text, pos)) pos = base::utf8_floor_boundary(text, pos) + 1;
    bounds.push_back(std::min(pos, text.size()));
  }
  // Binary search, resting on an estimate that does not shrink as the prefix grows: lo characters
  // fit, more than hi do not. With 5 characters of which 3 fit, mid is 3 (fits), then 4 (does
  // not), and both ends meet at 3.
  std::size_t lo = 0, hi = bounds.size();  // answer: number of characters kept
  while (lo < hi) {
    // Rounded up so that lo = mid always moves: with lo = 3 and hi = 4, rounding down would give 3
    // again and never end. It also keeps mid at 1 or more, so mid - 1 is a valid index.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (estimate_tokens(text.substr(0, bounds[mid - 1])) <= budget) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return text.substr(0, lo == 0 ? 0 : bounds[lo - 1]);
}

}  // namespace

std::string compaction_transcript(std::span<const chat::ChatMessage> messages) {
  std::string out;
  for (const chat::ChatMessage& m : messages) {
    const std::string_view content = helpers::trim_white_space(m.content);
    if (m.role == chat::ChatRole::user) {
      out += "用户: ";
    } else if (m.role == chat::ChatRole::assistant) {
      out += "助手: ";
    }
    out.append(content);
    out.push_back('\n');
  }
  return out;
}

std::string compaction_request_text(std::string_view instruction,
                                    const std::optional<std::string>& previous_summary,
                                    std::span<const chat::ChatMessage> messages,
                                    std::uint64_t token_allowance) {
  const std::string transcript = compaction_transcript(messages);
  std::uint64_t budget = token_allowance / 2;
  // With an allowance of 1000, an instruction of 100 tokens and a previous summary of 300, the
  // transcript gets 500 - 100 - 300 = 100 tokens.
  budget = saturating_sub(budget, estimate_tokens(instruction));
  if (previous_summary) budget = saturating_sub(budget, estimate_tokens(*previous_summary));
  budget = std::max<std::uint64_t>(budget, 1);
  const std::string_view kept = token_prefix(transcript, budget);

  std::string request;
  if (previous_summary && !previous_summary->empty()) {
    request += *previous_summary;
    request += "\n\n";
  }
  request.append(kept);
  // kept is a prefix of transcript, so a shorter length is the sign of a cut. The mark and the
  // blank lines are not counted in the budget.
  if (kept.size() < transcript.size()) request += "…";
  request += "\n\n";
  request.append(instruction);
  return request;
}

std::optional<std::string> summarize_history(const ModelCall& round, std::string_view key,
                                             std::string_view instruction,
                                             const std::optional<std::string>& previous_summary,
                                             std::span<const chat::ChatMessage> messages,
                                             std::uint64_t token_allowance) {
  if (!round) return std::nullopt;
  ModelCallRequest request;
  chat::ChatMessage message;
  message.role = chat::ChatRole::user;
  message.content =
      compaction_request_text(instruction, previous_summary, messages, token_allowance);
  // Has to come before the move below, after which message.content no longer holds the text the id
  // is derived from.
  request.request_id = base::derive_stable_uuid(key, "compact", message.content);
  request.messages.push_back(std::move(message));
  auto reply = round(request);
  // A stopped round yields nothing even when it carries text, so a reply broken off midway does
  // not become the summary.
  if (!reply || reply->stopped || !reply->text) return std::nullopt;
  const std::string_view trimmed = helpers::trim_white_space(*reply->text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<chat::ChatMessage> build_compacted_messages(const ChatPrompts& prompts,
                                                        const std::optional<std::string>& summary,
                                                        bool elided,
                                                        std::span<const HistoryEntry> kept) {
  std::vector<chat::ChatMessage> out;
  // Each note carries the header itself, so a summary and an elided note become two separate user
  // messages.
  auto note = [&out, &prompts](std::string_view body) {
    chat::ChatMessage m;
    m.role = chat::ChatRole::user;
    m.content = prompts.history_milestone_header + "\n" + std::string(body);
    out.push_back(std::move(m));
  };
  if (summary && !summary->empty()) note(*summary);
  if (elided) note(prompts.history_compaction_elided);
  for (const HistoryEntry& e : kept) out.push_back(e.message);
  return out;
}

}  // namespace lorvex::rag
