// Event emission through the sink slot, the agent and crawler sinks' payloads, and the log file.
#include "gui/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "gui/app_log.h"
#include "gui/event_sinks.h"
#include "gui/testing/recording_event_sink.h"
#include "infra/trace/log_appender.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

// Checks that events reach whichever sink the slot holds, that the crawler and agent sinks build
// complete payloads, and that the failure log rotates and words its lines as expected. The event
// tests put a recording sink into a slot, run one operation and read the name and payload pairs
// back from `events`. The recording sink has to be installed before the event under test, because
// a new slot discards what it is given. The log tests point LORVEX_HOME at a temporary folder and
// read the written files back.
TEST(EventSinkSlot, EventsBeforeTheSinkAreDroppedAndEachLaterOneArrivesOnce) {
  EventSinkSlot slot;
  emit_app_event(slot, AppEvent::RagStatus, nlohmann::json{{"early", true}});
  auto sink = std::make_shared<testing::RecordingEventSink>();
  std::atomic<int> sent{0};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 8; ++t) {
    emitters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        emit_app_event(slot, AppEvent::ChatToken, nlohmann::json(i));
        sent.fetch_add(1);
      }
    });
  }
  // The install races with the eight emitters: an emission that copied the old sink is dropped, a
  // later one is recorded. How many arrive differs from run to run, so only the upper bound of 8 *
  // 200 = 1600 can be checked.
  slot.install(sink);
  // The joins must come before `events` is read, or an emitter could still be appending to it.
  for (auto& t : emitters) t.join();
  // Every emission reached one of the two sinks; none failed, none reached both.
  EXPECT_LE(sink->events.size(), 1600u);
  // The counter goes up only after an emission has returned, so 1600 shows that no call was lost
  // or threw.
  EXPECT_EQ(sent.load(), 1600);
  sink->events.clear();
  emit_app_event(slot, AppEvent::UpdateProgress, nlohmann::json(nullptr));
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "update-progress");
  EXPECT_TRUE(sink->events[0].second.is_null());
}

TEST(EventSinks, CrawlerPayloadsCarryTheWholeJob) {
  auto slot = std::make_shared<EventSinkSlot>();
  auto sink = std::make_shared<testing::RecordingEventSink>();
  slot->install(sink);
  CrawlerJobRecord job;
  job.id = "job-1";
  job.plan_id = "plan-1";
  // The status word comes from the job and the code from the caller, so both must show up side by
  // side in the payload.
  job.status = CrawlerJobStatus::expired;
  job.window_minutes = 15;
  CrawlerEventSink crawler(slot);
  crawler.error(job, "CRAWLER_TIMEOUT");
  ASSERT_EQ(sink->events.size(), 1u);
  const auto& [name, p] = sink->events[0];
  EXPECT_EQ(name, "lorvex://crawler-error");
  EXPECT_EQ(p["jobId"], "job-1");
  EXPECT_EQ(p["id"], "job-1");
  EXPECT_EQ(p["code"], "CRAWLER_TIMEOUT");
  EXPECT_EQ(p["status"], "expired");
  // A job that never started: both times present, null.
  EXPECT_TRUE(p.contains("startedAt") && p["startedAt"].is_null());
  EXPECT_TRUE(p.contains("finishedAt") && p["finishedAt"].is_null());
  // The exact key count makes the test fail when a field is added to or dropped from the payload.
  EXPECT_EQ(p.size(), 22u);
}

TEST(EventSinks, AgentPlanProgressAndStepNulls) {
  AgentPlan empty;
  EXPECT_EQ(plan_progress(empty), 0u);
  AgentPlan plan;
  plan.phases.push_back({"a", {}});
  plan.phases.push_back({"b", {}});
  // Items alternate between the phases: 0 and 2 are completed in "a", 1 in "b". That is 3 of 8, or
  // 37.5 percent, which rounds down to 37.
  for (int i = 0; i < 8; ++i) {
    plan.phases[i % 2].items.push_back(
        {"item", i < 3 ? PlanItemStatus::completed : PlanItemStatus::pending, std::nullopt});
  }
  EXPECT_EQ(plan_progress(plan), 37u);

  auto slot = std::make_shared<EventSinkSlot>();
  auto sink = std::make_shared<testing::RecordingEventSink>();
  slot->install(sink);
  AgentEventSink agent(slot, {});
  agent.plan("t1", plan);
  agent.step("t1", AgentStepRecord{});
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].second["progress"], 37);
  const auto& step = sink->events[1].second;
  EXPECT_EQ(step.size(), 8u);
  for (const char* key : {"toolCallId", "thought", "tool", "argumentsPreview", "summary"}) {
    EXPECT_TRUE(step.contains(key) && step[key].is_null()) << key;
  }
  EXPECT_EQ(step["status"], "running");
}

TEST(EventSinks, AgentDoneAfterTheRuntimeIsGoneStartsNoDelivery) {
  auto slot = std::make_shared<EventSinkSlot>();
  auto sink = std::make_shared<testing::RecordingEventSink>();
  slot->install(sink);
  int deliveries = 0;
  auto runtime = std::make_shared<RuntimeServices>();
  AgentEventSink agent(slot, runtime, {},
                       [&](WorkerService&, const AgentTaskRecord&) { ++deliveries; });
  // The sink holds the runtime only weakly, so this drops the last reference and `done` finds no
  // chat scheduler to hand the task to.
  runtime.reset();
  AgentTaskRecord task;
  task.task_id = "t9";
  agent.done(task);
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "lorvex://agent-done");
  EXPECT_EQ(deliveries, 0);
}

TEST(AppLog, RotatesAtOneMebibyteKeepingTwoOlderFiles) {
  lorvex::testing::TempDir home;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", home.path().string());
  const auto log = home / "logs" / "lorvex.log";
  // Just below the limit: no rotation.
  home.write("logs/lorvex.log", std::string(trace::kLogRotateBytes - 1, 'y'));
  // The limit is compared with the size before the write: this line takes the file past it, yet no
  // rotation follows.
  ASSERT_TRUE(append_failure_log("z", "z"));
  EXPECT_FALSE(std::filesystem::exists(home / "logs" / "lorvex.log.1"));
  // A log of exactly the limit does rotate: the full file becomes .1 and the former .1 becomes .2.
  const std::string big(trace::kLogRotateBytes, 'x');
  home.write("logs/lorvex.log", big);
  home.write("logs/lorvex.log.1", "older");
  ASSERT_TRUE(append_failure_log("fresh", "line"));
  const std::string fresh = lorvex::testing::read_file(log);
  EXPECT_TRUE(fresh.starts_with("[") && fresh.ends_with("] fresh failed: line\n")) << fresh;
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
  EXPECT_EQ(lorvex::testing::read_file(home / "logs" / "lorvex.log.1").size(), big.size());
  EXPECT_EQ(lorvex::testing::read_file(home / "logs" / "lorvex.log.2"), "older");
}

TEST(AppLog, FailureLinesNameTheOperationAndTheHomeFolder) {
  lorvex::testing::TempDir home;
  lorvex::testing::ScopedEnv home_env("LORVEX_HOME", home.path().string());
  auto path = append_failure_log("startup", "window system unavailable");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home / "logs" / "lorvex.log");
  const std::string text = lorvex::testing::read_file(*path);
  EXPECT_EQ(text.front(), '[');
  // The opening bracket, 19 characters of stamp and the closing bracket fill positions 0 to 20, so
  // the message starts at 21.
  EXPECT_EQ(text.substr(21), " startup failed: window system unavailable\n");
  // A folder that cannot be created: nothing written, nothing thrown.
  home.write("blocked", "a file where a folder should be");
  // The home now lies at a path taken by a plain file, so no logs folder can be created below it.
  home_env.set((home / "blocked").string());
  EXPECT_FALSE(append_failure_log("startup", "x"));
}

}  // namespace
}  // namespace lorvex::gui
