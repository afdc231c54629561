// Turn checkpoint rows; see turn_checkpoints.h.
#include "infra/chat/store/turn_checkpoints.h"

#include <nlohmann/json.hpp>

#include "infra/chat/store/row_reading.h"
#include "infra/chat/store/store_errors.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::chat_store {
namespace {

// Taking the columns from kCheckpointColumns keeps each query in the order map_checkpoint_row
// reads by position. The tail goes into the SQL as it stands, so values belong in bound
// parameters, as with "WHERE id = ?1".
std::string checkpoint_select(std::string_view tail) {
  return "SELECT " + std::string(kCheckpointColumns) + " FROM chat_turn_checkpoint " +
         std::string(tail);
}

}  // namespace

std::expected<TurnCheckpointRow, VaultError> map_checkpoint_row(const sqlite::Statement& st) {
  TurnCheckpointRow r;
  // The position in the array is the column index: 0 is id, 1 is session_id.
  std::string* texts[] = {&r.id, &r.session_id};
  for (int i = 0; i < 2; ++i) {
    auto t = text_at(st, i);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  // NULL: a turn without a user message (an agent deliverable of a task that has none).
  auto user = optional_text_at(st, 2);
  if (!user) return std::unexpected(std::move(user.error()));
  // Here NULL becomes empty text, while the assistant message and the task below stay optional and
  // keep NULL apart from an empty string.
  r.user_message_id = user->value_or(std::string());
  auto assistant = optional_text_at(st, 3);
  if (!assistant) return std::unexpected(std::move(assistant.error()));
  r.assistant_message_id = std::move(*assistant);
  auto task = optional_text_at(st, 4);
  if (!task) return std::unexpected(std::move(task.error()));
  r.task_id = std::move(*task);
  // Entry i is column 5 + i, from state at 5 to updated_at at 8. Reordering the columns means
  // changing this array too.
  std::string* rest[] = {&r.state, &r.checkpoint_json, &r.created_at, &r.updated_at};
  for (int i = 0; i < 4; ++i) {
    auto t = text_at(st, 5 + i);
    if (!t) return std::unexpected(std::move(t.error()));
    *rest[i] = std::move(*t);
  }
  return r;
}

std::expected<std::vector<TurnCheckpointRow>, VaultError> collect_checkpoint_rows(
    sqlite::Statement& st) {
  std::vector<TurnCheckpointRow> rows;
  for (;;) {
    auto step = st.step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    // A false step means there are no more rows. This is the one successful way out, so a caller
    // never receives part of a result.
    if (!*step) return rows;
    auto row = map_checkpoint_row(st);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

std::string turn_checkpoint_document(std::string_view request_id, std::string_view session_id,
                                     std::string_view state) {
  // nlohmann::json keeps its keys sorted, which is the document's fixed key order.
  return nlohmann::json{
      {"requestId", request_id}, {"sessionId", session_id}, {"state", state}, {"version", 1}}
      .dump();
}

std::expected<void, VaultError> upsert_turn_checkpoint(vault::Vault& vault,
                                                       const TurnCheckpointWrite& w) {
  // Built from the values of this write. On a later write for the same id the document therefore
  // carries the session id passed now, while the row's session_id column keeps the first one.
  const std::string document = turn_checkpoint_document(w.request_id, w.session_id, w.state);
  // No user message is NULL: the column refers to chat_message, which has no empty id.
  const std::optional<std::string> user_message =
      w.user_message_id.empty() ? std::nullopt : std::optional<std::string>(w.user_message_id);
  auto db = vault.lock_db();
  // On a conflict the assistant message is overwritten even by NULL, so a caller that still wants
  // it must pass it again with each state change. Session, user message, task and created_at stay
  // as first written.
  auto r = db->execute(
      "INSERT INTO chat_turn_checkpoint (id, session_id, user_message_id, assistant_message_id, "
      "task_id, state, checkpoint_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, strftime('%Y-%m-%dT%H:%M:%fZ','now'), strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON "
      "CONFLICT(id) DO UPDATE SET assistant_message_id = excluded.assistant_message_id, state = "
      "excluded.state, checkpoint_json = excluded.checkpoint_json, updated_at = "
      "excluded.updated_at",
      w.request_id, w.session_id, user_message, w.assistant_message_id, w.task_id, w.state,
      document);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

std::expected<std::vector<TurnCheckpointRow>, VaultError> list_live_turn_checkpoints(
    vault::Vault& vault) {
  // Sorting created_at as text gives time order, because the upsert writes it in UTC with a fixed
  // width.
  return read_all_rows<TurnCheckpointRow>(
      vault,
      checkpoint_select(
          "WHERE state IN ('queued', 'running', 'waiting_input') ORDER BY created_at ASC"),
      map_checkpoint_row);
}

std::expected<std::vector<TurnCheckpointRow>, VaultError> take_interrupted_turn_checkpoints(
    vault::Vault& vault) {
  // The read and the delete use the same state filter inside one transaction, so no row can become
  // interrupted between them and be deleted unreported.
  return vault::write_transaction(
      vault,
      [](sqlite::Connection& conn) -> std::expected<std::vector<TurnCheckpointRow>, VaultError> {
        auto st =
            conn.prepare(checkpoint_select("WHERE state = 'interrupted' ORDER BY created_at ASC"));
        if (!st) return std::unexpected(db_error(std::move(st.error())));
        // All rows are decoded before the delete runs; one that fails returns from here and leaves
        // the table as it was. After the commit the returned vector holds the sole copy of these
        // rows.
        auto rows = collect_checkpoint_rows(*st);
        if (!rows) return std::unexpected(std::move(rows.error()));
        auto deleted = conn.execute("DELETE FROM chat_turn_checkpoint WHERE state = 'interrupted'");
        if (!deleted) return std::unexpected(db_error(std::move(deleted.error())));
        return rows;
      });
}

std::expected<std::optional<TurnCheckpointRow>, VaultError> load_turn_checkpoint(
    vault::Vault& vault, std::string_view request_id) {
  // The upsert's conflict on id needs that column to be unique, so at most one row comes back and
  // taking the front is enough.
  auto rows = read_all_rows<TurnCheckpointRow>(vault, checkpoint_select("WHERE id = ?1"),
                                               map_checkpoint_row, std::string(request_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An unknown id is a success holding no row. Callers test two levels: first the expected for a
  // failure, then the optional for a match.
  if (rows->empty()) return std::optional<TurnCheckpointRow>();
  return std::optional<TurnCheckpointRow>(std::move(rows->front()));
}

}  // namespace lorvex::chat_store
