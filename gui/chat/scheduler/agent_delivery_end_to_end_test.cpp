// Agent deliverables on the chat scheduler, end to end through the headless driver: delivery
// passes queue items whose dependencies succeeded, each delivery turn announces the task's status,
// and the delivery commands cancel a task's open items and retry a failed one. The delivery step
// itself is a stand-in installed by the test (the task agent brings the real one); it reserves the
// item as the real step does and succeeds, fails or waits for its cancel flag by the item's title.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "gui/chat/chat_services.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/chat/scheduler/desktop_chat_sink.h"
#include "gui/testing/headless_driver.h"
#include "gui/vault_runtime.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_writing.h"
#include "infra/common/ids.h"
#include "testing/eventually.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using testing::HeadlessDriver;
using namespace std::chrono_literals;

// How many delivery steps were handed their job's deck-template prompter.
std::atomic<int>& delivery_steps_with_prompter() {
  // Worker threads add to this while the test thread reads it. It is never reset between cases, so
  // a case has to compare it with a value it took beforehand.
  static std::atomic<int> count{0};
  return count;
}

// The template choice the last delivery step was given.
struct SeenDeliveryChoice {
  // Guards the choice, which the step writes on a worker thread and a case reads from the test
  // thread.
  std::mutex mutex;
  std::optional<DeckTemplateChoice> choice;
};
SeenDeliveryChoice& seen_delivery_choice() {
  static SeenDeliveryChoice seen;
  return seen;
}

// Plays one delivery from its item's title. The row first goes to running with the job's request
// id, then to succeeded or failed, and the return value tells the worker the same outcome. Title
// "ok" succeeds, "hold" ends with CHAT_STREAM_FAILED once its flag is set, and other titles, such
// as "broken", end with CHAT_DELIVERY_TOOL_UNAVAILABLE.
std::expected<void, chat::ChatError> stand_in_delivery_step(const ChatServices&,
                                                            const std::shared_ptr<vault::Vault>& v,
                                                            const DeliveryStepInput& input,
                                                            chat_turn::ChatTurnSink&) {
  if (input.deck_prompter != nullptr) delivery_steps_with_prompter().fetch_add(1);
  {
    std::lock_guard lock(seen_delivery_choice().mutex);
    seen_delivery_choice().choice = input.template_choice;
  }
  std::string title;
  {
    // The connection lock lives only in this block. Holding it through the wait below would block
    // the test thread, which polls item states and issues the cancel over the same vault.
    auto db = v->lock_db();
    if (!db->execute("UPDATE agent_delivery_item SET state = 'running', request_id = ?2 WHERE id "
                     "= ?1",
                     input.delivery_id, input.request_id)) {
      return std::unexpected(chat::chat_failure("CHAT_STORAGE_FAILED"));
    }
    auto t = db->query_optional_text("SELECT title FROM agent_delivery_item WHERE id = ?1",
                                     input.delivery_id);
    // A failed read or an absent title leaves the string empty, which then takes the failing path.
    if (t && *t) title = **t;
  }
  // Held until the scheduler cancels it (at most the wait limit; the case then fails on the
  // item's state).
  if (title == "hold") ::lorvex::testing::eventually([&] { return input.cancel->load(); });
  // A held item is not "ok" even after its cancel, so its row ends as failed while the turn's own
  // state event says cancelled. The cancel case relies on both.
  const bool ok = title == "ok";
  auto db = v->lock_db();
  (void)db->execute("UPDATE agent_delivery_item SET state = ?2 WHERE id = ?1", input.delivery_id,
                    std::string(ok ? "succeeded" : "failed"));
  if (ok) return {};
  return std::unexpected(chat::chat_failure(title == "hold" ? "CHAT_STREAM_FAILED"
                                                            : "CHAT_DELIVERY_TOOL_UNAVAILABLE"));
}

class AgentDeliveryEndToEnd : public ::testing::Test {
 protected:
  // The starters and the step go in before the driver opens a vault, so that the runtime belonging
  // to that vault has a chat scheduler to hand back below. A failed assertion here leaves the
  // members after it unset.
  void SetUp() override {
    install_chat_services_starter();
    install_chat_scheduler_starter();
    install_delivery_step(stand_in_delivery_step);
    driver_ = std::make_unique<HeadlessDriver>();
    auto init = driver_->call("vault_init", {{"path", (driver_->home() / "a.vault").string()}});
    ASSERT_TRUE(init.ok) << init.value.dump();
    auto s = current_chat_scheduler(*driver_->state().runtime);
    ASSERT_TRUE(s.has_value());
    // The fixture keeps its own reference, so the scheduler can still be asked whether it has
    // finished after the driver is gone.
    scheduler_ = *s;
    chat_store::ChatSessionScope scope;
    auto session = chat_store::create_chat_session(*vault(), scope);
    ASSERT_TRUE(session.has_value());
    session_ = session->id;
    // A stored message is needed because add_task writes its id into the task row, and the state
    // events are compared with it.
    auto question = chat_store::append_chat_message(*vault(), session_, chat::ChatRole::user,
                                                    chat_store::ChatMessageStatus::complete,
                                                    "make me a deck", {}, {}, {}, {}, std::nullopt);
    ASSERT_TRUE(question.has_value());
    question_ = *question;
  }
  // Destroys the driver first, then polls for up to 1000 times 10 ms, about 10 seconds, until the
  // scheduler has finished. Its workers are detached and cannot be joined. The step is removed
  // only after that wait, so that a turn still winding down finds it installed.
  void TearDown() override {
    driver_.reset();
    for (int i = 0; i < 1000 && !scheduler_->finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(scheduler_->finished());
    install_delivery_step(nullptr);
    // The starters are process-wide, so they are cleared to keep later tests from starting these
    // services.
    runtime_starters().build_chat_services = nullptr;
    runtime_starters().start_chat_scheduler = nullptr;
  }
  std::shared_ptr<vault::Vault> vault() { return driver_->state().vault_slot->vault(); }

  // A completed task with items (id, title, state, dependencies) in this order.
  // `with_question` false: a task that names no user message.
  void add_task(const std::string& task,
                const std::vector<std::tuple<std::string, std::string, std::string,
                                             std::vector<std::string>>>& items,
                bool with_question = true) {
    // Held until the helper returns, so other users of the connection see the task together with
    // all its items. The assertions below leave only this helper; the calling case carries on
    // after a failure.
    auto db = vault()->lock_db();
    const std::string now = common::utc_now();
    const std::optional<std::string> question =
        with_question ? std::optional<std::string>(question_) : std::nullopt;
    ASSERT_TRUE(db->execute("INSERT INTO agent_task (id, session_id, title, goal, status, "
                            "max_steps, plan_json, messages_json, created_at, updated_at, "
                            "user_message_id) VALUES (?1, ?2, 't', 'g', 'completed', 8, "
                            "'{\"phases\":[]}', '[]', ?3, ?3, ?4)",
                            task, session_, now, question)
                    .has_value());
    int ordinal = 0;
    // Ordinals follow the list from 0. The dependencies are stored as JSON text: {"a"} becomes
    // ["a"] and an empty list becomes []. Each item starts as an image, so a case that needs
    // another kind updates the row afterwards.
    for (const auto& [id, title, state, deps] : items) {
      ASSERT_TRUE(db->execute("INSERT INTO agent_delivery_item (id, task_id, ordinal, kind, "
                              "title, instructions, depends_on_json, state, created_at, "
                              "updated_at) VALUES (?1, ?2, ?3, 'image', ?4, 'do it', ?5, ?6, ?7, "
                              "?7)",
                              id, task, ordinal++, title, json(deps).dump(), state, now)
                      .has_value());
    }
  }
  // A missing row and a failed read both give "absent", which matches no state the cases expect,
  // so a comparison fails instead of dereferencing nothing.
  std::string item_state(const std::string& id) {
    auto db = vault()->lock_db();
    auto s = db->query_optional_text("SELECT state FROM agent_delivery_item WHERE id = ?1", id);
    return s && *s ? **s : std::string("absent");
  }
  // Polls for about 30 seconds, 3000 tries 10 ms apart. The connection is locked only inside
  // item_state, which leaves the workers free to write between tries.
  bool wait_item(const std::string& id, const std::string& state) {
    for (int i = 0; i < 3000; ++i) {
      if (item_state(id) == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<json> last_agent_status(const std::string& task) {
    std::optional<json> last;
    for (const auto& e : driver_->events_named("lorvex://agent-status")) {
      // Later matches overwrite earlier ones, so the last recorded status of the task remains;
      // without a match the result stays empty.
      if (e.payload["taskId"] == task) last = e.payload;
    }
    return last;
  }

  // Stands where the agent's event sink would be: no agent runs, and the record carries just the
  // task and session ids. The call starts the deliveries, and the cases wait for their results
  // separately.
  void finish_task(const std::string& task) {
    AgentTaskRecord record;
    record.task_id = task;
    record.session_id = session_;
    start_task_deliveries(*scheduler_, record);
  }

  std::unique_ptr<HeadlessDriver> driver_;
  SharedChatScheduler scheduler_;
  std::string session_, question_;
};

// Items a, c and d have no dependencies and are ready in the first pass. Item b becomes ready only
// after a has succeeded, and e names an id that is not in the task, so no pass can queue it.
TEST_F(AgentDeliveryEndToEnd, PassesQueueReadyItemsAndRetryRunsAFailedOneAgain) {
  add_task("task-1", {{"a", "ok", "pending", {}},
                      {"b", "ok", "pending", {"a"}},
                      {"c", "ok", "pending", {}},
                      {"d", "broken", "pending", {}},
                      {"e", "ok", "pending", {"missing"}}});
  // Open delivery work keeps the session busy for chat turns.
  EXPECT_FALSE(scheduler_->reserve_chat_session(session_));

  // Until this call the items are only rows; nothing has been submitted, so the refused
  // reservation above came from the stored states alone.
  finish_task("task-1");
  ASSERT_TRUE(wait_item("b", "succeeded"));  // queued by the pass after a's turn
  ASSERT_TRUE(wait_item("c", "succeeded"));
  ASSERT_TRUE(wait_item("d", "failed"));
  EXPECT_EQ(item_state("e"), "pending");  // depends on no item of the task
  // Each delivery turn's states carry the task and item, and the task's status follows them.
  auto state_of_b = driver_->wait_for_event(
      event_name(AppEvent::ChatState), 30s,
      [](const json& p) { return p["deliveryId"] == "b" && p["state"] == "completed"; });
  ASSERT_TRUE(state_of_b.has_value());
  EXPECT_EQ(state_of_b->payload["taskId"], "task-1");
  // The user message comes from the task row, since a delivery has no question of its own.
  EXPECT_EQ(state_of_b->payload["userMessageId"], question_);
  auto failed = driver_->wait_for_event(event_name(AppEvent::ChatState), 30s, [](const json& p) {
    return p["deliveryId"] == "d" && p["state"] == "failed";
  });
  ASSERT_TRUE(failed.has_value());
  // The failed delivery got exactly one chat-error from the worker.
  std::size_t errors = 0;
  // Errors are matched by the request id of the failed state event, so an error of another turn
  // would not be counted.
  for (const auto& e : driver_->events_named(event_name(AppEvent::ChatError))) {
    if (e.payload["requestId"] == failed->payload["requestId"]) ++errors;
  }
  EXPECT_EQ(errors, 1u);
  auto status = last_agent_status("task-1");
  ASSERT_TRUE(status.has_value());
  // The total covers all five items, including the failed d and the still pending e.
  EXPECT_EQ((*status)["delivery"]["total"], 5);

  // Retry: only failed, interrupted or pending items; unknown ids neither.
  EXPECT_TRUE(driver_->call("agent_delivery_retry", {{"deliveryId", "a"}})
                  .rejected_with("INVALID_OPERATION"));
  // An unknown id is refused with the same code as a finished item, so the caller cannot tell the
  // two apart.
  EXPECT_TRUE(driver_->call("agent_delivery_retry", {{"deliveryId", "nope"}})
                  .rejected_with("INVALID_OPERATION"));
  {
    auto db = vault()->lock_db();
    ASSERT_TRUE(db->execute("UPDATE agent_delivery_item SET title = 'ok' WHERE id = 'd'"));
  }
  auto retried = driver_->call("agent_delivery_retry", {{"deliveryId", "d"}});
  ASSERT_TRUE(retried.ok) << retried.value.dump();
  EXPECT_TRUE(retried.value.is_null());
  // The state moves from failed to succeeded only if the step really ran a second time.
  ASSERT_TRUE(wait_item("d", "succeeded"));
}

// Item f is held in its step while the cancel arrives, g waits for f, h is interrupted and i has
// already failed. Together they cover a running, a pending, an interrupted and a finished item.
TEST_F(AgentDeliveryEndToEnd, CancelStopsRunningItemsAndLeavesFinishedOnes) {
  add_task("task-2", {{"f", "hold", "pending", {}},
                      {"g", "ok", "pending", {"f"}},
                      {"h", "ok", "interrupted", {}},
                      {"i", "ok", "failed", {}}});
  finish_task("task-2");
  // The cancel must meet a turn that is inside its step. Without this wait f could still be
  // queued, and a queued job is cancelled along a different path.
  ASSERT_TRUE(wait_item("f", "running"));
  // Drops what was recorded so far, so that the checks below look at events from here on.
  driver_->clear_events();

  // An unknown task: nothing happens and no status is sent.
  ASSERT_TRUE(driver_->call("agent_delivery_cancel", {{"taskId", "nope"}}).ok);
  EXPECT_TRUE(driver_->events_named("lorvex://agent-status").empty());

  auto cancelled = driver_->call("agent_delivery_cancel", {{"taskId", "task-2"}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  // These states are read without polling: the command has changed the rows by the time it
  // returns. Only f needs a wait, since its worker has to notice the flag.
  EXPECT_EQ(item_state("g"), "cancelled");
  EXPECT_EQ(item_state("h"), "cancelled");
  EXPECT_EQ(item_state("i"), "failed");
  // The running item's turn sees its flag and ends cancelled.
  auto end = driver_->wait_for_event(event_name(AppEvent::ChatState), 30s, [](const json& p) {
    return p["deliveryId"] == "f" && p["state"] == "cancelled";
  });
  ASSERT_TRUE(end.has_value());
  auto status = driver_->wait_for_event("lorvex://agent-status", 30s,
                                        [](const json& p) { return p["taskId"] == "task-2"; });
  ASSERT_TRUE(status.has_value());
  // Item i is failed while g and h are cancelled, and a failed item outranks cancelled ones in the
  // overall status.
  EXPECT_EQ(status->payload["overallStatus"], "delivery_failed");
  // The session is free once nothing is open.
  ASSERT_TRUE(wait_item("f", "failed"));
  // By now f and i are failed and g and h are cancelled, so no item holds the session back.
  EXPECT_TRUE(scheduler_->reserve_chat_session(session_));
}

TEST_F(AgentDeliveryEndToEnd, ATaskWithoutAUserMessageDeliversAndItsTurnsAreRecorded) {
  add_task("task-q", {{"solo", "ok", "pending", {}}}, false);
  // Taken before the deliveries start, because earlier cases in the same process may have raised
  // the counter.
  const int before = delivery_steps_with_prompter().load();
  finish_task("task-q");
  ASSERT_TRUE(wait_item("solo", "succeeded"));
  auto completed = driver_->wait_for_event(event_name(AppEvent::ChatState), 30s, [](const json& p) {
    return p["deliveryId"] == "solo" && p["state"] == "completed";
  });
  ASSERT_TRUE(completed.has_value());
  // The event carries the key with a null value, not an empty string.
  EXPECT_TRUE(completed->payload["userMessageId"].is_null());
  // The turn's checkpoint names no user message, and the vault stays consistent.
  auto db = vault()->lock_db();
  // The scheduler passes an empty string to the checkpoint store when a job has no user message,
  // and this checks that the row holds NULL. The fallback of -1 keeps a failed query from looking
  // like a count.
  EXPECT_EQ(db->query_int64("SELECT count(*) FROM chat_turn_checkpoint WHERE task_id = 'task-q' "
                            "AND user_message_id IS NULL AND state = 'completed'")
                .value_or(-1),
            1);
  // SQLite returns one row for each broken foreign key, so 0 means every reference resolves.
  EXPECT_EQ(db->query_int64("SELECT count(*) FROM pragma_foreign_key_check").value_or(-1), 0);
  EXPECT_GT(delivery_steps_with_prompter().load(), before);
}

// The interrupted state is built by hand from two rows sharing the request id "resume-d": the
// checkpoint that the command resumes and the item whose step has to run again.
TEST_F(AgentDeliveryEndToEnd, ResumingAnInterruptedDeliverableRunsItsStepWithTheChoice) {
  add_task("task-r", {{"deck", "ok", "interrupted", {}}});
  {
    auto db = vault()->lock_db();
    // There is no column list, so the values must match the table's columns in number and order; a
    // schema change has to be repeated here.
    ASSERT_TRUE(db->execute("INSERT INTO chat_turn_checkpoint VALUES ('resume-d', ?1, ?2, NULL, "
                            "'task-r', 'interrupted', '{}', 't', 't')",
                            session_, question_)
                    .has_value());
    ASSERT_TRUE(
        db->execute("UPDATE agent_delivery_item SET request_id = 'resume-d' WHERE id = 'deck'")
            .has_value());
  }
  auto resumed = driver_->call(
      "chat_turn_resume",
      {{"input",
        {{"requestId", "resume-d"}, {"choice", {{"kind", "builtin"}, {"name", "ocean"}}}}}});
  ASSERT_TRUE(resumed.ok) << resumed.value.dump();
  ASSERT_TRUE(wait_item("deck", "succeeded"));
  auto completed = driver_->wait_for_event(event_name(AppEvent::ChatState), 30s, [](const json& p) {
    return p["requestId"] == "resume-d" && p["state"] == "completed";
  });
  ASSERT_TRUE(completed.has_value());
  // The checkpoint stores no delivery id, so seeing it here shows that the lookup by request id
  // worked.
  EXPECT_EQ(completed->payload["deliveryId"], "deck");
  std::lock_guard lock(seen_delivery_choice().mutex);
  // The completed event has already arrived, so the step has written its choice. It travelled from
  // the command's input through the resume job into the step's input.
  EXPECT_EQ(seen_delivery_choice().choice, DeckTemplateChoice(DeckChoiceBuiltin{"ocean"}));
}

// Submits the job directly and gives it neither a task nor a delivery id, so there is no step for
// the worker to run.
TEST_F(AgentDeliveryEndToEnd, AResumeJobWithoutADeliveryItemCompletesWithoutAStep) {
  ChatJob job;
  job.request_id = "resume-1";
  job.session_id = session_;
  job.user_message_id = question_;
  job.kind = ChatJobKind::resume;
  ASSERT_TRUE(scheduler_->submit(job).has_value());
  ASSERT_TRUE(driver_
                  ->wait_for_event(event_name(AppEvent::ChatState), 30s,
                                   [](const json& p) {
                                     return p["requestId"] == "resume-1" &&
                                            p["state"] == "completed";
                                   })
                  .has_value());
  std::vector<std::string> states;
  for (const auto& e : driver_->events()) {
    // Reading a key with a default throws on JSON that is not an object, so the type is checked
    // first.
    if (e.payload.is_object() && e.payload.value("requestId", "") == "resume-1") {
      EXPECT_EQ(e.name, event_name(AppEvent::ChatState));  // no turn event: nothing ran
      states.push_back(e.payload["state"]);
    }
  }
  // The whole list is compared, so a repeated, missing or reordered state fails. The first comes
  // from submit, the other two from the worker.
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "running", "completed"}));
}

// Two items of one task differ only in kind, so the missing chat state of "pic" can be put down to
// its being an image in a task with a deck draft.
TEST_F(AgentDeliveryEndToEnd, ImageItemsOfADeckAnnounceOnlyTheTaskStatus) {
  add_task("task-3", {{"pic", "ok", "pending", {}}, {"clip", "ok", "pending", {}}});
  {
    auto db = vault()->lock_db();
    ASSERT_TRUE(db->execute("UPDATE agent_delivery_item SET kind = 'video' WHERE id = 'clip'"));
    // The draft has to exist before the deliveries start, because the scheduler looks for it at
    // each announcement, beginning with "queued".
    ASSERT_TRUE(
        db->execute("INSERT INTO agent_deck_draft (task_id, outline, updated_at) VALUES "
                    "('task-3', '{}', '2026-01-01T00:00:00.000Z')"));
  }
  finish_task("task-3");
  ASSERT_TRUE(wait_item("pic", "succeeded"));
  ASSERT_TRUE(wait_item("clip", "succeeded"));
  ASSERT_TRUE(driver_
                  ->wait_for_event(event_name(AppEvent::ChatState), 30s,
                                   [](const json& p) {
                                     return p["deliveryId"] == "clip" && p["state"] == "completed";
                                   })
                  .has_value());
  // Wait for the picture's last status too (its completed state is announced only there).
  ASSERT_TRUE(driver_
                  ->wait_for_event("lorvex://agent-status", 30s,
                                   [](const json& p) {
                                     return p["taskId"] == "task-3" &&
                                            p["delivery"]["succeeded"] == 2;
                                   })
                  .has_value());
  // Looking for the absence of an event means something only after both items have announced their
  // last state, hence the two waits above.
  for (const auto& e : driver_->events_named(event_name(AppEvent::ChatState))) {
    EXPECT_NE(e.payload["deliveryId"], "pic");
  }
  // Each of the two items announces queued, running and completed, and each announcement sends a
  // task status: 2 times 3 is 6. Further statuses are allowed.
  EXPECT_GE(driver_->events_named("lorvex://agent-status").size(), 6u);
}

}  // namespace
}  // namespace lorvex::gui
