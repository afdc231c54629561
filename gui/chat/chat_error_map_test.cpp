// The chat error table of the desktop program: every group of chat error codes mapped to its
// command error, message and next-step keys and retry flag, and the chat store's errors.
#include "gui/chat/chat_error_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvex::gui {
namespace {

struct ChatErrorCase {
  std::string code;
  bool retryable_in;
  std::string final_code;
  std::string message_key;
  std::string next_key;
  bool retryable_out;
};

TEST(ChatErrorMap, EveryGroupMapsItsCodesKeysAndRetryFlag) {
  const std::vector<ChatErrorCase> cases = {
      {"CHAT_PROVIDER_AUTH_FAILED", true, "CHAT_PROVIDER_AUTH_FAILED",
       "backend.error.chat_provider_auth_failed.3e4becd3f1",
       "backend.next.chat_provider_auth_failed.a50a39877d", false},
      {"CHAT_PROVIDER_ERROR", true, "CHAT_PROVIDER_ERROR",
       "backend.error.chat_provider_error.bd2070c760",
       "backend.next.chat_provider_error.fde078d49d", true},
      {"CHAT_PROVIDER_STREAM_ERROR", false, "CHAT_PROVIDER_STREAM_ERROR",
       "backend.error.chat_provider_error.bd2070c760",
       "backend.next.chat_provider_error.fde078d49d", false},
      {"CHAT_STREAM_READ_FAILED", true, "CHAT_STREAM_FAILED",
       "backend.error.chat_stream_failed.a9fbd9b03b", "backend.next.chat_stream_failed.7b0fe85cc2",
       true},
      {"CHAT_SESSION_BUSY", true, "CHAT_SESSION_BUSY", "backend.error.chat_session_busy",
       "backend.next.chat_session_busy", false},
      {"CHAT_COMPACTION_FAILED", true, "CHAT_COMPACTION_FAILED",
       "backend.error.chat_compaction_failed", "backend.next.chat_compaction_failed", true},
      {"CHAT_RETRY_INVALID", true, "INVALID_INPUT", "backend.error.chat_retry_invalid.22fb812b27",
       "error.invalid_input_next_step", false},
      {"CHAT_REGENERATE_INVALID", false, "INVALID_INPUT",
       "backend.error.chat_regenerate_invalid.9c41e07d52", "error.invalid_input_next_step", false},
      {"CHAT_STORAGE_FAILED", false, "DATABASE_ERROR", "backend.error.database_error.6c0764c0db",
       "backend.next.database_error.b8d1fed87c", true},
      {"KEYCHAIN_ERROR", false, "KEYCHAIN_UNAVAILABLE",
       "backend.error.keychain_unavailable.a0a4d9f0ba",
       "backend.next.keychain_unavailable.c0f79e3c06", true},
      {"NETWORK_UNAVAILABLE", false, "NETWORK_UNAVAILABLE",
       "backend.error.network_unavailable.156c4a73d3",
       "backend.next.network_unavailable.6ef1152bc4", true},
      {"ACCOUNT_NOT_CONNECTED", true, "ACCOUNT_NOT_CONNECTED",
       "backend.error.account_not_connected.a2ac70d984",
       "backend.next.chat_account_not_connected.541ccb629c", false},
      {"PDF_PASSWORD_PROTECTED", true, "PDF_PASSWORD_PROTECTED", "gui.chat.attach_pdf_password",
       "error.invalid_input_next_step", false},
      // Outside the table: lower case, padded, cut short, empty.
      {"chat_image_limit", true, "CHAT_STREAM_FAILED",
       "backend.error.chat_stream_failed.a9fbd9b03b", "backend.next.chat_stream_failed.7b0fe85cc2",
       true},
      {" CHAT_IMAGE_LIMIT ", false, "CHAT_STREAM_FAILED",
       "backend.error.chat_stream_failed.a9fbd9b03b", "backend.next.chat_stream_failed.7b0fe85cc2",
       false},
      {"CHAT_IMAGE", true, "CHAT_STREAM_FAILED", "backend.error.chat_stream_failed.a9fbd9b03b",
       "backend.next.chat_stream_failed.7b0fe85cc2", true},
      {"", false, "CHAT_STREAM_FAILED", "backend.error.chat_stream_failed.a9fbd9b03b",
       "backend.next.chat_stream_failed.7b0fe85cc2", false},
  };
  for (const auto& c : cases) {
    const CommandError e = map_chat_error(c.code, c.retryable_in);
    EXPECT_EQ(e.code, c.final_code) << c.code;
    EXPECT_EQ(e.message_key, c.message_key) << c.code;
    EXPECT_EQ(e.next_step_key, c.next_key) << c.code;
    EXPECT_EQ(e.retryable, c.retryable_out) << c.code;
  }
  // Texts come from the catalogue.
  EXPECT_FALSE(map_chat_error("CHAT_SESSION_BUSY", false).message.empty());
}

TEST(ChatErrorMap, StoreErrorsKeepTheStoresNotFoundCodes) {
  auto session = map_chat_store_error(
      vault::VaultError::invalid_operation("CHAT_SESSION_NOT_FOUND", "session 'x' not found"));
  EXPECT_EQ(session.code, "CHAT_SESSION_NOT_FOUND");
  EXPECT_FALSE(session.retryable);
  auto message =
      map_chat_store_error(vault::VaultError::invalid_operation("CHAT_MESSAGE_NOT_FOUND"));
  EXPECT_EQ(message.code, "INVALID_INPUT");
  EXPECT_EQ(message.message_key, "backend.error.chat_message_not_found.301569ad26");
  auto other = map_chat_store_error(vault::VaultError::invalid_operation("DELIVERY_NOT_RETRYABLE"));
  EXPECT_EQ(other.code,
            map_vault_error(vault::VaultError::invalid_operation("DELIVERY_NOT_RETRYABLE")).code);
}

}  // namespace
}  // namespace lorvex::gui
