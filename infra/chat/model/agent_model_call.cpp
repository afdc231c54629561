// The agents' model call. Invariant: every attempt starts from a fresh record, and a failed
// attempt's usage is carried, so nothing is counted twice and nothing spent is lost.
#include "infra/chat/model/agent_model_call.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/stable_uuid.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/config/config_enums.h"

namespace lorvex::chat {
namespace {

// Three attempts leave two gaps, one for each entry of the pause table. The loop indexes that
// table by attempt number, so raising this count needs another pause as well.
constexpr int kAgentMaxAttempts = 3;
constexpr std::chrono::milliseconds kAgentRetryPauses[] = {std::chrono::milliseconds(300),
                                                           std::chrono::milliseconds(600)};

}  // namespace

std::string agent_attempt_key(std::string_view session_key, config::ThinkingEffort effort,
                              std::span<const ChatMessage> messages, const nlohmann::json* tools) {
  std::string fingerprint;
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const ChatMessage& m : messages) list.push_back(chat_message_to_json(m));
    const nlohmann::json doc = {{"messages", std::move(list)},
                                {"thinking", std::string(config::thinking_effort_word(effort))},
                                {"tools", tools != nullptr ? *tools : nlohmann::json(nullptr)}};
    fingerprint = doc.dump();
  } catch (const nlohmann::json::exception&) {
    // Serializing throws on text that is not valid UTF-8. The call still goes ahead; its key is
    // then derived from the session key and "agent" with an empty fingerprint.
    fingerprint.clear();
  }
  return base::derive_stable_uuid(session_key, "agent", fingerprint);
}

std::expected<ChatCompletion, ChatError> complete_chat_with_tools(
    ModelCallServices& services, const std::atomic<bool>* cancel, std::string_view session_key,
    const providers::StoredProvider& provider, config::ThinkingEffort effort,
    std::span<const ChatMessage> messages, const nlohmann::json* tools, ChatEventSink& sink) {
  std::uint64_t max_tokens = services.chat.max_output_tokens;
  if (effort != config::ThinkingEffort::Off) {
    // Raises to the floor first, then caps at the ceiling: 4096 becomes 8192, 12000 stays and
    // 32000 becomes 16384. With thinking off the configured limit is sent unchanged, even above
    // the ceiling.
    max_tokens = std::min(std::max(max_tokens, kThinkingOutputFloor), kThinkingOutputCeiling);
  }
  ModelRoundRequest request;
  request.messages = messages;
  request.tools = tools;
  request.provider = provider;
  request.thinking = effort;
  request.max_output_tokens = max_tokens;
  request.temperature = services.chat.temperature;
  // Computed once, outside the loop, so that every attempt of this call carries the same key.
  request.attempt_key = agent_attempt_key(session_key, effort, messages, tools);
  request.session_key = std::string(session_key);
  request.cancel = cancel;
  request.retry_without_tools = false;
  std::optional<UsageStats> carried;
  for (int attempt = 0;; ++attempt) {
    ChatStreamRecord record;
    auto outcome = call_chat_provider(services, request, record, sink);
    if (outcome) {
      ChatCompletion done;
      done.answer = std::move(record.answer);
      done.truncated = record.output_truncated;
      done.cancelled = outcome->kind == StreamOutcome::Kind::Cancelled;
      if (outcome->kind == StreamOutcome::Kind::ToolCalls)
        done.tool_calls = std::move(outcome->tool_calls);
      if (record.usage) {
        done.usage = record.usage;
        if (carried) merge_usage(done.usage, *carried);
      }
      return done;
    }
    if (record.usage) merge_usage(carried, *record.usage);
    // All three conditions must hold. Once text has reached the sink, another attempt would
    // deliver the answer's beginning a second time, so even a retryable error is then returned.
    const bool repeat =
        outcome.error().retryable && !record.content_emitted && attempt + 1 < kAgentMaxAttempts;
    if (!repeat) return std::unexpected(std::move(outcome.error()));
    // Checked before the pause, so a call that is already cancelled neither waits nor sends
    // another request. The tokens spent by the failed attempts go back with the completion.
    if (cancel != nullptr && cancel->load()) {
      ChatCompletion stopped;
      stopped.usage = carried;
      stopped.cancelled = true;
      return stopped;
    }
    services.sleep(kAgentRetryPauses[attempt]);
  }
}

}  // namespace lorvex::chat
