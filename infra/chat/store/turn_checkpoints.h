// Turn checkpoints (`chat_turn_checkpoint`): one row per chat turn, keyed by its request id, with
// the turn's state word and its checkpoint document. The scheduler writes a row at every change
// of a turn's state; opening a vault marks the rows still queued or running as interrupted; the
// window lists the live rows and, once, the interrupted ones, and can put a row's turn back on
// the scheduler.
//
// Every operation takes the connection mutex for its own statements only. Reading the
// interrupted rows and deleting them happen in one transaction, so a row is reported exactly once
// and a failure deletes nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sqlite/statement.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

struct TurnCheckpointRow {
  std::string id;  // the turn's request id
  std::string session_id;
  std::string user_message_id;  // empty when the turn has none (NULL in the row)
  std::optional<std::string> assistant_message_id;
  std::optional<std::string> task_id;
  std::string state;  // queued, running, waiting_input, completed, failed, cancelled, interrupted
  std::string checkpoint_json;
  std::string created_at;
  std::string updated_at;
  bool operator==(const TurnCheckpointRow&) const = default;
};

// "id, session_id, user_message_id, assistant_message_id, task_id, state, checkpoint_json,
// created_at, updated_at".
inline constexpr std::string_view kCheckpointColumns =
    "id, session_id, user_message_id, assistant_message_id, task_id, state, checkpoint_json, "
    "created_at, updated_at";

// One row of those columns; a NULL user_message_id reads as the empty text; a NULL in another
// text column or a value of another type is an error.
std::expected<TurnCheckpointRow, vault::VaultError> map_checkpoint_row(const sqlite::Statement& st);
// Every row of a statement already bound, in row order; the first failure ends the read.
std::expected<std::vector<TurnCheckpointRow>, vault::VaultError> collect_checkpoint_rows(
    sqlite::Statement& st);

// {"requestId":..,"sessionId":..,"state":..,"version":1}, compact.
std::string turn_checkpoint_document(std::string_view request_id, std::string_view session_id,
                                     std::string_view state);

// What one state change writes.
struct TurnCheckpointWrite {
  std::string request_id;
  std::string session_id;
  std::string user_message_id;  // empty when the turn has none: stored as NULL
  std::optional<std::string> assistant_message_id;
  std::optional<std::string> task_id;
  std::string state;
};
// Inserts the row (created_at = updated_at = now) or, for a known id, updates only
// assistant_message_id, state, checkpoint_json and updated_at.
std::expected<void, vault::VaultError> upsert_turn_checkpoint(vault::Vault& vault,
                                                              const TurnCheckpointWrite& write);

// Rows in 'queued', 'running' or 'waiting_input', oldest first.
std::expected<std::vector<TurnCheckpointRow>, vault::VaultError> list_live_turn_checkpoints(
    vault::Vault& vault);
// The 'interrupted' rows, oldest first, deleted in the same transaction.
std::expected<std::vector<TurnCheckpointRow>, vault::VaultError> take_interrupted_turn_checkpoints(
    vault::Vault& vault);
// The row of that request id, or none.
std::expected<std::optional<TurnCheckpointRow>, vault::VaultError> load_turn_checkpoint(
    vault::Vault& vault, std::string_view request_id);

}  // namespace lorvex::chat_store
