// The request size guard of a chat turn: the serialised size of the request's messages (each
// message's compact JSON as sent to a provider) must stay at or under 48 MiB. While it does not,
// the images of the oldest message that still has images are replaced by a placeholder text; a
// request that is too large without any image left fails with CHAT_REQUEST_TOO_LARGE. Only the
// request changes: the stored messages keep their attachments.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "core/chat/messages.h"
#include "infra/chat/model/chat_error.h"

namespace lorvex::chat_turn {

inline constexpr std::uint64_t kMaxRequestBytes = 50331648;
inline constexpr std::string_view kChatRequestTooLarge = "CHAT_REQUEST_TOO_LARGE";

// The sum of the byte lengths of the messages' compact JSON forms.
std::uint64_t request_bytes(std::span<const chat::ChatMessage> messages);

// Reduces `messages` in place (oldest first) until it fits; the ceiling is a parameter for tests
// only.
std::expected<void, chat::ChatError> guard_request_size(std::vector<chat::ChatMessage>& messages,
                                                        std::uint64_t max_bytes = kMaxRequestBytes);

}  // namespace lorvex::chat_turn
