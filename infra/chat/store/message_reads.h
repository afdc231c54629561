// Reading stored messages back: one message by id, all messages of a session, or the complete
// messages after a position (the history that follows the session's summary), each with all its
// children; and the rows of the session list with their token totals.
//
// A list read runs one message statement and at most five child statements (three for history
// reads), whatever the number of messages; each takes the connection mutex on its own, so a
// message written between them may appear with only some of its children. Nothing is written.
// One message that cannot be decoded makes every list that holds it fail.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/chat/store/attachment_summaries.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_scope.h"
#include "infra/chat/store/message_values.h"
#include "infra/chat/store/solutions.h"
#include "infra/chat/store/tool_steps.h"
#include "infra/sqlite/statement.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_store {

struct ChatMessageRecord {
  std::string id;
  std::string session_id;
  ChatRole role = ChatRole::user;
  std::int64_t ordinal = 0;
  ChatMessageStatus status = ChatMessageStatus::complete;
  std::string content;
  std::vector<Citation> citations;
  std::vector<ChatImageSummary> attachments;
  std::vector<ChatDocumentSummary> documents;
  std::vector<ChatFileSummary> files;
  std::optional<UsageStats> usage;
  std::vector<ChatToolStep> tool_steps;
  std::optional<std::string> skill_id;
  std::string created_at;
  std::vector<ChatSolution> solutions;
};

// The ten message columns as selected, undecoded.
struct RawMessageRow {
  std::string id;
  std::string session_id;
  std::int64_t ordinal = 0;
  std::string role;
  std::string status;
  std::string content;
  std::optional<std::string> citations;
  std::string created_at;
  std::optional<std::string> usage;
  std::optional<std::string> skill_id;
};

// "id, session_id, ordinal, role, status, content, citations, created_at, usage, skill_id".
inline constexpr std::string_view MESSAGE_COLUMNS =
    "id, session_id, ordinal, role, status, content, citations, created_at, usage, skill_id";

struct ChatSessionListRow {
  std::string id;
  std::string title;
  std::string updated_at;
  std::int64_t message_count = 0;
  std::optional<std::int64_t> prompt_tokens;  // over answers that report a cache figure
  std::optional<std::int64_t> cached_tokens;  // per answer at most its prompt tokens
};

// CHAT_MESSAGE_NOT_FOUND for an unknown id.
std::expected<ChatMessageRecord, VaultError> load_chat_message(vault::Vault& vault,
                                                               std::string_view message_id);
// In ordinal order; an unknown session gives an empty list.
std::expected<std::vector<ChatMessageRecord>, VaultError> list_session_messages(
    vault::Vault& vault, std::string_view session_id);
// CHAT_SESSION_NOT_FOUND for an unknown session.
std::expected<std::pair<ChatSessionRecord, std::vector<ChatMessageRecord>>, VaultError>
load_chat_session_with_messages(vault::Vault& vault, std::string_view session_id);
// The complete messages with an ordinal above `lower_bound`, without `exclude_id`, in order;
// tool steps and solutions are left empty.
std::expected<std::vector<ChatMessageRecord>, VaultError> list_messages_after_ordinal(
    vault::Vault& vault, std::string_view session_id, const std::optional<std::string>& exclude_id,
    std::int64_t lower_bound);

std::expected<RawMessageRow, VaultError> read_message_row(const sqlite::Statement& st);
// Steps the statement to its end.
std::expected<std::vector<RawMessageRow>, VaultError> collect_message_rows(sqlite::Statement& st);
// Attaches the children of the scope to each row, in row order.
std::expected<std::vector<ChatMessageRecord>, VaultError> assemble_message_list(
    vault::Vault& vault, std::vector<RawMessageRow> rows, const MessageScope& scope);
std::expected<ChatMessageRecord, VaultError> build_message_record(
    RawMessageRow row, std::vector<ChatImageSummary> attachments,
    std::vector<ChatDocumentSummary> documents, std::vector<ChatFileSummary> files,
    std::vector<ChatToolStep> tool_steps, std::vector<ChatSolution> solutions);

// The session list, newest change first.
std::expected<std::vector<ChatSessionListRow>, VaultError> list_chat_sessions(vault::Vault& vault);
std::expected<ChatSessionListRow, VaultError> read_session_list_row(const sqlite::Statement& st);

}  // namespace lorvex::chat_store
