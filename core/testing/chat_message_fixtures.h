// A chat message with a role and a text, for tests that build conversations.
#pragma once

#include <string>
#include <utility>

#include "core/chat/messages.h"

namespace lorvex::chat::testing {

inline ChatMessage message(ChatRole role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

}  // namespace lorvex::chat::testing
