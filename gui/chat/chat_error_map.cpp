// The chat error table; see the header.
#include "gui/chat/chat_error_map.h"

#include <array>
#include <string>

#include "core/helpers/unicode_text.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

// Turns a failure code plus the caller's retryable flag into a CommandError by scanning two
// constant tables, first the rows that spell out their keys, then the codes whose keys are built
// from their own text. The first match wins, and a code found in neither table takes the
// stream-failed result. This enum is each entry's retry policy: caller passes the incoming flag
// through, while yes and no override it. Errors from the chat store join the same path when they
// carry one of two not-found codes and otherwise go to the vault mapping. There is no mutable
// state, so calls need no order.
enum class ChatRetry : std::uint8_t { caller, yes, no };

struct ChatErrorRow {
  std::string_view code;
  // The code the window receives in place of the matched one. CHAT_RETRY_INVALID leaves as
  // INVALID_INPUT, yet its row still supplies its own message key, so the text stays specific
  // while the code becomes general.
  std::string_view final_code;  // empty: the code itself
  std::string_view message_key;
  std::string_view next_step_key;
  ChatRetry retry;
};

// Shared by the CHAT_STREAM_FAILED row, the CHAT_STREAM_READ_FAILED row and the fallback at the
// end of map_chat_error, so the three cannot drift apart in wording.
constexpr std::string_view kStreamFailedKey =
    i18n::keys::backend::error::chat_stream_failed_a9fbd9b03b;
constexpr std::string_view kStreamFailedNext =
    i18n::keys::backend::next::chat_stream_failed_7b0fe85cc2;
// Used by the rows that end as INVALID_INPUT and also by the PDF rows, which keep their own codes.
constexpr std::string_view kInvalidInputNext = "error.invalid_input_next_step";

// Rows with their own keys, and codes mapped onto another code.
constexpr std::array kChatErrorRows = std::to_array<ChatErrorRow>({
    {"CHAT_IMAGE_LIMIT", "", i18n::keys::backend::error::chat_image_limit_a2238885f0,
     i18n::keys::backend::next::chat_image_limit_6449d2ee58, ChatRetry::no},
    {"CHAT_IMAGE_INVALID", "", i18n::keys::backend::error::chat_image_invalid_b58aba5391,
     i18n::keys::backend::next::chat_image_invalid_75e555a369, ChatRetry::no},
    {"CHAT_IMAGE_TOO_LARGE", "", i18n::keys::backend::error::chat_image_too_large_2cc870659c,
     i18n::keys::backend::next::chat_image_too_large_2fe680f05c, ChatRetry::no},
    {"CHAT_IMAGE_UNSUPPORTED", "", i18n::keys::backend::error::chat_image_unsupported_756ad412ae,
     i18n::keys::backend::next::chat_image_unsupported_6058ad0e8f, ChatRetry::no},
    {"CHAT_VISION_UNSUPPORTED", "", i18n::keys::backend::error::chat_vision_unsupported_83c0f99783,
     i18n::keys::backend::next::chat_vision_unsupported_5809da0174, ChatRetry::no},
    {"CHAT_CONTEXT_TOO_SMALL", "", i18n::keys::backend::error::chat_context_too_small_3a2f69cee1,
     i18n::keys::backend::next::chat_context_too_small_edb0b5b0ed, ChatRetry::no},
    {"CHAT_REQUEST_TOO_LARGE", "", i18n::keys::backend::error::chat_request_too_large_f62a7fb69e,
     i18n::keys::backend::next::chat_request_too_large_8322f7d4f3, ChatRetry::no},
    {"CHAT_PROVIDER_REQUIRED", "", i18n::keys::backend::error::chat_provider_required_34b32f8ac2,
     i18n::keys::backend::next::chat_provider_required_17d94a9309, ChatRetry::no},
    {"CHAT_PROVIDER_AUTH_FAILED", "",
     i18n::keys::backend::error::chat_provider_auth_failed_3e4becd3f1,
     i18n::keys::backend::next::chat_provider_auth_failed_a50a39877d, ChatRetry::no},
    {"CHAT_PROVIDER_ERROR", "", i18n::keys::backend::error::chat_provider_error_bd2070c760,
     i18n::keys::backend::next::chat_provider_error_fde078d49d, ChatRetry::caller},
    {"CHAT_PROVIDER_STREAM_ERROR", "", i18n::keys::backend::error::chat_provider_error_bd2070c760,
     i18n::keys::backend::next::chat_provider_error_fde078d49d, ChatRetry::caller},
    {"CHAT_OUTPUT_TRUNCATED", "", i18n::keys::backend::error::chat_output_truncated_82d11e04c2,
     i18n::keys::backend::next::chat_output_truncated_76d2573e5b, ChatRetry::no},
    {"CHAT_SESSION_NOT_FOUND", "", i18n::keys::backend::error::chat_session_not_found_fc6beec86b,
     i18n::keys::backend::next::chat_session_not_found_bde2b99030, ChatRetry::no},
    {"CHAT_STREAM_FAILED", "", kStreamFailedKey, kStreamFailedNext, ChatRetry::caller},
    {"CHAT_STREAM_IDLE_TIMEOUT", "",
     i18n::keys::backend::error::chat_stream_idle_timeout_d8d5983d89,
     i18n::keys::backend::next::chat_stream_idle_timeout_34c3885e2f, ChatRetry::caller},
    {"CHAT_THINKING_UNSUPPORTED", "",
     i18n::keys::backend::error::chat_thinking_unsupported_5c1d9a7e02,
     i18n::keys::backend::next::chat_thinking_unsupported_8b43e6f1a7, ChatRetry::no},
    {"CHAT_STREAM_READ_FAILED", "CHAT_STREAM_FAILED", kStreamFailedKey, kStreamFailedNext,
     ChatRetry::caller},
    {"CHAT_RETRY_INVALID", "INVALID_INPUT",
     i18n::keys::backend::error::chat_retry_invalid_22fb812b27, kInvalidInputNext, ChatRetry::no},
    {"CHAT_REGENERATE_INVALID", "INVALID_INPUT",
     i18n::keys::backend::error::chat_regenerate_invalid_9c41e07d52, kInvalidInputNext,
     ChatRetry::no},
    {"CHAT_MESSAGE_NOT_FOUND", "INVALID_INPUT",
     i18n::keys::backend::error::chat_message_not_found_301569ad26, kInvalidInputNext,
     ChatRetry::no},
    {"CHAT_STORAGE_FAILED", "DATABASE_ERROR", i18n::keys::backend::error::database_error_6c0764c0db,
     i18n::keys::backend::next::database_error_b8d1fed87c, ChatRetry::yes},
    {"KEYCHAIN_ERROR", "KEYCHAIN_UNAVAILABLE",
     i18n::keys::backend::error::keychain_unavailable_a0a4d9f0ba,
     i18n::keys::backend::next::keychain_unavailable_c0f79e3c06, ChatRetry::yes},
    {"NETWORK_UNAVAILABLE", "", i18n::keys::backend::error::network_unavailable_156c4a73d3,
     i18n::keys::backend::next::network_unavailable_6ef1152bc4, ChatRetry::yes},
    {"ACCOUNT_NOT_CONNECTED", "", i18n::keys::backend::error::account_not_connected_a2ac70d984,
     i18n::keys::backend::next::chat_account_not_connected_541ccb629c, ChatRetry::no},
    {"CREDENTIAL_EXPIRED", "", "backend.error.remote_account_unavailable",
     "backend.next.remote_account_unavailable", ChatRetry::no},
    {"AI_UNAVAILABLE", "", "backend.error.remote_ai_unavailable",
     "backend.next.remote_ai_unavailable", ChatRetry::no},
    {"AI_CREDIT_EXCEEDED", "", "backend.error.remote_ai_credit_exceeded",
     "backend.next.remote_ai_credit_exceeded", ChatRetry::no},
    {"PDF_PAGE_LIMIT", "", "gui.chat.attach_pdf_page_limit", kInvalidInputNext, ChatRetry::no},
    {"PDF_ATTACHMENT_BUDGET", "", "gui.chat.attach_pdf_budget", kInvalidInputNext, ChatRetry::no},
    {"PDF_PASSWORD_PROTECTED", "", "gui.chat.attach_pdf_password", kInvalidInputNext,
     ChatRetry::no},
    {"PDF_RENDER_FAILED", "", "gui.chat.attach_pdf_render_failed", kInvalidInputNext,
     ChatRetry::no},
    {"PDF_FONT_UNAVAILABLE", "", "gui.chat.attach_pdf_font_unavailable", kInvalidInputNext,
     ChatRetry::no},
    {"PDF_UNSUPPORTED_PAGE", "", "gui.chat.attach_pdf_unsupported_page", kInvalidInputNext,
     ChatRetry::no},
    {"PDF_UNSUPPORTED_STRUCTURE", "", "gui.chat.attach_pdf_unsupported_structure",
     kInvalidInputNext, ChatRetry::no},
});

// Codes whose keys are backend.error.<code in lower case> and backend.next.<same>.
struct PlainChatCode {
  // Must not also appear in kChatErrorRows: that table is scanned first, so the entry here would
  // never be reached.
  std::string_view code;
  ChatRetry retry;
};
// A new entry needs catalogue texts under both derived keys. No key constant is named here, so the
// compiler cannot notice a missing one.
constexpr std::array kPlainChatCodes = std::to_array<PlainChatCode>({
    {"CHAT_SESSION_BUSY", ChatRetry::no},
    {"CHAT_ATTACHMENT_BUDGET", ChatRetry::no},
    {"CHAT_COMPACTION_FAILED", ChatRetry::caller},
    {"CHAT_LOCAL_ENGINE_FAILED", ChatRetry::caller},
    {"CHAT_LOCAL_MODEL_NOT_READY", ChatRetry::no},
    {"CHAT_LOCAL_RUNTIME_MISSING", ChatRetry::no},
    {"CHAT_PLATFORM_NOT_CONNECTED", ChatRetry::no},
    {"CHAT_PLATFORM_RESULT_EXPIRED", ChatRetry::no},
    {"CHAT_PLATFORM_IN_PROGRESS", ChatRetry::no},
    {"CHAT_PLATFORM_UNKNOWN_OUTCOME", ChatRetry::no},
    {"CHAT_PLATFORM_CREDIT_EXHAUSTED", ChatRetry::no},
    {"CHAT_PLATFORM_UPGRADE_REQUIRED", ChatRetry::no},
    {"CHAT_PLATFORM_ALREADY_COMPLETED", ChatRetry::no},
});

// Settles the final flag. With caller = true, CHAT_IMAGE_LIMIT (no) gives false; with caller =
// false, CHAT_STORAGE_FAILED (yes) gives true; CHAT_PROVIDER_ERROR (caller) returns whatever came
// in.
bool chat_retry_flag(ChatRetry retry, bool caller) {
  return retry == ChatRetry::caller ? caller : retry == ChatRetry::yes;
}

}  // namespace

// Input codes and final codes are different sets, so a result must not be fed back in:
// CHAT_STORAGE_FAILED becomes DATABASE_ERROR, but DATABASE_ERROR is not a table code and would
// come out as CHAT_STREAM_FAILED.
CommandError map_chat_error(std::string_view code, bool retryable) {
  for (const auto& row : kChatErrorRows) {
    if (row.code != code) continue;
    return command_error(row.final_code.empty() ? row.code : row.final_code, row.message_key,
                         row.next_step_key, chat_retry_flag(row.retry, retryable));
  }
  for (const auto& plain : kPlainChatCodes) {
    if (plain.code != code) continue;
    // CHAT_SESSION_BUSY becomes chat_session_busy, which gives backend.error.chat_session_busy and
    // backend.next.chat_session_busy.
    const std::string lower = helpers::ascii_lower(plain.code);
    // The two joined keys are temporaries that end with this statement, so a record that merely
    // viewed them would dangle.
    return command_error(plain.code, "backend.error." + lower, "backend.next." + lower,
                         chat_retry_flag(plain.retry, retryable));
  }
  // The unknown code is not passed on, so a caller that wants it in a log has to record it before
  // this call.
  return command_error("CHAT_STREAM_FAILED", kStreamFailedKey, kStreamFailedNext, retryable);
}

// Lists the codes accepted as input, not the final ones, so INVALID_INPUT is absent. The views
// point at string literals in the tables and stay valid for the whole run.
std::vector<std::string_view> chat_error_codes() {
  std::vector<std::string_view> codes;
  codes.reserve(kChatErrorRows.size() + kPlainChatCodes.size());
  for (const auto& row : kChatErrorRows) codes.push_back(row.code);
  for (const auto& plain : kPlainChatCodes) codes.push_back(plain.code);
  return codes;
}

CommandError map_chat_store_error(const vault::VaultError& error) {
  // Both codes need a row in kChatErrorRows; without one, a missing session or message would read
  // as an interrupted answer.
  for (std::string_view code : {"CHAT_SESSION_NOT_FOUND", "CHAT_MESSAGE_NOT_FOUND"}) {
    // The false has no effect on the outcome today, since both rows are ChatRetry::no. It would
    // start to count if either row changed to caller.
    if (error.is_operation(code)) return map_chat_error(code, false);
  }
  return map_vault_error(error);
}

// Built directly, because SCHEDULER_NOT_READY is in neither table and map_chat_error would turn it
// into CHAT_STREAM_FAILED.
CommandError scheduler_not_ready_error() {
  return command_error("SCHEDULER_NOT_READY", "backend.error.internal", "error.general_next_step",
                       false);
}

}  // namespace lorvex::gui
