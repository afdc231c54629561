// The consumer of a streamed chat completion (an OpenAI-compatible provider's or the platform
// relay's): the body is read through the reading thread with the idle time-out and the cancel
// flag, split into server-sent events by the core parser, and each event's JSON read once for the
// usage, the finish reason and the delta. Answer text is appended to the round's record and sent
// to the sink as it arrives; reasoning text is only counted and sent; tool-call fragments are
// merged by index (a new id at a used index starts a new call, as some providers number every
// call 0).
//
// Everything runs on the calling thread; the record and the sink are touched only there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chat/messages.h"
#include "core/chat/sse.h"
#include "infra/chat/model/chat_error.h"
#include "infra/chat/model/chat_event_sink.h"
#include "infra/chat/model/chat_stream_record.h"
#include "infra/http/body_stream.h"

namespace lorvex::chat {

inline constexpr std::size_t kAnswerMaxBytes = 262144;

struct ToolCallDelta {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
  std::shared_ptr<const nlohmann::json> extra_content;  // an object, kept as received
};

struct ToolCallAccumulator {
  std::string arguments;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::shared_ptr<const nlohmann::json> extra_content;
};

using ToolCallAccumulators = std::map<std::uint64_t, ToolCallAccumulator>;

// The result of one event.
struct StreamDelta {
  enum class Kind : std::uint8_t { Content, Reasoning, ToolCalls, Done, Error, Ignore };
  Kind kind = Kind::Ignore;
  std::string text;                       // Content, Reasoning
  std::vector<ToolCallDelta> tool_calls;  // ToolCalls
  std::optional<ChatError> error;         // Error
};

// How a stream, and a model round, ended when it did not fail.
struct StreamOutcome {
  enum class Kind : std::uint8_t { Finished, ToolCalls, Cancelled };
  Kind kind = Kind::Finished;
  bool done_received = false;            // Finished: "[DONE]" arrived
  std::vector<ChatToolCall> tool_calls;  // ToolCalls: at least one
};

// First match: "[DONE]"; not JSON: Ignore; a non-null `error`: Error ("CHAT_PROVIDER_STREAM_ERROR",
// retryable, its message compacted); tool-call fragments; content; reasoning_content; Ignore.
StreamDelta parse_stream_delta(const SseEvent& event);

// Merges one fragment into the accumulators.
void merge_tool_call_delta(ToolCallAccumulators& accumulators, ToolCallDelta delta);

// The named calls in index order (names trimmed; arguments unchanged, not validated).
std::vector<ChatToolCall> collect_tool_calls(const ToolCallAccumulators& accumulators);

// Reads the whole stream into the record and the sink. Failures: "CHAT_STREAM_IDLE_TIMEOUT" and
// "CHAT_STREAM_READ_FAILED" (transport, network, retryable), an error event of the provider, or
// "CHAT_STREAM_FAILED" when the answer would pass 262,144 bytes. Usage is merged into the record
// whatever the result; with `missing_cache_is_zero` an unreported cached count counts as 0.
std::expected<StreamOutcome, ChatError> consume_provider_stream(
    http::BodyStream body, const std::atomic<bool>* cancel, std::chrono::milliseconds idle_timeout,
    ChatStreamRecord& record, ChatEventSink& sink, bool missing_cache_is_zero);

}  // namespace lorvex::chat
