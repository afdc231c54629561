// The history compaction request of a chat session: a transcript of the covered messages, cut to
// fit half of the history allowance, sent with the compaction instruction for one summary; and
// the message list that then stands for the covered history (the summary and an elided-history
// note under the milestone header, then the kept messages).
//
// When to compact and what to cover belong to the chat service; nothing here fails a turn.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"
#include "core/rag/prompt.h"
#include "infra/rag/model_call.h"

namespace lorvex::rag {

// One entry of the kept history: its position and the message.
struct HistoryEntry {
  std::uint64_t position = 0;
  chat::ChatMessage message;
};

// One line per message, content trimmed: "用户: " for user messages, "助手: " for assistant
// messages, the content alone otherwise; each line ends with a line feed.
std::string compaction_transcript(std::span<const chat::ChatMessage> messages);

// The request text: the previous summary and a blank line (when given and not empty), the
// transcript cut to half the allowance less the instruction and the previous summary (at least
// 1 token), "…" when it was cut, a blank line, the instruction.
std::string compaction_request_text(std::string_view instruction,
                                    const std::optional<std::string>& previous_summary,
                                    std::span<const chat::ChatMessage> messages,
                                    std::uint64_t token_allowance);

// Runs one model round with the request text as its only (user) message, under the request id
// derived from `key`, "compact" and the request text. The trimmed reply when not empty; none for
// an empty reply, a stopped or a failed round.
std::optional<std::string> summarize_history(const ModelCall& round, std::string_view key,
                                             std::string_view instruction,
                                             const std::optional<std::string>& previous_summary,
                                             std::span<const chat::ChatMessage> messages,
                                             std::uint64_t token_allowance);

// The summary block (when not empty), the elided note (when `elided`), then copies of the kept
// messages in order.
std::vector<chat::ChatMessage> build_compacted_messages(const ChatPrompts& prompts,
                                                        const std::optional<std::string>& summary,
                                                        bool elided,
                                                        std::span<const HistoryEntry> kept);

}  // namespace lorvex::rag
