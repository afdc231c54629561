// Whole crawls on a real vault: a fake search service whose results point at fixture pages
// served from 127.0.0.1 and read through the real page fetcher, the real model call against a
// fake OpenAI-compatible server, and the fake dataset platform that keeps the records it is
// sent (the page host name is routed to the loopback server; the address rule admits loopback
// besides public addresses, so the fetcher's other guards hold as for users). Covers a crawl from
// plan to records, a second crawl of the same pages that updates instead of adding, a stop, the
// runtime's interrupt, and a job left running by an exit that the next vault open interrupts while
// its late worker cannot overwrite it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "infra/chat/model/model_call_services.h"
#include "infra/crawler/crawler_scheduler.h"
#include "infra/crawler/crawler_transitions.h"
#include "infra/i18n/language.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/crawler_fixture.h"
#include "infra/testing/fake_dataset_platform_fixture.h"
#include "infra/testing/language_guard_fixture.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/tls_front.h"

namespace lorvex::crawler {
namespace {

using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;
using nlohmann::json;

// Whole crawls run through the real scheduler and worker with the outside world faked. One table
// of pages drives two HTTP servers: one serves a page as HTML, the other finds it again by title
// and answers with its prepared extraction. A test makes a plan with chosen queries, starts a job,
// waits until no worker is left, and reads the job row, records, events and chat messages. The
// slow page holds a worker in mid-fetch until released, so a test can stop or interrupt a job at a
// known point. Fixture state that changes while a worker runs sits behind mutexes.
struct FixturePage {
  std::string title;
  std::string body;
  json extraction;  // what the model answers for the page
};

// The search service: every query answers the results listed for it (URLs relative to the page
// server), each with its own site name.
class FakeSearch final : public web_search::WebSearchService {
 public:
  std::expected<std::vector<chat::WebSnippet>, web_search::WebSearchError> search(
      std::string_view query, std::string_view) const override {
    // Searches come from the worker thread while the test may add answers or read the list, so all
    // three methods lock.
    std::lock_guard lock(mutex_);
    queries_.emplace_back(query);
    auto it = results_.find(std::string(query));
    // The query is noted before this check, so a failed search is listed too. Tests use a query
    // without an answer to make a search fail.
    if (it == results_.end()) return std::unexpected(web_search::WebSearchError::server_error);
    return it->second;
  }
  void answer(const std::string& query, std::vector<chat::WebSnippet> results) {
    std::lock_guard lock(mutex_);
    results_[query] = std::move(results);
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  // search is const in the interface, yet it has to lock and note the query, hence the mutable
  // members.
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<chat::WebSnippet>> results_;
  mutable std::vector<std::string> queries_;
};

class CrawlerRun : public test::CrawlerVault {
 protected:
  void SetUp() override {
    // The base fixture comes first: the vault and the event recorder handed to the scheduler below
    // are its members.
    CrawlerVault::SetUp();
    language_.emplace();
    i18n::set_current_language(i18n::Language::English);
    // The model answers this kind by its label A, while the dataset's choice has the value a; the
    // first test expects the stored record to hold a.
    pages_["/shop/1"] = {"Harbour Cafe",
                         "Harbour Cafe is a coffee shop in Shanghai.",
                         {{"name", "Harbour Cafe"},
                          {"city", "Shanghai"},
                          {"kind", "A"},
                          {"evidence", "a coffee shop in Shanghai"},
                          {"confidence", 0.9}}};
    pages_["/shop/2"] = {"Hill Tea",
                         "Hill Tea serves tea on the hill in Hangzhou.",
                         {{"name", "Hill Tea"},
                          {"city", "Hangzhou"},
                          {"kind", "b"},
                          {"evidence", "serves tea on the hill"},
                          {"confidence", 0.8}}};
    // An extraction that says the page is not relevant, so the job counts it as skipped and writes
    // no record.
    pages_["/blog"] = {"A blog", "Nothing about shops here, only thoughts.", {{"relevant", false}}};
    // No city or kind here: the stored record is expected to leave them out instead of holding
    // empty values.
    pages_["/shop/4"] = {
        "River Books",
        "River Books sells books by the river in Suzhou.",
        {{"name", "River Books"}, {"evidence", "sells books by the river"}, {"confidence", 0.7}}};
    pages_["/slow"] = {"Slow Shop",
                       "Slow Shop opens late.",
                       {{"name", "Slow Shop"}, {"evidence", "opens late"}, {"confidence", 0.9}}};
    search_->answer("coffee shops",
                    {result("/shop/1", "one.test"),
                     result("/shop/2", "two.test"),
                     result("/blog", "blog.test"),
                     {0, "Inward", "http://10.0.0.5/shop", "s", "inward.test", {}}});
    // The fragment gives a page of the first query a different URL text. The crawler compares
    // normalized URLs, so it does not fetch the page twice.
    search_->answer("tea shops",
                    {result("/shop/2#again", "two.test"), result("/shop/4", "four.test")});
    search_->answer("slow shops", {result("/slow", "slow.test")});

    platform_.store_writes();
    // The schema that plans copy and the worker compares again at the start of a run: a required
    // name, an optional city and a select with the values a and b.
    platform_.put_object(
        "12", {{"id", "12"},
               {"code", "shops"},
               {"name", "Shops"},
               {"fields",
                {{{"code", "name"}, {"name", "Name"}, {"type", "text"}, {"required", true}},
                 {{"code", "city"}, {"name", "City"}, {"type", "text"}},
                 {{"code", "kind"},
                  {"name", "Kind"},
                  {"type", "select"},
                  {"options",
                   {{"choices",
                     {{{"value", "a"}, {"label", "A"}}, {{"value", "b"}, {"label", "B"}}}}}}}}}});

    // Completions are made with the vault, so the fake model server is saved there as the active
    // provider.
    providers::ProviderConfigInput input;
    input.id = "22222222-2222-4222-8222-222222222222";
    input.name = "Fake";
    input.provider_type = "openai_compatible";
    input.endpoint = model_.url("/v1/chat/completions");
    input.model_name = "fake-model";
    input.is_active = true;
    ASSERT_TRUE(providers::save_provider_config(*vault_, input).has_value());
    auto model_call = std::make_shared<chat::ModelCallServices>();
    model_call->chat.auto_failover = false;
    model_call->secrets = std::make_shared<chat::test::MapSecrets>();

    web_search::FetchNetwork network;
    network.resolver =
        [](const std::string& host,
           std::uint16_t) -> std::expected<std::vector<helpers::IpAddress>, std::string> {
      // The one known host resolves to loopback; another name is an error instead of a real
      // lookup.
      if (host == "shops.test") return std::vector{helpers::IpAddress::from_v4(0x7F000001)};
      return std::unexpected("unknown host");
    };
    // A private address is neither public nor loopback, so the inward result of the first query
    // fails here and is not counted as a fetched page.
    network.address_allowed = [](const helpers::IpAddress& ip) {
      return helpers::is_public_address(ip) ||
             helpers::address_scope(ip) == helpers::AddressScope::loopback;
    };
    network.current_proxy = [] { return std::optional<std::string>(); };
    config::WebSearchConfig web;
    web.enabled = true;
    auto services = std::make_shared<CrawlServices>();
    services->search = search_;
    services->fetcher = std::make_shared<const web_search::PageFetcher>(web, network);
    services->complete = make_crawler_completion(model_call, vault_);
    services_ = services;

    CrawlerSchedulerParts parts;
    parts.vault = vault_;
    // Asked for each job instead of being fixed at construction, so a test can reset services_ and
    // the next job finds none. The lambda captures the fixture, which must therefore outlive the
    // workers.
    parts.services = [this]() -> std::shared_ptr<const CrawlServices> {
      std::lock_guard lock(mutex_);
      return services_;
    };
    parts.datasets = [this]() -> std::expected<dataset::DatasetEndpoint, CrawlerError> {
      return platform_.endpoint();
    };
    parts.events = events_;
    parts.locale = [] { return std::string("en-US"); };
    scheduler_ = std::make_shared<CrawlerScheduler>(std::move(parts));
  }
  void TearDown() override {
    // A worker may still be held by the slow page when a test ends early. It is released first and
    // then waited for, because it uses the vault, the servers and the lambdas of this fixture.
    release_slow();
    ASSERT_TRUE(lorvex::testing::eventually([&] { return scheduler_->running_workers() == 0; }));
  }

  // The pages share one host, but the crawler counts its share and pause by the site name, so two
  // results belong to one site only when they are given the same name.
  chat::WebSnippet result(const std::string& path, const std::string& site) {
    return {0, "r", "http://shops.test" + path, "snippet", site, {}};
  }

  // A plan of the dataset's writable fields with the given planning answer.
  CrawlerPlan make_plan(const std::string& id, std::vector<std::string> queries) {
    {
      // The model handler reads this on a server thread. It holds the queries of the latest plan
      // only, so a job should start before the next plan is made.
      std::lock_guard lock(mutex_);
      planned_ = std::move(queries);
    }
    auto object = dataset::get_dataset_object(platform_.endpoint(), "12");
    EXPECT_TRUE(object);
    // The fields come from the platform's schema at this moment; a later put_object can make plan
    // and dataset differ.
    plan(id, dataset::crawl_fields_from_schema(object->fields));
    auto db = vault_->lock_db();
    auto p = get_crawler_plan(db.conn(), id);
    EXPECT_TRUE(p);
    return *p;
  }

  CrawlerJobRecord run_to_end(const CrawlerPlan& plan) {
    auto job = start_crawler_job(scheduler_, plan, 5);
    EXPECT_TRUE(job) << (job ? "" : job.error().code);
    if (!job) return {};
    // The record was copied before the worker thread started, so it says queued even if the worker
    // has already moved on.
    EXPECT_EQ(job->status, CrawlerJobStatus::queued);
    // Both conditions are needed: the row turns final before the worker gives back its slot, and a
    // test that went on at once could get CRAWLER_BUSY for its next start.
    EXPECT_TRUE(lorvex::testing::eventually([&] {
      return is_final_status(read_job(job->id).status) && scheduler_->running_workers() == 0;
    }));
    return read_job(job->id);
  }

  void release_slow() {
    // The flag stays set, so a later request for the slow page is not held at all.
    std::lock_guard lock(slow_mutex_);
    slow_released_ = true;
    slow_cv_.notify_all();
  }
  bool slow_requested() {
    std::lock_guard lock(slow_mutex_);
    return slow_requested_;
  }

  void serve_page(const RecordedRequest& r, HttpResponseWriter& w) {
    std::string path = r.target;
    if (path == "/slow") {
      std::unique_lock lock(slow_mutex_);
      slow_requested_ = true;
      // The wait gives the lock up, so slow_requested and release_slow can run meanwhile. After 8
      // seconds the page is served anyway, and a failed test does not hang here.
      slow_cv_.wait_for(lock, std::chrono::seconds(8), [&] { return slow_released_; });
    }
    // No lock: pages_ is filled in SetUp before a job can start and is only read afterwards.
    auto it = pages_.find(path);
    if (it == pages_.end()) {
      w.reply(404, "missing", {{"Content-Type", "text/html"}});
      return;
    }
    // The title matters beyond the page itself: serve_model recognizes the page by it in the
    // prompt.
    w.reply(200,
            "<html><head><title>" + it->second.title + "</title></head><body><article><p>" +
                it->second.body + "</p></article></body></html>",
            {{"Content-Type", "text/html; charset=utf-8"}});
  }

  void serve_model(const RecordedRequest& r, HttpResponseWriter& w) {
    const json body = json::parse(r.body, nullptr, false);
    const std::string system = body["messages"][0]["content"].get<std::string>();
    const std::string user = body["messages"][1]["content"].get<std::string>();
    std::string answer;
    // One server answers both kinds of call. The opening words of the system prompt mark planning,
    // which gets the queries as a JSON array; other calls are taken as extraction.
    if (system.starts_with("You plan web searches")) {
      std::lock_guard lock(mutex_);
      answer = json(planned_).dump();
    } else {
      for (const auto& [path, page] : pages_) {
        // The line break makes the title match to its end, so a longer title that begins the same
        // way does not count.
        if (user.find("Page title: " + page.title + "\n") != std::string::npos) {
          answer = page.extraction.dump();
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      model_requests_.push_back(system.substr(0, 20));
    }
    chat::test::sse_reply({chat::test::content_event(answer), chat::test::sse_done()})(r, w);
  }

  std::optional<i18n::LanguageGuard> language_;
  std::map<std::string, FixturePage> pages_;
  std::shared_ptr<FakeSearch> search_ = std::make_shared<FakeSearch>();
  dataset::test::FakeDatasetPlatform platform_;
  // Guards planned_, model_requests_ and services_; the slow flags have a mutex of their own, used
  // with the condition variable.
  std::mutex mutex_;
  std::vector<std::string> planned_;
  std::vector<std::string> model_requests_;
  std::shared_ptr<const CrawlServices> services_;
  std::shared_ptr<CrawlerScheduler> scheduler_;
  std::mutex slow_mutex_;
  std::condition_variable slow_cv_;
  bool slow_requested_ = false;
  bool slow_released_ = false;
  // The servers come after the state their handlers use: members are destroyed in reverse order,
  // so the servers go first. route_ needs the port and must follow pages_server_.
  HttpServer pages_server_{
      [this](const RecordedRequest& r, HttpResponseWriter& w) { serve_page(r, w); }};
  lorvex::testing::PlainHostRoute route_{{"shops.test"}, pages_server_.port()};
  HttpServer model_{[this](const RecordedRequest& r, HttpResponseWriter& w) { serve_model(r, w); }};
};

TEST_F(CrawlerRun, APlanFillsTheDatasetAndASecondCrawlUpdatesTheSameRecords) {
  // The first query gives shops 1 and 2 and the blog, the second repeats shop 2 and adds shop 4.
  // That makes 4 pages, of which 3 become records.
  const CrawlerPlan first = make_plan("p1", {"coffee shops", "tea shops"});
  const CrawlerJobRecord job = run_to_end(first);
  EXPECT_EQ(job.status, CrawlerJobStatus::completed);
  EXPECT_FALSE(job.error_code);
  EXPECT_EQ(job.records_created, 3u);
  EXPECT_EQ(job.records_updated, 0u);
  EXPECT_EQ(job.records_skipped, 1u);  // the blog
  EXPECT_EQ(job.pages_fetched, 4u);    // the inward address and the repeated page are passed over
  EXPECT_EQ(job.searches_used, 2u);
  EXPECT_EQ(job.model_calls, 5u);  // planning, then one per fetched page
  EXPECT_EQ(search_->queries(), (std::vector<std::string>{"coffee shops", "tea shops"}));

  auto records = platform_.records_of("12");
  ASSERT_EQ(records.size(), 3u);
  std::map<std::string, json> by_name;
  for (const auto& [id, r] : records) by_name[r["data"]["name"]] = r["data"];
  EXPECT_EQ(by_name["Harbour Cafe"],
            (json{{"name", "Harbour Cafe"}, {"city", "Shanghai"}, {"kind", "a"}}));
  EXPECT_EQ(by_name["Hill Tea"]["kind"], "b");
  EXPECT_EQ(by_name["River Books"], (json{{"name", "River Books"}}));

  // Events: queued, running, one item and one progress per recorded page, the final progress,
  // done.
  const auto kinds = events_->kinds();
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], "status");
  EXPECT_EQ(kinds[1], "status");
  EXPECT_EQ(kinds.back(), "done");
  // The blog has an item with the status skipped, so there are 4 although 3 records were written.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "item"), 4);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "progress"), 5);

  const auto messages = assistant_messages();
  ASSERT_EQ(messages.size(), 1u);
  // The duration differs from run to run, so that part is cut out of the message itself and the
  // rest is compared exactly. The search for the line break starts at 60 to pass those at 30, 31
  // and 47; the next one ends the result line.
  EXPECT_EQ(messages[0],
            "**Collection finished: Shops**\n\n- Goal: goal p1\n- Result: created 3 · updated 0 "
            "· skipped 1, 4 page(s) fetched" +
                messages[0].substr(messages[0].find(", took "),
                                   messages[0].find('\n', 60) - messages[0].find(", took ")) +
                "\n\nPages written:\n1. Harbour Cafe\n2. Hill Tea\n3. River Books");

  // The same pages again, through another plan: the records are updated, none is added.
  events_->clear();
  // The queries are swapped, so shop 2 is now reached through the URL with the fragment. It still
  // updates its old record, because the item key is the normalized page URL.
  const CrawlerPlan second = make_plan("p2", {"tea shops", "coffee shops"});
  const CrawlerJobRecord again = run_to_end(second);
  EXPECT_EQ(again.status, CrawlerJobStatus::completed);
  EXPECT_EQ(again.records_created, 0u);
  EXPECT_EQ(again.records_updated, 3u);
  EXPECT_EQ(platform_.records_of("12").size(), 3u);
  {
    auto db = vault_->lock_db();
    EXPECT_EQ(db->query_int64("SELECT count(*) FROM crawler_seen"), 3);
    // The seen rows keep the job that first wrote them.
    EXPECT_EQ(db->query_int64("SELECT count(*) FROM crawler_seen WHERE last_job_id = ?1", job.id),
              3);
  }
  EXPECT_EQ(assistant_messages().size(), 2u);
  // A plan starts once.
  auto reused = start_crawler_job(scheduler_, first, 5);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().code, "CRAWLER_PLAN_USED");
}

TEST_F(CrawlerRun, ARecordThePlatformLostIsCreatedAgainUnderTheSamePage) {
  (void)run_to_end(make_plan("p1", {"tea shops"}));
  auto records = platform_.records_of("12");
  ASSERT_EQ(records.size(), 2u);
  // The vault still remembers the page while the platform has lost its record. The second crawl
  // has to count that page as created and the other as updated, 1 and 1.
  platform_.remove_record("12", records.begin()->first);
  const CrawlerJobRecord again = run_to_end(make_plan("p2", {"tea shops"}));
  EXPECT_EQ(again.records_created, 1u);
  EXPECT_EQ(again.records_updated, 1u);
  EXPECT_EQ(platform_.records_of("12").size(), 2u);
}

TEST_F(CrawlerRun, AStopDuringAPageEndsTheJobCancelled) {
  const CrawlerPlan plan = make_plan("p1", {"slow shops"});
  auto job = start_crawler_job(scheduler_, plan, 5);
  ASSERT_TRUE(job);
  // Once the page is requested the worker is inside the fetch, so the stop lands in the middle of
  // a page.
  ASSERT_TRUE(lorvex::testing::eventually([&] { return slow_requested(); }));
  // Another start while it runs is refused, whatever the plan.
  auto busy = start_crawler_job(scheduler_, make_plan("p2", {"slow shops"}), 5);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "CRAWLER_BUSY");
  ASSERT_TRUE(stop_crawler_job(*scheduler_, job->id));
  ASSERT_TRUE(stop_crawler_job(*scheduler_, job->id));  // again: the same flag
  // A stop only sets a flag. The worker is held in the fetch and cannot look at it, so the row
  // stays running until the page is released.
  EXPECT_EQ(read_job(job->id).status, CrawlerJobStatus::running);
  release_slow();
  ASSERT_TRUE(lorvex::testing::eventually([&] { return scheduler_->running_workers() == 0; }));
  const CrawlerJobRecord ended = read_job(job->id);
  EXPECT_EQ(ended.status, CrawlerJobStatus::cancelled);
  const auto messages = assistant_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("**Collection stopped: Shops**")) << messages[0];
  // Stopping a final job changes nothing; an unknown one is not found.
  EXPECT_TRUE(stop_crawler_job(*scheduler_, job->id));
  EXPECT_EQ(stop_crawler_job(*scheduler_, "nope").error().code, "CRAWLER_NOT_FOUND");
}

TEST_F(CrawlerRun, TheRuntimeStopInterruptsTheRunningJob) {
  auto job = start_crawler_job(scheduler_, make_plan("p1", {"slow shops", "coffee shops"}), 5);
  ASSERT_TRUE(job);
  ASSERT_TRUE(lorvex::testing::eventually([&] { return slow_requested(); }));
  scheduler_->interrupt();
  release_slow();
  ASSERT_TRUE(lorvex::testing::eventually([&] { return scheduler_->running_workers() == 0; }));
  EXPECT_EQ(read_job(job->id).status, CrawlerJobStatus::interrupted);
  // The worker looks for an interrupt before each query, so the second one is not searched.
  EXPECT_EQ(search_->queries(), std::vector<std::string>{"slow shops"});
  const auto messages = assistant_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("**Collection interrupted: Shops**")) << messages[0];
}

// An exit mid-crawl leaves the row running; the next open closes it as interrupted with its
// conclusion. The worker of the old run, here still alive, can then no longer change the row.
TEST_F(CrawlerRun, AJobLeftRunningIsInterruptedAtTheNextOpenAndStaysSo) {
  auto job = start_crawler_job(scheduler_, make_plan("p1", {"slow shops"}), 5);
  ASSERT_TRUE(job);
  ASSERT_TRUE(lorvex::testing::eventually([&] { return slow_requested(); }));
  ASSERT_EQ(read_job(job->id).status, CrawlerJobStatus::running);
  // A recorder of its own keeps the events of the recovery apart from those of the old worker.
  test::RecordingEvents reopened;
  ASSERT_TRUE(recover_crawler_jobs(*vault_, reopened));
  ASSERT_EQ(reopened.kinds(), std::vector<std::string>{"status"});
  EXPECT_EQ(reopened.events()[0].job.status, CrawlerJobStatus::interrupted);
  ::testing::internal::CaptureStderr();
  // The old worker now finishes its page and tries to move the row on from running. The row is
  // interrupted already, so the transition fails and the worker reports that on stderr.
  release_slow();
  ASSERT_TRUE(lorvex::testing::eventually([&] { return scheduler_->running_workers() == 0; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("could not be closed (CRAWLER_INVALID_TRANSITION)"), std::string::npos) << err;
  const CrawlerJobRecord ended = read_job(job->id);
  EXPECT_EQ(ended.status, CrawlerJobStatus::interrupted);
  EXPECT_FALSE(ended.finished_at);
  const auto messages = assistant_messages();
  // The one message belongs to the recovery; the worker's failed closing adds none.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("**Collection interrupted: Shops**")) << messages[0];
  EXPECT_EQ(events_->kinds().back(), "progress");  // no done or error for the lost job
}

TEST_F(CrawlerRun, EarlyFailuresEndTheJobFailedWithTheirCode) {
  // The dataset lost a field the plan fills.
  CrawlerPlan plan = make_plan("p1", {"coffee shops"});
  // Three differences from the plan, of which the new display name does not count. The check stops
  // at the first mismatch in the plan's fields, so the missing city is reported and not kind,
  // which is now text.
  platform_.put_object(
      "12", {{"id", "12"},
             {"code", "shops"},
             {"name", "Shops"},
             {"fields",
              {{{"code", "name"}, {"name", "Renamed"}, {"type", "text"}, {"required", true}},
               {{"code", "kind"}, {"name", "Kind"}, {"type", "text"}}}}});
  const CrawlerJobRecord changed = run_to_end(plan);
  EXPECT_EQ(changed.status, CrawlerJobStatus::failed);
  EXPECT_EQ(changed.error_code, "CRAWLER_DATASET_SCHEMA_CHANGED");
  EXPECT_EQ(changed.error_detail, "city");
  EXPECT_EQ(events_->kinds().back(), "error");
  EXPECT_EQ(events_->events().back().code, "CRAWLER_DATASET_SCHEMA_CHANGED");

  // No services any more (the vault closed): failed from queued.
  {
    std::lock_guard lock(mutex_);
    services_.reset();
  }
  // This plan is made from the changed schema, so the fields are not the reason. The worker finds
  // no services before it marks the job running, and started_at stays empty.
  const CrawlerJobRecord closed = run_to_end(make_plan("p2", {"coffee shops"}));
  EXPECT_EQ(closed.status, CrawlerJobStatus::failed);
  EXPECT_EQ(closed.error_code, "CRAWLER_VAULT_CLOSED");
  EXPECT_FALSE(closed.started_at);

  // A window outside 1..60 is refused before anything is written.
  auto refused = start_crawler_job(scheduler_, make_plan("p3", {"x"}), 61);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "CRAWLER_INVALID_PLAN");
  auto db = vault_->lock_db();
  EXPECT_EQ(db->query_int64("SELECT count(*) FROM crawler_job WHERE plan_id = 'p3'"), 0);
}

TEST_F(CrawlerRun, ASiteGivesAtMostItsShareOfPages) {
  // A copy of the parts with smaller limits goes into a new scheduler before a job has run, so
  // TearDown waits on the scheduler that was used.
  auto parts = scheduler_->parts();
  parts.limits.pages_per_site = 1;
  parts.limits.site_pause = std::chrono::milliseconds(0);
  scheduler_ = std::make_shared<CrawlerScheduler>(std::move(parts));
  search_->answer("one site", {result("/shop/1", "same.test"), result("/shop/2", "same.test"),
                               result("/shop/4", "other.test")});
  // Shop 1 uses up the share of same.test, so shop 2 is passed over before a fetch, and shop 4 is
  // still read: 2 pages.
  const CrawlerJobRecord job = run_to_end(make_plan("p1", {"one site"}));
  EXPECT_EQ(job.pages_fetched, 2u);
  EXPECT_EQ(job.records_created, 2u);
  std::set<std::string> names;
  for (const auto& [id, r] : platform_.records_of("12")) names.insert(r["data"]["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"Harbour Cafe", "River Books"}));
}

TEST_F(CrawlerRun, EverySearchFailingFailsTheJob) {
  // Neither query has an answer, so the failed searches reach the number of queries, 2 of 2.
  const CrawlerJobRecord job = run_to_end(make_plan("p1", {"unknown one", "unknown two"}));
  EXPECT_EQ(job.status, CrawlerJobStatus::failed);
  EXPECT_EQ(job.error_code, "CRAWLER_SEARCH_FAILED");
  EXPECT_EQ(job.searches_used, 2u);
  // Only some failing: the job completes, with no results to write.
  search_->answer("blog only", {result("/blog", "blog.test")});
  // Here 1 of 2 fails, which does not fail the job. The blog is fetched but skipped, so created
  // plus updated is 0 and the completed job carries a code.
  const CrawlerJobRecord some = run_to_end(make_plan("p2", {"unknown one", "blog only"}));
  EXPECT_EQ(some.status, CrawlerJobStatus::completed);
  EXPECT_EQ(some.error_code, "CRAWLER_NO_RESULTS");
}

}  // namespace
}  // namespace lorvex::crawler
