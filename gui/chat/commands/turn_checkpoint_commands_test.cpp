// Turn checkpoint commands through the desktop dispatcher: listing live and interrupted turns
// (an interrupted one reported once, also after the program was stopped mid-turn and the vault
// opened again), and resuming a checkpoint's turn on the chat scheduler.

#include <gtest/gtest.h>

#include "gui/testing/chat_commands_fixture.h"
#include "infra/chat/store/turn_checkpoints.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;

// The chat scheduler's resume queue: keeps what it was given, or refuses with `refusal`.
class RecordingResumer final : public WorkerService, public ChatTurnResumer {
 public:
  // There is no thread to stop, so the request does nothing and `finished` is true from the start.
  void request_stop() override {}
  bool finished() const override { return true; }
  // A refused job is not recorded, so `submitted` holds accepted jobs only. The refusal is copied
  // out and stays in force for later calls until the test resets it.
  std::expected<void, CommandError> submit_resume_job(TurnResumeRequest request) override {
    if (refusal) return std::unexpected(*refusal);
    submitted.push_back(std::move(request));
    return {};
  }
  std::vector<TurnResumeRequest> submitted;
  std::optional<CommandError> refusal;
};

// Gives each test a session with one question and one answer, so that its checkpoints can name
// messages that exist.
class TurnCheckpointCommands : public ChatCommandTest {
 protected:
  void SetUp() override {
    // The base has to be set up first, because it provides the vault in which the session is
    // created.
    ChatCommandTest::SetUp();
    session = new_session();
    question = append(session, chat::ChatRole::user, "q");
    answer = append(session, chat::ChatRole::assistant, "a");
  }
  // Stores a checkpoint and then rewrites its creation time, which the upsert is not given, so
  // that a test controls the order of the list. A failed assertion in here leaves this helper but
  // does not stop the test that called it.
  void checkpoint(const std::string& id, const std::string& state, const std::string& created,
                  std::optional<std::string> assistant = std::nullopt) {
    ASSERT_TRUE(chat_store::upsert_turn_checkpoint(
        *vault, {id, session, question, std::move(assistant), std::nullopt, state}));
    exec("UPDATE chat_turn_checkpoint SET created_at = ?2 WHERE id = ?1", id, created);
  }
  static std::vector<std::string> ids_of(const json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["id"]);
    return out;
  }
  // Puts the recorder in the scheduler slot under the slot's mutex. The runtime and the test share
  // it, so the test can inspect the jobs after a command has returned.
  std::shared_ptr<RecordingResumer> install_resumer() {
    auto resumer = std::make_shared<RecordingResumer>();
    std::lock_guard lock(driver.state().runtime->chat_scheduler_mutex);
    driver.state().runtime->chat_scheduler = resumer;
    return resumer;
  }

  std::string session, question, answer;
};

TEST_F(TurnCheckpointCommands, ListReportsLiveTurnsAndInterruptedOnesOnce) {
  auto empty = call("chat_turn_list");
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value, json::array());

  // One row for each outcome: a completed turn is not listed, a running and a waiting one are
  // live, and an interrupted one is listed once.
  checkpoint("done", "completed", "2020-01-01T00:00:00.000Z");
  checkpoint("late", "running", "2020-01-03T00:00:00.000Z", answer);
  checkpoint("gone", "interrupted", "2020-01-02T00:00:00.000Z");
  checkpoint("tie-live", "waiting_input", "2020-01-02T00:00:00.000Z");
  auto r = call("chat_turn_list");
  ASSERT_TRUE(r.ok) << r.value.dump();
  // "gone" and "tie-live" have the same stamp. The live one comes first although it was stored
  // later, because live rows precede interrupted ones on a tie. "late" is a day younger and comes
  // last.
  EXPECT_EQ(ids_of(r.value), (std::vector<std::string>{"tie-live", "gone", "late"}));
  const json& late = r.value[2];
  EXPECT_EQ(late["sessionId"], session);
  EXPECT_EQ(late["userMessageId"], question);
  EXPECT_EQ(late["assistantMessageId"], answer);
  EXPECT_TRUE(late["taskId"].is_null());
  EXPECT_EQ(late["state"], "running");
  EXPECT_EQ(late["checkpointJson"],
            chat_store::turn_checkpoint_document("late", session, "running"));
  EXPECT_EQ(late["createdAt"], "2020-01-03T00:00:00.000Z");
  EXPECT_TRUE(late.contains("updatedAt"));
  // The first list deleted "gone" as it reported it; the live rows are listed again.
  EXPECT_EQ(ids_of(call("chat_turn_list").value), (std::vector<std::string>{"tie-live", "late"}));
}

TEST_F(TurnCheckpointCommands, ATurnRunningWhenTheProgramStoppedIsInterruptedOnTheNextOpen) {
  checkpoint("mid-turn", "running", "2020-01-01T00:00:00.000Z");
  checkpoint("waiting", "queued", "2020-01-02T00:00:00.000Z");
  const std::string path = vault->path().string();
  // Drops the test's own hold on the vault before it is closed, so that the reopening does not
  // meet an instance still in use. The path is copied beforehand, as it is read through this
  // pointer.
  vault.reset();
  ASSERT_TRUE(call("vault_close").ok);
  auto reopened = call("vault_open", {{"path", path}});
  ASSERT_TRUE(reopened.ok) << reopened.value.dump();
  auto r = call("chat_turn_list");
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_EQ(r.value.size(), 2u);
  // The queued turn is marked as well as the running one, so neither is listed as live after the
  // restart.
  for (const auto& c : r.value) EXPECT_EQ(c["state"], "interrupted") << c.dump();
  EXPECT_EQ(call("chat_turn_list").value, json::array());
}

TEST_F(TurnCheckpointCommands, ResumeHandsTheCheckpointsTurnToTheScheduler) {
  // Without a scheduler: refused before the vault or the row is looked at.
  EXPECT_TRUE(call("chat_turn_resume", {{"input", {{"requestId", "nope"}}}})
                  .rejected_with("SCHEDULER_NOT_READY"));
  auto resumer = install_resumer();
  checkpoint("finished", "completed", "2020-01-01T00:00:00.000Z", answer);

  struct Case {
    json input;
    std::optional<DeckTemplateChoice> choice;
  };
  // An absent and a null choice both mean none. A template without a name gives an empty name and
  // false. The kind "bold" ends as the built-in "business" and its name "x" is dropped, while the
  // kind "builtin" keeps the name "mono". The array case shows the positional form.
  const Case cases[] = {
      {{{"requestId", "finished"}}, std::nullopt},
      {{{"requestId", "finished"}, {"choice", nullptr}}, std::nullopt},
      {{{"requestId", "finished"}, {"choice", {{"kind", "template"}}}},
       DeckChoiceTemplate{"", false}},
      {{{"requestId", "finished"}, {"choice", {{"kind", "bold"}, {"name", "x"}}}},
       DeckChoiceBuiltin{"business"}},
      {json::array({"finished", {{"kind", "free"}}}), DeckChoiceFree{}},
      {{{"requestId", "finished"}, {"choice", {{"kind", "builtin"}, {"name", "mono"}}}},
       DeckChoiceBuiltin{"mono"}},
  };
  for (const auto& c : cases) {
    auto r = call("chat_turn_resume", {{"input", c.input}});
    ASSERT_TRUE(r.ok) << c.input.dump() << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
    // Stops the test here if nothing was submitted, since `back` on an empty vector is undefined.
    ASSERT_FALSE(resumer->submitted.empty());
    const TurnResumeRequest& job = resumer->submitted.back();
    EXPECT_EQ(job.request_id, "finished");
    EXPECT_EQ(job.session_id, session);
    EXPECT_EQ(job.user_message_id, question);
    EXPECT_EQ(job.assistant_message_id, std::optional<std::string>(answer));
    EXPECT_EQ(job.task_id, std::nullopt);
    EXPECT_EQ(job.choice, c.choice) << c.input.dump();
  }

  auto unknown = call("chat_turn_resume", {{"input", {{"requestId", "nope"}}}});
  EXPECT_TRUE(unknown.rejected_with("CHECKPOINT_NOT_FOUND"));
  EXPECT_EQ(unknown.value["message_key"], "backend.error.internal");
  // In turn: no request id, an array one element short, an id that is not text, and a choice whose
  // kind is a number. The check is that the reply's text names the argument `input`.
  for (const json& malformed :
       {json{{"choice", nullptr}}, json::array({"finished"}), json{{"requestId", 5}},
        json{{"requestId", "finished"}, {"choice", {{"kind", 1}}}}}) {
    auto r = call("chat_turn_resume", {{"input", malformed}});
    EXPECT_NE(r.shell_text().find("input"), std::string::npos) << malformed.dump();
  }
  resumer->refusal =
      command_error("CHECKPOINT_ERROR", "backend.error.internal", "error.general_next_step", false);
  EXPECT_TRUE(call("chat_turn_resume", {{"input", {{"requestId", "finished"}}}})
                  .rejected_with("CHECKPOINT_ERROR"));
}

TEST(TurnCheckpointCommandsWithoutVault, ListNeedsAVault) {
  testing::HeadlessDriver d;
  EXPECT_TRUE(d.call("chat_turn_list").rejected_with("VAULT_NOT_OPEN"));
  // Without a scheduler the resume would stop at SCHEDULER_NOT_READY, so one is installed to let
  // the call reach the check for a vault.
  auto resumer = std::make_shared<RecordingResumer>();
  {
    std::lock_guard lock(d.state().runtime->chat_scheduler_mutex);
    d.state().runtime->chat_scheduler = resumer;
  }
  EXPECT_TRUE(d.call("chat_turn_resume", {{"input", {{"requestId", "r"}}}})
                  .rejected_with("VAULT_NOT_OPEN"));
}

}  // namespace
}  // namespace lorvex::gui
