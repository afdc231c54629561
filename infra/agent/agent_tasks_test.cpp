// The agent task rows against real vault files: the status machine as a compare-and-set, the
// lists, creation, the step store, artifacts, the result message and the answer to a question.
#include "infra/agent/agent_tasks.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "infra/agent/agent_store.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::agent {
namespace {

using TS = AgentTaskStatus;
using chat::ChatMessage;
using chat::ChatRole;

// Every test gets its own vault file with the sessions s1 and s2. `exec` and `text` go straight to
// the tables, to plant rows the functions under test would not write and to see columns they do
// not return; `make` and `walk` go through the real functions, so a task they give has a history
// the status table allows.
class AgentTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The assertion on the next line ends `SetUp` on a null vault, before `exec` would dereference
    // it; gtest then skips the test body.
    vault_ = library::test::open_template_vault(dir_ / "tasks.vault");
    ASSERT_TRUE(vault_);
    exec(
        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('s1', 'one', 't', "
        "'t'), ('s2', 'two', 't', 't')");
  }
  vault::Vault& v() { return *vault_; }

  // Takes the connection lock for one statement and lets it go on return. `ASSERT_TRUE` needs a
  // void function and leaves only this one: the test is marked failed, but the caller goes on.
  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto db = v().lock_db();
    auto r = db->execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  // A row that is missing, a NULL column and a failed query all come back as nullopt, so a check
  // that expects a value is the stronger one.
  std::optional<std::string> text(std::string_view sql, std::string_view id) {
    auto db = v().lock_db();
    auto r = db->query_optional_text(sql, id);
    return r ? *r : std::nullopt;
  }
  AgentTask make(std::string session = "s1", std::string goal = "goal") {
    NewAgentTask t;
    t.session_id = std::move(session);
    t.goal = std::move(goal);
    t.messages = {ChatMessage{ChatRole::system, "sys", {}, {}, {}},
                  ChatMessage{ChatRole::user, "goal", {}, {}, {}}};
    auto task = insert_agent_task(v(), t);
    EXPECT_TRUE(task) << task.error().message();
    return *task;
  }
  // Moves a new task along a path of statuses with empty patches.
  AgentTask walk(std::vector<TS> path) {
    // Each step uses the status of the task last reread as its `from`, so the task returned
    // carries the row's latest status and `updated_at`. {planning, running} makes queued ->
    // planning -> running; an empty path leaves the task queued.
    AgentTask task = make();
    for (TS to : path) {
      auto next = transition_agent_task(v(), task.id, task.status, to, {});
      EXPECT_TRUE(next) << next.error().message();
      task = *next;
    }
    return task;
  }

  ::lorvex::testing::TempDir dir_;
  // Declared after `dir_`, so it is destroyed first: the fixture lets go of the vault before the
  // directory with its file is removed.
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(AgentTasksTest, CreationStoresAQueuedTaskWithItsOpeningMessages) {
  NewAgentTask t;
  t.session_id = "s1";
  // Two empty lines and leading and trailing spaces around the first real line: the title drops
  // them and keeps the inner space, while the goal is stored untouched.
  t.goal = "\n\n   整理 一份报告   \nsecond line";
  t.max_steps = 100;
  t.token_budget = 9000;
  t.messages = {ChatMessage{ChatRole::system, "sys", {}, {}, {}}};
  auto task = insert_agent_task(v(), t);
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->status, TS::queued);
  EXPECT_EQ(task->title, "整理 一份报告");
  EXPECT_EQ(task->goal, t.goal);
  EXPECT_EQ(task->max_steps, 100u);
  EXPECT_EQ(task->token_budget, 9000u);
  EXPECT_EQ(task->current_step, 0u);
  EXPECT_TRUE(task->plan.phases.empty());
  EXPECT_EQ(task->created_at, task->updated_at);
  EXPECT_EQ(task->id.size(), 36u);
  auto messages = load_task_messages(v(), task->id);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].content, "sys");
  // A task of an unknown session is refused by the session reference.
  t.session_id = "nope";
  EXPECT_FALSE(insert_agent_task(v(), t));
}

TEST(AgentTaskTitle, FirstNonBlankLineCutTo40Characters) {
  // Lines of only spaces or tabs count as blank, so a goal made of them gets the same fallback as
  // an empty one.
  EXPECT_EQ(agent_task_title("  \n \t\n"), "深度任务");
  EXPECT_EQ(agent_task_title(""), "深度任务");
  EXPECT_EQ(agent_task_title(std::string(50, 'x')), std::string(40, 'x'));
  std::string chinese;
  // Each of these characters takes 3 bytes in UTF-8, so 40 of them are 120 bytes. A cut at 40
  // bytes would keep 13 characters and split the next.
  for (int i = 0; i < 40; ++i) chinese += "字";
  // Exactly 40 characters pass uncut and the second line is ignored; the next check adds a 41st on
  // the same line, which is dropped.
  EXPECT_EQ(agent_task_title(chinese + "\nmore"), chinese);
  EXPECT_EQ(agent_task_title(chinese + "多"), chinese);
}

TEST_F(AgentTasksTest, TransitionTableIsEnforcedWithoutTouchingTheRow) {
  // `setup` is the path `walk` takes from queued, `to` the refused target and `message` the
  // "<from> -> <to>" pair the error must contain.
  struct Case {
    std::vector<TS> setup;
    TS to;
    const char* message;
  };
  // One case per kind of refusal: skipping planning, leaving a final status (completed, failed),
  // resuming a suspended task without queueing it again, and a change to the status the row
  // already has.
  const Case cases[] = {
      {{}, TS::running, "queued -> running"},
      {{TS::planning, TS::completed}, TS::cancelled, "completed -> cancelled"},
      {{TS::planning, TS::suspended}, TS::running, "suspended -> running"},
      {{TS::planning, TS::running}, TS::running, "running -> running"},
      {{TS::planning, TS::failed}, TS::queued, "failed -> queued"},
  };
  for (const Case& c : cases) {
    AgentTask task = walk(c.setup);
    const std::string before = task.updated_at;
    auto r = transition_agent_task(v(), task.id, task.status, c.to, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_operation(kAgentInvalidTransition));
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    // A refused change returns no task, so the row is read again to show that neither the status
    // nor `updated_at` moved.
    auto again = load_agent_task(v(), task.id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, task.status);
    EXPECT_EQ(again->updated_at, before);
  }
  // A suspend reason is only for a change to suspended.
  AgentTask running = walk({TS::planning, TS::running});
  AgentTaskPatch patch;
  patch.suspend_reason = SuspendReason::paused;
  // The order matters: the refused change has to leave the row running, or the same patch with the
  // target suspended would fail on the next line.
  EXPECT_FALSE(transition_agent_task(v(), running.id, TS::running, TS::completed, patch));
  EXPECT_TRUE(transition_agent_task(v(), running.id, TS::running, TS::suspended, patch));
  // An unknown id.
  auto missing = transition_agent_task(v(), "nope", TS::queued, TS::planning, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_operation(kAgentTaskNotFound));
}

TEST_F(AgentTasksTest, PatchWritesAndClearsWhatTheChangeSays) {
  AgentTask task = walk({TS::planning, TS::running});
  AgentTaskPatch ask;
  ask.suspend_reason = SuspendReason::ask;
  ask.ask = AgentAskPayload{"call_1", "which?", {"a", "b"}, 1};
  ask.messages = std::vector<ChatMessage>{ChatMessage{ChatRole::user, "kept", {}, {}, {}}};
  // In field order: prompt 10, completion 20, cached 3, cache base 8. These are totals that
  // replace the stored ones.
  ask.usage = AgentTokenUsage{10, 20, 3, 8};
  // An error code is written with a change that is not a failure too; it is set here so that the
  // next change has one to clear.
  ask.error_code = "E";
  auto suspended = transition_agent_task(v(), task.id, TS::running, TS::suspended, ask);
  ASSERT_TRUE(suspended) << suspended.error().message();
  EXPECT_EQ(suspended->suspend_reason, SuspendReason::ask);
  EXPECT_EQ(suspended->ask, ask.ask);
  EXPECT_EQ(suspended->usage_prompt, 10u);
  EXPECT_EQ(suspended->usage_cache_base, 8u);
  // Suspended is not a final status, so the task has no finish time yet.
  EXPECT_FALSE(suspended->finished_at);
  // Back to queued with an empty patch: reason, question and code cleared, the rest kept.
  auto queued = transition_agent_task(v(), task.id, TS::suspended, TS::queued, {});
  ASSERT_TRUE(queued);
  EXPECT_FALSE(queued->suspend_reason);
  EXPECT_FALSE(queued->ask);
  EXPECT_FALSE(queued->error_code);
  // The patch had no usage, so the completion total of 20 from the suspension is still there.
  EXPECT_EQ(queued->usage_completion, 20u);
  EXPECT_EQ(load_task_messages(v(), task.id)->at(0).content, "kept");
  // A final status sets finished_at; it is final.
  auto planning = transition_agent_task(v(), task.id, TS::queued, TS::planning, {});
  ASSERT_TRUE(planning);
  AgentTaskPatch failed;
  failed.error_code = "internal";
  failed.error_detail = "boom";
  auto done = transition_agent_task(v(), task.id, TS::planning, TS::failed, failed);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->finished_at);
  EXPECT_EQ(done->error_code, "internal");
  EXPECT_EQ(done->error_detail, "boom");
  EXPECT_FALSE(transition_agent_task(v(), task.id, TS::failed, TS::queued, {}));
}

TEST_F(AgentTasksTest, RacingChangesOfOneTaskLetExactlyOneWin) {
  // One round could happen to run the threads one after the other; repeating it gives the two
  // changes more chances to overlap. The checks hold whichever thread goes first.
  for (int round = 0; round < 20; ++round) {
    AgentTask task = walk({TS::planning, TS::running});
    // Both threads wait here until the other arrives, so thread start-up time does not decide the
    // race.
    std::barrier start(2);
    // Each thread assigns only its own result. The "unset" error is a placeholder until then, and
    // would fail the check on the loser's error if it were left in place.
    std::expected<AgentTask, VaultError> a = std::unexpected(VaultError::integrity("unset"));
    std::expected<AgentTask, VaultError> b = std::unexpected(VaultError::integrity("unset"));
    std::thread t1([&] {
      start.arrive_and_wait();
      a = transition_agent_task(v(), task.id, TS::running, TS::completed, {});
    });
    std::thread t2([&] {
      start.arrive_and_wait();
      b = transition_agent_task(v(), task.id, TS::running, TS::cancelled, {});
    });
    // Both joins come before any read of `a` and `b`, which have no lock of their own.
    t1.join();
    t2.join();
    // One has a value and the other an error: two winners or two losers both fail here.
    ASSERT_NE(a.has_value(), b.has_value());
    const auto& loser = a ? b : a;
    EXPECT_TRUE(loser.error().is_operation(kAgentInvalidTransition));
    // Running -> completed and running -> cancelled are both in the table, so the loser can only
    // be stopped by the compare-and-set on the row, and its message has to say so.
    EXPECT_NE(loser.error().message().find("task is no longer running"), std::string::npos);
    auto row = load_agent_task(v(), task.id);
    EXPECT_EQ(row->status, a ? TS::completed : TS::cancelled);
  }
}

TEST_F(AgentTasksTest, ListsNewestFirstWithFiltersAndItems) {
  // Inserted directly to fix `created_at`. 'a' and 'b' share a date and 'b' goes in first, so only
  // the tie rule by id puts 'a' ahead: c, a, b, d.
  exec(
      "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
      "messages_json, created_at, updated_at) VALUES "
      "('b', 's1', 't', 'g', 'queued', 0, '{\"phases\":[]}', '[]', '2026-01-02', 'x'),"
      "('a', 's1', 't', 'g', 'running', 0, '{\"phases\":[]}', '[]', '2026-01-02', 'x'),"
      "('c', 's2', 't', 'g', 'queued', 0, '{\"phases\":[]}', '[]', '2026-01-03', 'x'),"
      "('d', 's1', 't', 'g', 'failed', 0, '{\"phases\":[]}', '[]', '2026-01-01', 'x')");
  // The item with ordinal 1 is inserted before the one with ordinal 0, so the order read back has
  // to come from the ordinal.
  exec(
      "INSERT INTO agent_delivery_item (id, task_id, ordinal, kind, title, instructions, "
      "depends_on_json, state, created_at, updated_at) VALUES "
      "('i2', 'a', 1, 'pptx', 't', 'i', '[\"i1\"]', 'pending', 'x', 'x'),"
      "('i1', 'a', 0, 'image', 't', 'i', '[]', 'succeeded', 'x', 'x')");
  auto ids = [](const std::vector<AgentTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.id);
    return out;
  };
  auto all = list_agent_tasks(v(), std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"c", "a", "b", "d"}));
  // Index 1 is task 'a', the owner of both items; index 2 is 'b', which has none and must still be
  // listed.
  ASSERT_EQ((*all)[1].items.size(), 2u);
  EXPECT_EQ((*all)[1].items[0].id, "i1");
  EXPECT_TRUE((*all)[2].items.empty());
  EXPECT_EQ(ids(*list_agent_tasks(v(), std::string_view("s1"), std::nullopt)),
            (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(ids(*list_agent_tasks(v(), std::nullopt, TS::queued)),
            (std::vector<std::string>{"c", "b"}));
  // One unreadable row fails the whole list, naming the column.
  exec(R"(UPDATE agent_task SET plan_json = '{"phases":[{"name":"n"}]}' WHERE id = 'd')");
  auto broken = list_agent_tasks(v(), std::nullopt, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("plan_json"), std::string::npos);
  // The plan is repaired in the same statement, so the stored question is the only thing left in
  // the row that does not read.
  exec(R"(UPDATE agent_task SET plan_json = '{"phases":[]}', ask_payload = '{"toolCallId":"c",)"
       R"("question":"q","options":[],"recommendedIndex":-1}' WHERE id = 'd')");
  auto ask = load_agent_task(v(), "d");
  ASSERT_FALSE(ask);
  EXPECT_NE(ask.error().message().find("ask_payload"), std::string::npos);
  // The question is cleared first, leaving the negative total as the only bad value: it must fail
  // the read rather than turn into a huge unsigned number.
  exec("UPDATE agent_task SET ask_payload = NULL, token_usage_prompt = -1 WHERE id = 'd'");
  EXPECT_FALSE(load_agent_task(v(), "d"));
  // With the total back at 0 the row reads again, which shows that the negative value alone was
  // the cause.
  exec("UPDATE agent_task SET token_usage_prompt = 0 WHERE id = 'd'");
  EXPECT_TRUE(load_agent_task(v(), "d"));
}

TEST_F(AgentTasksTest, ListReadsItemsOfManyTasksInChunks) {
  {
    // One lock for all the inserts. The block ends before `list_agent_tasks`, which locks the
    // connection itself.
    auto db = v().lock_db();
    for (int i = 0; i < 1201; ++i) {
      const std::string id = "t" + std::to_string(i);
      ASSERT_TRUE(db->execute(
          "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
          "messages_json, created_at, updated_at) VALUES (?1, 's1', 't', 'g', 'completed', 0, "
          "'{\"phases\":[]}', '[]', 'x', 'x')",
          id));
      // Every hundredth task gets an item: t0, t100 and so on up to t1200. All tasks share one
      // `created_at`, so the list is ordered by id as text and the owners are spread through it.
      if (i % 100 == 0) {
        ASSERT_TRUE(db->execute(
            "INSERT INTO agent_delivery_item (id, task_id, ordinal, kind, title, instructions, "
            "depends_on_json, state, created_at, updated_at) VALUES (?1, ?2, 0, 'pdf', 't', 'i', "
            "'[]', 'failed', 'x', 'x')",
            "item" + id, id));
      }
    }
  }
  auto all = list_agent_tasks(v(), std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1201u);
  std::size_t with_items = 0;
  for (const auto& t : *all) {
    if (!t.items.empty()) {
      ++with_items;
      // The item id is built from its task's id, so an item attached to the wrong task shows up
      // here.
      EXPECT_EQ(t.items[0].id, "item" + t.id);
    }
  }
  // i = 0, 100, ..., 1200 makes 13 owners; a skipped or cut-off chunk would lower the count.
  EXPECT_EQ(with_items, 13u);
}

TEST_F(AgentTasksTest, StepStoreLeavesImagesOutAndCountsSteps) {
  AgentTask task = walk({TS::planning});
  std::vector<ChatMessage> conversation = {
      ChatMessage{ChatRole::user, "look", {{"image/png", "QUJD"}}, {}, {}}};
  // The 3 is stored as the step number itself, not added to the one in the row.
  ASSERT_TRUE(store_task_step(v(), task.id, 3, conversation, AgentTokenUsage{5, 6, 1, 5}));
  EXPECT_EQ(conversation[0].images.size(), 1u);  // the run keeps its images
  auto stored = load_task_messages(v(), task.id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE((*stored)[0].images.empty());
  // Compares the raw column: the images key is absent altogether, not written as an empty list.
  EXPECT_EQ(text("SELECT messages_json FROM agent_task WHERE id = ?1", task.id),
            R"([{"role":"user","content":"look"}])");
  auto reread = load_agent_task(v(), task.id);
  EXPECT_EQ(reread->current_step, 3u);
  EXPECT_EQ(reread->usage_completion, 6u);
  auto missing = store_task_step(v(), "nope", 1, conversation, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_operation(kAgentTaskNotFound));
  // An unreadable stored list is the integrity error naming the column.
  exec("UPDATE agent_task SET messages_json = '{}' WHERE id = ?1", task.id);
  auto bad = load_task_messages(v(), task.id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "integrity violation: agent task messages_json is unreadable");
}

TEST_F(AgentTasksTest, StepRowsAndOpenStepsClosing) {
  AgentTask task = walk({TS::planning});
  StepRowInput row{task.id, 2,    "thinking",   "web_fetch",
                   "{}",    "c1", std::nullopt, AgentStepStatus::running};
  auto open = insert_step_row(v(), row);
  ASSERT_TRUE(open);
  // The same input is reused, so both rows belong to step 2 and differ in call id and status: one
  // step can hold several calls.
  row.status = AgentStepStatus::rejected;
  row.tool_call_id = "c2";
  auto rejected = insert_step_row(v(), row);
  ASSERT_TRUE(rejected);
  // Only the running row is closed and counted; the rejected one already has a final status.
  EXPECT_EQ(*close_open_steps(v(), task.id), 1);
  auto steps = list_task_steps(v(), task.id);
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 2u);
  for (const auto& s : *steps) {
    // The rejected row got its finish time on insertion, the other one when it was closed.
    EXPECT_TRUE(s.finished_at);
    EXPECT_EQ(s.status, s.id == *open ? AgentStepStatus::cancelled : AgentStepStatus::rejected);
  }
  // The row is cancelled by now, and the update still applies: unlike a task's status, a step's
  // status is not compared before it is written.
  ASSERT_TRUE(update_step_row(v(), *open, AgentStepStatus::succeeded, "ok", std::nullopt));
  EXPECT_EQ(text("SELECT status FROM agent_task_step WHERE id = ?1", *open), "succeeded");
  EXPECT_EQ(parse_step_status("whatever"), AgentStepStatus::running);
  // The match is case-sensitive, so a capitalised final word falls back to running like any
  // unknown one.
  EXPECT_EQ(parse_step_status("Succeeded"), AgentStepStatus::running);
}

TEST_F(AgentTasksTest, ArtifactsArePagedByCharactersAndOwnedByTheirTask) {
  AgentTask task = walk({TS::planning});
  AgentTask other = walk({TS::planning});
  std::string content;
  // 5000 characters of 3 bytes each, 15000 bytes in all, so a count or an offset taken in bytes
  // would give other numbers below.
  for (int i = 0; i < 5000; ++i) content += "文";
  auto a = insert_agent_artifact(v(), task.id, "web_fetch · x", content, "excerpt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->char_count, 5000);
  // From offset 4990 only 10 of the 5000 characters are left, so the limit of 4000 is not reached
  // and the text is 10 * 3 = 30 bytes.
  auto page = read_artifact_page(v(), task.id, a->id, 4990, 4000);
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->text.size(), 10u * 3);
  // An offset past the end still finds the artifact and gives an empty page; an artifact of
  // another task, just below, gives no page at all.
  auto past = read_artifact_page(v(), task.id, a->id, 9000, 4000);
  ASSERT_TRUE(past && *past);
  EXPECT_TRUE((*past)->text.empty());
  auto foreign = read_artifact_page(v(), other.id, a->id, 0, 10);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
  auto listed = list_agent_artifacts(v(), task.id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].summary, "excerpt");
  EXPECT_TRUE(list_agent_artifacts(v(), other.id)->empty());
}

TEST_F(AgentTasksTest, ResultMessageIsLinkedOnceWithTheSolutions) {
  // The only message has ordinal 7, so the next one must be 8, the highest plus one. Counting the
  // messages would give a different number.
  exec(
      "INSERT INTO chat_message (id, session_id, ordinal, role, status, content, citations, "
      "created_at) VALUES ('m7', 's1', 7, 'user', 'complete', 'q', '[]', 'x')");
  AgentTask task = walk({TS::planning, TS::running});
  // x1 and x2 have no message yet and must join the result; x3 already belongs to m7 and must stay
  // there.
  exec(
      "INSERT INTO chat_solution (id, session_id, message_id, task_id, number, question, "
      "options_json, answer, explanation, source, refs_json, created_at, updated_at) VALUES "
      "('x1', 's1', NULL, ?1, 1, 'q', '[]', 'a', 'e', 'kb', '[]', 't', 't'),"
      "('x2', 's1', NULL, ?1, 2, 'q', '[]', 'a', 'e', 'kb', '[]', 't', 't'),"
      "('x3', 's1', 'm7', ?1, 3, 'q', '[]', 'a', 'e', 'kb', '[]', 't', 't')",
      task.id);
  // Not completed yet: refused, nothing written.
  auto early = link_task_result_message(v(), task.id, "answer");
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message().find("task is not completed"), std::string::npos);
  ASSERT_TRUE(transition_agent_task(v(), task.id, TS::running, TS::completed, {}));
  auto linked = link_task_result_message(v(), task.id, "answer");
  // The outer check is for failure, the inner one for a task that was already linked; `**linked`
  // is then the id of the new message.
  ASSERT_TRUE(linked && *linked) << (linked ? "" : linked.error().message());
  EXPECT_EQ(text("SELECT CAST(ordinal AS TEXT) FROM chat_message WHERE id = ?1", **linked), "8");
  EXPECT_EQ(text("SELECT content FROM chat_message WHERE id = ?1", **linked), "answer");
  EXPECT_EQ(text("SELECT result_message_id FROM agent_task WHERE id = ?1", task.id), **linked);
  EXPECT_EQ(text("SELECT message_id FROM chat_solution WHERE id = ?1", "x1"), **linked);
  EXPECT_EQ(text("SELECT message_id FROM chat_solution WHERE id = ?1", "x2"), **linked);
  EXPECT_EQ(text("SELECT message_id FROM chat_solution WHERE id = ?1", "x3"), "m7");
  // A second link writes nothing.
  auto again = link_task_result_message(v(), task.id, "other");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The two are m7 and the first answer.
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM chat_message WHERE session_id = ?1", "s1"),
            "2");
  // A failing statement in the middle leaves nothing behind: the session update trips a trigger.
  AgentTask second = walk({TS::planning, TS::completed});
  // Created only now, since it would have refused the first link as well. ABORT undoes just the
  // statement that trips it and leaves the transaction open, so the earlier writes disappear only
  // if the function rolls back its whole transaction.
  exec(
      "CREATE TRIGGER no_session_update BEFORE UPDATE ON chat_session BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(link_task_result_message(v(), second.id, "lost"));
  // Still 2: the message of the failed link is gone, and the task does not point at one.
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM chat_message WHERE session_id = ?1", "s1"),
            "2");
  EXPECT_EQ(text("SELECT result_message_id FROM agent_task WHERE id = ?1", second.id),
            std::nullopt);
}

TEST_F(AgentTasksTest, AnswerToAQuestionRequeuesWithTheToolMessage) {
  AgentTask task = walk({TS::planning, TS::running});
  AgentTaskPatch ask;
  ask.suspend_reason = SuspendReason::ask;
  // The call id here is what the tool message has to carry later; this question has no recommended
  // option.
  ask.ask = AgentAskPayload{"call_9", "which?", {"a", "b"}, std::nullopt};
  ask.messages = std::vector<ChatMessage>{ChatMessage{ChatRole::user, "goal", {}, {}, {}}};
  ASSERT_TRUE(transition_agent_task(v(), task.id, TS::running, TS::suspended, ask));
  auto queued = reply_to_ask(v(), task.id, "b please");
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(queued->status, TS::queued);
  EXPECT_FALSE(queued->ask);
  EXPECT_FALSE(queued->suspend_reason);
  auto messages = load_task_messages(v(), task.id);
  // The stored "goal" message plus the answer, which is appended after it as a tool message.
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[1].role, ChatRole::tool);
  EXPECT_EQ((*messages)[1].tool_call_id, "call_9");
  EXPECT_EQ((*messages)[1].content, "b please");
  // Not waiting any more: refused.
  auto twice = reply_to_ask(v(), task.id, "again");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_operation(kAgentInvalidTransition));
  // The refused reply added nothing: a second answer to the same call would have made it 3.
  EXPECT_EQ(load_task_messages(v(), task.id)->size(), 2u);
}

TEST_F(AgentTasksTest, FindsTheNewestTaskOfAUserMessage) {
  exec(
      "INSERT INTO chat_message (id, session_id, ordinal, role, status, content, citations, "
      "created_at) VALUES ('m1', 's1', 0, 'user', 'complete', 'q', '[]', 'x')");
  // Both tasks name m1 and differ in status and date. The creation date decides, and a failed task
  // is no reason to look elsewhere.
  exec(
      "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
      "messages_json, created_at, updated_at, user_message_id) VALUES "
      "('old', 's1', 't', 'g', 'failed', 0, '{\"phases\":[]}', '[]', '2026-01-01', 'x', 'm1'),"
      "('new', 's1', 't', 'g', 'queued', 0, '{\"phases\":[]}', '[]', '2026-01-02', 'x', 'm1')");
  auto found = find_task_of_user_message(v(), "m1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "new");
  // Finding no task is a successful result without a value, not AGENT_TASK_NOT_FOUND, so callers
  // have to check both levels.
  auto none = find_task_of_user_message(v(), "m2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace lorvex::agent
