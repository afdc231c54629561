// Mapping checkpoint rows; see the header.
#include "infra/chat_store/turn_checkpoint_rows.h"

#include <utility>

namespace lorvex::chat_store {

// Turns the rows of a running statement into structs by column position, so the order of the
// pointer arrays must follow kTurnCheckpointColumns. The collector steps the statement and hands
// each row to the reader; the first error from either ends the work and is passed on.
std::expected<TurnCheckpointRow, sqlite::Error> read_turn_checkpoint_row(
    const sqlite::Statement& row) {
  TurnCheckpointRow out;
  std::string* const texts[] = {&out.id, &out.session_id, &out.user_message_id};
  for (int i = 0; i < 3; ++i) {
    auto t = row.get_text(i);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  // An optional read keeps NULL apart from an empty string.
  auto assistant = row.get_optional_text(3);
  if (!assistant) return std::unexpected(std::move(assistant.error()));
  out.assistant_message_id = std::move(*assistant);
  auto task = row.get_optional_text(4);
  if (!task) return std::unexpected(std::move(task.error()));
  out.task_id = std::move(*task);
  std::string* const rest[] = {&out.state, &out.checkpoint_json, &out.created_at, &out.updated_at};
  for (int i = 0; i < 4; ++i) {
    // Columns 5 to 8 follow the two nullable ones: i = 0 is state and i = 3 is updated_at.
    auto t = row.get_text(5 + i);
    if (!t) return std::unexpected(std::move(t.error()));
    *rest[i] = std::move(*t);
  }
  return out;
}

std::expected<std::vector<TurnCheckpointRow>, sqlite::Error> collect_turn_checkpoint_rows(
    sqlite::Statement& query) {
  std::vector<TurnCheckpointRow> rows;
  while (true) {
    auto more = query.step();
    if (!more) return std::unexpected(std::move(more.error()));
    // A query without rows gives an empty list, not an error.
    if (!*more) return rows;
    auto row = read_turn_checkpoint_row(query);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

}  // namespace lorvex::chat_store
