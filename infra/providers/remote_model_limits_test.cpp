/*
 * Runs the remote limit lookup end to end against a local HTTP server and a scratch app home, and
 * checks each answer from up to four sides: the returned limits, the recorded request, the cache
 * file and the diagnostics. The fixture's `options()` points the OpenRouter list at that server,
 * fixes the clock and collects diagnostics, while `gemini()` and `openrouter()` build the matching
 * provider records. A test sets the server's handler before it fetches, because the fixture starts
 * with a plain 404. Requests and cache entries pile up within one test, so later checks there
 * depend on the earlier fetches.
 */
#include "infra/providers/remote_model_limits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/testing/app_home_fixture.h"
#include "testing/http_server.h"

namespace lorvex::providers {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

// The slash, the space and the plus sign each change under query encoding (`%2F`, `+`, `%2B`), so
// a key sent unencoded cannot pass for the encoded one.
constexpr std::string_view kKey = "sk/se cret+1";
constexpr std::string_view kEncodedKey = "sk%2Fse+cret%2B1";
// A fixed fetch time lets the tests compare `fetched_at` and the whole cache text exactly.
constexpr std::int64_t kNow = 1790000000;

// A stand-in for both remote sources: the Gemini model endpoint under a path that carries the
// Gemini host name, and an OpenRouter-style model list.
class RemoteLimitsTest : public ::testing::Test {
 protected:
  // Only the list URL is replaced; both host names keep their defaults, since the providers below
  // are recognised by them. The diagnostic sink captures `this`, so the options must not outlive
  // the fixture.
  RemoteLimitOptions options() {
    RemoteLimitOptions o;
    o.sources.openrouter_models_url = server_.url("/api/v1/models");
    o.diagnostics = [this](std::string_view line) { diagnostics_.emplace_back(line); };
    o.now_secs = kNow;
    return o;
  }
  // The default model name is padded with spaces on purpose: the request path and the cache key
  // are both expected to carry it trimmed.
  StoredProvider gemini(std::string model = " gemini-2.5-flash ") const {
    return StoredProvider{"g1",
                          "Gemini",
                          "openai_compatible",
                          server_.url("/generativelanguage.googleapis.com/v1beta/openai/"
                                      "chat/completions"),
                          std::move(model),
                          true};
  }
  // The endpoint names the public host so that the provider is recognised, but the request goes to
  // the list URL from `options()`, which is the local server.
  static StoredProvider openrouter(std::string model) {
    return StoredProvider{"or1",
                          "Router",
                          "openai_compatible",
                          "https://openrouter.ai/api/v1/chat/completions",
                          std::move(model),
                          false};
  }
  // Looks for a piece of the raw key and for the whole encoded key, because an error text could
  // quote either the key or the request URL.
  void expect_no_key_in_diagnostics() const {
    for (const std::string& line : diagnostics_) {
      EXPECT_EQ(line.find("se cret"), std::string::npos) << line;
      EXPECT_EQ(line.find(kEncodedKey), std::string::npos) << line;
    }
  }

  config::ScopedAppHome home_;
  HttpServer server_{HttpServer::fixed(404, "")};
  std::vector<std::string> diagnostics_;
};

TEST_F(RemoteLimitsTest, GeminiModelEndpointWithTheKeyAsQueryParameter) {
  server_.set_handler(HttpServer::fixed(
      200,
      R"({"name":"models/gemini-2.5-flash","inputTokenLimit":1048576,"outputTokenLimit":65536})"));
  auto limits = fetch_remote_model_limits(gemini(), kKey, options());
  ASSERT_TRUE(limits);
  // The answered context of 1,048,576 is above the cap and comes back as 1,000,000; the output
  // limit of 65,536 passes unchanged.
  EXPECT_EQ(*limits, (ModelLimits{1000000, 65536}));
  const RecordedRequest got = server_.requests().at(0);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash?key=" +
                            std::string(kEncodedKey));
  // For Gemini the key travels in the query only; a bearer header as well would send it twice.
  EXPECT_FALSE(got.header("Authorization"));
  // Compares the file byte for byte, which pins the indentation, the field order and the
  // `id|model` key, and shows that the capped context is what gets stored.
  EXPECT_EQ(home_.read("model_limits.json"), R"({
  "g1|gemini-2.5-flash": {
    "context": 1000000,
    "max_output": 65536,
    "fetched_at": 1790000000
  }
})");
  EXPECT_TRUE(diagnostics_.empty());

  // Too small a limit stores nothing.
  server_.set_handler(
      HttpServer::fixed(200, R"({"inputTokenLimit":32768,"outputTokenLimit":256})"));
  // One bad value rejects the pair: 32768 is acceptable, but 256 is below the minimum of 512. The
  // cache keeps just the entry from the first fetch.
  EXPECT_FALSE(fetch_remote_model_limits(gemini("gemini-tiny"), kKey, options()));
  EXPECT_EQ(load_model_limit_cache()->size(), 1u);
}

TEST_F(RemoteLimitsTest, OpenRouterModelList) {
  // The list mixes a non-object item, a limit given only on the entry, one given in both places, a
  // zero context and a repeated id. The string item comes first, so the search has to step over it
  // to reach any match.
  server_.set_handler(HttpServer::fixed(200, R"({"data":[
      "junk",
      {"id":"vendor/own-max","context_length":200000,"max_completion_tokens":16384},
      {"id":"vendor/top","context_length":2000000,"max_completion_tokens":1000,
       "top_provider":{"max_completion_tokens":32000}},
      {"id":"vendor/zero","context_length":0,"max_completion_tokens":4096},
      {"id":"vendor/top","context_length":4096,"max_completion_tokens":4096}]})"));
  EXPECT_EQ(fetch_remote_model_limits(openrouter("vendor/own-max"), kKey, options()),
            (ModelLimits{200000, 16384}));
  EXPECT_EQ(server_.requests().at(0).target, "/api/v1/models");
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), "Bearer " + std::string(kKey));
  // The context of 2,000,000 is capped, and the 32000 of `top_provider` wins over the entry's own
  // 1000. The later entry with the same id would have given 4096 for both.
  EXPECT_EQ(fetch_remote_model_limits(openrouter("vendor/top"), kKey, options()),
            (ModelLimits{1000000, 32000}));  // the first matching item decides
  EXPECT_FALSE(fetch_remote_model_limits(openrouter("vendor/zero"), kKey, options()));
  // Ids are compared with case, so this spelling matches no entry.
  EXPECT_FALSE(fetch_remote_model_limits(openrouter("Vendor/Own-Max"), kKey, options()));
  const auto cache = load_model_limit_cache().value();
  // Four fetches, two entries: the zero context and the unmatched id left nothing behind.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.at("or1|vendor/top"), (CachedLimit{1000000, 32000, 1790000000}));
}

TEST_F(RemoteLimitsTest, CacheFileIsReplacedWholeAndKeepsOtherMembers) {
  server_.set_handler(HttpServer::fixed(
      200, R"({"data":[{"id":"m","context_length":8192,"max_completion_tokens":4096}]})"));
  // An unparsable cache file must not block storing; it is replaced by a file that holds just the
  // new entry.
  home_.write("model_limits.json", "{ broken");
  ASSERT_TRUE(fetch_remote_model_limits(openrouter("m"), kKey, options()));
  EXPECT_EQ(load_model_limit_cache().value(),
            (ModelLimitCache{{"or1|m", CachedLimit{8192, 4096, 1790000000}}}));

  // The entry under `zz|x` belongs to another provider and, with a fetch time of 5, is long past
  // seven days. It still has to survive, so storing overwrites its own key and does not prune old
  // entries.
  home_.write("model_limits.json", R"({"zz|x":{"context":1000,"max_output":600,"fetched_at":5},)"
                                   R"("or1|m":{"context":1,"max_output":1,"fetched_at":1}})");
  ASSERT_TRUE(fetch_remote_model_limits(openrouter("m"), kKey, options()));
  EXPECT_EQ(load_model_limit_cache().value(),
            (ModelLimitCache{{"or1|m", CachedLimit{8192, 4096, 1790000000}},
                             {"zz|x", CachedLimit{1000, 600, 5}}}));
}

TEST_F(RemoteLimitsTest, BlankKeyFailuresAndDiagnostics) {
  server_.set_handler(HttpServer::fixed(
      200, R"({"data":[{"id":"m","context_length":8192,"max_completion_tokens":4096}]})"));
  // The OpenRouter list is still fetched with a blank key: the request goes out without the
  // header, and the missing key is reported once.
  ASSERT_TRUE(fetch_remote_model_limits(openrouter("m"), "  ", options()));
  EXPECT_FALSE(server_.requests().back().header("Authorization"));
  EXPECT_EQ(diagnostics_, (std::vector<std::string>{"Lorvex: 模型上限读取缺少 API key"}));

  diagnostics_.clear();
  server_.set_handler(HttpServer::fixed(200, ""));
  EXPECT_FALSE(fetch_remote_model_limits(gemini(), "", options()));
  // Without a key the whole `key` parameter is left out, not sent empty. The empty body is no
  // JSON, hence no limits.
  EXPECT_EQ(server_.requests().back().target,
            "/generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash");

  struct Case {
    const char* name;
    testing::HttpHandler handler;
    // Compared as a prefix, since the two connection failures end in a variable error text.
    std::string diagnostic;  // empty: none
  };
  // Status and connection failures each give one diagnostic, while a 200 answer with an unusable
  // body gives none at all.
  const std::vector<Case> cases = {
      {"401", HttpServer::fixed(401, R"({"error":"bad key"})"),
       "Lorvex: 模型上限请求返回 HTTP 401"},
      {"429", HttpServer::fixed(429, "", {{"Retry-After", "60"}}),
       "Lorvex: 模型上限请求返回 HTTP 429"},
      {"503", HttpServer::fixed(503, "down"), "Lorvex: 模型上限请求返回 HTTP 503"},
      {"malformed", HttpServer::fixed(200, "{\"inputTokenLimit\":"), ""},
      {"wrong types", HttpServer::fixed(200, R"({"inputTokenLimit":"1M","outputTokenLimit":1})"),
       ""},
      {"dropped", [](const RecordedRequest&, HttpResponseWriter& w) { w.close_connection(); },
       "Lorvex: 模型上限请求失败: "},
      {"stalled",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // The pause has to outlast the client's time limit. If the client waited it out, `{}`
         // would arrive as an unusable body without a diagnostic, and the count check below would
         // fail.
         w.pause(20s);
         w.reply(200, "{}");
       },
       "Lorvex: 模型上限请求失败: "},
  };
  for (const Case& c : cases) {
    diagnostics_.clear();
    server_.set_handler(c.handler);
    EXPECT_FALSE(fetch_remote_model_limits(gemini(), kKey, options())) << c.name;
    if (c.diagnostic.empty()) {
      EXPECT_TRUE(diagnostics_.empty()) << c.name;
    } else {
      ASSERT_EQ(diagnostics_.size(), 1u) << c.name;
      EXPECT_TRUE(diagnostics_[0].starts_with(c.diagnostic)) << c.name << ": " << diagnostics_[0];
    }
    expect_no_key_in_diagnostics();
  }
  // The first fetch of this test has already stored `or1|m`, so the file may exist; what must be
  // absent is an entry for the Gemini provider. The existence check comes first so that a missing
  // file is never loaded.
  EXPECT_FALSE(home_.exists("model_limits.json") &&
               load_model_limit_cache()->contains("g1|gemini-2.5-flash"));
}

// Covers an unknown host, a known host under another provider type, a blank endpoint and an absent
// one. The unchanged request count and the empty diagnostics show that these cases are passed over
// silently, not treated as failures.
TEST_F(RemoteLimitsTest, OtherProvidersFetchNothing) {
  const std::size_t before = server_.request_count();
  StoredProvider other{"x", "X", "openai_compatible", "https://api.example.test/v1", "m", false};
  EXPECT_FALSE(fetch_remote_model_limits(other, kKey, options()));
  StoredProvider relay = openrouter("m");
  relay.provider_type = "corvane_platform";
  EXPECT_FALSE(fetch_remote_model_limits(relay, kKey, options()));
  StoredProvider blank = openrouter("m");
  blank.endpoint = "   ";
  EXPECT_FALSE(fetch_remote_model_limits(blank, kKey, options()));
  blank.endpoint.reset();
  EXPECT_FALSE(fetch_remote_model_limits(blank, kKey, options()));
  EXPECT_EQ(server_.request_count(), before);
  EXPECT_TRUE(diagnostics_.empty());
}

TEST_F(RemoteLimitsTest, PublicHostsGoThroughTheAddressGuards) {
  // A Gemini endpoint written with plain http on a public name is refused by the URL policy
  // before anything is sent; the diagnostic carries neither the URL nor the key.
  StoredProvider insecure{
      "g2", "G",  "openai_compatible", "http://generativelanguage.googleapis.com/v1beta/openai/",
      "m",  false};
  EXPECT_FALSE(fetch_remote_model_limits(insecure, kKey, options()));
  ASSERT_EQ(diagnostics_.size(), 1u);
  // Tests the full text for equality, so anything appended to the message, such as the URL, would
  // fail here.
  EXPECT_EQ(diagnostics_[0],
            "Lorvex: 模型上限客户端不可用: provider requires HTTPS port 443 without user "
            "information or fragment");
  expect_no_key_in_diagnostics();
}

}  // namespace
}  // namespace lorvex::providers
