// Fixed words of small enumerations that are stored, sent or compared, and the fixed texts of
// two failure types shown to users or models.
//
// Each enumeration converts in one direction only. Parsing takes the exact word (case-sensitive;
// `SpeechLanguage` after trimming white space) and gives nothing for any other text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::chat {

enum class AgentTaskStatus { Queued, Planning, Running, Suspended, Completed, Failed, Cancelled };
enum class AgentSuspendReason { Ask, Paused, Interrupted };
enum class SpeechLanguage { Auto, Zh, En, Ja, Ko, Yue };
enum class SkillDomain {
  Legal,
  Medical,
  Investigation,
  Finance,
  Engineering,
  Education,
  Governance,
  Creative
};
enum class RemoteErrorCode {
  InvalidInput,
  AccountNotConnected,
  CredentialExpired,
  AccountIdentityChanged,
  CredentialStoreUnavailable,
  NetworkUnavailable,
  PermissionDenied,
  ResourceNotFoundOrForbidden,
  ConfirmationRequired,
  IdempotencyConflict,
  Processing,
  IntegrityFailure,
  LocalStorageFailure,
  RemoteFailure,
  RemoteTargetGone,
  RequestTooLarge,
  PlanLimitReached,
  AiUnavailable,
  AiCreditExceeded,
  AiOutputInvalid,
  EditorStreamReplayed,
  StreamInterrupted,
  UrlImportFailed,
  ShareApprovalRequired,
  ShareChannelUnavailable,
  PublishingBlocked,
  SharePublishRejected,
  ShareInFlight,
  ShareCoverRequired,
  ShareTitleTooLong,
  ShareCoverExists,
  CoverInvalid
};

std::optional<AgentTaskStatus> parse_agent_task_status(std::string_view word);
std::optional<AgentSuspendReason> parse_agent_suspend_reason(std::string_view word);
std::optional<SpeechLanguage> parse_speech_language(std::string_view word);
std::string_view skill_domain_word(SkillDomain d);
std::string_view remote_error_code_word(RemoteErrorCode c);

enum class SolutionItemErrorKind {
  NoItems,
  TooManyItems,
  NumberOutOfRange,
  DuplicateNumber,
  EmptyQuestion,
  QuestionTooLong,
  EmptyAnswer,
  AnswerTooLong,
  ExplanationTooLong,
  TooManyOptions,
  BadOptionLabel,
  BadOptionContent,
  DuplicateOptionLabel,
  TooManyReferences,
  ReferencesMissing,
  ReferencesNotAllowed
};

struct SolutionItemError {
  SolutionItemErrorKind kind;
  std::optional<std::uint32_t> item;  // the item number the failure is tied to
};

std::string solution_item_error_text(const SolutionItemError& e);

struct ObjectStorageError {
  enum class Kind {
    ProfileInvalid,
    KeyInvalid,
    Transport,
    Response,
    ResponseMalformed,
    FolderTooLarge
  };
  Kind kind;
  std::string reason;        // ProfileInvalid, Transport, ResponseMalformed
  std::uint16_t status = 0;  // Response
  std::string code;          // Response
  std::string message;       // Response
  std::uint32_t limit = 0;   // FolderTooLarge
};

std::string object_storage_error_text(const ObjectStorageError& e);

}  // namespace lorvex::chat
