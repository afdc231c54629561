// Rows of `chat_turn_checkpoint` as the turn list and the resume command read them. The callers
// run their own statements over the column list below (active turns, interrupted turns before
// they are deleted, one turn by id); this maps the rows.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sqlite/error.h"
#include "infra/sqlite/statement.h"

namespace lorvex::chat_store {

inline constexpr std::string_view kTurnCheckpointColumns =
    "id, session_id, user_message_id, assistant_message_id, task_id, state, checkpoint_json, "
    "created_at, updated_at";

struct TurnCheckpointRow {
  std::string id;
  std::string session_id;
  std::string user_message_id;
  std::optional<std::string> assistant_message_id;
  std::optional<std::string> task_id;
  std::string state;  // queued, running, waiting_input, interrupted, failed, cancelled, completed
  std::string checkpoint_json;
  std::string created_at;
  std::string updated_at;
};

// The current row of a statement selecting kTurnCheckpointColumns, by position: columns 3 and 4
// may be NULL, the others must be text.
std::expected<TurnCheckpointRow, sqlite::Error> read_turn_checkpoint_row(
    const sqlite::Statement& row);

// Steps the prepared and bound statement to its end; every row in result order, or the first
// failure (no partial list).
std::expected<std::vector<TurnCheckpointRow>, sqlite::Error> collect_turn_checkpoint_rows(
    sqlite::Statement& query);

}  // namespace lorvex::chat_store
