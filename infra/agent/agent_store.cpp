// The agent task and delivery store; see agent_store.h.
#include "infra/agent/agent_store.h"

#include <nlohmann/json.hpp>

#include "infra/agent/agent_rows.h"
#include "infra/common/ids.h"
#include "infra/sqlite/connection.h"
#include "infra/sqlite/statement.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::agent {
namespace {

using vault::db_error;

// The order of these columns is a contract with read_delivery_row, which reads them by number from
// 0 to 15. Adding or moving a name here means renumbering there.
constexpr std::string_view kDeliveryColumns =
    "id, task_id, ordinal, kind, title, instructions, depends_on_json, source_message_id, state, "
    "request_id, assistant_message_id, attachment_id, attachment_kind, error_code, created_at, "
    "updated_at";

VaultError malformed(std::string_view what) {
  return VaultError::integrity("agent record is malformed: " + std::string(what));
}

// Keeps SQL NULL apart from an empty text: NULL becomes nullopt, anything else becomes a string.
std::optional<std::string> optional_column(const sqlite::Statement& st, int i) {
  if (st.is_null(i)) return std::nullopt;
  return st.column_text(i);
}

// Turns the statement's current row into an item, so step() must have just returned true. A kind,
// state or dependency list that does not read is an integrity error, never replaced by a default.
std::expected<DeliveryItem, VaultError> read_delivery_row(const sqlite::Statement& st) {
  DeliveryItem item;
  item.id = st.column_text(0);
  item.task_id = st.column_text(1);
  item.ordinal = static_cast<std::uint32_t>(st.column_int64(2));
  auto kind = delivery_kind_from_text(st.column_text(3));
  if (!kind) return std::unexpected(malformed("kind"));
  item.kind = *kind;
  item.title = st.column_text(4);
  item.instructions = st.column_text(5);
  // Parsing without exceptions gives a discarded value for bad JSON, so the one array check
  // rejects both broken text and JSON of another type. An empty array is valid and means no
  // dependencies.
  auto deps = nlohmann::json::parse(st.column_text(6), nullptr, false);
  if (!deps.is_array()) return std::unexpected(malformed("depends_on"));
  for (const auto& d : deps) {
    if (!d.is_string()) return std::unexpected(malformed("depends_on"));
    item.depends_on.push_back(d.get<std::string>());
  }
  item.source_message_id = optional_column(st, 7);
  auto state = delivery_state_from_text(st.column_text(8));
  if (!state) return std::unexpected(malformed("state"));
  item.state = *state;
  item.request_id = optional_column(st, 9);
  item.assistant_message_id = optional_column(st, 10);
  item.attachment_id = optional_column(st, 11);
  item.attachment_kind = optional_column(st, 12);
  item.error_code = optional_column(st, 13);
  item.created_at = st.column_text(14);
  item.updated_at = st.column_text(15);
  return item;
}

}  // namespace

std::expected<std::vector<DeliveryItem>, VaultError> detail::read_task_items(
    sqlite::Connection& conn, std::string_view task_id) {
  auto st = conn.prepare("SELECT " + std::string(kDeliveryColumns) +
                         " FROM agent_delivery_item WHERE task_id = ?1 ORDER BY ordinal");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(task_id); !b) return std::unexpected(db_error(std::move(b.error())));
  std::vector<DeliveryItem> items;
  // step() has three outcomes: an error, false once the rows are used up, and true with a row to
  // read.
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) break;
    auto item = read_delivery_row(*st);
    // One malformed row fails the whole read, so callers never decide on a list with an item
    // silently left out.
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

namespace {

using detail::read_task_items;

// Looks an item up by id alone. A missing row is reported as the operation error
// kDeliveryItemNotFound, which retry_delivery tells apart from database and integrity errors.
std::expected<DeliveryItem, VaultError> read_item(sqlite::Connection& conn,
                                                  std::string_view item_id) {
  auto st = conn.prepare("SELECT " + std::string(kDeliveryColumns) +
                         " FROM agent_delivery_item WHERE id = ?1");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(item_id); !b) return std::unexpected(db_error(std::move(b.error())));
  auto step = st->step();
  if (!step) return std::unexpected(db_error(std::move(step.error())));
  if (!*step)
    return std::unexpected(VaultError::invalid_operation(std::string(kDeliveryItemNotFound)));
  return read_delivery_row(*st);
}

// Moves the item from `from` to `to` when it is in `from`; whether it was.
std::expected<bool, VaultError> move_item(vault::Vault& vault, std::string_view item_id,
                                          DeliveryState from, DeliveryState to) {
  // The expected state is part of the WHERE clause, so test and change are one statement. If two
  // callers both try pending to queued, the first gets true; the second matches no row and gets
  // false, not an error.
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<bool, VaultError> {
        auto r = conn.execute(
            "UPDATE agent_delivery_item SET state = ?3, updated_at = ?4 WHERE id = ?1 AND "
            "state = ?2",
            item_id, delivery_state_text(from), delivery_state_text(to), common::utc_now());
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        // changes() reports on the most recent write of this connection, so it has to be read
        // before any other statement that writes. False covers both an unknown id and an item in
        // another state.
        return conn.changes() > 0;
      });
}

}  // namespace

std::expected<std::vector<DeliveryItem>, VaultError> load_task_deliveries(
    vault::Vault& vault, std::string_view task_id) {
  // The guard stays alive until the function returns, so the connection is locked for the whole
  // read.
  auto db = vault.lock_db();
  return read_task_items(*db, task_id);
}

std::expected<AgentTask, VaultError> load_agent_task(vault::Vault& vault,
                                                     std::string_view task_id) {
  auto db = vault.lock_db();
  return detail::read_task(*db, task_id);
}

std::expected<DeliveryItem, VaultError> load_delivery_item(vault::Vault& vault,
                                                           std::string_view item_id) {
  auto db = vault.lock_db();
  return read_item(*db, item_id);
}

// Finds the item a chat turn works on. Both ids must match, and no match is a success holding an
// empty optional, not an error. After retry_delivery clears request_id, the earlier request no
// longer leads to the item.
std::expected<std::optional<std::string>, VaultError> delivery_for_request(
    vault::Vault& vault, std::string_view task_id, std::string_view request_id) {
  auto db = vault.lock_db();
  auto id = db->query_optional_text(
      "SELECT id FROM agent_delivery_item WHERE request_id = ?1 AND task_id = ?2", request_id,
      task_id);
  if (!id) return std::unexpected(db_error(std::move(id.error())));
  return std::move(*id);
}

// Gathers the session's task ids first, then applies has_open_deliveries to each task by itself
// and stops at the first open one. A session without tasks gives false.
std::expected<bool, VaultError> session_has_open_deliveries(vault::Vault& vault,
                                                            std::string_view session_id) {
  std::vector<std::string> tasks;
  {
    // The inner block ends this lock before the loop below, where load_task_deliveries takes the
    // lock itself for each task.
    auto db = vault.lock_db();
    auto ids =
        db->query_column_texts("SELECT id FROM agent_task WHERE session_id = ?1", session_id);
    if (!ids) return std::unexpected(db_error(std::move(ids.error())));
    tasks = std::move(*ids);
  }
  for (const auto& task : tasks) {
    auto items = load_task_deliveries(vault, task);
    if (!items) return std::unexpected(std::move(items.error()));
    if (has_open_deliveries(*items)) return true;
  }
  return false;
}

std::expected<std::optional<std::string>, VaultError> load_deck_draft(vault::Vault& vault,
                                                                      std::string_view task_id) {
  auto db = vault.lock_db();
  auto outline =
      db->query_optional_text("SELECT outline FROM agent_deck_draft WHERE task_id = ?1", task_id);
  if (!outline) return std::unexpected(db_error(std::move(outline.error())));
  return std::move(*outline);
}

// True needs two things: the item is an image, and its task has a stored deck outline. An unknown
// delivery id is an error, not false.
std::expected<bool, VaultError> is_deck_image_delivery(vault::Vault& vault,
                                                       std::string_view task_id,
                                                       std::string_view delivery_id) {
  auto db = vault.lock_db();
  auto item = read_item(*db, delivery_id);
  if (!item) return std::unexpected(std::move(item.error()));
  // Other kinds are answered here without the second query.
  if (item->kind != DeliveryKind::image) return false;
  auto outline =
      db->query_optional_text("SELECT outline FROM agent_deck_draft WHERE task_id = ?1", task_id);
  if (!outline) return std::unexpected(db_error(std::move(outline.error())));
  // Only the presence of an outline counts; its content is not looked at.
  return outline->has_value();
}

// False means the item was no longer pending, for example because another caller queued it first.
std::expected<bool, VaultError> queue_delivery(vault::Vault& vault, std::string_view item_id) {
  return move_item(vault, item_id, DeliveryState::pending, DeliveryState::queued);
}

// Reverses queue_delivery, but only while the item is still queued: once reserve_delivery has made
// it running, this changes nothing and returns false.
std::expected<bool, VaultError> unqueue_delivery(vault::Vault& vault, std::string_view item_id) {
  return move_item(vault, item_id, DeliveryState::queued, DeliveryState::pending);
}

// Cancels what can still be cancelled and returns the request ids of the turns that were under
// way, so the caller knows which ones were affected. With a running item of request r1, a pending
// one and a succeeded one, two rows become cancelled and the result is {r1}.
std::expected<std::vector<std::string>, VaultError> cancel_task_deliveries(
    vault::Vault& vault, std::string_view task_id) {
  // Taken once, so all items cancelled by this call carry the same update time.
  const std::string now = common::utc_now();
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::vector<std::string>, VaultError> {
        // Reading inside the write transaction keeps the states tested below in step with the rows
        // being updated.
        auto items = read_task_items(conn, task_id);
        if (!items) return std::unexpected(std::move(items.error()));
        std::vector<std::string> in_turn;
        for (const auto& i : *items) {
          if (!delivery_cancellable(i.state)) continue;
          // Tests the state as it was read, before the update. A queued item is cancelled too, but
          // its request id is not returned because its turn has not begun.
          if (delivery_in_turn(i.state) && i.request_id) in_turn.push_back(*i.request_id);
          auto r = conn.execute(
              "UPDATE agent_delivery_item SET state = ?2, updated_at = ?3 WHERE id = ?1", i.id,
              delivery_state_text(DeliveryState::cancelled), now);
          if (!r) return std::unexpected(db_error(std::move(r.error())));
        }
        return in_turn;
      });
}

// Puts an item back to pending and returns it as stored afterwards. It does not start a run; the
// item has to be queued or reserved again for that.
std::expected<DeliveryItem, VaultError> retry_delivery(vault::Vault& vault,
                                                       std::string_view item_id) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<DeliveryItem, VaultError> {
        auto item = read_item(conn, item_id);
        if (!item || !delivery_retryable(item->state)) {
          // Real database and integrity errors are passed on unchanged. An unknown id and an item
          // in the wrong state both end in the same kDeliveryNotRetryable error below.
          if (!item && !item.error().is_operation(kDeliveryItemNotFound)) {
            return std::unexpected(std::move(item.error()));
          }
          return std::unexpected(VaultError::invalid_operation(
              std::string(kDeliveryNotRetryable), "delivery item '" + std::string(item_id) +
                                                      "' is not in failed or interrupted state"));
        }
        // Clearing request_id detaches the item from its earlier turn, and clearing error_code
        // removes the old failure; reserve_delivery writes the next request id.
        auto r = conn.execute(
            "UPDATE agent_delivery_item SET state = ?2, error_code = NULL, request_id = NULL, "
            "updated_at = ?3 WHERE id = ?1",
            item_id, delivery_state_text(DeliveryState::pending), common::utc_now());
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        // Reads the row again in the same transaction, because the copy loaded above still has the
        // old state, error and request.
        return read_item(conn, item_id);
      });
}

// Claims an item for one chat turn by setting it running and recording the request id in the same
// statement. A second claim finds the item running, matches no row and gets an error.
std::expected<DeliveryItem, VaultError> reserve_delivery(vault::Vault& vault,
                                                         std::string_view item_id,
                                                         std::string_view request_id) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<DeliveryItem, VaultError> {
        // The states are spelled out in the SQL and must stay equal to the texts in
        // kDeliveryStateTexts. Interrupted and failed items can be claimed directly, without going
        // through retry_delivery.
        auto changed = conn.execute(
            "UPDATE agent_delivery_item SET state = 'running', request_id = ?2, updated_at = ?3 "
            "WHERE id = ?1 AND state IN ('pending', 'queued', 'interrupted', 'failed')",
            item_id, request_id, common::utc_now());
        if (!changed) return std::unexpected(db_error(std::move(changed.error())));
        // No row also means no match for running, waiting_input and cancelled items or an unknown
        // id; they all share this one error.
        if (conn.changes() == 0) {
          return std::unexpected(VaultError::invalid_operation(
              std::string(kDeliveryAlreadyReserved),
              "delivery item '" + std::string(item_id) +
                  "' cannot be reserved (already running or succeeded)"));
        }
        return read_item(conn, item_id);
      });
}

// Records how a delivery ended and returns the number of rows changed. An item that already
// succeeded is left alone, so a repeated success or a late failure returns 0 and keeps the first
// result.
std::expected<std::uint64_t, VaultError> finish_delivery(vault::Vault& vault,
                                                         std::string_view item_id, bool succeeded,
                                                         std::string_view error_code) {
  auto db = vault.lock_db();
  const std::string now = common::utc_now();
  // error_code is used only on the failure path; on success the argument is ignored.
  auto r = succeeded ? db->execute(
                           "UPDATE agent_delivery_item SET state = 'succeeded', updated_at = ?2 "
                           "WHERE id = ?1 AND state != 'succeeded'",
                           item_id, now)
                     : db->execute(
                           "UPDATE agent_delivery_item SET state = 'failed', error_code = ?2, "
                           "updated_at = ?3 WHERE id = ?1 AND state != 'succeeded'",
                           item_id, error_code, now);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // The lock taken at the top is still held, so the count belongs to the update just made and not
  // to another user of the connection.
  return static_cast<std::uint64_t>(db->changes());
}

}  // namespace lorvex::agent
