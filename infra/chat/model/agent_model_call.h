// The model call of the task agent and the crawler: the whole answer, the tool calls and the
// usage handed back instead of streamed into a chat message. It wraps the provider dispatch with
// a stable attempt key (so a retry on the platform relay carries the same attempt id), the chat
// settings' limits, an output floor and ceiling when thinking is on, and at most three attempts
// 300 ms and 600 ms apart, never repeated once answer text reached the sink.
#pragma once

#include <atomic>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/model/chat_error.h"
#include "infra/chat/model/chat_event_sink.h"
#include "infra/chat/model/chat_stream_record.h"
#include "infra/chat/model/model_call_services.h"

namespace lorvex::chat {

inline constexpr std::uint64_t kThinkingOutputFloor = 8192;
inline constexpr std::uint64_t kThinkingOutputCeiling = 16384;

struct ChatCompletion {
  // The successful attempt's usage with that of the failed attempts added; none when the
  // successful attempt reported none.
  std::optional<UsageStats> usage;
  std::string answer;
  std::vector<ChatToolCall> tool_calls;
  bool truncated = false;  // the answer stopped at the output limit
  bool cancelled = false;
};

// The attempt key of a call: derive_stable_uuid(session key, "agent", the JSON of {messages,
// thinking word, tools or null}) - equal calls of one session share it.
std::string agent_attempt_key(std::string_view session_key, config::ThinkingEffort effort,
                              std::span<const ChatMessage> messages, const nlohmann::json* tools);

// See the file comment. A cancel seen before a retry ends the call as a cancelled completion
// (not a failure). Failures are those of `call_chat_provider`, from the last attempt made.
std::expected<ChatCompletion, ChatError> complete_chat_with_tools(
    ModelCallServices& services, const std::atomic<bool>* cancel, std::string_view session_key,
    const providers::StoredProvider& provider, config::ThinkingEffort effort,
    std::span<const ChatMessage> messages, const nlohmann::json* tools, ChatEventSink& sink);

}  // namespace lorvex::chat
