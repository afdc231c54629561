// Error values of the chat store; see store_errors.h.
#include "infra/chat/store/store_errors.h"

namespace lorvex::chat_store {

// The id appears only in the message, while the code stays constant, so callers can compare the
// code without parsing text.
VaultError session_not_found_error(std::string_view session_id) {
  return VaultError::invalid_operation(std::string(kChatSessionNotFound),
                                       "chat session '" + std::string(session_id) + "' not found");
}

VaultError message_not_found_error(std::string_view message_id) {
  return VaultError::invalid_operation(std::string(kChatMessageNotFound),
                                       "chat message '" + std::string(message_id) + "' not found");
}

VaultError edit_draft_not_found() {
  return VaultError::invalid_operation(std::string(kEditDraftNotFound),
                                       "the edit draft does not exist");
}

// The prefix already ends in a colon and a space, so `detail` is appended as it is.
VaultError chat_payload_malformed(std::string_view detail) {
  return VaultError::integrity(std::string(kChatPayloadMalformed) + std::string(detail));
}

// Options and references share this prefix, so `detail` alone can tell them apart: "missing field
// `key`" points to an option, "missing field `label`" to a reference.
VaultError solution_payload_malformed(std::string_view detail) {
  return VaultError::integrity(std::string(kSolutionPayloadMalformed) + std::string(detail));
}

VaultError edit_draft_payload_malformed(std::string_view detail) {
  return VaultError::integrity(std::string(kEditDraftPayloadMalformed) + std::string(detail));
}

}  // namespace lorvex::chat_store
