// The request size guard; see the header. Every pass measures the whole request again (its JSON
// text length, counted without writing the text), so the number of passes is at most the number
// of messages with images, plus one.
#include "infra/chat/turn/request_size_guard.h"

#include <nlohmann/json.hpp>

#include "core/helpers/json_text_length.h"
#include "infra/chat/turn/history_messages.h"

namespace lorvex::chat_turn {

std::uint64_t request_bytes(std::span<const chat::ChatMessage> messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += helpers::json_text_length(chat::chat_message_to_json(m));
  return total;
}

std::expected<void, chat::ChatError> guard_request_size(std::vector<chat::ChatMessage>& messages,
                                                        std::uint64_t max_bytes) {
  while (request_bytes(messages) > max_bytes) {
    auto it = std::find_if(messages.begin(), messages.end(),
                           [](const chat::ChatMessage& m) { return !m.images.empty(); });
    if (it == messages.end()) return std::unexpected(chat::chat_failure(kChatRequestTooLarge));
    it->content = image_placeholder_text(it->role, it->content, it->images.size());
    it->images.clear();
  }
  return {};
}

}  // namespace lorvex::chat_turn
