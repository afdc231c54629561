// The crawler job commands through the dispatcher on a real vault: the session's crawl state,
// the checks of a start in their order, a start whose job the scheduler runs to its end (here
// failing at the dataset profile without a key, with its conclusion in the chat), stops and plan
// discards.
#include <gtest/gtest.h>

#include "gui/chat/crawler_runtime.h"
#include "gui/testing/chat_commands_fixture.h"
#include "infra/crawler/crawler_store.h"
#include "testing/eventually.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using nlohmann::json;

class CrawlerCommands : public ChatCommandTest {
 protected:
  void SetUp() override {
    install_crawler_scheduler_starter();
    ChatCommandTest::SetUp();
    session = new_session();
  }
  void TearDown() override {
    if (auto s = current_crawler_scheduler(*driver.state().runtime)) {
      EXPECT_TRUE(lorvex::testing::eventually([&] { return s->running_workers() == 0; }));
    }
    runtime_starters().create_crawler_scheduler = nullptr;
    ChatCommandTest::TearDown();
  }
  void plan(const std::string& id, const std::string& expires = "2999-01-01T00:00:00.000Z",
            const std::string& created = "2026-01-01T00:00:00.000Z", int window = 10) {
    const std::vector<crawler::CrawlField> fields = {
        {"name", "Name", "text", true, true, {}},
        {"kind", "Kind", "select", false, true, {{"a", "A"}}}};
    exec(
        "INSERT INTO crawler_plan (id, session_id, goal, dataset_object_id, dataset_name, "
        "fields_json, window_minutes, created_at, expires_at) VALUES (?1, ?2, 'find shops', '12', "
        "'Shops', ?3, ?4, ?5, ?6)",
        id, session, crawler::crawl_fields_json(fields), window, created, expires);
  }
  void ready_to_start() {
    auto c = saved_config();
    c.web_search.enabled = true;
    config::McpServerProfile profile;
    profile.id = "default-dataset";
    profile.name = "Datasets";
    profile.endpoint = "http://127.0.0.1:9/mcp";
    c.mcp_rag.profiles = {profile};
    save_config(c);
    providers::ProviderConfigInput input;
    input.id = "33333333-3333-4333-8333-333333333333";
    input.name = "Remote";
    input.provider_type = "openai_compatible";
    input.endpoint = "http://127.0.0.1:9/v1/chat/completions";
    input.model_name = "m";
    input.is_active = true;
    auto saved = providers::save_provider_config(*vault, input);
    ASSERT_TRUE(saved.has_value());
    provider_id = *saved;
    activate(true);
  }
  // Ours as the only active chat provider, or none active.
  void activate(bool ours) {
    exec("UPDATE provider_config SET is_active = CASE WHEN id = ?1 THEN ?2 ELSE 0 END", provider_id,
         ours ? 1 : 0);
  }
  json start(const std::string& plan_id, json window = nullptr) {
    json args{{"sessionId", session}, {"planId", plan_id}};
    if (!window.is_null()) args["windowMinutes"] = window;
    auto r = call("crawler_start", args);
    return r.ok ? r.value : json{{"refused", r.value.value("code", "")}};
  }
  std::string session;
  std::string provider_id;
};

TEST_F(CrawlerCommands, TheStateShowsThePendingPlanAndTheActiveJob) {
  auto empty = call("crawler_state", {{"sessionId", session}});
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value, (json{{"plan", nullptr}, {"job", nullptr}}));
  plan("p-old", "2999-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z");
  plan("p-new", "2999-01-01T00:00:00.000Z", "2026-01-02T00:00:00.000Z");
  exec(
      "INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, goal, "
      "window_minutes, deadline_at, created_at, updated_at) VALUES ('j', 'p-new', ?1, "
      "'running', 'Shops', 'g', 10, '2999-01-01T00:00:00.000Z', 'c', 'u')",
      session);
  auto state = call("crawler_state", {{"sessionId", session}});
  ASSERT_TRUE(state.ok) << state.value.dump();
  const json& p = state.value["plan"];
  EXPECT_EQ(p["id"], "p-old");  // the newest already has its job
  EXPECT_EQ(p["fields"][1], (json{{"code", "kind"},
                                  {"name", "Kind"},
                                  {"type", "select"},
                                  {"required", false},
                                  {"writable", true},
                                  {"choices", {{{"value", "a"}, {"label", "A"}}}}}));
  EXPECT_EQ(p["maxRecords"], 50);
  EXPECT_EQ(p["maxModelCalls"], 60);
  EXPECT_EQ(state.value["job"]["id"], "j");
  EXPECT_EQ(state.value["job"]["status"], "running");
  EXPECT_EQ(state.value["job"].size(), 20u);
  exec("UPDATE crawler_job SET status = 'completed' WHERE id = 'j'");
  exec("UPDATE crawler_plan SET expires_at = '2000-01-01T00:00:00.000Z'");
  state = call("crawler_state", {{"sessionId", session}});
  EXPECT_EQ(state.value, (json{{"plan", nullptr}, {"job", nullptr}}));
}

TEST_F(CrawlerCommands, AStartIsCheckedStepByStepThenRunByTheScheduler) {
  plan("p1");
  exec(
      "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('other', '', 'x', "
      "'x')");
  // Another session's plan, then each missing precondition in its turn.
  auto foreign = call("crawler_start", {{"sessionId", "other"}, {"planId", "p1"}});
  EXPECT_TRUE(foreign.rejected_with("INVALID_INPUT"));
  auto c = saved_config();
  c.web_search.enabled = false;
  save_config(c);
  EXPECT_EQ(start("p1")["refused"], "CRAWLER_DISABLED");
  c.web_search.enabled = true;
  for (auto& profile : c.mcp_rag.profiles) profile.enabled = false;
  save_config(c);
  EXPECT_EQ(start("p1")["refused"], "CRAWLER_DATASET_UNAVAILABLE");
  ready_to_start();
  EXPECT_EQ(start("p1", json(0))["refused"], "INVALID_INPUT");
  EXPECT_EQ(start("p1", json(11))["refused"], "INVALID_INPUT");
  activate(false);
  auto local = call("crawler_start", {{"sessionId", session}, {"planId", "p1"}});
  ASSERT_TRUE(local.rejected_with("CRAWLER_ON_DEVICE_UNSUPPORTED"));
  EXPECT_EQ(local.value["retryable"], false);
  activate(true);
  exec("UPDATE crawler_plan SET expires_at = '2000-01-01T00:00:00.000Z' WHERE id = 'p1'");
  EXPECT_EQ(start("p1")["refused"], "CRAWLER_PLAN_EXPIRED");
  exec("UPDATE crawler_plan SET expires_at = '2999-01-01T00:00:00.000Z' WHERE id = 'p1'");

  const json job = start("p1", json(4));
  ASSERT_FALSE(job.contains("refused")) << job.dump();
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["windowMinutes"], 4);
  const std::string id = job["id"];
  // The worker ends it: the profile has no key.
  ASSERT_TRUE(lorvex::testing::eventually([&] {
    auto s = call("crawler_stop", {{"jobId", id}});
    return s.ok && s.value["status"] == "failed";
  }));
  auto stopped = call("crawler_stop", {{"jobId", id}});
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value["errorCode"], "dataset_key_missing");
  // The conclusion follows the final status.
  EXPECT_TRUE(lorvex::testing::eventually([&] {
    return count("SELECT count(*) FROM chat_message WHERE session_id = ?1", session) == 1;
  }));
  auto again = call("crawler_start", {{"sessionId", session}, {"planId", "p1"}});
  ASSERT_TRUE(again.rejected_with("CRAWLER_PLAN_USED"));
  EXPECT_EQ(again.value["message_key"], "backend.error.crawler_plan_expired");
  EXPECT_TRUE(call("crawler_stop", {{"jobId", "nope"}}).rejected_with("CRAWLER_NOT_FOUND"));
}

TEST_F(CrawlerCommands, APlanIsDiscardedOnceAndNeverAfterItRan) {
  plan("p1");
  plan("p2");
  exec(
      "INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, goal, "
      "window_minutes, deadline_at, created_at, updated_at) VALUES ('j', 'p2', ?1, 'queued', "
      "'Shops', 'g', 10, '2999-01-01T00:00:00.000Z', 'c', 'u')",
      session);
  EXPECT_EQ(call("crawler_plan_discard", {{"planId", "p1"}}).value, true);
  EXPECT_EQ(call("crawler_plan_discard", {{"planId", "p1"}}).value, false);
  EXPECT_EQ(call("crawler_plan_discard", {{"planId", "p2"}}).value, false);
  // A queued job no worker holds is cancelled by a stop, with its conclusion.
  auto stopped = call("crawler_stop", {{"jobId", "j"}});
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["status"], "cancelled");
  EXPECT_FALSE(stopped.value["finishedAt"].is_null());
  EXPECT_EQ(count("SELECT count(*) FROM chat_message WHERE session_id = ?1", session), 1);
}

}  // namespace
}  // namespace lorvex::gui
