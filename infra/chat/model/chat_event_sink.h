// Where a model round sends what the model writes while it writes: answer text and reasoning
// text, piece by piece. The desktop program turns them into "lorvex://chat-token" and
// "lorvex://chat-thinking" events; summarising rounds and the agents pass a silent sink. Called
// on the round's thread; an implementation must not block for long.
#pragma once

#include <string_view>

namespace lorvex::chat {

class ChatEventSink {
 public:
  virtual ~ChatEventSink() = default;
  virtual void emit_chat_token(std::string_view text) = 0;
  virtual void emit_chat_thinking(std::string_view text) = 0;
};

class SilentChatSink final : public ChatEventSink {
 public:
  void emit_chat_token(std::string_view) override {}
  void emit_chat_thinking(std::string_view) override {}
};

}  // namespace lorvex::chat
