// The platform's web search against a fake platform on 127.0.0.1: the start request, polling to
// a terminal state, inline and downloaded result documents (with their acknowledgement), the
// failure kinds of failed executions and failed calls, and the result document's shapes.
#include "infra/web_search/platform_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "infra/platform_client/execution_view.h"
#include "infra/platform_client/platform_results.h"
#include "infra/testing/platform_client_fixture.h"
#include "testing/http_server.h"

namespace lorvex::web_search {
namespace {

using nlohmann::json;
using platform_client::test::MemorySecretStorage;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

// Only two of the three entries survive a search: the ftp address is dropped, while Alpha, an
// object using the siteName and publishedAt spellings, and Beta, an array in positional order, are
// kept. The tests below that expect two results rest on this.
const json kSources = json::parse(R"({"sources":[
  {"title":"Alpha","url":"https://www.alpha.example/a#top","snippet":"first","siteName":"Alpha Site","publishedAt":"2026-01-01"},
  {"title":"Bad","url":"ftp://bad.example/","snippet":"dropped"},
  ["Beta","https://beta.example/b","second",null,null]
]})");

// A platform whose search execution passes through a scripted list of states; the last view
// carries the result (inline or as a reference to download).
class FakeSearchPlatform {
 public:
  FakeSearchPlatform()
      : server_([this](const RecordedRequest& r, HttpResponseWriter& w) { handle(r, w); }) {}

  // Set before the search begins, since the handler reads them while it runs. Index 0 answers the
  // start request and index n the nth poll.
  std::vector<json> views;    // answers of the start and then of every poll, in order
  std::string download_body;  // the downloaded result document
  int start_status = 200;     // status of the start request
  std::string start_code;     // platform error code of a refused start
  // The counters change inside the handler and are read by the tests without taking mutex_, hence
  // the atomics.
  std::atomic<int> polls{0};
  std::atomic<int> downloads{0};
  std::atomic<int> acks{0};
  json start_body;
  json ack_body;

  platform_client::SharedPlatformClient client() {
    return platform_client::test::make_test_platform_client(server_.url(""), secrets_);
  }

 private:
  // The lock lets one request at a time touch the scripted fields and the captured bodies. A test
  // reads those bodies only after its search has returned.
  void handle(const RecordedRequest& r, HttpResponseWriter& w) {
    std::lock_guard lock(mutex_);
    const std::pair<std::string, std::string> type{"Content-Type", "application/json"};
    if (r.target == kPlatformWebSearchPath) {
      // Parsing without exceptions turns a malformed body into a discarded value, so the handler
      // still answers and the test's own checks fail instead.
      start_body = json::parse(r.body, nullptr, false);
      if (start_status != 200) {
        w.reply(start_status, json{{"code", start_code}}.dump(), {type});
        return;
      }
      w.reply(200, view_at(0).dump(), {type});
      return;
    }
    // A prefix match, because a poll's target goes on past this path. The counter is raised before
    // use, so the first poll gets views[1].
    if (r.target.starts_with(platform_client::kPlatformExecutionsPath)) {
      const int n = ++polls;
      w.reply(200, view_at(static_cast<std::size_t>(n)).dump(), {type});
      return;
    }
    if (r.target == platform_client::kPlatformResultsDownloadPath) {
      ++downloads;
      // Digest and length are computed from the body being sent, so they agree with whatever
      // document the test put in download_body.
      w.reply(200, download_body,
              {type,
               {"x-content-sha256", base::sha256_hex(download_body)},
               {"x-content-length", std::to_string(download_body.size())}});
      return;
    }
    if (r.target == platform_client::kPlatformResultsAckPath) {
      ++acks;
      ack_body = json::parse(r.body, nullptr, false);
      w.reply(200, "{}", {type});
      return;
    }
    w.reply(404, R"({"code":"NOT_FOUND"})", {type});
  }
  // An index past the end repeats the last view: with one view "running", every poll answers
  // "running" until the search gives up. An empty script answers an empty object.
  json view_at(std::size_t i) const {
    if (views.empty()) return json::object();
    return views[std::min(i, views.size() - 1)];
  }

  std::mutex mutex_;
  std::shared_ptr<MemorySecretStorage> secrets_ = std::make_shared<MemorySecretStorage>();
  // Declared last, so it is constructed after and destroyed before the mutex, script and counters
  // that its handler uses.
  HttpServer server_;
};

// Without a code the errorCode member is left out altogether rather than sent as null.
json view(std::string state, std::optional<std::string> code = std::nullopt) {
  json v = {{"requestId", "r"}, {"executionState", state}};
  if (code) v["errorCode"] = *code;
  return v;
}

// The default of ten seconds leaves ample room for scripts of two or three views at one poll every
// 250 ms. Only the deadline test passes a shorter time.
WebSearchOutcome run(FakeSearchPlatform& fake, std::uint64_t max_results,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  PlatformSearchProvider provider("cat-web", timeout, fake.client());
  return provider.search("weather today", max_results);
}

TEST(PlatformWebSearch, InlineResultAfterPolling) {
  FakeSearchPlatform fake;
  json done = view("succeeded");
  done["result"] = kSources;
  // The start is answered "queued", the first poll "running" and the second "succeeded", which is
  // why exactly two polls are expected.
  fake.views = {view("queued"), view("running"), done};
  auto out = run(fake, 5);
  ASSERT_TRUE(out) << web_search_error_code(out.error().kind);
  EXPECT_EQ(out->provider, "platform");
  EXPECT_EQ(out->query, "weather today");
  ASSERT_EQ(out->results.size(), 2u);
  EXPECT_EQ(out->results[0], (WebSearchResult{"Alpha", "https://www.alpha.example/a#top", "first",
                                              "Alpha Site", "2026-01-01"}));
  // Beta's site is null in the document, so the expected value comes from the host of its URL.
  EXPECT_EQ(out->results[1].site, "beta.example");
  EXPECT_EQ(fake.polls.load(), 2);
  EXPECT_EQ(fake.downloads.load(), 0);
  // An inline result involves no download and therefore nothing to acknowledge.
  EXPECT_EQ(fake.acks.load(), 0);
  EXPECT_EQ(fake.start_body["catalogId"], "cat-web");
  EXPECT_EQ(fake.start_body["query"], "weather today");
  EXPECT_EQ(fake.start_body["freshness"], "noLimit");
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(fake.start_body["attemptId"].get<std::string>().size(), 36u);
}

TEST(PlatformWebSearch, DownloadedResultIsAcknowledged) {
  // Both spellings must work: a list of references, of which only the first is fetched and
  // acknowledged, and a single reference.
  for (const char* member : {"resultRefs", "resultRef"}) {
    SCOPED_TRACE(member);
    FakeSearchPlatform fake;
    json done = view("succeeded");
    done[member] =
        std::string(member) == "resultRefs" ? json::array({"res-1", "res-2"}) : json("res-1");
    // The start itself already answers "succeeded", so the download follows without a poll.
    fake.views = {done};
    fake.download_body = kSources.dump();
    auto out = run(fake, 1);
    ASSERT_TRUE(out) << web_search_error_code(out.error().kind);
    ASSERT_EQ(out->results.size(), 1u);
    EXPECT_EQ(out->results[0].title, "Alpha");
    EXPECT_EQ(fake.downloads.load(), 1);
    ASSERT_EQ(fake.acks.load(), 1);
    EXPECT_EQ(fake.ack_body["resultId"], "res-1");
    EXPECT_EQ(fake.ack_body["operation"], "web_search");
    // The digest covers the downloaded bytes as received, not a re-serialised document.
    EXPECT_EQ(fake.ack_body["sha256"], base::sha256_hex(fake.download_body));
    EXPECT_EQ(fake.ack_body["attemptId"], fake.start_body["attemptId"]);
    // The attempt id of the start ties the acknowledgement to the execution, while the delivery id
    // must be a different one.
    EXPECT_EQ(fake.ack_body["targetRequestId"], fake.start_body["attemptId"]);
    EXPECT_NE(fake.ack_body["deliveryId"], fake.start_body["attemptId"]);
  }
}

TEST(PlatformWebSearch, CountSentIsClampedAndKeptCountIsNot) {
  // Each row is the maximum asked for, the count sent and the number kept. Zero still sends 1 but
  // keeps nothing; 80 is sent as 50 and keeps 2, as only two sources are usable.
  const std::tuple<std::uint64_t, int, std::size_t> cases[] = {{0, 1, 0}, {80, 50, 2}, {1, 1, 1}};
  for (const auto& [max, sent, kept] : cases) {
    FakeSearchPlatform fake;
    json done = view("succeeded");
    done["result"] = kSources;
    fake.views = {done};
    auto out = run(fake, max);
    ASSERT_TRUE(out);
    EXPECT_EQ(fake.start_body["count"], sent) << max;
    EXPECT_EQ(out->results.size(), kept) << max;
  }
}

TEST(PlatformWebSearch, FailedExecutionsByCode) {
  struct Case {
    // This member hides the helper of the same name only within the struct; the table below still
    // calls the function.
    json view;
    WebSearchError kind;
  };
  // The code decides the kind and the state alone does not: "cancelled" with a billing code is a
  // quota failure just like "failed". An unlisted or absent code falls back to network, and
  // "usage_unknown" ends the search even though the state says "running".
  const Case cases[] = {
      {view("failed", "credit.exhausted"), WebSearchError::quota_exceeded},
      {view("cancelled", "billing.blocked"), WebSearchError::quota_exceeded},
      {view("failed", "auth.expired"), WebSearchError::login_required},
      {view("failed", "upstream.timeout.search"), WebSearchError::timeout},
      {view("failed", "model.not_found"), WebSearchError::bad_response},
      {view("failed", "request.unsupported_input"), WebSearchError::bad_response},
      {view("failed", "something.else"), WebSearchError::network},
      {view("failed"), WebSearchError::network},
      {view("outcome_unknown"), WebSearchError::network},
      {view("running", "usage_unknown"), WebSearchError::network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view.dump());
    FakeSearchPlatform fake;
    fake.views = {view("queued"), c.view};
    auto out = run(fake, 3);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind);
  }
}

TEST(PlatformWebSearch, StillRunningAtTheDeadlineTimesOut) {
  FakeSearchPlatform fake;
  fake.views = {view("running")};
  auto out = run(fake, 3, std::chrono::seconds(1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, WebSearchError::timeout);
  // Only a lower bound is checked, since how many polls fit into one second depends on timing.
  EXPECT_GE(fake.polls.load(), 1);
}

TEST(PlatformWebSearch, RefusedStartsMapToKinds) {
  struct Case {
    int status;
    std::string code;
    WebSearchFailure expected;
  };
  // A code the mapping knows decides alone and reports status 0, as in the first two rows. With
  // other codes the HTTP status picks the kind and is kept in the failure, so 402 gives
  // quota_exceeded with 402.
  const Case cases[] = {
      {401, "PLATFORM_LOGIN_REQUIRED", {WebSearchError::login_required, 0}},
      {503, "PLATFORM_MODEL_UNAVAILABLE", {WebSearchError::platform_unavailable, 0}},
      {402, "PAYMENT", {WebSearchError::quota_exceeded, 402}},
      {429, "SLOW_DOWN", {WebSearchError::rate_limited, 429}},
      {418, "TEAPOT", {WebSearchError::bad_response, 418}},
      {502, "UPSTREAM", {WebSearchError::server_error, 502}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FakeSearchPlatform fake;
    fake.start_status = c.status;
    fake.start_code = c.code;
    auto out = run(fake, 3);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.expected);
  }
}

TEST(PlatformWebSearch, ErrorCodeTable) {
  struct Case {
    std::string code;
    std::optional<std::uint16_t> status;
    WebSearchFailure expected;
  };
  // The first row shows the precedence: a credential code wins over status 500. The "X" rows fall
  // through to the status, and with neither a known code nor a status the result is network with
  // 0.
  const Case cases[] = {
      {"PLATFORM_CREDENTIAL_INVALID", 500, {WebSearchError::login_required, 0}},
      {"RELAY_TIMEOUT", std::nullopt, {WebSearchError::timeout, 0}},
      {"PLATFORM_NETWORK_FAILED", std::nullopt, {WebSearchError::network, 0}},
      {"DEVICE_OFFLINE", 503, {WebSearchError::network, 0}},
      {"PLATFORM_RESULT_MISMATCH", std::nullopt, {WebSearchError::bad_response, 0}},
      {"X", 403, {WebSearchError::login_required, 403}},
      {"X", 408, {WebSearchError::timeout, 408}},
      {"X", 500, {WebSearchError::server_error, 500}},
      {"X", std::nullopt, {WebSearchError::network, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_platform_error(c.code, c.status), c.expected) << c.code;
}

TEST(PlatformWebSearch, ResultDocumentShapes) {
  struct Case {
    std::string text;
    std::optional<std::size_t> count;  // none: a decoding failure
  };
  // The cases are text because a parsed json object could no longer show a member given twice. A
  // member and its alias together, such as site and siteName, also count as given twice.
  const Case cases[] = {
      {R"({"other":1})", 0},
      {R"({"sources":[]})", 0},
      {R"([])", 0},
      {R"([[{"title":"a","url":"https://a.example/"}]])", 1},
      {R"("text")", std::nullopt},
      {R"([[],[]])", std::nullopt},
      {R"({"sources":{}})", std::nullopt},
      {R"({"sources":[{"title":1}]})", std::nullopt},
      {R"({"sources":[{"title":null}]})", std::nullopt},
      {R"({"sources":[{"site":null,"published_at":null}]})", 1},
      {R"({"sources":[{"site":"a","siteName":"b"}]})", std::nullopt},
      {R"({"sources":[{"title":"a","title":"b"}]})", std::nullopt},
      {R"({"sources":[],"sources":[]})", std::nullopt},
      {R"({"sources":[["t","u","s","site","date"]]})", 1},
      {R"({"sources":[["t","u","s","site","date","six"]]})", std::nullopt},
      {R"({"sources":[7]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode_platform_sources_text(c.text);
    // Checked with ASSERT so that the size below is never read from a failed decoding. The size
    // counts decoded sources before normalisation, so an entry without any URL still counts as 1.
    ASSERT_EQ(decoded.has_value(), c.count.has_value()) << c.text;
    if (c.count) {
      EXPECT_EQ(decoded->size(), *c.count) << c.text;
    }
  }
  // An undecodable document fails the search as a bad response.
  FakeSearchPlatform fake;
  json done = view("succeeded");
  done["resultRef"] = "res-1";
  fake.views = {done};
  fake.download_body = R"([[],[]])";
  auto out = run(fake, 3);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, WebSearchError::bad_response);
}

}  // namespace
}  // namespace lorvex::web_search
