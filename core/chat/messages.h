// The messages exchanged with a chat model and their JSON form in a chat-completions request.
//
// A conversation is a list of ChatMessage values: the system prompt, the user's turns (with
// images), the assistant's answers (with the tool calls it asked for) and the tool results.
// chat_message_to_json is the one conversion into the request's `messages` array; the chat
// service also measures request sizes with it, so it must stay deterministic and free of side
// effects. The records own their texts; converting copies and never changes the message.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::chat {

// Codes are fixed: system 0, user 1, assistant 2, tool 3.
enum class ChatRole : std::uint8_t { system = 0, user = 1, assistant = 2, tool = 3 };

// The wire word of a role: "system", "user", "assistant" or "tool".
std::string_view chat_role_word(ChatRole role);

struct ChatImage {
  std::string mime;    // media type, e.g. "image/png"
  std::string base64;  // the image bytes in standard Base64, without any prefix
};

struct ChatToolCall {
  std::string id;
  std::string name;
  // The arguments exactly as the model wrote them (a JSON text); never parsed or re-encoded.
  std::string arguments;
  // Provider data that arrived beside the call in the stream, carried back unchanged. Absent
  // when null; a present JSON null is a pointer to a null value. Shared because it is immutable.
  std::shared_ptr<const nlohmann::json> extra_content;
};

struct ChatMessage {
  ChatRole role = ChatRole::user;
  std::string content;
  std::vector<ChatImage> images;
  std::vector<ChatToolCall> tool_calls;
  std::optional<std::string> tool_call_id;  // sent only on tool messages
};

// One message as a JSON object with members `role`, `content` (a string, or the array of content
// items when the message has images), `tool_calls` (only when there are calls) and `tool_call_id`
// (only for a tool message that has one). Texts that are not valid UTF-8 are written with
// U+FFFD in place of each invalid sequence, so the value can always be dumped.
nlohmann::json chat_message_to_json(const ChatMessage& message);

}  // namespace lorvex::chat
