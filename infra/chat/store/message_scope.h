// Which messages a child loader reads: one message, all messages of a session, or the complete
// messages of a session after (or from) an ordinal, the history that follows a summary.
//
// Each scope carries the fixed SQL conditions the loaders put into their statements and the one
// id they bind as ?1. The conditions are built here only, from fixed texts and an integer bound,
// so no caller's text ever becomes part of a statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lorvex::chat_store {

class MessageScope {
 public:
  // "a.message_id = ?1" / "message_id = ?1".
  static MessageScope message(std::string message_id);
  // "m.session_id = ?1" / "message_id IN (SELECT id FROM chat_message WHERE session_id = ?1)".
  static MessageScope session(std::string session_id);
  // "m.session_id = ?1 AND m.status = 'complete' AND m.ordinal > <bound>"; no step condition
  // (history readers load no tool steps and no solutions).
  static MessageScope complete_after(std::string session_id, std::int64_t bound);
  // The same with ">=" (the task agent's recent-history reader).
  static MessageScope complete_from(std::string session_id, std::int64_t bound);

  // Written against the attachment table `a` joined with its message `m`.
  const std::string& attachment_condition() const { return attachment_condition_; }
  // Written against the `message_id` of the tool-step and solution tables; none for history.
  const std::optional<std::string>& step_condition() const { return step_condition_; }
  // The id bound as ?1.
  const std::string& parameter() const { return parameter_; }

 private:
  MessageScope(std::string attachment_condition, std::optional<std::string> step_condition,
               std::string parameter)
      : attachment_condition_(std::move(attachment_condition)),
        step_condition_(std::move(step_condition)),
        parameter_(std::move(parameter)) {}
  std::string attachment_condition_;
  std::optional<std::string> step_condition_;
  std::string parameter_;
};

}  // namespace lorvex::chat_store
