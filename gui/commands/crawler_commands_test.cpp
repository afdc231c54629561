// The crawler job commands through the dispatcher on a real vault: the session's crawl state,
// the checks of a start in their order, a start whose job the scheduler runs to its end (here
// failing at the dataset profile without a key, with its conclusion in the chat), stops and plan
// discards, and a session deleted while its crawl runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "gui/chat/crawler_runtime.h"
#include "gui/testing/chat_commands_fixture.h"
#include "infra/crawler/crawl_model.h"
#include "infra/crawler/crawler_store.h"
#include "infra/testing/chat_tools_fixture.h"
#include "infra/testing/fake_dataset_platform_fixture.h"
#include "infra/web_search/web_search_service.h"
#include "testing/eventually.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using nlohmann::json;

// Drives the crawler commands by name against a real vault, with rows written straight into
// crawler_plan, crawler_job and chat_session to set each scene, and reads the outcome from the
// answers and the tables. The fixture installs the scheduler starter and makes one session; plan()
// adds a pending plan to it, ready_to_start() writes the settings a start needs, and start() makes
// the call. Jobs that a test starts run on workers, so their later effects are polled with
// eventually, and teardown waits for the workers before it takes anything down.
class CrawlerCommands : public ChatCommandTest {
 protected:
  // The starter goes in before the base SetUp, so a runtime brought up there already finds it; the
  // session is made last, through that setup.
  void SetUp() override {
    install_crawler_scheduler_starter();
    ChatCommandTest::SetUp();
    session = new_session();
  }
  void TearDown() override {
    // After vault_close there is no scheduler and nothing to wait for. Otherwise the workers must
    // have ended before the base teardown removes what they use.
    if (auto s = current_crawler_scheduler(*driver.state().runtime)) {
      EXPECT_TRUE(lorvex::testing::eventually([&] { return s->running_workers() == 0; }));
    }
    // The starter is a shared hook; left set, it would carry over into later tests of the same
    // process.
    runtime_starters().create_crawler_scheduler = nullptr;
    ChatCommandTest::TearDown();
  }
  // Writes the row directly, without the chat turn that would propose a plan. The defaults give a
  // plan that is pending for good: it expires in 2999 and grants 10 minutes.
  void plan(const std::string& id, const std::string& expires = "2999-01-01T00:00:00.000Z",
            const std::string& created = "2026-01-01T00:00:00.000Z", int window = 10) {
    // One required text field and one optional select with a single choice; the state test
    // compares the second, choices included, with what the page receives.
    const std::vector<crawler::CrawlField> fields = {
        {"name", "Name", "text", true, true, {}},
        {"kind", "Kind", "select", false, true, {{"a", "A"}}}};
    // The bound values follow the placeholders, not the parameters of plan(): the fields are ?3,
    // the window ?4, then created before expires.
    exec(
        "INSERT INTO crawler_plan (id, session_id, goal, dataset_object_id, dataset_name, "
        "fields_json, window_minutes, created_at, expires_at) VALUES (?1, ?2, 'find shops', '12', "
        "'Shops', ?3, ?4, ?5, ?6)",
        id, session, crawler::crawl_fields_json(fields), window, created, expires);
  }
  // Meets the preconditions of a start: web search on, one dataset profile, one active remote
  // provider. The profile gets no key, so a job started with only this fails at the dataset.
  void ready_to_start() {
    auto c = saved_config();
    c.web_search.enabled = true;
    config::McpServerProfile profile;
    profile.id = "default-dataset";
    profile.name = "Datasets";
    profile.endpoint = "http://127.0.0.1:9/mcp";
    // Replaces the whole list, so profiles that a test disabled earlier are gone.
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
    // An ASSERT needs a function that returns void, so the new id is handed on through
    // provider_id.
    ASSERT_TRUE(saved.has_value());
    provider_id = *saved;
    activate(true);
  }
  // Ours as the only active chat provider, or none active.
  void activate(bool ours) {
    // There is no WHERE clause: the row with our id takes ?2 and each other row becomes 0. It
    // needs the id that ready_to_start() stored.
    exec("UPDATE provider_config SET is_active = CASE WHEN id = ?1 THEN ?2 ELSE 0 END", provider_id,
         ours ? 1 : 0);
  }
  // Folds both outcomes into one object: the job on success, or {"refused": code} on a rejection,
  // so a test can compare the code or check that "refused" is absent. A null window leaves
  // windowMinutes out of the call.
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
  // A session with no crawl still answers both keys, each null, rather than an empty object or an
  // error.
  auto empty = call("crawler_state", {{"sessionId", session}});
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value, (json{{"plan", nullptr}, {"job", nullptr}}));
  plan("p-old", "2999-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z");
  plan("p-new", "2999-01-01T00:00:00.000Z", "2026-01-02T00:00:00.000Z");
  // The job row takes p-new, the later of the two plans by a day, which leaves p-old as the one
  // still pending.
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
  // The insert in plan() sets neither limit, so 50 and 60 are the defaults a plan gets when its
  // row names none.
  EXPECT_EQ(p["maxRecords"], 50);
  EXPECT_EQ(p["maxModelCalls"], 60);
  EXPECT_EQ(state.value["job"]["id"], "j");
  EXPECT_EQ(state.value["job"]["status"], "running");
  // Pins the size of the job record: a key added to or dropped from the 20 fails here even if no
  // other line reads it.
  EXPECT_EQ(state.value["job"].size(), 20u);
  // A completed job no longer counts as active, so "job" turns null. The second update has no
  // WHERE clause and expires both plans, which empties "plan" as well.
  exec("UPDATE crawler_job SET status = 'completed' WHERE id = 'j'");
  exec("UPDATE crawler_plan SET expires_at = '2000-01-01T00:00:00.000Z'");
  state = call("crawler_state", {{"sessionId", session}});
  EXPECT_EQ(state.value, (json{{"plan", nullptr}, {"job", nullptr}}));
}

TEST_F(CrawlerCommands, AStartIsCheckedStepByStepThenRunByTheScheduler) {
  plan("p1");
  // The other session must exist, so that the refusal below comes from the plan's owner and not
  // from a missing session.
  exec(
      "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('other', '', 'x', "
      "'x')");
  // Another session's plan, then each missing precondition in its turn.
  auto foreign = call("crawler_start", {{"sessionId", "other"}, {"planId", "p1"}});
  EXPECT_TRUE(foreign.rejected_with("INVALID_INPUT"));
  auto c = saved_config();
  // Each step repairs the previous refusal and leaves the next one standing, so the code that
  // comes back shows which check answered.
  c.web_search.enabled = false;
  save_config(c);
  EXPECT_EQ(start("p1")["refused"], "CRAWLER_DISABLED");
  c.web_search.enabled = true;
  for (auto& profile : c.mcp_rag.profiles) profile.enabled = false;
  save_config(c);
  EXPECT_EQ(start("p1")["refused"], "CRAWLER_DATASET_UNAVAILABLE");
  ready_to_start();
  // The plan grants 10 minutes: 0 and 11 are refused, while 4 is accepted further down.
  EXPECT_EQ(start("p1", json(0))["refused"], "INVALID_INPUT");
  EXPECT_EQ(start("p1", json(11))["refused"], "INVALID_INPUT");
  // With no remote provider active the chat model would be the one on the device, which a crawl
  // does not accept; trying again cannot help, hence retryable is false.
  activate(false);
  auto local = call("crawler_start", {{"sessionId", session}, {"planId", "p1"}});
  ASSERT_TRUE(local.rejected_with("CRAWLER_ON_DEVICE_UNSUPPORTED"));
  EXPECT_EQ(local.value["retryable"], false);
  activate(true);
  exec("UPDATE crawler_plan SET expires_at = '2000-01-01T00:00:00.000Z' WHERE id = 'p1'");
  EXPECT_EQ(start("p1")["refused"], "CRAWLER_PLAN_EXPIRED");
  // The refusals have not used up the plan: with its expiry put back, the same p1 starts on the
  // next call.
  exec("UPDATE crawler_plan SET expires_at = '2999-01-01T00:00:00.000Z' WHERE id = 'p1'");

  const json job = start("p1", json(4));
  ASSERT_FALSE(job.contains("refused")) << job.dump();
  // The answer describes the job as it was queued, with the window asked for instead of the plan's
  // 10; the worker's progress shows only in later calls.
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["windowMinutes"], 4);
  const std::string id = job["id"];
  // The worker ends it: the profile has no key.
  ASSERT_TRUE(lorvex::testing::eventually([&] {
    auto s = call("crawler_stop", {{"jobId", id}});
    return s.ok && s.value["status"] == "failed";
  }));
  // Stopping a job that has already ended succeeds and returns its record, still failed and with
  // the reason, instead of turning it into a cancelled one.
  auto stopped = call("crawler_stop", {{"jobId", id}});
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value["errorCode"], "dataset_key_missing");
  // The conclusion follows the final status.
  EXPECT_TRUE(lorvex::testing::eventually([&] {
    return count("SELECT count(*) FROM chat_message WHERE session_id = ?1", session) == 1;
  }));
  // A used plan has a code of its own but shares the message of an expired one, so both the code
  // and the key are checked.
  auto again = call("crawler_start", {{"sessionId", session}, {"planId", "p1"}});
  ASSERT_TRUE(again.rejected_with("CRAWLER_PLAN_USED"));
  EXPECT_EQ(again.value["message_key"], "backend.error.crawler_plan_expired");
  EXPECT_TRUE(call("crawler_stop", {{"jobId", "nope"}}).rejected_with("CRAWLER_NOT_FOUND"));
}

TEST_F(CrawlerCommands, APlanIsDiscardedOnceAndNeverAfterItRan) {
  plan("p1");
  plan("p2");
  // Inserted behind the scheduler's back, so no worker ever takes this job and it stays queued
  // until the stop below.
  exec(
      "INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, goal, "
      "window_minutes, deadline_at, created_at, updated_at) VALUES ('j', 'p2', ?1, 'queued', "
      "'Shops', 'g', 10, '2999-01-01T00:00:00.000Z', 'c', 'u')",
      session);
  // The answer tells whether this call discarded the plan: true the first time, false once it is
  // gone, and false for p2, because a job refers to it even though that job has not run.
  EXPECT_EQ(call("crawler_plan_discard", {{"planId", "p1"}}).value, true);
  EXPECT_EQ(call("crawler_plan_discard", {{"planId", "p1"}}).value, false);
  EXPECT_EQ(call("crawler_plan_discard", {{"planId", "p2"}}).value, false);
  // A queued job no worker holds is cancelled by a stop, with its conclusion.
  auto stopped = call("crawler_stop", {{"jobId", "j"}});
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["status"], "cancelled");
  EXPECT_FALSE(stopped.value["finishedAt"].is_null());
  // Counted without polling: for a job no worker holds, the conclusion is already in the chat when
  // the stop answers.
  EXPECT_EQ(count("SELECT count(*) FROM chat_message WHERE session_id = ?1", session), 1);
}

// The chat's crawler_stop tool, as the bundle builds it, stops through the vault's crawler
// scheduler: a queued job no worker holds is cancelled; an unknown job is not found; once the
// vault is closed (the runtime has no scheduler) or the runtime is gone, the crawler is closed.
TEST_F(CrawlerCommands, TheChatsCrawlerStopReachesTheOpenVaultsScheduler) {
  ready_to_start();
  // Builds the bundle anew from the settings just saved, so that it contains the crawler tools.
  rebuild_chat_services(service_handles(driver.state()), saved_config());
  plan("p1");
  exec(
      "INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, goal, "
      "window_minutes, deadline_at, created_at, updated_at) VALUES ('j', 'p1', ?1, 'queued', "
      "'Shops', 'g', 10, '2999-01-01T00:00:00.000Z', 'c', 'u')",
      session);
  auto bundle = driver.state().runtime->current_chat_services();
  ASSERT_NE(bundle, nullptr);
  ASSERT_TRUE(bundle->crawler_tools);
  tools::ToolHandle stop_tool;
  // Takes the tool from the bundle's own list, so the test runs the instance a chat turn would
  // get; the handle stays null if the name is missing.
  for (const auto& t : bundle->built_tools) {
    if (t->spec().name == "crawler_stop") stop_tool = t;
  }
  ASSERT_NE(stop_tool, nullptr);
  tools::ToolSettings settings;
  settings.vault = vault;
  settings.session_id = session;
  // The tool is called with empty arguments, so the job it stops comes from these settings.
  settings.crawl_job_id = "j";
  settings.crawl_job_marker = 0;
  // Each run gets a fresh turn. The context refers to the turn's parts, so the turn has to live
  // until execute returns.
  const auto run_stop = [&](const json& arguments) {
    tools::test::ToolTurn turn({}, settings);
    const tools::ToolCallContext ctx{nullptr, turn.settings(), "zh-CN", turn.context(),
                                     nullptr, turn.cancel(),   6000};
    return stop_tool->execute(ctx, arguments);
  };
  const tools::ToolOutcome stopped = run_stop(json::object());
  EXPECT_EQ(stopped.status, tools::ToolStatus::ok);
  // Reads the table as well, since an ok from the tool alone would not show that the job was
  // changed.
  EXPECT_EQ(count("SELECT count(*) FROM crawler_job WHERE id = 'j' AND status = 'cancelled'"), 1);

  const std::weak_ptr<RuntimeServices> runtime = driver.state().runtime;
  EXPECT_TRUE(stop_chat_crawler_job(runtime, "j").has_value()) << "a final job stays as it is";
  auto unknown = stop_chat_crawler_job(runtime, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, "CRAWLER_NOT_FOUND");
  // An empty weak pointer stands for a runtime that has been destroyed; it gives the same code as
  // a closed vault.
  auto gone = stop_chat_crawler_job(std::weak_ptr<RuntimeServices>(), "j");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "CRAWLER_VAULT_CLOSED");

  // The vault closes between the turn's start and the stop.
  ASSERT_TRUE(call("vault_close").ok);
  auto closed = stop_chat_crawler_job(runtime, "j");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, "CRAWLER_VAULT_CLOSED");
  // The tool handle was taken before the close and is still usable; it reports the closed vault as
  // a failed outcome with the code.
  const tools::ToolOutcome late = run_stop(json::object());
  EXPECT_EQ(late.status, tools::ToolStatus::failed);
  EXPECT_EQ(late.code, "CRAWLER_VAULT_CLOSED");
}

// A search that holds its first query until released (at most 10 s) and answers every query
// with no results; it records the queries it was asked.
class HeldSearch final : public web_search::WebSearchService {
 public:
  std::expected<std::vector<chat::WebSnippet>, web_search::WebSearchError> search(
      std::string_view query, std::string_view) const override {
    // A unique_lock, because the wait below must let go of the mutex; otherwise queries() and
    // release() would block while the search is held.
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so a test can see that the worker has arrived while it is still
    // held.
    queries_.emplace_back(query);
    changed_.notify_all();
    if (queries_.size() == 1) {
      // The predicate covers a release that comes before the wait, and spurious wake-ups. The time
      // limit lets the worker end even if a test stops before it releases.
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    }
    return std::vector<chat::WebSnippet>{};
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, since a worker may append at the same time.
    return queries_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // search() is const in the interface, so what it changes has to be mutable; released_ is set
  // only by the non-const release().
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> queries_;
  bool released_ = false;
};

// Deleting a session stops the crawl that runs for it: the worker, held in its first search,
// runs no further query once released, ends, and frees the crawler for the next start; the
// session's crawl rows go with the session. A crawl of another session is left alone.
TEST_F(CrawlerCommands, DeletingTheSessionStopsItsRunningCrawl) {
  mcp_client::test::DirectConnections direct;
  dataset::test::FakeDatasetPlatform platform;
  // The id matches the '12' in the plans below.
  platform.put_object("12",
                      {{"id", "12"},
                       {"code", "shops"},
                       {"name", "Shops"},
                       {"fields",
                        {{{"code", "name"}, {"name", "Name"}, {"type", "text"}, {"required", true}},
                         {{"code", "city"}, {"name", "City"}, {"type", "text"}}}}});
  ready_to_start();
  auto c = saved_config();
  for (auto& profile : c.mcp_rag.profiles) profile.endpoint = platform.server().endpoint();
  save_config(c);
  // Without this key the job would end with dataset_key_missing, as in the start test, and never
  // reach the search.
  ASSERT_TRUE(driver.state().secrets->set(
      common::kProviderSecretService, config::mcp_rag_account("default-dataset"), "dataset-key"));
  // The crawl's services: the held search and a planning answer of two queries.
  auto search = std::make_shared<HeldSearch>();
  {
    auto& rt = *driver.state().runtime;
    // The bundle is copied and changed apart, then swapped in whole under the mutex, so a reader
    // gets either the old services or the new ones. This has to happen before the start.
    auto bundle = std::make_shared<ChatServices>(*rt.current_chat_services());
    auto crawl = std::make_shared<crawler::CrawlServices>();
    crawl->search = search;
    crawl->complete = [](const std::atomic<bool>&, std::string_view, std::string_view,
                         std::string_view) -> std::expected<crawler::CrawlerReply, std::string> {
      return crawler::CrawlerReply{R"(["shops by the sea", "shops on the hill"])", false};
    };
    bundle->crawl = std::move(crawl);
    std::lock_guard lock(rt.chat_services_mutex);
    rt.chat_services = std::move(bundle);
  }
  auto object = dataset::get_dataset_object(platform.endpoint(), "12");
  ASSERT_TRUE(object.has_value());
  // The plans carry the fields derived from the platform's own schema, so they agree with the
  // object the crawl will find.
  const auto fields = dataset::crawl_fields_from_schema(object->fields);
  const std::string kept = new_session();
  for (const auto& [id, owner] : {std::pair{"p-doomed", session}, std::pair{"p-kept", kept}}) {
    exec(
        "INSERT INTO crawler_plan (id, session_id, goal, dataset_object_id, dataset_name, "
        "fields_json, window_minutes, created_at, expires_at) VALUES (?1, ?2, 'find shops', '12', "
        "'Shops', ?3, 10, '2026-01-01T00:00:00.000Z', '2999-01-01T00:00:00.000Z')",
        std::string(id), owner, crawler::crawl_fields_json(fields));
  }

  const json job = start("p-doomed", json(5));
  ASSERT_FALSE(job.contains("refused")) << job.dump();
  // A recorded query means the worker now sits in its first search, which makes the checks that
  // follow independent of timing.
  ASSERT_TRUE(lorvex::testing::eventually([&] { return !search->queries().empty(); }));
  auto scheduler = current_crawler_scheduler(*driver.state().runtime);
  ASSERT_NE(scheduler, nullptr);
  ASSERT_EQ(scheduler->active_job_of_session(session), job["id"].get<std::string>());
  EXPECT_EQ(count("SELECT count(*) FROM crawler_job WHERE id = ?1 AND status = 'running'",
                  job["id"].get<std::string>()),
            1);
  // Another session's deletion leaves the crawl running.
  const std::string bystander = new_session();
  ASSERT_TRUE(call("chat_session_delete", {{"sessionId", bystander}}).ok);
  EXPECT_EQ(scheduler->active_job_of_session(session), job["id"].get<std::string>());

  // The search is released only after this call has answered, so the session goes while its worker
  // is still in the middle of a query.
  auto deleted = call("chat_session_delete", {{"sessionId", session}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(count("SELECT count(*) FROM crawler_job WHERE session_id = ?1", session), 0);
  search->release();
  ASSERT_TRUE(lorvex::testing::eventually([&] { return scheduler->running_workers() == 0; }));
  // The plan had two queries; "shops on the hill" is missing because the worker noticed the stop
  // after the first.
  EXPECT_EQ(search->queries(), std::vector<std::string>{"shops by the sea"});
  EXPECT_FALSE(scheduler->active_job_of_session(session));
  // The crawler is free again: the other session's plan starts.
  auto next = call("crawler_start", {{"sessionId", kept}, {"planId", "p-kept"}});
  ASSERT_TRUE(next.ok) << next.value.dump();
  // The search and the platform belong to this test, so the second crawl must end before they go.
  // It is not held: the search waits only while one query is recorded, and this crawl's first is
  // already the second.
  EXPECT_TRUE(lorvex::testing::eventually([&] { return scheduler->running_workers() == 0; }));
}

}  // namespace
}  // namespace lorvex::gui
