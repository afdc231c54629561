// Message reads; see message_reads.h.
#include "infra/chat/store/message_reads.h"

#include "infra/chat/store/row_reading.h"

namespace lorvex::chat_store {
namespace {

// Reads message rows first, then the children of the same set of messages in one query per kind,
// and joins the two in memory by message id. Raw rows keep role, status, citations and usage as
// text; these are decoded when the final record is built. The single-message, whole-session and
// history reads differ only in their WHERE clause and in the scope passed for the children, and
// those two must describe the same messages. Children are moved out of their maps, so each id can
// be taken once. The session list is a separate query that computes its totals in SQL.
template <class T>
std::vector<T> take(ChildMap<T>& map, const std::string& id) {
  auto it = map.find(id);
  if (it == map.end()) return {};
  return std::move(it->second);
}

// The tail is pasted into the SQL as it is, so values belong in ?n parameters. It may carry an
// ORDER BY after the condition.
std::string message_select(std::string_view tail) {
  return "SELECT " + std::string(MESSAGE_COLUMNS) + " FROM chat_message WHERE " + std::string(tail);
}

}  // namespace

// Reads by position: indexes 0 to 9 follow MESSAGE_COLUMNS, and reordering either one requires the
// same change in the other. Role and status stay text here, so an unknown value fails later, in
// build_message_record.
std::expected<RawMessageRow, VaultError> read_message_row(const sqlite::Statement& st) {
  RawMessageRow r;
  auto id = text_at(st, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto session = text_at(st, 1);
  if (!session) return std::unexpected(std::move(session.error()));
  auto ordinal = int_at(st, 2);
  if (!ordinal) return std::unexpected(std::move(ordinal.error()));
  auto role = text_at(st, 3);
  if (!role) return std::unexpected(std::move(role.error()));
  auto status = text_at(st, 4);
  if (!status) return std::unexpected(std::move(status.error()));
  auto content = text_at(st, 5);
  if (!content) return std::unexpected(std::move(content.error()));
  // Citations, usage and skill_id may be NULL and are read as optionals.
  auto citations = optional_text_at(st, 6);
  if (!citations) return std::unexpected(std::move(citations.error()));
  auto created = text_at(st, 7);
  if (!created) return std::unexpected(std::move(created.error()));
  auto usage = optional_text_at(st, 8);
  if (!usage) return std::unexpected(std::move(usage.error()));
  auto skill = optional_text_at(st, 9);
  if (!skill) return std::unexpected(std::move(skill.error()));
  r.id = std::move(*id);
  r.session_id = std::move(*session);
  r.ordinal = *ordinal;
  r.role = std::move(*role);
  r.status = std::move(*status);
  r.content = std::move(*content);
  r.citations = std::move(*citations);
  r.created_at = std::move(*created);
  r.usage = std::move(*usage);
  r.skill_id = std::move(*skill);
  return r;
}

// Works on a statement the caller has prepared and bound, and takes no lock itself. An error in
// any row discards the rows read so far.
std::expected<std::vector<RawMessageRow>, VaultError> collect_message_rows(sqlite::Statement& st) {
  std::vector<RawMessageRow> rows;
  for (;;) {
    auto step = st.step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    // A false step means the end of the rows, not a failure.
    if (!*step) break;
    auto row = read_message_row(st);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Decodes the stored text and moves everything else across. The checks run in the order citations,
// usage, role, status, so a row with several bad values reports the first of these.
std::expected<ChatMessageRecord, VaultError> build_message_record(
    RawMessageRow row, std::vector<ChatImageSummary> attachments,
    std::vector<ChatDocumentSummary> documents, std::vector<ChatFileSummary> files,
    std::vector<ChatToolStep> tool_steps, std::vector<ChatSolution> solutions) {
  ChatMessageRecord m;
  // NULL citations become an empty list, while NULL usage below stays an empty optional, so "not
  // reported" remains distinct from zero.
  if (row.citations) {
    auto citations = read_citations(*row.citations);
    if (!citations) return std::unexpected(std::move(citations.error()));
    m.citations = std::move(*citations);
  }
  if (row.usage) {
    auto usage = read_usage(*row.usage);
    if (!usage) return std::unexpected(std::move(usage.error()));
    m.usage = *usage;
  }
  auto role = read_role(row.role);
  if (!role) return std::unexpected(std::move(role.error()));
  auto status = read_status(row.status);
  if (!status) return std::unexpected(std::move(status.error()));
  m.id = std::move(row.id);
  m.session_id = std::move(row.session_id);
  m.role = *role;
  m.ordinal = row.ordinal;
  m.status = *status;
  m.content = std::move(row.content);
  m.attachments = std::move(attachments);
  m.documents = std::move(documents);
  m.files = std::move(files);
  m.tool_steps = std::move(tool_steps);
  m.skill_id = std::move(row.skill_id);
  m.created_at = std::move(row.created_at);
  m.solutions = std::move(solutions);
  return m;
}

// The result has one record per row, in the same order. A row outside the scope gets empty child
// lists without an error, and children of a message not among the rows are left unused.
std::expected<std::vector<ChatMessageRecord>, VaultError> assemble_message_list(
    vault::Vault& vault, std::vector<RawMessageRow> rows, const MessageScope& scope) {
  auto images = load_message_image_summaries(vault, scope);
  if (!images) return std::unexpected(std::move(images.error()));
  auto documents = load_message_document_summaries(vault, scope);
  if (!documents) return std::unexpected(std::move(documents.error()));
  auto files = load_message_file_summaries(vault, scope);
  if (!files) return std::unexpected(std::move(files.error()));
  auto steps = load_message_tool_steps(vault, scope);
  if (!steps) return std::unexpected(std::move(steps.error()));
  auto solutions = load_message_solutions(vault, scope);
  if (!solutions) return std::unexpected(std::move(solutions.error()));
  std::vector<ChatMessageRecord> out;
  out.reserve(rows.size());
  for (RawMessageRow& row : rows) {
    // Copied before the row is moved from. Argument evaluation order is unspecified, so using
    // row.id inside the take calls could read a string already emptied.
    const std::string id = row.id;
    auto record = build_message_record(std::move(row), take(*images, id), take(*documents, id),
                                       take(*files, id), take(*steps, id), take(*solutions, id));
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

// Goes through the list path with a scope of one message, so a single message is decoded exactly
// as it is in a list.
std::expected<ChatMessageRecord, VaultError> load_chat_message(vault::Vault& vault,
                                                               std::string_view message_id) {
  auto rows =
      read_all_rows<RawMessageRow>(vault, message_select("id = ?1"), read_message_row, message_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Checked before the children are loaded, which also guarantees that front() below has an
  // element.
  if (rows->empty()) return std::unexpected(message_not_found_error(message_id));
  auto list = assemble_message_list(vault, std::move(*rows),
                                    MessageScope::message(std::string(message_id)));
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(list->front());
}

std::expected<std::vector<ChatMessageRecord>, VaultError> list_session_messages(
    vault::Vault& vault, std::string_view session_id) {
  auto rows = read_all_rows<RawMessageRow>(
      vault, message_select("session_id = ?1 ORDER BY ordinal"), read_message_row, session_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return assemble_message_list(vault, std::move(*rows),
                               MessageScope::session(std::string(session_id)));
}

// The session is loaded first, because the message query alone would give an empty list for an
// unknown session instead of an error. The two reads lock separately and are not one snapshot.
std::expected<std::pair<ChatSessionRecord, std::vector<ChatMessageRecord>>, VaultError>
load_chat_session_with_messages(vault::Vault& vault, std::string_view session_id) {
  auto session = load_chat_session(vault, session_id);
  if (!session) return std::unexpected(std::move(session.error()));
  auto messages = list_session_messages(vault, session_id);
  if (!messages) return std::unexpected(std::move(messages.error()));
  return std::pair(std::move(*session), std::move(*messages));
}

// The bound is exclusive. With complete messages at ordinals 3 to 7, a lower bound of 4 and the id
// of message 7 excluded, the result is 5 and 6.
std::expected<std::vector<ChatMessageRecord>, VaultError> list_messages_after_ordinal(
    vault::Vault& vault, std::string_view session_id, const std::optional<std::string>& exclude_id,
    std::int64_t lower_bound) {
  // The IS NULL test is needed because `id <> NULL` is never true in SQL and would filter out
  // every row when no id is excluded.
  auto rows = read_all_rows<RawMessageRow>(
      vault,
      message_select("session_id = ?1 AND status = 'complete' AND (?2 IS NULL OR id <> ?2) AND "
                     "ordinal > ?3 ORDER BY ordinal"),
      read_message_row, session_id, exclude_id, lower_bound);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The scope carries the bound but not the excluded id. Children found for that message match no
  // row and are dropped.
  return assemble_message_list(vault, std::move(*rows),
                               MessageScope::complete_after(std::string(session_id), lower_bound));
}

// Positions follow the select list in list_chat_sessions. Both token totals are optional, because
// SUM over no matching messages is NULL rather than 0.
std::expected<ChatSessionListRow, VaultError> read_session_list_row(const sqlite::Statement& st) {
  ChatSessionListRow r;
  auto id = text_at(st, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto title = text_at(st, 1);
  if (!title) return std::unexpected(std::move(title.error()));
  auto updated = text_at(st, 2);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto count = int_at(st, 3);
  if (!count) return std::unexpected(std::move(count.error()));
  auto prompt = optional_int_at(st, 4);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  auto cached = optional_int_at(st, 5);
  if (!cached) return std::unexpected(std::move(cached.error()));
  r.id = std::move(*id);
  r.title = std::move(*title);
  r.updated_at = std::move(*updated);
  r.message_count = *count;
  r.prompt_tokens = *prompt;
  r.cached_tokens = *cached;
  return r;
}

// message_count covers messages of every role and status, while the token sums use only assistant
// messages whose usage has cachedTokens, so both sums cover the same answers. Two-argument MIN
// works per row and caps the cached figure at the prompt figure: answers with 1000 prompt, 400
// cached and 500 prompt, 700 cached give 1500 and 900. An answer without cachedTokens adds to
// neither sum. Usage text that is not valid JSON makes json_extract fail, and the whole list with
// it.
std::expected<std::vector<ChatSessionListRow>, VaultError> list_chat_sessions(vault::Vault& vault) {
  return read_all_rows<ChatSessionListRow>(
      vault,
      "SELECT s.id, s.title, s.updated_at, (SELECT COUNT(*) FROM chat_message m WHERE "
      "m.session_id = s.id), (SELECT SUM(CAST(json_extract(m.usage, '$.promptTokens') AS "
      "INTEGER)) FROM chat_message m WHERE m.session_id = s.id AND m.role = 'assistant' AND "
      "m.usage IS NOT NULL AND json_extract(m.usage, '$.cachedTokens') IS NOT NULL), (SELECT "
      "SUM(MIN(CAST(json_extract(m.usage, '$.cachedTokens') AS INTEGER), "
      "CAST(json_extract(m.usage, '$.promptTokens') AS INTEGER))) FROM chat_message m WHERE "
      "m.session_id = s.id AND m.role = 'assistant' AND m.usage IS NOT NULL AND "
      "json_extract(m.usage, '$.cachedTokens') IS NOT NULL) FROM chat_session s ORDER BY "
      "s.updated_at DESC",
      read_session_list_row);
}

}  // namespace lorvex::chat_store
