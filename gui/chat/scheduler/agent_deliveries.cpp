// Agent deliverables on the chat scheduler; see agent_deliveries.h.
#include "gui/chat/scheduler/agent_deliveries.h"

#include <nlohmann/json.hpp>
#include <set>

#include "infra/chat/store/store_errors.h"
#include "infra/common/ids.h"
#include "infra/common/json_text.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// Reads agent tasks and their delivery items from the vault database, works out which items can
// still move, submits the ready ones as chat jobs and reports the result as JSON. Functions given
// a connection run under the caller's hold of the database, while those given a vault take the
// lock themselves, so the two kinds must not be nested carelessly. An item moves from pending to
// queued once its dependencies have succeeded. The column list below is shared by both item
// queries, and its order is what the row reader's indexes rely on.
constexpr std::string_view kDeliveryColumns =
    "id, task_id, ordinal, kind, title, instructions, depends_on_json, source_message_id, state, "
    "request_id, assistant_message_id, attachment_id, attachment_kind, error_code, created_at, "
    "updated_at";

// Keeps a NULL column apart from an empty text.
std::optional<std::string> optional_column(const sqlite::Statement& st, int i) {
  if (st.is_null(i)) return std::nullopt;
  return st.column_text(i);
}

// Fields are fetched by position, so a column added in the middle of kDeliveryColumns shifts every
// index after it. A malformed dependency list fails the row instead of yielding an item without
// dependencies, which would look ready to run.
std::expected<DeliveryItem, vault::VaultError> read_delivery_row(const sqlite::Statement& st) {
  DeliveryItem item;
  item.id = st.column_text(0);
  item.task_id = st.column_text(1);
  item.ordinal = static_cast<std::uint32_t>(st.column_int64(2));
  item.kind = st.column_text(3);
  item.title = st.column_text(4);
  item.instructions = st.column_text(5);
  // With exceptions turned off, unparsable text becomes a discarded value; that is not an array
  // either, so one test covers bad syntax and a wrong type.
  auto deps = json::parse(st.column_text(6), nullptr, false);
  if (!deps.is_array()) return std::unexpected(chat_store::chat_payload_malformed("depends_on"));
  for (const auto& d : deps) {
    if (!d.is_string()) return std::unexpected(chat_store::chat_payload_malformed("depends_on"));
    item.depends_on.push_back(d.get<std::string>());
  }
  item.source_message_id = optional_column(st, 7);
  item.state = st.column_text(8);
  item.request_id = optional_column(st, 9);
  item.assistant_message_id = optional_column(st, 10);
  item.attachment_id = optional_column(st, 11);
  item.attachment_kind = optional_column(st, 12);
  item.error_code = optional_column(st, 13);
  item.created_at = st.column_text(14);
  item.updated_at = st.column_text(15);
  return item;
}

// The ordinal order set here carries through to the order in which continue_deliveries submits
// items and the status payload lists them. One unreadable row fails the whole list, while a task
// without items gives an empty list and no error.
std::expected<std::vector<DeliveryItem>, vault::VaultError> read_task_items(
    sqlite::Connection& conn, std::string_view task_id) {
  auto st = conn.prepare("SELECT " + std::string(kDeliveryColumns) +
                         " FROM agent_delivery_item WHERE task_id = ?1 ORDER BY ordinal");
  if (!st) return std::unexpected(chat_store::db_error(std::move(st.error())));
  if (auto b = st->bind_all(task_id); !b) {
    return std::unexpected(chat_store::db_error(std::move(b.error())));
  }
  std::vector<DeliveryItem> items;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(chat_store::db_error(std::move(step.error())));
    if (!*step) break;
    auto item = read_delivery_row(*st);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// Percentage of plan items completed, counted across all phases and rounded down. With phases of 2
// and 1 items and 2 of them completed, 2 * 100 / 3 gives 66; dividing first would give 0. A plan
// that cannot be parsed, or has no items, counts as 0, and malformed phases are skipped.
std::uint64_t plan_progress_of(std::string_view plan_json) {
  auto plan = json::parse(plan_json, nullptr, false);
  if (!plan.is_object() || !plan.contains("phases") || !plan["phases"].is_array()) return 0;
  std::uint64_t all = 0, done = 0;
  for (const auto& phase : plan["phases"]) {
    if (!phase.is_object() || !phase.contains("items") || !phase["items"].is_array()) continue;
    for (const auto& item : phase["items"]) {
      ++all;
      if (item.is_object() && item.value("status", "") == "completed") ++done;
    }
  }
  return all == 0 ? 0 : done * 100 / all;
}

// The task's own status stands until it is completed and has items; from then on the items decide.
// The order of the tests is a priority: with one item failed and another waiting for input, the
// answer is waiting_input, and a failure outranks items still running.
std::string overall_status(const AgentTaskSnapshot& task) {
  if (task.status != "completed" || task.items.empty()) return task.status;
  auto any = [&](std::string_view state) {
    for (const auto& i : task.items) {
      if (i.state == state) return true;
    }
    return false;
  };
  bool all_succeeded = true;
  for (const auto& i : task.items) all_succeeded = all_succeeded && i.state == "succeeded";
  if (all_succeeded) return "completed";
  if (any("waiting_input")) return "waiting_input";
  if (any("failed")) return "delivery_failed";
  if (any("interrupted")) return "interrupted";
  if (any("cancelled")) return "cancelled";
  // Reached when some item has not succeeded and none is in the four states above, for example one
  // succeeded and one queued.
  return "delivering";
}

}  // namespace

// Tells whether work may still happen: an item is queued, running or waiting for input, or is
// pending without a dead end behind it. Pending items that depend, directly or through others, on
// an interrupted, failed or cancelled item do not count, since continue_deliveries requires each
// dependency to have succeeded.
bool has_open_deliveries(const std::vector<DeliveryItem>& items) {
  std::set<std::string, std::less<>> blocked;
  for (const auto& i : items) {
    if (i.state == "interrupted" || i.state == "failed" || i.state == "cancelled") {
      blocked.insert(i.id);
    }
  }
  // Grow the blocked set through pending items until it stops changing.
  for (bool changed = true; changed;) {
    // One pass is not enough when an item is listed before its dependency. For C on B on A, listed
    // C, B, A with A failed, the first pass blocks B, the second C, and the third changes nothing
    // and ends the loop. It must end, because each repeated pass has added an item to the set.
    changed = false;
    for (const auto& i : items) {
      if (i.state != "pending" || blocked.contains(i.id)) continue;
      for (const auto& d : i.depends_on) {
        if (blocked.contains(d)) {
          blocked.insert(i.id);
          changed = true;
          break;
        }
      }
    }
  }
  for (const auto& i : items) {
    if (i.state == "queued" || i.state == "running" || i.state == "waiting_input") return true;
    if (i.state == "pending" && !blocked.contains(i.id)) return true;
  }
  return false;
}

std::expected<std::vector<DeliveryItem>, vault::VaultError> load_task_deliveries(
    vault::Vault& vault, std::string_view task_id) {
  auto db = vault.lock_db();
  return read_task_items(*db, task_id);
}

// Builds the snapshot from the task row and then its items, so a malformed item fails the whole
// load. The caller keeps the connection locked throughout, which keeps other users of that lock
// from changing items between the two reads.
std::expected<AgentTaskSnapshot, vault::VaultError> load_delivery_items(sqlite::Connection& conn,
                                                                        std::string_view task_id) {
  auto st = conn.prepare(
      "SELECT id, session_id, status, suspend_reason, current_step, max_steps, plan_json, "
      "token_usage_prompt, token_usage_completion, token_usage_cached, token_usage_cache_base, "
      "token_budget, user_message_id FROM agent_task WHERE id = ?1");
  if (!st) return std::unexpected(chat_store::db_error(std::move(st.error())));
  if (auto b = st->bind_all(task_id); !b) {
    return std::unexpected(chat_store::db_error(std::move(b.error())));
  }
  auto step = st->step();
  if (!step) return std::unexpected(chat_store::db_error(std::move(step.error())));
  if (!*step) {
    return std::unexpected(
        vault::VaultError::invalid_operation("AGENT_TASK_NOT_FOUND", "agent task not found"));
  }
  AgentTaskSnapshot task;
  task.id = st->column_text(0);
  task.session_id = st->column_text(1);
  task.status = st->column_text(2);
  task.suspend_reason = optional_column(*st, 3);
  task.current_step = static_cast<std::uint32_t>(st->column_int64(4));
  task.max_steps = static_cast<std::uint32_t>(st->column_int64(5));
  // Derived from the plan on each load; an unreadable plan gives 0 here and does not fail the
  // snapshot.
  task.progress = plan_progress_of(st->column_text(6));
  task.usage_prompt = static_cast<std::uint64_t>(st->column_int64(7));
  task.usage_completion = static_cast<std::uint64_t>(st->column_int64(8));
  task.usage_cached = static_cast<std::uint64_t>(st->column_int64(9));
  task.usage_cache_base = static_cast<std::uint64_t>(st->column_int64(10));
  task.token_budget = static_cast<std::uint64_t>(st->column_int64(11));
  task.user_message_id = optional_column(*st, 12);
  auto items = read_task_items(conn, task_id);
  if (!items) return std::unexpected(std::move(items.error()));
  task.items = std::move(*items);
  return task;
}

std::expected<DeliveryItem, vault::VaultError> query_delivery_item(sqlite::Connection& conn,
                                                                   std::string_view item_id) {
  auto st = conn.prepare("SELECT " + std::string(kDeliveryColumns) +
                         " FROM agent_delivery_item WHERE id = ?1");
  if (!st) return std::unexpected(chat_store::db_error(std::move(st.error())));
  if (auto b = st->bind_all(item_id); !b) {
    return std::unexpected(chat_store::db_error(std::move(b.error())));
  }
  auto step = st->step();
  if (!step) return std::unexpected(chat_store::db_error(std::move(step.error())));
  if (!*step)
    return std::unexpected(vault::VaultError::invalid_operation("DELIVERY_ITEM_NOT_FOUND"));
  return read_delivery_row(*st);
}

// Writes the new state without looking at the old one, so checking that a transition is allowed is
// up to the caller.
std::expected<void, vault::VaultError> set_delivery_item_state(vault::Vault& vault,
                                                               std::string_view item_id,
                                                               std::string_view state) {
  auto db = vault.lock_db();
  auto r = db->execute("UPDATE agent_delivery_item SET state = ?2, updated_at = ?3 WHERE id = ?1",
                       item_id, state, common::utc_now());
  if (!r) return std::unexpected(chat_store::db_error(std::move(r.error())));
  return {};
}

// Task ids are collected first and the lock is released with the inner scope, because
// load_task_deliveries locks the database again for each task. A read that fails ends the search
// with false.
bool session_has_open_deliveries(vault::Vault& vault, std::string_view session_id) {
  std::vector<std::string> tasks;
  {
    auto db = vault.lock_db();
    auto st = db->prepare("SELECT id FROM agent_task WHERE session_id = ?1");
    if (!st || !st->bind_all(session_id)) return false;
    for (;;) {
      auto step = st->step();
      if (!step) return false;
      if (!*step) break;
      tasks.push_back(st->column_text(0));
    }
  }
  for (const auto& task : tasks) {
    auto items = load_task_deliveries(vault, task);
    if (!items) return false;
    if (has_open_deliveries(*items)) return true;
  }
  return false;
}

bool deck_image_delivery(vault::Vault& vault, std::string_view task_id,
                         std::string_view delivery_id) {
  auto db = vault.lock_db();
  auto item = query_delivery_item(*db, delivery_id);
  if (!item || item->kind != "image") return false;
  auto outline =
      db->query_optional_text("SELECT outline FROM agent_deck_draft WHERE task_id = ?1", task_id);
  // The first test asks whether the query worked, the second whether it found an outline.
  return outline && outline->has_value();
}

// The counters need not add up to the total: pending includes queued, while running, waiting,
// interrupted and cancelled items show only in the total. One succeeded, one running and one
// queued item give total 3, succeeded 1, failed 0 and pending 1.
json agent_status_payload(const AgentTaskSnapshot& task) {
  json items = json::array();
  std::uint64_t succeeded = 0, failed = 0, pending = 0;
  for (const auto& i : task.items) {
    if (i.state == "succeeded") ++succeeded;
    if (i.state == "failed") ++failed;
    if (i.state == "pending" || i.state == "queued") ++pending;
    json o = json::object();
    o["id"] = i.id;
    o["taskId"] = i.task_id;
    o["ordinal"] = i.ordinal;
    o["kind"] = i.kind;
    o["title"] = i.title;
    o["instructions"] = i.instructions;
    o["dependsOn"] = i.depends_on;
    o["sourceMessageId"] = common::json_text_or_null(i.source_message_id);
    o["state"] = i.state;
    o["requestId"] = common::json_text_or_null(i.request_id);
    o["assistantMessageId"] = common::json_text_or_null(i.assistant_message_id);
    o["attachmentId"] = common::json_text_or_null(i.attachment_id);
    o["attachmentKind"] = common::json_text_or_null(i.attachment_kind);
    o["errorCode"] = common::json_text_or_null(i.error_code);
    o["createdAt"] = i.created_at;
    o["updatedAt"] = i.updated_at;
    items.push_back(std::move(o));
  }
  json delivery = json::object();
  delivery["total"] = static_cast<std::uint64_t>(task.items.size());
  delivery["succeeded"] = succeeded;
  delivery["failed"] = failed;
  delivery["pending"] = pending;
  // Not the same as pending above zero: a pending item behind a failed one is counted there but
  // leaves this false, and a running item does the reverse.
  delivery["active"] = has_open_deliveries(task.items);
  delivery["items"] = std::move(items);
  json usage = json::object();
  usage["prompt"] = task.usage_prompt;
  usage["completion"] = task.usage_completion;
  usage["cached"] = task.usage_cached;
  usage["cacheBase"] = task.usage_cache_base;
  json o = json::object();
  o["taskId"] = task.id;
  o["sessionId"] = task.session_id;
  o["status"] = task.status;
  o["overallStatus"] = overall_status(task);
  o["suspendReason"] = common::json_text_or_null(task.suspend_reason);
  o["currentStep"] = task.current_step;
  o["maxSteps"] = task.max_steps;
  o["progress"] = task.progress;
  o["tokenUsage"] = std::move(usage);
  o["tokenBudget"] = task.token_budget;
  o["delivery"] = std::move(delivery);
  return o;
}

// The snapshot is copied out under the database lock and emitted after its release, so event
// handling does not run while this function holds the database. If the task cannot be loaded,
// nothing is emitted.
void emit_task_agent_status(ChatScheduler& scheduler, std::string_view task_id) {
  auto vault = scheduler.vault();
  if (!vault) return;
  std::optional<AgentTaskSnapshot> task;
  {
    auto db = vault->lock_db();
    auto read = load_delivery_items(*db, task_id);
    if (read) task = std::move(*read);
  }
  if (task) scheduler.emit(AppEvent::AgentStatus, agent_status_payload(*task));
}

void continue_deliveries(ChatScheduler& scheduler, std::string_view task_id,
                         std::string_view session_id) {
  auto vault = scheduler.vault();
  if (!vault) return;
  // Held from reading the items to the last submission, so two calls cannot both see an item as
  // pending and submit it twice.
  std::lock_guard delivery_lock(scheduler.delivery_mutex);
  auto items = load_task_deliveries(*vault, task_id);
  if (!items) return;
  std::set<std::string, std::less<>> succeeded;
  for (const auto& i : *items) {
    // Taken once from the list just read, so an item submitted below does not release those
    // depending on it. If B depends on A, this call submits A, and B needs another call after A
    // has succeeded.
    if (i.state == "succeeded") succeeded.insert(i.id);
  }
  for (const auto& i : *items) {
    if (i.state != "pending") continue;
    // An item without dependencies keeps this true and is submitted at once.
    bool ready = true;
    for (const auto& d : i.depends_on) ready = ready && succeeded.contains(d);
    if (!ready) continue;
    (void)set_delivery_item_state(*vault, i.id, "queued");
    // The queued state is written before the job is submitted, so that write cannot overwrite a
    // state set by a job that starts quickly. A refused submission puts the item back to pending,
    // where a later call finds it again.
    if (!submit_delivery_job(scheduler, session_id, task_id, i.id)) {
      (void)set_delivery_item_state(*vault, i.id, "pending");
    }
  }
}

void start_task_deliveries(WorkerService& chat_scheduler, const AgentTaskRecord& task) {
  // The pointer form of the cast gives null for another kind of worker service, and then nothing
  // is started.
  if (auto* scheduler = dynamic_cast<ChatScheduler*>(&chat_scheduler)) {
    continue_deliveries(*scheduler, task.task_id, task.session_id);
  }
}

// Wraps one item in a delivery job under a new request id and returns that id once the job is
// accepted. It leaves the item's state alone; continue_deliveries sets it around this call.
std::expected<std::string, CommandError> submit_delivery_job(ChatScheduler& scheduler,
                                                             std::string_view session_id,
                                                             std::string_view task_id,
                                                             std::string_view delivery_id) {
  ChatJob job;
  job.request_id = common::new_uuid_v4();
  job.session_id = session_id;
  job.task_id = std::string(task_id);
  job.delivery_id = std::string(delivery_id);
  job.kind = ChatJobKind::delivery;
  if (auto vault = scheduler.vault()) {
    auto db = vault->lock_db();
    // The job is tied to the user message the task came from. A task that cannot be loaded does
    // not stop the submission; the field then keeps its default. The lock ends with this block,
    // before the job is submitted.
    if (auto task = load_delivery_items(*db, task_id)) job.user_message_id = task->user_message_id;
  }
  // Copied out because the job is moved away on the next line.
  std::string request_id = job.request_id;
  if (auto r = submit_chat_job(scheduler, std::move(job)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return request_id;
}

}  // namespace lorvex::gui
