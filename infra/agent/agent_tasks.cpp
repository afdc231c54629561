// The agent task rows; see agent_tasks.h.
#include "infra/agent/agent_tasks.h"

#include <map>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/agent/agent_rows.h"
#include "infra/agent/agent_store.h"
#include "infra/common/ids.h"
#include "infra/sqlite/statement.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::agent {
namespace {

using vault::db_error;

// Keeps agent tasks, their steps and their artifacts in the vault, with plan, open question and
// conversation stored as JSON text in the task row. Functions that take the vault mostly prepare
// ids, times and JSON first and then lock the connection; `detail::read_task` works on a
// connection its caller already holds, so a writer can return the row it has just written under
// the same lock. A task's status moves by compare-and-set against the status the caller expects.
// Work that spans several dependent statements, linking the result message and answering a
// question, runs in one write transaction instead. The conversation is left out of task reads and
// has its own load function.
constexpr std::string_view kTaskColumns =
    "id, session_id, title, goal, status, suspend_reason, max_steps, current_step, plan_json, "
    "ask_payload, token_usage_prompt, token_usage_completion, final_answer, error_code, "
    "created_at, updated_at, finished_at, user_message_id, token_budget, truncated, "
    "result_message_id, token_usage_cached, token_usage_cache_base, error_detail";

// The database layer's invalid-column-type error naming the column whose stored value does not
// read.
VaultError column_error(std::string_view column) {
  sqlite::Error e;
  e.kind = sqlite::ErrorKind::InvalidColumnType;
  e.message = "Invalid column type Text at index: 0, name: " + std::string(column);
  return db_error(std::move(e));
}

// Has the same error kind as `column_error`, so to a caller a number that does not fit is the same
// sort of bad stored value as an unknown word.
VaultError out_of_range(std::string_view column) {
  sqlite::Error e;
  e.kind = sqlite::ErrorKind::InvalidColumnType;
  e.message = "Integral value out of range in column " + std::string(column);
  return db_error(std::move(e));
}

// Shared by reads by id and by updates whose `WHERE id` matched nothing, so both report one code.
VaultError not_found() {
  return VaultError::invalid_operation(std::string(kAgentTaskNotFound), "agent task not found");
}

// Serves both a move that is refused before the database is touched and one that lost its
// compare-and-set; only the message tells them apart.
VaultError invalid_transition(std::string message) {
  return VaultError::invalid_operation(std::string(kAgentInvalidTransition), std::move(message));
}

// An integrity error rather than an invalid operation: the caller asked for something valid, but
// the stored text cannot be parsed.
VaultError messages_unreadable() {
  return VaultError::integrity("agent task messages_json is unreadable");
}

// Keeps SQL NULL apart from an empty text, which a plain text read would not have to do.
std::optional<std::string> optional_text(const sqlite::Statement& st, int i) {
  if (st.is_null(i)) return std::nullopt;
  return st.column_text(i);
}

std::expected<std::uint64_t, VaultError> read_count(const sqlite::Statement& st, int i,
                                                    std::string_view column,
                                                    std::uint64_t max = UINT64_MAX) {
  const std::int64_t v = st.column_int64(i);
  // The sign is tested before the cast: -1 would turn into the largest 64-bit value and pass the
  // default maximum. With the 32-bit maximum, a stored 4294967296 is refused here instead of being
  // narrowed to 0 by the caller.
  if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::unexpected(out_of_range(column));
  return static_cast<std::uint64_t>(v);
}

// One row of kTaskColumns; items left empty.
std::expected<AgentTask, VaultError> task_from_row(const sqlite::Statement& st) {
  // The indexes below are positions in `kTaskColumns`, from `id` at 0 to `error_detail` at 23. A
  // new column belongs at the end of that list; one put in the middle shifts every index after it
  // without a compile error.
  AgentTask t;
  auto status = agent_task_status_from_text(st.column_text(4));
  // An unknown word fails the read instead of falling back to some status, since transitions
  // decide by this value.
  if (!status) return std::unexpected(column_error("status"));
  t.status = *status;
  if (!st.is_null(5)) {
    auto reason = suspend_reason_from_text(st.column_text(5));
    if (!reason) return std::unexpected(column_error("suspend_reason"));
    t.suspend_reason = *reason;
  }
  t.id = st.column_text(0);
  t.session_id = st.column_text(1);
  t.title = st.column_text(2);
  t.goal = st.column_text(3);
  auto max_steps = read_count(st, 6, "max_steps", UINT32_MAX);
  if (!max_steps) return std::unexpected(std::move(max_steps.error()));
  auto current = read_count(st, 7, "current_step", UINT32_MAX);
  if (!current) return std::unexpected(std::move(current.error()));
  t.max_steps = static_cast<std::uint32_t>(*max_steps);
  t.current_step = static_cast<std::uint32_t>(*current);
  auto plan = parse_agent_plan(st.column_text_view(8));
  if (!plan) return std::unexpected(column_error("plan_json"));
  t.plan = std::move(*plan);
  // Progress has no column of its own and is worked out from the plan on each read, so whoever
  // saves a plan has nothing else to update.
  t.progress = plan_progress_of(t.plan);
  // NULL means no question is open and leaves `ask` empty, which `reply_to_ask` tests for.
  if (!st.is_null(9)) {
    auto ask = parse_ask_payload(st.column_text_view(9));
    if (!ask) return std::unexpected(column_error("ask_payload"));
    t.ask = std::move(*ask);
  }
  // Ties an index to the column name used in the error and to the field to fill, so the five
  // 64-bit counters share one range check. The pointers lead into the local `t` and are used only
  // within the loop.
  struct Counter {
    int index;
    std::string_view column;
    std::uint64_t* field;
  };
  for (const Counter& c : {Counter{10, "token_usage_prompt", &t.usage_prompt},
                           Counter{11, "token_usage_completion", &t.usage_completion},
                           Counter{18, "token_budget", &t.token_budget},
                           Counter{21, "token_usage_cached", &t.usage_cached},
                           Counter{22, "token_usage_cache_base", &t.usage_cache_base}}) {
    auto v = read_count(st, c.index, c.column);
    if (!v) return std::unexpected(std::move(v.error()));
    *c.field = *v;
  }
  t.final_answer = optional_text(st, 12);
  t.error_code = optional_text(st, 13);
  t.created_at = st.column_text(14);
  t.updated_at = st.column_text(15);
  t.finished_at = optional_text(st, 16);
  t.user_message_id = optional_text(st, 17);
  t.truncated = st.column_int64(19) != 0;
  t.result_message_id = optional_text(st, 20);
  t.error_detail = optional_text(st, 23);
  return t;
}

// Decides whether a transition stamps `finished_at`.
bool final_status(AgentTaskStatus s) { return !agent_task_active(s); }

// Items of many tasks, 500 ids per statement, grouped by task id in ordinal order.
std::expected<std::map<std::string, std::vector<DeliveryItem>>, VaultError> load_items_of(
    sqlite::Connection& conn, const std::vector<std::string>& ids) {
  // Works in two steps: one query per chunk finds which tasks have items at all, then the items of
  // just those are read. A task without items gets no entry in the map, so callers must treat a
  // missing key as an empty list.
  std::map<std::string, std::vector<DeliveryItem>> out;
  // Keeps the number of bound values per statement below 999, long the default limit in SQLite.
  // With 1200 ids the chunks are 500, 500 and 200.
  constexpr std::size_t kChunk = 500;
  for (std::size_t start = 0; start < ids.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, ids.size() - start);
    std::string placeholders;
    // For three ids this gives "?,?,?". The outer loop runs only while ids remain, so `n` is at
    // least 1 and the list is never empty.
    for (std::size_t i = 0; i < n; ++i) placeholders += i ? ",?" : "?";
    // Only the placeholders are generated; every id is bound.
    auto st = conn.prepare("SELECT DISTINCT task_id FROM agent_delivery_item WHERE task_id IN (" +
                           placeholders + ")");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    for (std::size_t i = 0; i < n; ++i) {
      // SQLite numbers parameters from 1, hence `i + 1`; the id comes from the chunk, hence `start
      // + i`.
      if (auto b = st->bind_text(static_cast<int>(i + 1), ids[start + i]); !b) {
        return std::unexpected(db_error(std::move(b.error())));
      }
    }
    // The ids are gathered to the end of the result before other statements run on the same
    // connection.
    std::vector<std::string> with_items;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(db_error(std::move(row.error())));
      if (!*row) break;
      with_items.push_back(st->column_text(0));
    }
    for (const auto& id : with_items) {
      // Uses the same reader as `detail::read_task`, so a task's items look the same and fail in
      // the same way in a list and in a single read.
      auto items = detail::read_task_items(conn, id);
      if (!items) return std::unexpected(std::move(items.error()));
      out.emplace(id, std::move(*items));
    }
  }
  return out;
}

// Takes the message by value, so clearing the images touches the copy only.
chat::ChatMessage strip_images(chat::ChatMessage m) {
  m.images.clear();
  return m;
}

}  // namespace

// Takes a connection, not the vault, so it can run under a lock or inside a transaction the caller
// already has. Row and items are then read without another user of the connection coming between
// them.
std::expected<AgentTask, VaultError> detail::read_task(sqlite::Connection& conn,
                                                       std::string_view task_id) {
  auto st = conn.prepare("SELECT " + std::string(kTaskColumns) + " FROM agent_task WHERE id = ?1");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(task_id); !b) return std::unexpected(db_error(std::move(b.error())));
  auto row = st->step();
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  if (!*row) return std::unexpected(not_found());
  auto task = task_from_row(*st);
  if (!task) return task;
  // A failure here fails the whole read; a task is not handed out with its items missing.
  auto items = read_task_items(conn, task_id);
  if (!items) return std::unexpected(std::move(items.error()));
  task->items = std::move(*items);
  return task;
}

std::string now_timestamp() { return common::utc_now(); }

// The table of status moves that `transition_agent_task` enforces. No status may move to itself,
// and the three final ones have no way out. A queued task cannot jump to running or failed: it has
// to go through planning or be cancelled.
bool agent_transition_allowed(AgentTaskStatus from, AgentTaskStatus to) {
  using S = AgentTaskStatus;
  switch (from) {
    case S::queued:
      return to == S::planning || to == S::cancelled;
    case S::planning:
      return to == S::running || to == S::suspended || to == S::completed || to == S::failed ||
             to == S::cancelled;
    case S::running:
      return to == S::suspended || to == S::completed || to == S::failed || to == S::cancelled;
    case S::suspended:
      // A suspended task resumes through the queue, so it passes planning again before it is
      // running.
      return to == S::queued || to == S::cancelled;
    case S::completed:
    case S::failed:
    case S::cancelled:
      return false;
  }
  // Reached only by a value that is none of the enumerators.
  return false;
}

// Moves a task by compare-and-set: the UPDATE matches only while the stored status is still
// `from`, so of two callers making the same move one succeeds and the other gets an
// invalid-transition error. The patch is written in the same statement, so status and details
// change together. On success the task is read back under the same lock.
std::expected<AgentTask, VaultError> transition_agent_task(vault::Vault& vault,
                                                           std::string_view task_id,
                                                           AgentTaskStatus from, AgentTaskStatus to,
                                                           const AgentTaskPatch& patch) {
  const std::string change =
      std::string(agent_task_status_text(from)) + " -> " + std::string(agent_task_status_text(to));
  if (!agent_transition_allowed(from, to)) return std::unexpected(invalid_transition(change));
  // A reason on a task that is not suspended would contradict its status, so it is refused before
  // anything is written.
  if (patch.suspend_reason && to != AgentTaskStatus::suspended) {
    return std::unexpected(invalid_transition(change));
  }
  const std::string now = now_timestamp();
  // The JSON texts are made before the lock is taken.
  std::optional<std::string> ask;
  if (patch.ask) ask = serialize_ask_payload(*patch.ask);
  std::optional<std::string> messages;
  if (patch.messages) messages = serialize_message_list(*patch.messages);
  std::optional<std::string> reason;
  if (patch.suspend_reason) reason = std::string(suspend_reason_text(*patch.suspend_reason));
  // An unset optional is bound as NULL, which the COALESCE terms below turn into "keep the stored
  // value".
  std::optional<std::int64_t> prompt, completion, cached, cache_base, truncated;
  // The four counters are set together or not at all, so a patch cannot mix new prompt counts with
  // old cache counts. SQLite integers are signed 64-bit, hence the casts.
  if (patch.usage) {
    prompt = static_cast<std::int64_t>(patch.usage->prompt);
    completion = static_cast<std::int64_t>(patch.usage->completion);
    cached = static_cast<std::int64_t>(patch.usage->cached);
    cache_base = static_cast<std::int64_t>(patch.usage->cache_base);
  }
  // Three cases: unset keeps the stored flag, while true and false overwrite it with 1 or 0.
  if (patch.truncated) truncated = *patch.truncated ? 1 : 0;
  std::optional<std::string> finished;
  // For a status that is not final this stays unset, and the UPDATE then writes NULL to
  // `finished_at`.
  if (final_status(to)) finished = now;

  auto db = vault.lock_db();
  // The columns follow two rules. `suspend_reason`, `ask_payload`, `error_code` and `finished_at`
  // are overwritten even by NULL, so they describe the latest move only: suspending without an
  // error code clears an older one. The answer, conversation, usage, `truncated` and
  // `error_detail` go through COALESCE and keep their value when the patch leaves them out.
  auto st = db->prepare(
      "UPDATE agent_task SET status = ?3, suspend_reason = ?4, ask_payload = ?5, "
      "final_answer = COALESCE(?6, final_answer), error_code = ?7, "
      "messages_json = COALESCE(?8, messages_json), updated_at = ?9, finished_at = ?10, "
      "token_usage_prompt = COALESCE(?11, token_usage_prompt), "
      "token_usage_completion = COALESCE(?12, token_usage_completion), "
      "token_usage_cached = COALESCE(?14, token_usage_cached), "
      "token_usage_cache_base = COALESCE(?15, token_usage_cache_base), "
      "truncated = COALESCE(?13, truncated), error_detail = COALESCE(?16, error_detail) "
      "WHERE id = ?1 AND status = ?2");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  // Values are bound by parameter number, not by place in the SQL text: `truncated` is ?13
  // although it stands after ?14 and ?15 there. Add a new value at the end of this list with the
  // next number.
  if (auto b =
          st->bind_all(task_id, agent_task_status_text(from), agent_task_status_text(to), reason,
                       ask, patch.final_answer, patch.error_code, messages, now, finished, prompt,
                       completion, truncated, cached, cache_base, patch.error_detail);
      !b) {
    return std::unexpected(db_error(std::move(b.error())));
  }
  if (auto r = st->run(); !r) return std::unexpected(db_error(std::move(r.error())));
  // `changes()` tells about the last write on this connection, so it has to be read before the
  // lock is released or another write runs.
  if (db->changes() > 0) return detail::read_task(*db, task_id);
  // Zero rows can mean a missing task or another status; this query tells them apart. If a task
  // was cancelled while its caller still expected `running`, the answer is "task is no longer
  // running".
  auto exists = db->query_int64("SELECT EXISTS(SELECT 1 FROM agent_task WHERE id = ?1)", task_id);
  if (!exists) return std::unexpected(db_error(std::move(exists.error())));
  if (*exists == 0) return std::unexpected(not_found());
  return std::unexpected(
      invalid_transition("task is no longer " + std::string(agent_task_status_text(from))));
}

// EXISTS yields one row with 0 or 1, so an unknown id is a plain `false` and an error means that
// the query itself failed.
std::expected<bool, VaultError> agent_task_exists(vault::Vault& vault, std::string_view task_id) {
  auto db = vault.lock_db();
  auto v = db->query_int64("SELECT EXISTS(SELECT 1 FROM agent_task WHERE id = ?1)", task_id);
  if (!v) return std::unexpected(db_error(std::move(v.error())));
  return *v != 0;
}

// An unset filter is bound as NULL, which makes its condition true, so one statement serves all
// four combinations. Newest tasks come first, and the id settles equal times so that the order is
// stable.
std::expected<std::vector<AgentTask>, VaultError> list_agent_tasks(
    vault::Vault& vault, std::optional<std::string_view> session_id,
    std::optional<AgentTaskStatus> status) {
  std::optional<std::string> session;
  if (session_id) session = std::string(*session_id);
  std::optional<std::string> word;
  if (status) word = std::string(agent_task_status_text(*status));
  // Held until the items are loaded as well, so no other user of the connection can change items
  // between the two reads.
  auto db = vault.lock_db();
  auto st = db->prepare("SELECT " + std::string(kTaskColumns) +
                        " FROM agent_task WHERE (?1 IS NULL OR session_id = ?1) AND (?2 IS NULL "
                        "OR status = ?2) ORDER BY created_at DESC, id");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(session, word); !b) {
    return std::unexpected(db_error(std::move(b.error())));
  }
  std::vector<AgentTask> tasks;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) break;
    auto task = task_from_row(*st);
    // One row that does not read fails the whole list; nothing is skipped quietly.
    if (!task) return std::unexpected(std::move(task.error()));
    tasks.push_back(std::move(*task));
  }
  std::vector<std::string> ids;
  ids.reserve(tasks.size());
  for (const auto& t : tasks) ids.push_back(t.id);
  auto items = load_items_of(*db, ids);
  if (!items) return std::unexpected(std::move(items.error()));
  for (auto& t : tasks) {
    // Tasks missing from the map have no items and keep the empty list from `task_from_row`.
    if (auto it = items->find(t.id); it != items->end()) t.items = std::move(it->second);
  }
  return tasks;
}

// Takes the first line that is not blank, trimmed and cut to 40 characters. For "\n  Write
// report\nmore" the first line is empty, `start` moves to 1, and the second line gives "Write
// report".
std::string agent_task_title(std::string_view goal) {
  std::size_t start = 0;
  // `start` may equal the size, for an empty goal or after a final newline; `substr` allows that
  // and gives an empty line. The step past `end` then ends the loop before `substr` could throw.
  while (start <= goal.size()) {
    std::size_t end = goal.find('\n', start);
    if (end == std::string_view::npos) end = goal.size();
    const std::string_view line = helpers::trim_white_space(goal.substr(start, end - start));
    // Cuts by characters and not by bytes, so a multi-byte character is not split.
    if (!line.empty()) return std::string(base::utf8_prefix_chars(line, 40));
    start = end + 1;
  }
  // The title of a goal with nothing but white space, or none.
  return "深度任务";
}

std::expected<AgentTask, VaultError> insert_agent_task(vault::Vault& vault,
                                                       const NewAgentTask& task) {
  const std::string id = common::new_uuid_v4();
  const std::string now = now_timestamp();
  // The column is parsed whenever the task is read, so it must hold a readable plan from the
  // start, even one without phases.
  const std::string plan = serialize_agent_plan(AgentPlan{});
  const std::string messages = serialize_message_list(task.messages);
  auto db = vault.lock_db();
  // Status and step are fixed here: a new task enters at `queued`, step 0, the start of the path
  // in `agent_transition_allowed`. ?9 is used twice, so creation and update time are equal.
  auto r = db->execute(
      "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, current_step, "
      "plan_json, messages_json, user_message_id, created_at, updated_at, token_budget) VALUES "
      "(?1, ?2, ?3, ?4, 'queued', ?5, 0, ?6, ?7, ?8, ?9, ?9, ?10)",
      id, task.session_id, agent_task_title(task.goal), task.goal,
      static_cast<std::int64_t>(task.max_steps), plan, messages, task.user_message_id, now,
      static_cast<std::int64_t>(task.token_budget));
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // Reading the row back returns what was stored, including columns this INSERT leaves to their
  // defaults.
  return detail::read_task(*db, id);
}

std::expected<std::vector<chat::ChatMessage>, VaultError> load_task_messages(
    vault::Vault& vault, std::string_view task_id) {
  std::optional<std::string> text;
  {
    // The lock ends with this block, so parsing a long conversation does not keep other users of
    // the connection waiting.
    auto db = vault.lock_db();
    auto v = db->query_optional_text("SELECT messages_json FROM agent_task WHERE id = ?1", task_id);
    if (!v) return std::unexpected(db_error(std::move(v.error())));
    text = std::move(*v);
  }
  if (!text) return std::unexpected(not_found());
  auto list = parse_message_list(*text);
  if (!list) return std::unexpected(messages_unreadable());
  return std::move(*list);
}

// Replaces the plan whatever the task's status; a caller that must not touch a finished task has
// to check that itself.
std::expected<void, VaultError> save_task_plan(vault::Vault& vault, std::string_view task_id,
                                               const AgentPlan& plan) {
  const std::string text = serialize_agent_plan(plan);
  const std::string now = now_timestamp();
  auto db = vault.lock_db();
  auto r = db->execute("UPDATE agent_task SET plan_json = ?2, updated_at = ?3 WHERE id = ?1",
                       task_id, text, now);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // The condition tests the id alone, and SQLite counts a matched row even when the new values
  // equal the old, so zero means no such task.
  if (db->changes() == 0) return std::unexpected(not_found());
  return {};
}

// Ends the steps still marked running and returns how many there were; a second call finds none
// and returns 0. An unknown task also gives 0, not an error.
std::expected<std::int64_t, VaultError> close_open_steps(vault::Vault& vault,
                                                         std::string_view task_id) {
  const std::string now = now_timestamp();
  auto db = vault.lock_db();
  // The two words must stay the same as those of `agent_step_status_text`, which writes this
  // column elsewhere.
  auto r = db->execute(
      "UPDATE agent_task_step SET status = 'cancelled', finished_at = ?2 WHERE task_id = ?1 AND "
      "status = 'running'",
      task_id, now);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return db->changes();
}

// Returns a copy without pictures and leaves the caller's conversation as it is, so a running
// agent can go on using its images after a save.
std::vector<chat::ChatMessage> without_images(const std::vector<chat::ChatMessage>& conversation) {
  std::vector<chat::ChatMessage> copy;
  copy.reserve(conversation.size());
  for (const auto& m : conversation) copy.push_back(strip_images(m));
  return copy;
}

// Records a step by writing step number, conversation and usage in one UPDATE, so the stored
// conversation always matches the stored step. The usage figures replace the old ones and are not
// added to them: pass running totals, not the cost of the last step.
std::expected<void, VaultError> store_task_step(vault::Vault& vault, std::string_view task_id,
                                                std::uint32_t current_step,
                                                const std::vector<chat::ChatMessage>& conversation,
                                                const AgentTokenUsage& usage) {
  // The pictures are dropped before storing, so a conversation loaded again after this save comes
  // back without them.
  const std::string text = serialize_message_list(without_images(conversation));
  const std::string now = now_timestamp();
  auto db = vault.lock_db();
  auto r = db->execute(
      "UPDATE agent_task SET current_step = ?2, messages_json = ?3, token_usage_prompt = ?4, "
      "token_usage_completion = ?5, token_usage_cached = ?7, token_usage_cache_base = ?8, "
      "updated_at = ?6 WHERE id = ?1",
      task_id, static_cast<std::int64_t>(current_step), text,
      static_cast<std::int64_t>(usage.prompt), static_cast<std::int64_t>(usage.completion), now,
      static_cast<std::int64_t>(usage.cached), static_cast<std::int64_t>(usage.cache_base));
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  if (db->changes() == 0) return std::unexpected(not_found());
  return {};
}

// These words are what the `status` column of a step holds; changing one makes rows already stored
// read as `running`.
std::string_view agent_step_status_text(AgentStepStatus status) {
  switch (status) {
    case AgentStepStatus::running:
      return "running";
    case AgentStepStatus::succeeded:
      return "succeeded";
    case AgentStepStatus::failed:
      return "failed";
    case AgentStepStatus::rejected:
      return "rejected";
    case AgentStepStatus::cancelled:
      return "cancelled";
  }
  return "running";
}

AgentStepStatus parse_step_status(std::string_view text) {
  // Compares with the words of `agent_step_status_text`, so they are spelled in one place.
  // `running` is left out because it is the fallback: an unknown word reads as a running step,
  // where an unknown task status is an error.
  for (auto s : {AgentStepStatus::succeeded, AgentStepStatus::failed, AgentStepStatus::rejected,
                 AgentStepStatus::cancelled}) {
    if (agent_step_status_text(s) == text) return s;
  }
  return AgentStepStatus::running;
}

std::expected<std::string, VaultError> insert_step_row(vault::Vault& vault,
                                                       const StepRowInput& row) {
  const std::string id = common::new_uuid_v4();
  const std::string now = now_timestamp();
  std::optional<std::string> finished;
  // A step inserted in a state that is already final, such as a rejected call, finishes at the
  // moment it is created; a running one stays open until `update_step_row` or `close_open_steps`.
  if (row.status != AgentStepStatus::running) finished = now;
  auto db = vault.lock_db();
  auto r = db->execute(
      "INSERT INTO agent_task_step (id, task_id, step_index, thought, tool_name, tool_arguments, "
      "tool_call_id, status, result_summary, created_at, finished_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10, ?11)",
      id, row.task_id, static_cast<std::int64_t>(row.step_index), row.thought, row.tool_name,
      row.tool_arguments, row.tool_call_id, agent_step_status_text(row.status), row.result_summary,
      now, finished);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // The caller keeps this id to close the step later with `update_step_row`.
  return id;
}

// Meant for the end of a step: `finished_at` is stamped whatever status is passed. Summary and
// artifact are overwritten too, so an unset value clears what was stored.
std::expected<void, VaultError> update_step_row(vault::Vault& vault, std::string_view step_id,
                                                AgentStepStatus status,
                                                const std::optional<std::string>& summary,
                                                const std::optional<std::string>& artifact_id) {
  const std::string now = now_timestamp();
  auto db = vault.lock_db();
  auto r = db->execute(
      "UPDATE agent_task_step SET status = ?2, result_summary = ?3, artifact_id = ?4, "
      "finished_at = ?5 WHERE id = ?1",
      step_id, agent_step_status_text(status), summary, artifact_id, now);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

std::expected<std::vector<AgentStepView>, VaultError> list_task_steps(vault::Vault& vault,
                                                                      std::string_view task_id) {
  auto db = vault.lock_db();
  // Steps may share an index; creation time and then the rowid, which follows insertion, keep
  // those in the order they were written.
  auto st = db->prepare(
      "SELECT id, step_index, thought, tool_name, tool_arguments, tool_call_id, status, "
      "result_summary, artifact_id, created_at, finished_at FROM agent_task_step WHERE task_id = "
      "?1 ORDER BY step_index, created_at, rowid");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(task_id); !b) return std::unexpected(db_error(std::move(b.error())));
  std::vector<AgentStepView> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) break;
    AgentStepView v;
    v.id = st->column_text(0);
    auto index = read_count(*st, 1, "step_index", UINT32_MAX);
    if (!index) return std::unexpected(std::move(index.error()));
    v.step_index = static_cast<std::uint32_t>(*index);
    v.thought = optional_text(*st, 2);
    v.tool_name = optional_text(*st, 3);
    v.tool_arguments = optional_text(*st, 4);
    v.tool_call_id = optional_text(*st, 5);
    v.status = parse_step_status(st->column_text_view(6));
    v.result_summary = optional_text(*st, 7);
    v.artifact_id = optional_text(*st, 8);
    v.created_at = st->column_text(9);
    v.finished_at = optional_text(*st, 10);
    out.push_back(std::move(v));
  }
  return out;
}

// Stores the text with its length and returns the record without the content, which the caller
// already has. Readers get the content page by page from `read_artifact_page`.
std::expected<AgentArtifact, VaultError> insert_agent_artifact(vault::Vault& vault,
                                                               std::string_view task_id,
                                                               std::string_view title,
                                                               std::string_view content,
                                                               std::string_view summary) {
  AgentArtifact a;
  a.id = common::new_uuid_v4();
  a.title = std::string(title);
  a.kind = "text";
  a.summary = std::string(summary);
  // Counted in characters, the unit in which `substr` pages the content, so a reader can compare
  // its offset with this number to see whether more is left.
  a.char_count = static_cast<std::int64_t>(base::utf8_char_count(content));
  a.created_at = now_timestamp();
  auto db = vault.lock_db();
  auto r = db->execute(
      "INSERT INTO agent_artifact (id, task_id, title, kind, content, summary, char_count, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      a.id, task_id, a.title, a.kind, content, a.summary, a.char_count, a.created_at);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return a;
}

std::expected<std::vector<AgentArtifact>, VaultError> list_agent_artifacts(
    vault::Vault& vault, std::string_view task_id) {
  auto db = vault.lock_db();
  // Leaves the content out of the columns, so listing large artifacts does not load their text.
  auto st = db->prepare(
      "SELECT id, title, kind, summary, char_count, created_at FROM agent_artifact WHERE task_id "
      "= ?1 ORDER BY created_at, rowid");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(task_id); !b) return std::unexpected(db_error(std::move(b.error())));
  std::vector<AgentArtifact> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) break;
    // Filled by position: the order of the SELECT must follow the order of the fields in
    // `AgentArtifact`.
    out.push_back(AgentArtifact{st->column_text(0), st->column_text(1), st->column_text(2),
                                st->column_text(3), st->column_int64(4), st->column_text(5)});
  }
  return out;
}

std::expected<std::optional<ArtifactPage>, VaultError> read_artifact_page(
    vault::Vault& vault, std::string_view task_id, std::string_view artifact_id,
    std::uint64_t offset, std::uint64_t limit) {
  // The offset grows by one below and must still fit a signed 64-bit integer, so INT64_MAX itself
  // is refused and the value just under it is the last one accepted.
  if (offset >= static_cast<std::uint64_t>(INT64_MAX)) {
    sqlite::Error e;
    e.kind = sqlite::ErrorKind::InvalidQuery;
    e.message = "offset out of range";
    return std::unexpected(db_error(std::move(e)));
  }
  auto db = vault.lock_db();
  // Both ids must match, so an artifact of another task reads as none.
  auto st = db->prepare(
      "SELECT substr(content, ?3, ?4), char_count FROM agent_artifact WHERE id = ?1 AND task_id "
      "= ?2");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  // Offsets count from 0 and `substr` from 1: offset 100 with limit 50 asks for `substr(content,
  // 101, 50)`, the characters at 100 to 149. An offset past the end gives an empty page that still
  // carries the full count.
  if (auto b = st->bind_all(artifact_id, task_id, static_cast<std::int64_t>(offset + 1),
                            static_cast<std::int64_t>(limit));
      !b) {
    return std::unexpected(db_error(std::move(b.error())));
  }
  auto row = st->step();
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  // No such artifact is an empty result, not an error; only a failing query is one.
  if (!*row) return std::optional<ArtifactPage>{};
  return std::optional<ArtifactPage>(ArtifactPage{st->column_text(0), st->column_int64(1)});
}

// Puts the answer of a completed task into its session as an assistant message and returns the new
// message's id. It acts once per task: when a result message is already linked, it writes nothing
// and returns no id.
std::expected<std::optional<std::string>, VaultError> link_task_result_message(
    vault::Vault& vault, std::string_view task_id, std::string_view answer) {
  // An SQL expression joined into the statements below, so SQLite works out the time itself; it
  // could not be bound, as a bound text would be stored literally.
  constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
  // The checks and all four writes share one transaction, so there is never a message without its
  // link, and two calls cannot both find the task unlinked.
  return vault::write_transaction(
      vault,
      [&](sqlite::Connection& conn) -> std::expected<std::optional<std::string>, VaultError> {
        auto st = conn.query_row(
            "SELECT session_id, status, result_message_id FROM agent_task WHERE id = ?1", task_id);
        if (!st) {
          // A missing row is reported as an unknown task, apart from real database errors.
          if (st.error().kind == sqlite::ErrorKind::NoRows) return std::unexpected(not_found());
          return std::unexpected(db_error(std::move(st.error())));
        }
        const std::string session = st->column_text(0);
        if (st->column_text(1) != "completed") {
          return std::unexpected(invalid_transition("task is not completed"));
        }
        if (!st->is_null(2)) return std::optional<std::string>{};
        // The message goes to the end of the session: a highest ordinal of 4 gives 5, and an empty
        // session gives -1 + 1 = 0. Reading it inside the transaction keeps another writer from
        // taking the same place.
        auto ordinal = conn.query_int64(
            "SELECT COALESCE(MAX(ordinal), -1) + 1 FROM chat_message WHERE session_id = ?1",
            session);
        if (!ordinal) return std::unexpected(db_error(std::move(ordinal.error())));
        const std::string id = common::new_uuid_v4();
        auto r = conn.execute(
            "INSERT INTO chat_message (id, session_id, ordinal, role, status, content, citations, "
            "created_at) VALUES (?1, ?2, ?3, 'assistant', 'complete', ?4, '[]', " +
                std::string(kNow) + ")",
            id, session, *ordinal, answer);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        r = conn.execute(
            "UPDATE agent_task SET result_message_id = ?2 WHERE id = ?1 AND result_message_id IS "
            "NULL",
            task_id, id);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        // Solutions the task produced before its message existed are attached to it now; those
        // already tied to a message keep theirs.
        r = conn.execute("UPDATE chat_solution SET message_id = ?2, updated_at = " +
                             std::string(kNow) + " WHERE task_id = ?1 AND message_id IS NULL",
                         task_id, id);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        r = conn.execute(
            "UPDATE chat_session SET updated_at = " + std::string(kNow) + " WHERE id = ?1",
            session);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        return std::optional<std::string>(id);
      });
}

// The call id ties this text to the assistant's tool call; without it a model could not tell which
// call is being answered.
chat::ChatMessage tool_answer_message(std::string_view tool_call_id, std::string_view text) {
  chat::ChatMessage m;
  m.role = chat::ChatRole::tool;
  m.content = std::string(text);
  m.tool_call_id = std::string(tool_call_id);
  return m;
}

// Gives the user's answer to a suspended task and puts it back in the queue. Status, question and
// conversation change in one statement, so the task cannot be queued without the answer. The move
// itself is the `suspended` to `queued` step of `agent_transition_allowed`.
std::expected<AgentTask, VaultError> reply_to_ask(vault::Vault& vault, std::string_view task_id,
                                                  std::string_view answer) {
  const std::string now = now_timestamp();
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<AgentTask, VaultError> {
        auto task = detail::read_task(conn, task_id);
        if (!task) return task;
        // A task suspended for another reason, or without a stored question, has no call to
        // answer, so all three conditions are needed.
        if (task->status != AgentTaskStatus::suspended ||
            task->suspend_reason != SuspendReason::ask || !task->ask) {
          return std::unexpected(invalid_transition("task is not waiting for an answer"));
        }
        // The conversation is not among `kTaskColumns`, so the task read above does not bring it;
        // the transaction keeps both reads of the same state.
        auto text = conn.query_text("SELECT messages_json FROM agent_task WHERE id = ?1", task_id);
        if (!text) return std::unexpected(db_error(std::move(text.error())));
        auto list = parse_message_list(*text);
        if (!list) return std::unexpected(messages_unreadable());
        // Uses the call id from the question, which the UPDATE below erases from the row.
        list->push_back(tool_answer_message(task->ask->tool_call_id, answer));
        // The status condition keeps this a compare-and-set as well.
        auto r = conn.execute(
            "UPDATE agent_task SET status = 'queued', suspend_reason = NULL, ask_payload = NULL, "
            "messages_json = ?2, updated_at = ?3 WHERE id = ?1 AND status = 'suspended'",
            task_id, serialize_message_list(*list), now);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        return detail::read_task(conn, task_id);
      });
}

// More than one task can name the same message; the newest is returned, with the id settling equal
// times. A message without a task gives an empty result, not an error.
std::expected<std::optional<AgentTask>, VaultError> find_task_of_user_message(
    vault::Vault& vault, std::string_view message_id) {
  auto db = vault.lock_db();
  auto id = db->query_optional_text(
      "SELECT id FROM agent_task WHERE user_message_id = ?1 ORDER BY created_at DESC, id LIMIT 1",
      message_id);
  if (!id) return std::unexpected(db_error(std::move(id.error())));
  if (!*id) return std::optional<AgentTask>{};
  // Runs under the lock taken above, so the task found a moment ago is read before another user of
  // this connection can remove it.
  auto task = detail::read_task(*db, **id);
  if (!task) return std::unexpected(std::move(task.error()));
  return std::optional<AgentTask>(std::move(*task));
}

}  // namespace lorvex::agent
