// Work an exit cut off, put right on a real vault file: chat turns and agent deliveries marked
// interrupted, agent tasks suspended with their running steps cancelled, queued tasks named in
// order, and a failing statement that leaves everything as it was.
#include "infra/maintenance/interrupted_work.h"

#include <gtest/gtest.h>

#include "infra/testing/library_fixture.h"
#include "infra/testing/library_rows_fixture.h"
#include "infra/testing/vault_template_fixture.h"

namespace lorvex::maintenance {
namespace {

using library::test::exec_sql;

// Gives each test its own vault file copied from the template, with one chat message in it. The
// turns and tasks the tests insert need a session and a message to point at, so SetUp keeps both
// ids.
class InterruptedWork : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "w.vault");
    // A fatal check here stops the test before v() could dereference a null pointer.
    ASSERT_NE(vault_, nullptr);
    message_ = library::test::add_chat_message(v());
    // The helper returns only the message id, so the session it belongs to is read back from its
    // row.
    session_ = library::test::query_text(v(), "SELECT session_id FROM chat_message WHERE id = ?1",
                                         message_);
  }
  vault::Vault& v() { return *vault_; }
  std::int64_t count(const std::string& sql) { return library::test::count_rows(v(), sql); }
  // The stamp 'x' in updated_at is a placeholder that no real time equals.
  void task(const std::string& id, const std::string& status, const std::string& created_at) {
    exec_sql(v(),
             "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
             "messages_json, created_at, updated_at) VALUES (?1, ?2, 't', 'g', ?3, 5, '{}', '[]', "
             "?4, 'x')",
             id, session_, status, created_at);
  }

  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::string message_;
  std::string session_;
};

// The delivery rows below carry the task id 'a', so that task is inserted first.
TEST_F(InterruptedWork, ChatTurnsAndDeliveriesStillQueuedOrRunningBecomeInterrupted) {
  task("a", "running", "2024-01-01");
  int n = 0;
  for (const char* state : {"queued", "running", "waiting_input", "completed"}) {
    exec_sql(v(),
             "INSERT INTO chat_turn_checkpoint (id, session_id, user_message_id, state, "
             "checkpoint_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, '{}', 'x', 'x')",
             std::string("turn-") + state, session_, message_, state);
  }
  // Each delivery gets its own ordinal, 0 to 4, from `n`. Only the first two states are ones the
  // update may touch.
  for (const char* state : {"queued", "running", "waiting_input", "succeeded", "pending"}) {
    exec_sql(v(),
             "INSERT INTO agent_delivery_item (id, task_id, ordinal, kind, title, instructions, "
             "depends_on_json, state, created_at, updated_at) VALUES (?1, 'a', ?2, 'pdf', 't', "
             "'i', '[]', ?3, 'x', 'x')",
             std::string("item-") + state, n++, state);
  }
  ASSERT_TRUE(mark_interrupted_chat_work(v()));
  // The test on updated_at shows that the rows were stamped as well as moved to the new state.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turn_checkpoint WHERE state = 'interrupted' AND id "
                  "IN ('turn-queued', 'turn-running') AND updated_at <> 'x'"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_delivery_item WHERE state = 'interrupted' AND id "
                  "IN ('item-queued', 'item-running') AND updated_at <> 'x'"),
            2);
  // Without the id filter the totals must still be 2, which proves that the waiting, completed,
  // succeeded and pending rows were left alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turn_checkpoint WHERE state = 'interrupted'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_delivery_item WHERE state = 'interrupted'"), 2);

  // A failing second statement leaves the first one undone too.
  exec_sql(v(), "UPDATE chat_turn_checkpoint SET state = 'running' WHERE id = 'turn-running'");
  // A row trigger fires only when a row matches the update, so a delivery has to be running again
  // for the refusal below to happen.
  exec_sql(v(), "UPDATE agent_delivery_item SET state = 'running' WHERE id = 'item-running'");
  exec_sql(v(),
           "CREATE TRIGGER refuse_delivery BEFORE UPDATE ON agent_delivery_item BEGIN SELECT "
           "RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(mark_interrupted_chat_work(v()));
  // The count is 1 and not 2 because only 'turn-running' was put back; 'turn-queued' is still
  // interrupted from the first call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turn_checkpoint WHERE state = 'running'"), 1);
}

// The queued tasks go in out of order, and q-1b before q-1a with the same creation time, so
// insertion order cannot produce the expected list: the date puts both ahead of q-2 and the id
// settles the tie.
TEST_F(InterruptedWork, AgentTasksAreSuspendedAndTheQueuedOnesNamedOldestFirst) {
  task("a-plan", "planning", "2024-01-01");
  task("a-run", "running", "2024-01-01");
  task("q-2", "queued", "2024-01-03");
  task("q-1b", "queued", "2024-01-02");
  task("q-1a", "queued", "2024-01-02");
  task("done", "completed", "2024-01-01");
  // Both steps belong to the same interrupted task, so only their own status can tell them apart.
  exec_sql(v(),
           "INSERT INTO agent_task_step (id, task_id, step_index, status, created_at) VALUES "
           "('st1', 'a-run', 0, 'running', 'x'), ('st2', 'a-run', 1, 'succeeded', 'x')");
  auto queued = suspend_interrupted_agent_tasks(v());
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(*queued, (std::vector<std::string>{"q-1a", "q-1b", "q-2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task WHERE status = 'suspended' AND suspend_reason "
                  "= 'interrupted' AND id IN ('a-plan', 'a-run')"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task WHERE status = 'completed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_step WHERE id = 'st1' AND status = "
                  "'cancelled' AND finished_at IS NOT NULL"),
            1);
  // A step that had already succeeded must keep its status and must not be given a finish time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_step WHERE id = 'st2' AND status = "
                  "'succeeded' AND finished_at IS NULL"),
            1);

  // The step update failing leaves the tasks as they were.
  exec_sql(v(),
           "UPDATE agent_task SET status = 'running', suspend_reason = NULL WHERE id = 'a-run'");
  exec_sql(v(),
           "UPDATE agent_task_step SET status = 'running', finished_at = NULL WHERE id = 'st1'");
  // Step st1 is running again, so the second update meets this trigger after the task update has
  // already succeeded.
  exec_sql(v(),
           "CREATE TRIGGER refuse_step BEFORE UPDATE ON agent_task_step BEGIN SELECT "
           "RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(suspend_interrupted_agent_tasks(v()));
  // The task is running again only because the first update was rolled back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task WHERE id = 'a-run' AND status = 'running'"), 1);
}

}  // namespace
}  // namespace lorvex::maintenance
