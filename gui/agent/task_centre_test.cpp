// The task centre through the real dispatcher: import and agent rows with their status texts,
// blockers and details in one list newest first, the lookup by (type, id), and cancellation by
// type; and the blocker rule case by case.
#include "gui/agent/task_centre.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/agent/agent_runtime.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/testing/headless_driver.h"
#include "gui/vault_runtime.h"
#include "infra/agent/agent_tasks.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/library/import_tasks.h"
#include "testing/eventually.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using testing::HeadlessDriver;
using namespace std::chrono_literals;

// Calls the rule directly, with no vault or driver, so a failure here points to the rule and not
// to the listing.
TEST(TaskBlockerRule, StatusAndCodeTable) {
  struct Case {
    const char* status;
    std::optional<std::string> code;
    const char* category;
    const char* key;
  };
  // Success wins over any code: "succeeded" with AUTH_EXPIRED is not blocked. Otherwise a known
  // code wins over the status, so "running" with QUALITY_GATE_FAILED is a matter of quality. An
  // unknown code gives the category "provider" but keeps the unknown text; with no code, the
  // status decides. Statuses are case sensitive, so "Queued" is unknown.
  const Case cases[] = {
      {"succeeded", "AUTH_EXPIRED", "none", "backend.task.succeeded"},
      {"synced", std::nullopt, "none", "backend.task.succeeded"},
      {"failed", std::nullopt, "unknown", "backend.task.unknown"},
      {"failed", "SOMETHING_ELSE", "provider", "backend.task.unknown"},
      {"failed", "CONNECT_TIMEOUT", "network", "backend.task.network"},
      {"queued", "VAULT_NOT_OPEN", "vault", "backend.task.vault_not_open"},
      {"running", "QUALITY_GATE_FAILED", "quality", "backend.task.quality"},
      {"paused", std::nullopt, "credentials", "backend.task.paused"},
      {"syncing", std::nullopt, "none", "backend.task.running"},
      {"verification_pending", std::nullopt, "remote_index", "backend.task.verification_pending"},
      {"interrupted", std::nullopt, "none", "backend.task.interrupted"},
      {"Queued", std::nullopt, "unknown", "backend.task.unknown"},
  };
  for (const Case& c : cases) {
    const TaskBlocker b = classify_task_blocker(c.status, c.code);
    EXPECT_EQ(b.category, c.category) << c.status;
    EXPECT_EQ(b.explanation_key, c.key) << c.status;
    EXPECT_EQ(b.next_step_key, std::string(c.key) + "_next_step") << c.status;
  }
}

// Fixture with a real vault behind the dispatcher and one chat session, to which the agent rows
// made by the helpers belong.
class TaskCentre : public ::testing::Test {
 protected:
  // The starters must be in place before the vault is opened, and the scheduler and the session
  // are there only after that. Each step is asserted, since the later ones would have nothing to
  // work on.
  void SetUp() override {
    install_chat_services_starter();
    install_chat_scheduler_starter();
    install_agent_scheduler_starter();
    driver_ = std::make_unique<HeadlessDriver>();
    ASSERT_TRUE(driver_->call("vault_init", {{"path", (driver_->home() / "t.vault").string()}}).ok);
    auto agents = current_agent_scheduler(*driver_->state().runtime);
    ASSERT_TRUE(agents.has_value());
    scheduler_ = *agents;
    auto session = chat_store::create_chat_session(*vault(), chat_store::ChatSessionScope{});
    ASSERT_TRUE(session.has_value());
    session_ = session->id;
  }
  // The driver goes first, and the fixture's own pointer keeps the scheduler so that its end can
  // be awaited. The starters outlive the test unless they are cleared here.
  void TearDown() override {
    driver_.reset();
    EXPECT_TRUE(lorvex::testing::eventually([&] { return scheduler_->finished(); }, 20s));
    runtime_starters().build_chat_services = nullptr;
    runtime_starters().start_chat_scheduler = nullptr;
    runtime_starters().start_agent_scheduler = nullptr;
  }
  std::shared_ptr<vault::Vault> vault() { return driver_->state().vault_slot->vault(); }
  // Writes the row only; no import is started. That is why a row with status "running" has no run
  // behind it in these tests.
  void add_import(const std::string& id, const std::string& status, std::vector<std::string> roots,
                  const std::string& created, std::optional<std::string> code = std::nullopt) {
    library::ImportTask t;
    t.id = id;
    t.root_paths = std::move(roots);
    t.status = status;
    // Fixed figures: the listing test finds the one failed file again in the details.
    t.total_files = 4;
    t.failed_files = 1;
    t.error_code = std::move(code);
    t.created_at = created;
    t.updated_at = created;
    ASSERT_TRUE(library::create_import_task(*vault(), t).has_value());
  }
  // A task row in the given state, created at `created`, finished at `finished`.
  std::string add_agent(const std::string& status, const std::string& created,
                        std::optional<std::string> finished = std::nullopt,
                        std::optional<std::string> reason = std::nullopt) {
    agent::NewAgentTask row;
    row.session_id = session_;
    row.goal = "Goal " + created;
    auto task = agent::insert_agent_task(*vault(), row);
    EXPECT_TRUE(task);
    auto db = vault()->lock_db();
    // A new task cannot be inserted in an arbitrary state, so the row is changed afterwards. The
    // CASE has no ELSE: a failed task gets the code 'guard_tripped' and all others NULL.
    EXPECT_TRUE(db->execute(
        "UPDATE agent_task SET status = ?2, created_at = ?3, finished_at = ?4, suspend_reason = "
        "?5, error_code = CASE WHEN ?2 = 'failed' THEN 'guard_tripped' END WHERE id = ?1",
        task->id, status, created, finished, reason));
    return task->id;
  }
  json list() {
    auto r = driver_->call("tasks_list");
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }

  std::unique_ptr<HeadlessDriver> driver_;
  std::shared_ptr<chat_agent::AgentScheduler> scheduler_;
  std::string session_;
};

// Five rows are stored out of order, and four come back sorted by creation time.
TEST_F(TaskCentre, ListsImportAndAgentRowsNewestFirst) {
  add_import("imp-1", "failed", {"/data/Reports", "/data/b", "/data/c"}, "2026-01-01T00:00:00.000Z",
             "CONNECT_TIMEOUT");
  add_import("imp-2", "running", {}, "2026-01-03T00:00:00.000Z");
  const std::string waiting =
      add_agent("suspended", "2026-01-02T00:00:00.000Z", std::nullopt, "ask");
  // Finished just now, so it is still recent enough to be listed, unlike the completed one below.
  const std::string failed =
      add_agent("failed", "2026-01-04T00:00:00.000Z", agent::now_timestamp());
  // Finished more than a day ago: not listed.
  (void)add_agent("completed", "2020-01-01T00:00:00.000Z", "2020-01-01T00:00:00.000Z");

  const json rows = list();
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[0]["id"], failed);
  EXPECT_EQ(rows[1]["id"], "imp-2");
  EXPECT_EQ(rows[2]["id"], waiting);
  EXPECT_EQ(rows[3]["id"], "imp-1");

  const json& imp = rows[3];
  EXPECT_EQ(imp["task_type"], "import");
  // The last part of the first path, then the number of other paths: three roots give "Reports
  // (+2)".
  EXPECT_EQ(imp["subject_title"], "Reports (+2)");
  EXPECT_EQ(imp["blocker_category"], "network");
  EXPECT_EQ(imp["blocker_presentation"]["message_key"], "backend.task.network");
  EXPECT_EQ(imp["retryable"], true);
  EXPECT_EQ(imp["details"]["failed"], 1);
  // A running row that no import of this process runs cannot be cancelled.
  EXPECT_EQ(rows[1]["cancellable"], false);
  // This import was stored without any root path, and its subject is an empty string, not null.
  EXPECT_EQ(rows[1]["subject_id"], "");

  const json& ask = rows[2];
  EXPECT_EQ(ask["task_type"], "agent");
  EXPECT_EQ(ask["category"], "agent");
  // The reason for the suspension decides the category: "ask" means that the agent waits for the
  // user.
  EXPECT_EQ(ask["blocker_category"], "user_confirmation");
  EXPECT_EQ(ask["details"]["suspendReason"], "ask");
  EXPECT_EQ(ask["cancellable"], true);
  EXPECT_EQ(ask["progress"]["stage_key"], "backend.task.agent_stage");
  // The agent's code falls into the general category "provider" but brings its own message key,
  // where an unknown code would show the unknown text.
  EXPECT_EQ(rows[0]["blocker_category"], "provider");
  EXPECT_EQ(rows[0]["blocker_presentation"]["message_key"], "backend.error.agent_guard_tripped");
  EXPECT_EQ(rows[0]["cancellable"], false);
}

// Finds a suspended task, cancels it, then tries again, with an import beside it for the refusals.
TEST_F(TaskCentre, GetAndCancelByType) {
  const std::string waiting =
      add_agent("suspended", "2026-01-02T00:00:00.000Z", std::nullopt, "paused");
  add_import("imp-1", "running", {"/x"}, "2026-01-01T00:00:00.000Z");
  // Blanks around the id are trimmed before the lookup. The same id under the type "import" finds
  // nothing, since type and id must both match.
  auto got = driver_->call("tasks_get", {{"taskType", "agent"}, {"taskId", " " + waiting + " "}});
  ASSERT_TRUE(got.ok) << got.value.dump();
  EXPECT_EQ(got.value["status"], "suspended");
  EXPECT_TRUE(driver_->call("tasks_get", {{"taskType", "import"}, {"taskId", waiting}})
                  .rejected_with("TASK_NOT_FOUND"));
  auto cancelled = driver_->call("tasks_cancel", {{"taskType", "agent"}, {"taskId", waiting}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_EQ(cancelled.value["status"], "cancelled");
  EXPECT_EQ(cancelled.value["cancellable"], false);
  // The row is still found, but a cancelled task has no way to be cancelled again. The refusal
  // carries the agent's own code, not the task centre's general one.
  EXPECT_TRUE(driver_->call("tasks_cancel", {{"taskType", "agent"}, {"taskId", waiting}})
                  .rejected_with("AGENT_INVALID_TRANSITION"));
  // The row says "running", but no import of this process owns it, so there is nothing to stop, in
  // line with the false `cancellable` in the list.
  EXPECT_TRUE(driver_->call("tasks_cancel", {{"taskType", "import"}, {"taskId", "imp-1"}})
                  .rejected_with("TASK_NOT_CANCELLABLE"));
}

}  // namespace
}  // namespace lorvex::gui
