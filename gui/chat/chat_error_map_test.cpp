// The chat error table of the desktop program: every group of chat error codes mapped to its
// command error, message and next-step keys and retry flag, the texts of every code's keys, and
// the chat store's errors.
#include "gui/chat/chat_error_map.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "infra/chat/store/store_errors.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"
#include "infra/testing/message_key_fixture.h"

namespace lorvex::gui {
namespace {

// Checks the mapping from chat error codes to command errors from several sides. Hand-written
// cases pin the code, keys and retry flag for samples of each policy and for text that matches no
// entry. A sweep over chat_error_codes then checks that the catalogue can serve the keys of each
// listed code, and a second table pins the English wording and must itself cover that whole list.
// The last test sends storage errors through the store mapping and compares the unrecognised ones
// with map_vault_error. This struct holds one row of the first test: the input code and flag, then
// the four expected results.
struct ChatErrorCase {
  std::string code;
  bool retryable_in;
  std::string final_code;
  std::string_view message_key;
  std::string_view next_key;
  bool retryable_out;
};

// Each retry policy is tried with the input that would expose a mistake: entries marked no mostly
// receive true, entries marked yes receive false, and pass-through entries such as
// CHAT_STREAM_READ_FAILED receive both.
TEST(ChatErrorMap, EveryGroupMapsItsCodesKeysAndRetryFlag) {
  // The expected keys are written out here instead of being read from the implementation's table,
  // so a row pointed at the wrong key fails. For the plain codes they are full literals, which
  // also pins the prefix and the lower-casing.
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
  // Expectations do not stop the loop, so one run reports all the rows that differ, each labelled
  // with its input code.
  for (const auto& c : cases) {
    const CommandError e = map_chat_error(c.code, c.retryable_in);
    // Compared with final_code, not with the input: CHAT_STREAM_READ_FAILED goes in and
    // CHAT_STREAM_FAILED must come out.
    EXPECT_EQ(e.code, c.final_code) << c.code;
    // Tells apart rows that share a final code. CHAT_RETRY_INVALID and CHAT_REGENERATE_INVALID
    // both end as INVALID_INPUT and differ in this key.
    EXPECT_EQ(e.message_key, c.message_key) << c.code;
    EXPECT_EQ(e.next_step_key, c.next_key) << c.code;
    // For CHAT_STORAGE_FAILED the flag goes in as false and must come out true; for
    // CHAT_IMAGE_LIMIT it goes in as true and must come out false.
    EXPECT_EQ(e.retryable, c.retryable_out) << c.code;
  }
  // Texts come from the catalogue.
  EXPECT_FALSE(map_chat_error("CHAT_SESSION_BUSY", false).message.empty());
}

// Every code of the table, whichever retry flag the caller gives, reaches a record whose two keys
// have texts of their own in both languages and name no placeholder (the map passes none). The
// plain codes' keys are built from the code at run time, so only this check sees them.
TEST(ChatErrorMap, EveryCodeOfTheTableHasTextsInBothLanguages) {
  // Taken from the implementation, so a code added to either table is checked here without editing
  // this test.
  const std::vector<std::string_view> codes = chat_error_codes();
  // Has to be an assertion that ends the test: with an empty list the loop below would run zero
  // times and pass without checking a thing.
  ASSERT_FALSE(codes.empty());
  // The set drops repeats, so a code present twice makes it smaller than the vector. The views are
  // compared by text, so two separate literals with the same spelling count as one.
  std::set<std::string_view> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), codes.size()) << "a code listed twice is never reached again";
  for (std::string_view code : codes) {
    // Both flags are tried so that keys depending on the flag would also be covered, although the
    // present mapping chooses its keys from the code alone.
    for (bool retryable : {false, true}) {
      const CommandError e = map_chat_error(code, retryable);
      // Goes together with the empty parameter list passed on the next line: the texts are checked
      // as if no value were supplied, which holds only while the record really carries none.
      EXPECT_TRUE(e.params.empty()) << code;
      // Comparing with an empty text, not with a bool, makes a failure print the returned problem
      // next to the code that caused it.
      EXPECT_EQ(i18n::message_keys_problem({e.message_key, e.next_step_key}, {}), "") << code;
    }
  }
}

// The English texts every code reaches, as the product words them. Rows that share keys (the
// provider's stream error, the read failure and any unknown code) read as the row they share.
TEST(ChatErrorMap, EveryCodeReadsItsEnglishTexts) {
  // Holds views of string literals, which outlive the test, so no text is copied. There is no
  // retry column because that flag is not under test here.
  struct Case {
    std::string_view code;
    std::string_view message;
    std::string_view next_step;
  };
  // A change of wording in the English catalogue has to be repeated here. The rows may stand in
  // any order, since coverage is checked through a set. The last one, chat_image_limit in lower
  // case, is no table code and shows the text an unknown code ends up with.
  const Case cases[] = {
      {"CHAT_IMAGE_LIMIT", "The message has more images than the current limit allows",
       "Remove some images or raise the attachment limit in settings and try again"},
      {"CHAT_IMAGE_INVALID", "The image file cannot be read or is corrupted",
       "Choose the image file again"},
      {"CHAT_IMAGE_TOO_LARGE", "The image is larger than 10 MB",
       "Compress the image or choose a smaller one"},
      {"CHAT_IMAGE_UNSUPPORTED", "Only PNG, JPEG, WebP or GIF images are supported",
       "Choose a PNG, JPEG, WebP or GIF image"},
      {"CHAT_VISION_UNSUPPORTED", "The current chat model does not accept images",
       "Turn on image support for the chat model in Model Settings, or remove the images and send "
       "again"},
      {"CHAT_CONTEXT_TOO_SMALL", "The chat context window is too small for the retrieved passages",
       "Increase the chat context window in Model Settings"},
      {"CHAT_REQUEST_TOO_LARGE",
       "The images and conversation exceed the model's request size limit",
       "Remove some images or shorten the conversation and try again"},
      {"CHAT_PROVIDER_REQUIRED", "No chat model is enabled",
       "Enable a chat model in Model Settings first"},
      {"CHAT_PROVIDER_AUTH_FAILED", "The chat model rejected the authentication",
       "Check that the API key in Model Settings is correct"},
      {"CHAT_PROVIDER_ERROR", "The chat model returned an error",
       "Try again later. If it keeps failing, check the model service configuration"},
      {"CHAT_OUTPUT_TRUNCATED", "The model reached its output limit before writing an answer",
       "Raise [chat] max_output_tokens, or lower the thinking effort of this session"},
      {"CHAT_SESSION_NOT_FOUND", "The chat session was not found; it may have been deleted",
       "Refresh the session list and try again"},
      {"CHAT_STREAM_FAILED", "Answer generation was interrupted", "Try again later"},
      {"CHAT_STREAM_IDLE_TIMEOUT", "The model stopped responding and the answer timed out",
       "Try again later. If it keeps timing out, check that the model service is running"},
      {"CHAT_THINKING_UNSUPPORTED", "The chat model does not support the selected thinking effort",
       "Set the thinking effort to Off, or switch to a model that supports thinking"},
      {"CHAT_SESSION_BUSY", "This chat is generating an answer or compacting its context",
       "Wait for the current operation to finish and try again"},
      {"CHAT_ATTACHMENT_BUDGET", "A message's attachments cannot exceed 64 MB in total",
       "Remove some images or scanned pages and try again"},
      {"CHAT_LOCAL_MODEL_NOT_READY", "The on-device chat model is not downloaded yet",
       "Download the on-device model in Model Settings, or enable an online chat model"},
      {"CHAT_LOCAL_RUNTIME_MISSING", "The local inference engine is not installed",
       "Download the inference engine in Model Settings, or switch to an online model"},
      {"CHAT_PLATFORM_NOT_CONNECTED", "No platform account is connected",
       "Connect the platform account in settings first"},
      {"CHAT_PLATFORM_RESULT_EXPIRED", "The platform result has expired",
       "Send the question again to start a new answer"},
      {"CHAT_PLATFORM_IN_PROGRESS", "The platform is still running this answer",
       "Wait a moment; the same request will not be charged twice"},
      {"CHAT_PLATFORM_UNKNOWN_OUTCOME", "The platform cannot tell whether this answer ran",
       "Do not resend; check the usage in the platform console first"},
      {"CHAT_PLATFORM_CREDIT_EXHAUSTED", "The platform credit or budget limit refused this answer",
       "Top up the platform account or check the budget in the console"},
      {"CHAT_PLATFORM_UPGRADE_REQUIRED",
       "This platform model uses an operation this version does not support",
       "Update Lorvex or choose another model"},
      {"CHAT_PLATFORM_ALREADY_COMPLETED", "This request already completed on the platform",
       "Send the question again to start a new answer"},
      {"CHAT_STREAM_READ_FAILED", "Answer generation was interrupted", "Try again later"},
      {"CHAT_RETRY_INVALID", "Only the latest question that has not been answered can be retried",
       "Check the input and try again."},
      {"CHAT_REGENERATE_INVALID", "Only the latest assistant answer can be regenerated",
       "Check the input and try again."},
      {"CHAT_MESSAGE_NOT_FOUND", "The chat message was not found; it may have been deleted",
       "Check the input and try again."},
      {"CHAT_STORAGE_FAILED", "Database operation failed",
       "Check the database file's read/write permissions and available disk space"},
      {"KEYCHAIN_ERROR", "The operating system secure credential store reported an error",
       "Check the operating system keychain service permissions"},
      {"NETWORK_UNAVAILABLE", "Network connection failed",
       "Check the network connection and target server status"},
      {"ACCOUNT_NOT_CONNECTED", "The Corvane account is not connected",
       "Connect your Corvane account in settings before using cloud chat"},
      {"CREDENTIAL_EXPIRED", "The linked Corvane account is unavailable",
       "Reconnect the account on the Collaboration page before using the remote model."},
      {"AI_UNAVAILABLE", "Server-side AI cleaning is currently unavailable",
       "Retry later, or ask the server administrator to confirm the AI capability is enabled."},
      {"AI_CREDIT_EXCEEDED", "Credits are insufficient or a usage limit was reached",
       "Top up or wait for the quota to refresh, then retry; completed chunks are not charged "
       "again."},
      {"PDF_PAGE_LIMIT", "This PDF has more pages than the current attachment limit.",
       "Check the input and try again."},
      {"PDF_ATTACHMENT_BUDGET", "The page images exceed the 64 MB attachment budget per message.",
       "Check the input and try again."},
      {"PDF_PASSWORD_PROTECTED", "This PDF needs a password to open.",
       "Check the input and try again."},
      {"PDF_RENDER_FAILED", "This PDF failed to render; try saving its pages as images.",
       "Check the input and try again."},
      {"PDF_FONT_UNAVAILABLE", "This PDF needs a CJK font that is not installed on this machine.",
       "Check the input and try again."},
      {"PDF_UNSUPPORTED_PAGE",
       "A page uses an unsupported image encoding (such as CCITT or JBIG2).",
       "Check the input and try again."},
      {"PDF_UNSUPPORTED_STRUCTURE",
       "This PDF's page structure cannot be read (compressed objects or encryption).",
       "Check the input and try again."},
      {"CHAT_COMPACTION_FAILED", "Compacting the context failed; the conversation was not changed",
       "Check that the model is available and try again"},
      {"CHAT_LOCAL_ENGINE_FAILED", "The on-device model failed while answering",
       "Try again. If it keeps failing, clean the local weights in Model Settings and download "
       "again"},
      {"CHAT_PROVIDER_STREAM_ERROR", "The chat model returned an error",
       "Try again later. If it keeps failing, check the model service configuration"},
      {"chat_image_limit", "Answer generation was interrupted", "Try again later"},
  };
  for (const Case& c : cases) {
    // The fixed false is enough: the flag reaches only the record's retryable field, never the
    // choice of keys.
    const CommandError e = map_chat_error(c.code, false);
    // Looks the text up by key and names English explicitly, so the result does not rest on the
    // language in which the record's own message was produced.
    EXPECT_EQ(i18n::message_text(i18n::Language::English, e.message_key), c.message) << c.code;
    EXPECT_EQ(i18n::message_text(i18n::Language::English, e.next_step_key), c.next_step) << c.code;
  }
  // Every code of the table is in the table above.
  std::set<std::string_view> listed;
  // Collects the input codes, not the final ones. CHAT_STREAM_READ_FAILED therefore needs a row of
  // its own even though it reads the same as CHAT_STREAM_FAILED.
  for (const Case& c : cases) listed.insert(c.code);
  // Runs in one direction only: each code of the implementation must be listed, while extra rows
  // such as chat_image_limit are allowed. A new code without its English texts above fails here by
  // name.
  for (std::string_view code : chat_error_codes()) EXPECT_TRUE(listed.contains(code)) << code;
}

// Covers both ways through map_chat_store_error: the two recognised codes that go on to the chat
// table, and the errors handed to the vault mapping.
TEST(ChatErrorMap, StoreErrorsKeepTheStoresNotFoundCodes) {
  // The second argument is detail text. The message case below leaves it out and is still
  // recognised, so the operation code alone decides the match.
  auto session = map_chat_store_error(
      vault::VaultError::invalid_operation("CHAT_SESSION_NOT_FOUND", "session 'x' not found"));
  // This row has no separate final code, so the store's code survives; the message case below
  // shows the opposite.
  EXPECT_EQ(session.code, "CHAT_SESSION_NOT_FOUND");
  EXPECT_FALSE(session.retryable);
  auto message =
      map_chat_store_error(vault::VaultError::invalid_operation("CHAT_MESSAGE_NOT_FOUND"));
  // The CHAT_MESSAGE_NOT_FOUND row replaces the code, so a window that looks at the code alone
  // cannot tell this from other invalid input.
  EXPECT_EQ(message.code, "INVALID_INPUT");
  // INVALID_INPUT is the final code of several rows, so this key is what proves that the right one
  // was chosen.
  EXPECT_EQ(message.message_key, i18n::keys::backend::error::chat_message_not_found_301569ad26);
  // Also an invalid operation, but with a code outside the recognised pair, so it shows that the
  // kind of error alone does not lead to the chat table.
  auto other = map_chat_store_error(vault::VaultError::invalid_operation("DELIVERY_NOT_RETRYABLE"));
  // Compared with what map_vault_error gives for an equal error, not with a literal, so a change
  // in the vault mapping does not break this test.
  EXPECT_EQ(other.code,
            map_vault_error(vault::VaultError::invalid_operation("DELIVERY_NOT_RETRYABLE")).code);
  // The store's own refusals are the ones recognised.
  EXPECT_EQ(map_chat_store_error(chat_store::session_not_found_error("s")).code,
            "CHAT_SESSION_NOT_FOUND");
  // Built by the store's own function, unlike the hand-made errors above. If the store changed the
  // code it reports, those would still pass while this one would fail with the vault mapping's
  // result.
  const CommandError stored = map_chat_store_error(chat_store::message_not_found_error("m"));
  EXPECT_EQ(stored.code, "INVALID_INPUT");
  EXPECT_EQ(stored.message_key, i18n::keys::backend::error::chat_message_not_found_301569ad26);
  // An error that is built without an operation code must fall through the loop as well and reach
  // the vault mapping.
  EXPECT_EQ(map_chat_store_error(vault::VaultError::integrity("broken")).code,
            map_vault_error(vault::VaultError::integrity("broken")).code);
}

}  // namespace
}  // namespace lorvex::gui
