// Conversion of a ChatMessage into its chat-completions JSON object.
//
// The JSON value type keeps object members sorted by key and dump() writes compactly, which is
// the written form requests use. Every text goes through a UTF-8 check first: dump() refuses
// invalid UTF-8 by throwing, and no exception may leave this function.
#include "core/chat/messages.h"

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"

namespace lorvex::chat {
namespace {

using nlohmann::json;

json text_value(std::string_view text) {
  if (base::is_valid_utf8(text)) return json(std::string(text));
  return json(base::utf8_lossy(text));
}

json content_value(const ChatMessage& message) {
  if (message.images.empty()) return text_value(message.content);
  json parts = json::array();
  // The text part always comes first, even when the text is empty.
  parts.push_back(json{{"type", "text"}, {"text", text_value(message.content)}});
  for (const ChatImage& image : message.images) {
    std::string url;
    url.reserve(5 + image.mime.size() + 8 + image.base64.size());
    url.append("data:").append(image.mime).append(";base64,").append(image.base64);
    parts.push_back(json{{"type", "image_url"}, {"image_url", json{{"url", text_value(url)}}}});
  }
  return parts;
}

json tool_call_value(const ChatToolCall& call) {
  json out = json::object();
  out["id"] = text_value(call.id);
  out["type"] = "function";
  out["function"] =
      json{{"name", text_value(call.name)}, {"arguments", text_value(call.arguments)}};
  if (call.extra_content) out["extra_content"] = *call.extra_content;
  return out;
}

}  // namespace

std::string_view chat_role_word(ChatRole role) {
  switch (role) {
    case ChatRole::system:
      return "system";
    case ChatRole::user:
      return "user";
    case ChatRole::assistant:
      return "assistant";
    case ChatRole::tool:
      return "tool";
  }
  return "user";
}

json chat_message_to_json(const ChatMessage& message) {
  json out = json::object();
  out["role"] = std::string(chat_role_word(message.role));
  out["content"] = content_value(message);
  if (!message.tool_calls.empty()) {
    json calls = json::array();
    for (const ChatToolCall& call : message.tool_calls) calls.push_back(tool_call_value(call));
    out["tool_calls"] = std::move(calls);
  }
  if (message.role == ChatRole::tool && message.tool_call_id) {
    out["tool_call_id"] = text_value(*message.tool_call_id);
  }
  return out;
}

}  // namespace lorvex::chat
