/*
 * Turns fixed words into enumeration values, enumeration values into words, and two error structs
 * into one line of text. The word tables are tied to the enumerations by position alone: parsing
 * casts the index of the matching word to the enumeration, and the opposite direction uses the
 * enumerator as the index. A table and its enumeration in the header must therefore change
 * together and keep the same order. The error texts come from a switch on the kind, filled with
 * fixed limits or with the fields of the error.
 */
#include "core/chat/enumeration_words.h"

#include <fmt/format.h>

#include <array>

#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

// Searches the table from the front and casts the index of the hit, so "running" at index 2
// becomes AgentTaskStatus::Running. This needs enumerators that count up from 0 without gaps. The
// whole word is compared byte for byte, so a prefix or another case finds nothing.
template <typename E, std::size_t N>
std::optional<E> parse_word(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word) return static_cast<E>(i);
  return std::nullopt;
}

// The size must equal the number of words listed. A larger one would still compile and leave empty
// entries at the end, which an empty word would then match.
constexpr std::array<std::string_view, 7> kTaskStatus = {
    "queued", "planning", "running", "suspended", "completed", "failed", "cancelled"};
constexpr std::array<std::string_view, 3> kSuspendReason = {"ask", "paused", "interrupted"};
constexpr std::array<std::string_view, 6> kSpeechLanguage = {"auto", "zh", "en", "ja", "ko", "yue"};
constexpr std::array<std::string_view, 8> kSkillDomain = {
    "legal",       "medical",   "investigation", "finance",
    "engineering", "education", "governance",    "creative"};
// Runs parallel to RemoteErrorCode, from InvalidInput at 0 to CoverInvalid at 31. A word inserted
// or moved without the same change in the enumeration gives wrong words for the codes after it,
// with no compile error as long as the size fits.
constexpr std::array<std::string_view, 32> kRemoteErrorCode = {"INVALID_INPUT",
                                                               "ACCOUNT_NOT_CONNECTED",
                                                               "CREDENTIAL_EXPIRED",
                                                               "ACCOUNT_IDENTITY_CHANGED",
                                                               "CREDENTIAL_STORE_UNAVAILABLE",
                                                               "NETWORK_UNAVAILABLE",
                                                               "PERMISSION_DENIED",
                                                               "RESOURCE_NOT_FOUND_OR_FORBIDDEN",
                                                               "CONFIRMATION_REQUIRED",
                                                               "IDEMPOTENCY_CONFLICT",
                                                               "PROCESSING",
                                                               "INTEGRITY_FAILURE",
                                                               "LOCAL_STORAGE_FAILURE",
                                                               "REMOTE_FAILURE",
                                                               "REMOTE_TARGET_GONE",
                                                               "REQUEST_TOO_LARGE",
                                                               "PLAN_LIMIT_REACHED",
                                                               "AI_UNAVAILABLE",
                                                               "AI_CREDIT_EXCEEDED",
                                                               "AI_OUTPUT_INVALID",
                                                               "EDITOR_STREAM_REPLAYED",
                                                               "STREAM_INTERRUPTED",
                                                               "URL_IMPORT_FAILED",
                                                               "SHARE_APPROVAL_REQUIRED",
                                                               "SHARE_CHANNEL_UNAVAILABLE",
                                                               "PUBLISHING_BLOCKED",
                                                               "SHARE_PUBLISH_REJECTED",
                                                               "SHARE_IN_FLIGHT",
                                                               "SHARE_COVER_REQUIRED",
                                                               "SHARE_TITLE_TOO_LONG",
                                                               "SHARE_COVER_EXISTS",
                                                               "COVER_INVALID"};

}  // namespace

std::optional<AgentTaskStatus> parse_agent_task_status(std::string_view word) {
  return parse_word<AgentTaskStatus>(word, kTaskStatus);
}
std::optional<AgentSuspendReason> parse_agent_suspend_reason(std::string_view word) {
  return parse_word<AgentSuspendReason>(word, kSuspendReason);
}
std::optional<SpeechLanguage> parse_speech_language(std::string_view word) {
  // Trimming happens here and not in parse_word, so the task status and suspend reason parsers
  // still refuse words with spaces around them.
  return parse_word<SpeechLanguage>(helpers::trim_white_space(word), kSpeechLanguage);
}
// The index is not range-checked, so d must be one of the named enumerators. The view points to a
// string literal and stays valid for the whole run; the same holds for remote_error_code_word.
std::string_view skill_domain_word(SkillDomain d) {
  return kSkillDomain[static_cast<std::size_t>(d)];
}
std::string_view remote_error_code_word(RemoteErrorCode c) {
  return kRemoteErrorCode[static_cast<std::size_t>(c)];
}

// Picks the sentence for the kind first and puts the item number in front at the end, so a kind's
// text must read well both with and without the prefix.
std::string solution_item_error_text(const SolutionItemError& e) {
  std::string text;
  switch (e.kind) {
    case SolutionItemErrorKind::NoItems:
      text = "items 不能为空";
      break;
    case SolutionItemErrorKind::TooManyItems:
      // The limits in these texts are literals that are printed here and not checked. The code
      // that reports an error has to apply the same numbers for the sentence to be true.
      text = fmt::format("一次最多提交 {} 题，请分批提交", 10);
      break;
    case SolutionItemErrorKind::NumberOutOfRange:
      text = fmt::format("题号必须在 1 到 {} 之间", 200);
      break;
    case SolutionItemErrorKind::DuplicateNumber:
      text = "同一次提交里题号重复";
      break;
    case SolutionItemErrorKind::EmptyQuestion:
      text = "题干不能为空";
      break;
    case SolutionItemErrorKind::QuestionTooLong:
      text = fmt::format("题干超过 {} 字", 2000);
      break;
    case SolutionItemErrorKind::EmptyAnswer:
      text = "答案不能为空";
      break;
    case SolutionItemErrorKind::AnswerTooLong:
      text = fmt::format("答案超过 {} 字", 500);
      break;
    case SolutionItemErrorKind::ExplanationTooLong:
      text = fmt::format("解析超过 {} 字", 1000);
      break;
    case SolutionItemErrorKind::TooManyOptions:
      text = fmt::format("选项超过 {} 个", 8);
      break;
    case SolutionItemErrorKind::BadOptionLabel:
      text = fmt::format("选项标号不能为空且不超过 {} 字", 8);
      break;
    case SolutionItemErrorKind::BadOptionContent:
      text = fmt::format("选项内容不能为空且不超过 {} 字", 500);
      break;
    case SolutionItemErrorKind::DuplicateOptionLabel:
      text = "选项标号重复";
      break;
    case SolutionItemErrorKind::TooManyReferences:
      text = fmt::format("引用超过 {} 条", 6);
      break;
    case SolutionItemErrorKind::ReferencesMissing:
      text = "来源为 kb 或 web 时必须给出 refs";
      break;
    case SolutionItemErrorKind::ReferencesNotAllowed:
      text = "来源为 attachment 或 model 时 refs 必须为空";
      break;
  }
  // Tests whether a number is present, not its value or the kind, so any kind can carry the
  // prefix. Item 3 with DuplicateNumber gives "第 3 题：同一次提交里题号重复".
  if (e.item) return fmt::format("第 {} 题：", *e.item) + text;
  return text;
}

// Reads just the fields that belong to the kind, so the others may keep their defaults. KeyInvalid
// uses none, while Response joins three: status 403, code "AccessDenied" and message "no way" give
// "storage error 403 AccessDenied: no way".
std::string object_storage_error_text(const ObjectStorageError& e) {
  using K = ObjectStorageError::Kind;
  switch (e.kind) {
    case K::ProfileInvalid:
      return fmt::format("storage profile invalid: {}", e.reason);
    case K::KeyInvalid:
      return "storage key invalid";
    case K::Transport:
      return fmt::format("storage transport error: {}", e.reason);
    case K::Response:
      return fmt::format("storage error {} {}: {}", e.status, e.code, e.message);
    case K::ResponseMalformed:
      return fmt::format("storage response malformed: {}", e.reason);
    case K::FolderTooLarge:
      return fmt::format("folder exceeds maximum object limit of {}", e.limit);
  }
  // Each named kind has returned by now; this covers a value outside the enumeration. Leaving out
  // a default label lets compilers warn when a new kind has no case.
  return {};
}

}  // namespace lorvex::chat
