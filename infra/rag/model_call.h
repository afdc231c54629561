// The one model call that the table-query planning and the history compaction of a chat turn
// make through the chat service. The chat service supplies the call (its provider, session,
// settings, failover and cancel flag); this side only says what to send and reads the outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/messages.h"

namespace lorvex::rag {

struct ModelCallRequest {
  std::vector<chat::ChatMessage> messages;
  std::optional<std::string> request_id;  // a stable id when the caller has one
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<float> temperature;
};

struct ModelCallReply {
  std::optional<std::string> text;  // absent when the model said nothing
  bool stopped = false;             // ended by the stop outcome before an answer
  std::uint64_t tokens_used = 0;
};

// The chat error of a failed call, as the chat service reports it.
struct ModelCallError {
  std::string code;
  std::string message;

  bool operator==(const ModelCallError&) const = default;
};

using ModelCall =
    std::function<std::expected<ModelCallReply, ModelCallError>(const ModelCallRequest&)>;

}  // namespace lorvex::rag
