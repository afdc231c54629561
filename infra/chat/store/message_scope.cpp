// Message scopes of the child loaders; see message_scope.h.
#include "infra/chat/store/message_scope.h"

namespace lorvex::chat_store {

MessageScope MessageScope::message(std::string message_id) {
  return MessageScope("a.message_id = ?1", std::string("message_id = ?1"), std::move(message_id));
}

// Both conditions refer to ?1, so the single bound id serves either statement.
MessageScope MessageScope::session(std::string session_id) {
  return MessageScope("m.session_id = ?1",
                      std::string("message_id IN (SELECT id FROM chat_message WHERE "
                                  "session_id = ?1)"),
                      std::move(session_id));
}

// The bound is exclusive: 3 admits ordinals from 4 on, and -1 admits ordinal 0 as well. An integer
// turned into text can add only digits and a minus sign to the SQL.
MessageScope MessageScope::complete_after(std::string session_id, std::int64_t bound) {
  return MessageScope(
      "m.session_id = ?1 AND m.status = 'complete' AND m.ordinal > " + std::to_string(bound),
      std::nullopt, std::move(session_id));
}

// Here the bound itself is included, so 3 selects the same messages as complete_after with 2.
MessageScope MessageScope::complete_from(std::string session_id, std::int64_t bound) {
  return MessageScope(
      "m.session_id = ?1 AND m.status = 'complete' AND m.ordinal >= " + std::to_string(bound),
      std::nullopt, std::move(session_id));
}

}  // namespace lorvex::chat_store
