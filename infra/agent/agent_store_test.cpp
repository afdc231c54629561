// The agent task and delivery store against real vault files: reads, and each delivery
// transition (its allowed and refused starting states, and that it stands or falls whole).
#include "infra/agent/agent_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/sqlite/connection.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::agent {
namespace {

using S = DeliveryState;

// Runs the delivery store's reads and transitions against a vault opened from a template in a
// temporary directory. Each test fills the vault through `add_task`, which writes a task, its
// items and their chat turn checkpoints with plain SQL, so an item can start in any state without
// passing through the store. The test then calls the store and checks both its answer and the
// stored row, read back with `state_of` and `column_of`. The helpers take the vault's lock for the
// length of one call, as the store's functions do, so no test may hold that lock while it calls
// either.
struct ItemRow {
  std::string id;
  std::string state;
  std::vector<std::string> depends_on = {};
  std::string kind = "image";
  std::optional<std::string> request_id = std::nullopt;
};

class AgentStoreTest : public ::testing::Test {
 protected:
  // Both sessions exist before any test adds a task: `s1` carries most of the data, `s2` stands
  // for a session that the tested task does not belong to.
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "agent.vault");
    ASSERT_TRUE(vault_);
    exec(
        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('s1', 'one', 't', "
        "'t'), ('s2', 'two', 't', 't')");
  }
  vault::Vault& v() { return *vault_; }

  // Runs one statement with its arguments bound in order from ?1. A failed assertion here returns
  // only from this helper and the test goes on, so the message carries the SQL text to show which
  // setup step broke.
  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto db = v().lock_db();
    auto r = db->execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  // A missing row and a failed query both give "absent", which is no state word the tests store,
  // so neither can pass for an expected state.
  std::string state_of(std::string_view item) {
    auto db = v().lock_db();
    auto s = db->query_optional_text("SELECT state FROM agent_delivery_item WHERE id = ?1", item);
    return s && *s ? **s : std::string("absent");
  }
  // The column name is joined into the SQL because a name cannot be a bound parameter; pass
  // literals only. A NULL column, a missing row and a failed query all come back as no value, so
  // compare with a concrete text where the difference matters.
  std::optional<std::string> column_of(std::string_view column, std::string_view item) {
    auto db = v().lock_db();
    auto s = db->query_optional_text(
        "SELECT " + std::string(column) + " FROM agent_delivery_item WHERE id = ?1", item);
    return s ? *s : std::nullopt;
  }
  // A task of the session, with a chat turn checkpoint for every request its items name.
  void add_task(const std::string& task, const std::string& session,
                const std::vector<ItemRow>& items, const std::string& status = "completed",
                const std::string& plan = R"({"phases":[]})") {
    // ?5 fills both timestamps, and the counter gives each task of a test its own second: the
    // first gets 00:00:00, the next 00:00:01. The counter is written as one digit, so the text
    // keeps its shape for up to ten tasks. The fixed 11 and 500 are what the read test expects
    // back as prompt tokens and budget.
    exec(
        "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
        "messages_json, created_at, updated_at, token_usage_prompt, token_budget) VALUES (?1, ?2, "
        "'t', 'g', ?3, 8, ?4, '[]', ?5, ?5, 11, 500)",
        task, session, status, plan, "2026-01-01T00:00:0" + std::to_string(tasks_++) + "Z");
    // Counts down from the number of items, so with two rows the first listed gets ordinal 1 and
    // the second ordinal 0. Whoever lists rows in a test must read them in reverse to get the
    // delivery order.
    int ordinal = static_cast<int>(items.size());
    for (const auto& i : items) {
      // The checkpoint goes in before the item that names it, and after the task it belongs to.
      if (i.request_id) {
        exec(
            "INSERT INTO chat_turn_checkpoint (id, session_id, user_message_id, task_id, state, "
            "checkpoint_json, created_at, updated_at) VALUES (?1, ?2, NULL, ?3, 'running', '{}', "
            "'t', 't')",
            *i.request_id, session, task);
      }
      // Inserted in descending ordinal, so a read in ordinal order is the reverse.
      exec(
          "INSERT INTO agent_delivery_item (id, task_id, ordinal, kind, title, instructions, "
          "depends_on_json, state, request_id, error_code, created_at, updated_at) VALUES (?1, "
          "?2, ?3, ?4, 'title', 'do it', ?5, ?6, ?7, 'E_OLD', 't', 't')",
          i.id, task, --ordinal, i.kind, nlohmann::json(i.depends_on).dump(), i.state,
          i.request_id);
    }
  }

  ::lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  int tasks_ = 0;
};

// Covers the plain reads: a whole task, a single item, a list of items and the lookup by request,
// each with an id that exists and one that does not.
TEST_F(AgentStoreTest, ReadsATaskWithItsItemsInOrdinalOrder) {
  // `late` is listed first and so gets ordinal 1, `early` gets 0; the expected order is therefore
  // the reverse of this list and also of the insertion order.
  add_task(
      "t1", "s1", {{"late", "failed"}, {"early", "pending", {"late"}, "pptx", "r1"}}, "suspended",
      R"({"phases":[{"name":"p","items":[{"title":"a","status":"completed"},{"title":"b","status":"pending"}]}]})");
  // `add_task` does not write this column, so the reason is set afterwards to match the status
  // `suspended`.
  exec("UPDATE agent_task SET suspend_reason = 'ask' WHERE id = 't1'");
  auto task = load_agent_task(v(), "t1");
  ASSERT_TRUE(task.has_value()) << task.error().message();
  EXPECT_EQ(task->session_id, "s1");
  EXPECT_EQ(task->status, AgentTaskStatus::suspended);
  EXPECT_EQ(task->suspend_reason, SuspendReason::ask);
  // One of the plan's two entries is completed, which makes 50; the value comes from the plan, as
  // no progress figure was stored.
  EXPECT_EQ(task->progress, 50u);
  EXPECT_EQ(task->usage_prompt, 11u);
  EXPECT_EQ(task->token_budget, 500u);
  EXPECT_FALSE(task->user_message_id.has_value());
  ASSERT_EQ(task->items.size(), 2u);
  EXPECT_EQ(task->items[0].id, "early");
  EXPECT_EQ(task->items[0].ordinal, 0u);
  EXPECT_EQ(task->items[0].kind, DeliveryKind::pptx);
  EXPECT_EQ(task->items[0].state, S::pending);
  EXPECT_EQ(task->items[0].depends_on, (std::vector<std::string>{"late"}));
  EXPECT_EQ(task->items[0].request_id, "r1");
  EXPECT_EQ(task->items[1].id, "late");
  EXPECT_EQ(task->items[1].state, S::failed);
  // Every item starts with the error code E_OLD, whatever its state. Tests use it to tell a
  // cleared code from one left alone.
  EXPECT_EQ(task->items[1].error_code, "E_OLD");

  auto item = load_delivery_item(v(), "late");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->task_id, "t1");
  EXPECT_EQ(item->ordinal, 1u);
  auto items = load_task_deliveries(v(), "t1");
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 2u);

  EXPECT_TRUE(load_agent_task(v(), "nope").error().is_operation(kAgentTaskNotFound));
  EXPECT_TRUE(load_delivery_item(v(), "nope").error().is_operation(kDeliveryItemNotFound));
  // A list read for an unknown task is an empty success, unlike the two reads by id above, which
  // fail with their own not-found codes.
  auto none = load_task_deliveries(v(), "nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  EXPECT_EQ(delivery_for_request(v(), "t1", "r1").value(), "early");
  EXPECT_EQ(delivery_for_request(v(), "t1", "r2").value(), std::nullopt);
  // The request exists, but under `t1`; the lookup must match task and request together.
  EXPECT_EQ(delivery_for_request(v(), "other", "r1").value(), std::nullopt);
}

TEST_F(AgentStoreTest, AMalformedDependencyListIsAnIntegrityError) {
  add_task("t1", "s1", {{"a", "pending"}});
  // Three ways to break the column: valid JSON that is no array, an array whose element is no
  // text, and text that is no JSON at all.
  for (const char* deps : {"{}", "[1]", "not json"}) {
    exec("UPDATE agent_delivery_item SET depends_on_json = ?1 WHERE id = 'a'", deps);
    auto item = load_delivery_item(v(), "a");
    ASSERT_FALSE(item.has_value()) << deps;
    EXPECT_EQ(item.error().kind(), vault::VaultError::Kind::Integrity) << deps;
    // One unreadable item also fails the read of its whole task, so a caller never gets a task
    // with items silently left out.
    EXPECT_FALSE(load_agent_task(v(), "t1").has_value()) << deps;
  }
}

TEST_F(AgentStoreTest, OpenDeliveriesAndDeckImagesAreReadPerSessionAndTask) {
  // `next` is pending and what it depends on has succeeded, so it counts as open work; it is the
  // only such item in `s1`.
  add_task("t1", "s1", {{"done", "succeeded"}, {"next", "pending", {"done"}}});
  add_task("t2", "s1", {{"pic", "failed"}, {"clip", "succeeded", {}, "video"}});
  EXPECT_EQ(session_has_open_deliveries(v(), "s1").value(), true);
  EXPECT_EQ(session_has_open_deliveries(v(), "s2").value(), false);
  exec("UPDATE agent_delivery_item SET state = 'cancelled' WHERE id = 'next'");
  // What is left in `s1` is succeeded, cancelled and failed items, so none of these three states
  // counts as open, a failed one included.
  EXPECT_EQ(session_has_open_deliveries(v(), "s1").value(), false);

  // Only an image item of a task that keeps a deck draft.
  EXPECT_EQ(is_deck_image_delivery(v(), "t2", "pic").value(), false);
  exec("INSERT INTO agent_deck_draft (task_id, outline, updated_at) VALUES ('t2', '{}', 't')");
  EXPECT_EQ(is_deck_image_delivery(v(), "t2", "pic").value(), true);
  EXPECT_EQ(is_deck_image_delivery(v(), "t2", "clip").value(), false);
  EXPECT_EQ(is_deck_image_delivery(v(), "t1", "done").value(), false);
  // An unknown item is an error here, not `false`, so a caller can tell a missing item from one
  // that is no deck image.
  EXPECT_FALSE(is_deck_image_delivery(v(), "t2", "nope").has_value());
}

TEST_F(AgentStoreTest, QueueingMovesOnlyAPendingItemAndUnqueueingOnlyAQueuedOne) {
  add_task("t1", "s1", {{"a", "pending"}, {"b", "running"}});
  EXPECT_EQ(queue_delivery(v(), "a").value(), true);
  EXPECT_EQ(state_of("a"), "queued");
  // Rows are inserted with the placeholder time `t`, so any other value proves that the transition
  // stamped the row.
  EXPECT_NE(column_of("updated_at", "a"), "t");
  EXPECT_EQ(queue_delivery(v(), "a").value(), false);  // already queued
  EXPECT_EQ(queue_delivery(v(), "b").value(), false);
  EXPECT_EQ(state_of("b"), "running");
  // No such item gives `false` just like an item in the wrong state; queueing does not tell the
  // two apart.
  EXPECT_EQ(queue_delivery(v(), "nope").value(), false);
  EXPECT_EQ(unqueue_delivery(v(), "a").value(), true);
  EXPECT_EQ(state_of("a"), "pending");
  EXPECT_EQ(unqueue_delivery(v(), "a").value(), false);
  EXPECT_EQ(unqueue_delivery(v(), "b").value(), false);
  EXPECT_EQ(state_of("b"), "running");
}

// Walks all eight states in one call, because cancelling works on the whole task and has to treat
// each item by its own state.
TEST_F(AgentStoreTest, CancellingATaskEndsItsUnfinishedItemsAndNamesTheTurnsToStop) {
  struct Case {
    std::string state;
    std::string after;
    bool turn;  // its request is returned
  };
  // `interrupted` is cancelled but its request is not returned: only `running` and `waiting_input`
  // have a turn to stop. A failed item keeps its state, so its failure stays visible.
  const std::vector<Case> cases = {
      {"pending", "cancelled", false},     {"queued", "cancelled", false},
      {"running", "cancelled", true},      {"waiting_input", "cancelled", true},
      {"interrupted", "cancelled", false}, {"failed", "failed", false},
      {"cancelled", "cancelled", false},   {"succeeded", "succeeded", false}};
  std::vector<ItemRow> rows;
  std::vector<std::string> expected_requests;
  for (const auto& c : cases) {
    // Every item names a request, so it is the state alone, not a missing request, that decides
    // which requests come back.
    rows.push_back({"i-" + c.state, c.state, {}, "image", "req-" + c.state});
    if (c.turn) expected_requests.push_back("req-" + c.state);
  }
  add_task("t1", "s1", rows);
  // A running item of another task in the same session; it must survive, which shows that the
  // cancel goes by task and not by session.
  add_task("t2", "s1", {{"other", "running", {}, "image", "req-other"}});
  auto requests = cancel_task_deliveries(v(), "t1");
  ASSERT_TRUE(requests.has_value()) << requests.error().message();
  // Both lists are sorted because the test asks for the set of requests, not for an order.
  std::sort(requests->begin(), requests->end());
  std::sort(expected_requests.begin(), expected_requests.end());
  EXPECT_EQ(*requests, expected_requests);
  for (const auto& c : cases) EXPECT_EQ(state_of("i-" + c.state), c.after) << c.state;
  EXPECT_EQ(state_of("other"), "running");
  // A running item without a request names no turn; an unknown task changes nothing.
  add_task("t3", "s2", {{"bare", "running"}});
  EXPECT_TRUE(cancel_task_deliveries(v(), "t3").value().empty());
  EXPECT_EQ(state_of("bare"), "cancelled");
  EXPECT_TRUE(cancel_task_deliveries(v(), "nope").value().empty());
}

TEST_F(AgentStoreTest, CancellingATaskStandsOrFallsWhole) {
  add_task("t1", "s1", {{"a", "pending"}, {"b", "queued"}, {"c", "running", {}, "image", "r"}});
  // The write of the last item (in ordinal order) is refused: none of the three may change.
  exec(
      "CREATE TEMP TRIGGER refuse_c BEFORE UPDATE ON agent_delivery_item WHEN NEW.id = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // RAISE(ABORT) undoes the statement it stops but not the transaction around it, so earlier
  // writes of the same cancel would stay unless the store rolls back.
  auto r = cancel_task_deliveries(v(), "t1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vault::VaultError::Kind::Database);
  EXPECT_EQ(state_of("a"), "pending");
  EXPECT_EQ(state_of("b"), "queued");
  EXPECT_EQ(state_of("c"), "running");
  exec("DROP TRIGGER refuse_c");
  // The same call now succeeds, which also shows that the refused one left no transaction open: a
  // second BEGIN on the connection would fail.
  EXPECT_EQ(cancel_task_deliveries(v(), "t1").value(), (std::vector<std::string>{"r"}));
}

TEST_F(AgentStoreTest, RetryPutsBackOnlyFailedInterruptedOrPendingItems) {
  // The flag says whether a retry is accepted. `pending` is accepted too: its state stays the
  // same, but an old error and request are still cleared.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"pending", true},     {"queued", false}, {"running", false},   {"waiting_input", false},
      {"interrupted", true}, {"failed", true},  {"cancelled", false}, {"succeeded", false}};
  std::vector<ItemRow> rows;
  for (const auto& [state, ok] : cases) {
    rows.push_back({"i-" + state, state, {}, "image", "req-" + state});
  }
  add_task("t1", "s1", rows);
  for (const auto& [state, ok] : cases) {
    const std::string id = "i-" + state;
    auto item = retry_delivery(v(), id);
    if (ok) {
      ASSERT_TRUE(item.has_value()) << state << ": " << item.error().message();
      EXPECT_EQ(item->id, id);
      EXPECT_EQ(item->state, S::pending) << state;
      EXPECT_FALSE(item->error_code.has_value()) << state;
      EXPECT_FALSE(item->request_id.has_value()) << state;
      EXPECT_EQ(state_of(id), "pending");
    } else {
      // A refusal must leave the row as it was, so the error code and the request are checked
      // along with the state.
      ASSERT_FALSE(item.has_value()) << state;
      EXPECT_TRUE(item.error().is_operation(kDeliveryNotRetryable)) << state;
      EXPECT_EQ(state_of(id), state);
      EXPECT_EQ(column_of("error_code", id), "E_OLD") << state;
      EXPECT_EQ(column_of("request_id", id), "req-" + state) << state;
    }
  }
  EXPECT_TRUE(retry_delivery(v(), "nope").error().is_operation(kDeliveryNotRetryable));
}

TEST_F(AgentStoreTest, AReservationClaimsAnItemOnceAndFinishingNeverUndoesASuccess) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"pending", true},     {"queued", true}, {"running", false},   {"waiting_input", false},
      {"interrupted", true}, {"failed", true}, {"cancelled", false}, {"succeeded", false}};
  std::vector<ItemRow> rows;
  // No request is given, so `add_task` writes no checkpoints for these rows.
  for (const auto& [state, ok] : cases) rows.push_back({"r-" + state, state});
  add_task("t1", "s1", rows);
  // Both job ids get their checkpoint by hand, so the second reservation is refused because of the
  // item's state and not for want of a turn.
  for (const char* job : {"job-1", "job-2"}) {
    exec(
        "INSERT INTO chat_turn_checkpoint (id, session_id, user_message_id, task_id, state, "
        "checkpoint_json, created_at, updated_at) VALUES (?1, 's1', NULL, 't1', 'running', '{}', "
        "'t', 't')",
        std::string(job));
  }
  for (const auto& [state, ok] : cases) {
    const std::string id = "r-" + state;
    auto item = reserve_delivery(v(), id, "job-1");
    if (ok) {
      ASSERT_TRUE(item.has_value()) << state << ": " << item.error().message();
      EXPECT_EQ(item->state, S::running);
      EXPECT_EQ(item->request_id, "job-1");
      // A second job for the same item finds it taken and leaves it to the first.
      auto second = reserve_delivery(v(), id, "job-2");
      ASSERT_FALSE(second.has_value());
      EXPECT_TRUE(second.error().is_operation(kDeliveryAlreadyReserved));
      // The loser must not overwrite the winner's request id, by which the item's running turn is
      // found.
      EXPECT_EQ(column_of("request_id", id), "job-1");
    } else {
      ASSERT_FALSE(item.has_value()) << state;
      EXPECT_TRUE(item.error().is_operation(kDeliveryAlreadyReserved)) << state;
      EXPECT_EQ(state_of(id), state);
    }
  }
  EXPECT_TRUE(reserve_delivery(v(), "nope", "j").error().is_operation(kDeliveryAlreadyReserved));

  // Zero changed rows is how a caller learns that the item had already succeeded; it is not an
  // error.
  EXPECT_EQ(finish_delivery(v(), "r-succeeded", false, "LATE").value(), 0u);
  EXPECT_EQ(state_of("r-succeeded"), "succeeded");
  EXPECT_EQ(finish_delivery(v(), "r-succeeded", true, "").value(), 0u);
  // Its reservation was refused above, so the item is still cancelled; a finish acts on it all the
  // same, as it spares only succeeded items.
  EXPECT_EQ(finish_delivery(v(), "r-cancelled", false, "BOOM").value(), 1u);
  EXPECT_EQ(state_of("r-cancelled"), "failed");
  EXPECT_EQ(column_of("error_code", "r-cancelled"), "BOOM");
  // This item went from pending to running under `job-1` in the loop above, so this is the
  // ordinary end of a run.
  EXPECT_EQ(finish_delivery(v(), "r-pending", true, "ignored").value(), 1u);
  EXPECT_EQ(state_of("r-pending"), "succeeded");
  EXPECT_EQ(finish_delivery(v(), "nope", true, "").value(), 0u);
}

}  // namespace
}  // namespace lorvex::agent
