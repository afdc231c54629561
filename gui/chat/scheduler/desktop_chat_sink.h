// The desktop sink of one chat turn: what the chat service reports while the turn runs becomes
// the lorvex://chat-… events of the turn's request, each carrying `requestId` and `sessionId`.
//
// Content and reasoning deltas are batched: a delta that arrives less than 33 ms after the last
// event of its kind waits in its buffer until a later delta or another event pushes it out. One
// sequence counter numbers the delta events of both kinds. Every other event first pushes out
// what is buffered (reasoning before answer text), so the window always sees a turn's text before
// the retrieval, tool, routed, done or error event that follows it. There is no timer: text still
// buffered when the sink is dropped is not sent (every turn ends with done, error or routed).
//
// One sink per turn, used by one thread at a time (the worker that runs the turn).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "gui/events.h"
#include "infra/chat/turn/chat_turn.h"

namespace lorvex::gui {

inline constexpr std::chrono::nanoseconds kChatDeltaInterval{33'000'000};

class DesktopChatSink final : public chat_turn::ChatTurnSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  DesktopChatSink(std::string request_id, std::string session_id,
                  std::shared_ptr<EventSinkSlot> events, Clock clock = {});

  void emit_chat_token(std::string_view text) override;
  void emit_chat_thinking(std::string_view text) override;
  void emit_chat_retrieval(const chat_routing::RetrievalReport& report) override;
  void emit_chat_tool(const chat_routing::ToolStepEvent& step) override;
  void report_user_message(std::string_view message_id) override;
  void emit_chat_done(const chat_turn::ChatDoneRecord& done) override;
  void emit_chat_error(const chat::ChatError& error, std::string_view partial_answer) override;
  // The turn was handed over to an agent task.
  void emit_chat_routed(std::string_view task_id);

  bool error_emitted() const { return error_emitted_; }
  // The turn reported its end as a cancellation (a done record marked cancelled): it stopped on
  // its cancel flag, whatever it had stored of the answer by then.
  bool ended_cancelled() const { return ended_cancelled_; }
  std::uint64_t seq() const { return seq_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  bool due(const std::optional<std::chrono::steady_clock::time_point>& last) const;
  void flush_thinking();
  void flush_tokens();
  void send(AppEvent event, nlohmann::json payload) const;

  std::string request_id_;
  std::string session_id_;
  std::shared_ptr<EventSinkSlot> events_;
  Clock clock_;
  std::string token_buffer_;
  std::string thinking_buffer_;
  std::optional<std::chrono::steady_clock::time_point> last_token_emit_;
  std::optional<std::chrono::steady_clock::time_point> last_thinking_emit_;
  std::uint64_t seq_ = 0;
  bool error_emitted_ = false;
  bool ended_cancelled_ = false;
};

// The lorvex://chat-done payload of a finished turn (without the two ids).
nlohmann::json chat_done_payload(std::string_view request_id, std::string_view session_id,
                                 const chat_turn::ChatDoneRecord& done);

}  // namespace lorvex::gui
