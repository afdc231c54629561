// The chat error table of the desktop program: every group of chat error codes mapped to its
// command error, message and next-step keys and retry flag, the texts of every code's keys, and
// the chat store's errors.
#include "gui/chat/chat_error_map.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "infra/chat/store/store_errors.h"
#include "infra/i18n/message_keys.h"
#include "infra/testing/message_key_fixture.h"

namespace lorvex::gui {
namespace {

struct ChatErrorCase {
  std::string code;
  bool retryable_in;
  std::string final_code;
  std::string_view message_key;
  std::string_view next_key;
  bool retryable_out;
};

TEST(ChatErrorMap, EveryGroupMapsItsCodesKeysAndRetryFlag) {
  const std::vector<ChatErrorCase> cases = {
      {"CHAT_PROVIDER_AUTH_FAILED", true, "CHAT_PROVIDER_AUTH_FAILED",
       i18n::keys::backend::error::chat_provider_auth_failed_3e4becd3f1,
       i18n::keys::backend::next::chat_provider_auth_failed_a50a39877d, false},
      {"CHAT_PROVIDER_ERROR", true, "CHAT_PROVIDER_ERROR",
       i18n::keys::backend::error::chat_provider_error_bd2070c760,
       i18n::keys::backend::next::chat_provider_error_fde078d49d, true},
      {"CHAT_PROVIDER_STREAM_ERROR", false, "CHAT_PROVIDER_STREAM_ERROR",
       i18n::keys::backend::error::chat_provider_error_bd2070c760,
       i18n::keys::backend::next::chat_provider_error_fde078d49d, false},
      {"CHAT_PROVIDER_STREAM_ERROR", true, "CHAT_PROVIDER_STREAM_ERROR",
       i18n::keys::backend::error::chat_provider_error_bd2070c760,
       i18n::keys::backend::next::chat_provider_error_fde078d49d, true},
      {"CHAT_STREAM_READ_FAILED", true, "CHAT_STREAM_FAILED",
       i18n::keys::backend::error::chat_stream_failed_a9fbd9b03b,
       i18n::keys::backend::next::chat_stream_failed_7b0fe85cc2, true},
      {"CHAT_STREAM_READ_FAILED", false, "CHAT_STREAM_FAILED",
       i18n::keys::backend::error::chat_stream_failed_a9fbd9b03b,
       i18n::keys::backend::next::chat_stream_failed_7b0fe85cc2, false},
      {"CHAT_IMAGE_LIMIT", true, "CHAT_IMAGE_LIMIT",
       i18n::keys::backend::error::chat_image_limit_a2238885f0,
       i18n::keys::backend::next::chat_image_limit_6449d2ee58, false},
      {"CHAT_SESSION_BUSY", true, "CHAT_SESSION_BUSY", "backend.error.chat_session_busy",
       "backend.next.chat_session_busy", false},
      {"CHAT_COMPACTION_FAILED", true, "CHAT_COMPACTION_FAILED",
       "backend.error.chat_compaction_failed", "backend.next.chat_compaction_failed", true},
      {"CHAT_RETRY_INVALID", true, "INVALID_INPUT",
       i18n::keys::backend::error::chat_retry_invalid_22fb812b27, "error.invalid_input_next_step",
       false},
      {"CHAT_REGENERATE_INVALID", false, "INVALID_INPUT",
       i18n::keys::backend::error::chat_regenerate_invalid_9c41e07d52,
       "error.invalid_input_next_step", false},
      {"CHAT_REGENERATE_INVALID", true, "INVALID_INPUT",
       i18n::keys::backend::error::chat_regenerate_invalid_9c41e07d52,
       "error.invalid_input_next_step", false},
      {"CHAT_STORAGE_FAILED", false, "DATABASE_ERROR",
       i18n::keys::backend::error::database_error_6c0764c0db,
       i18n::keys::backend::next::database_error_b8d1fed87c, true},
      {"KEYCHAIN_ERROR", false, "KEYCHAIN_UNAVAILABLE",
       i18n::keys::backend::error::keychain_unavailable_a0a4d9f0ba,
       i18n::keys::backend::next::keychain_unavailable_c0f79e3c06, true},
      {"NETWORK_UNAVAILABLE", false, "NETWORK_UNAVAILABLE",
       i18n::keys::backend::error::network_unavailable_156c4a73d3,
       i18n::keys::backend::next::network_unavailable_6ef1152bc4, true},
      {"ACCOUNT_NOT_CONNECTED", true, "ACCOUNT_NOT_CONNECTED",
       i18n::keys::backend::error::account_not_connected_a2ac70d984,
       i18n::keys::backend::next::chat_account_not_connected_541ccb629c, false},
      {"PDF_PASSWORD_PROTECTED", true, "PDF_PASSWORD_PROTECTED", "gui.chat.attach_pdf_password",
       "error.invalid_input_next_step", false},
      {"PDF_PAGE_LIMIT", true, "PDF_PAGE_LIMIT", "gui.chat.attach_pdf_page_limit",
       "error.invalid_input_next_step", false},
      // Outside the table: lower case, padded, cut short, empty.
      {"chat_image_limit", true, "CHAT_STREAM_FAILED",
       i18n::keys::backend::error::chat_stream_failed_a9fbd9b03b,
       i18n::keys::backend::next::chat_stream_failed_7b0fe85cc2, true},
      {" CHAT_IMAGE_LIMIT ", false, "CHAT_STREAM_FAILED",
       i18n::keys::backend::error::chat_stream_failed_a9fbd9b03b,
       i18n::keys::backend::next::chat_stream_failed_7b0fe85cc2, false},
      {" CHAT_IMAGE_LIMIT", false, "CHAT_STREAM_FAILED",
       i18n::keys::backend::error::chat_stream_failed_a9fbd9b03b,
       i18n::keys::backend::next::chat_stream_failed_7b0fe85cc2, false},
      {"CHAT_IMAGE", true, "CHAT_STREAM_FAILED",
       i18n::keys::backend::error::chat_stream_failed_a9fbd9b03b,
       i18n::keys::backend::next::chat_stream_failed_7b0fe85cc2, true},
      {"CHAT_IMAG", true, "CHAT_STREAM_FAILED",
       i18n::keys::backend::error::chat_stream_failed_a9fbd9b03b,
       i18n::keys::backend::next::chat_stream_failed_7b0fe85cc2, true},
      {"", false, "CHAT_STREAM_FAILED", i18n::keys::backend::error::chat_stream_failed_a9fbd9b03b,
       i18n::keys::backend::next::chat_stream_failed_7b0fe85cc2, false},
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

// Every code of the table, whichever retry flag the caller gives, reaches a record whose two keys
// have texts of their own in both languages and name no placeholder (the map passes none). The
// plain codes' keys are built from the code at run time, so only this check sees them.
TEST(ChatErrorMap, EveryCodeOfTheTableHasTextsInBothLanguages) {
  const std::vector<std::string_view> codes = chat_error_codes();
  ASSERT_FALSE(codes.empty());
  std::set<std::string_view> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), codes.size()) << "a code listed twice is never reached again";
  for (std::string_view code : codes) {
    for (bool retryable : {false, true}) {
      const CommandError e = map_chat_error(code, retryable);
      EXPECT_TRUE(e.params.empty()) << code;
      EXPECT_EQ(i18n::message_keys_problem({e.message_key, e.next_step_key}, {}), "") << code;
    }
  }
}

TEST(ChatErrorMap, StoreErrorsKeepTheStoresNotFoundCodes) {
  auto session = map_chat_store_error(
      vault::VaultError::invalid_operation("CHAT_SESSION_NOT_FOUND", "session 'x' not found"));
  EXPECT_EQ(session.code, "CHAT_SESSION_NOT_FOUND");
  EXPECT_FALSE(session.retryable);
  auto message =
      map_chat_store_error(vault::VaultError::invalid_operation("CHAT_MESSAGE_NOT_FOUND"));
  EXPECT_EQ(message.code, "INVALID_INPUT");
  EXPECT_EQ(message.message_key, i18n::keys::backend::error::chat_message_not_found_301569ad26);
  auto other = map_chat_store_error(vault::VaultError::invalid_operation("DELIVERY_NOT_RETRYABLE"));
  EXPECT_EQ(other.code,
            map_vault_error(vault::VaultError::invalid_operation("DELIVERY_NOT_RETRYABLE")).code);
  // The store's own refusals are the ones recognised.
  EXPECT_EQ(map_chat_store_error(chat_store::session_not_found_error("s")).code,
            "CHAT_SESSION_NOT_FOUND");
  const CommandError stored = map_chat_store_error(chat_store::message_not_found_error("m"));
  EXPECT_EQ(stored.code, "INVALID_INPUT");
  EXPECT_EQ(stored.message_key, i18n::keys::backend::error::chat_message_not_found_301569ad26);
  EXPECT_EQ(map_chat_store_error(vault::VaultError::integrity("broken")).code,
            map_vault_error(vault::VaultError::integrity("broken")).code);
}

}  // namespace
}  // namespace lorvex::gui
