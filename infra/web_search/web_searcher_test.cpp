// The search entry: the switch, the provider choice by setting and interface language, keys from
// a credential store, proxies, the query cut, and the platform's preconditions. Keyed services
// answer from a fake service behind the test TLS authority.
#include "infra/web_search/web_searcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/platform_client/platform_session.h"
#include "infra/testing/platform_client_fixture.h"
#include "testing/http_server.h"
#include "testing/tls_front.h"

namespace lorvex::web_search {
namespace {

using nlohmann::json;
using platform_client::test::MemorySecretStorage;
using testing::HttpServer;
using testing::TlsFront;

// One body serves the four keyed services: `organic`, `webPages` and `results` sit side by side,
// so the fixed handler need not look at the path. Parsing the literal at start-up makes malformed
// JSON throw before a test runs.
const std::string kReply = json::parse(R"({
  "organic":[{"title":"S","link":"https://s.example/","snippet":"serper"}],
  "webPages":{"value":[{"name":"B","url":"https://b.example/","snippet":"bocha"}]},
  "results":[{"title":"R","url":"https://r.example/","snippet":"deepseek or exa"}]
})")
                               .dump();

class SearchEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client cache and the platform session outlive a fixture object, so both are reset here
    // and again in TearDown; otherwise one test's client or account could decide another's
    // outcome.
    clear_web_search_client_cache();
    platform_client::set_platform_session(nullptr);
    for (const char* account :
         {"websearch-bocha", "websearch-serper", "websearch-deepseek", "websearch-exa"}) {
      // The blanks around the key are deliberate: " key-websearch-exa " is stored, and the
      // provider test expects "key-websearch-exa" on the wire.
      secrets_->put(common::kProviderSecretService, account, std::string(" key-") + account + " ");
    }
    env_.secrets = secrets_;
    // Set but answering no value, so the proxy in `config_` applies until a test replaces this
    // callable.
    env_.current_proxy = [] { return std::optional<std::string>(); };
    config_.timeout_secs = 10;
    config_.max_results = 5;
  }
  void TearDown() override {
    clear_web_search_client_cache();
    platform_client::set_platform_session(nullptr);
  }

  WebSearchOutcome search(std::string_view query, std::string_view locale = "en-US") {
    return search_web(config_, env_, query, locale);
  }

  std::shared_ptr<MemorySecretStorage> secrets_ = std::make_shared<MemorySecretStorage>();
  SearchEnvironment env_;
  config::WebSearchConfig config_;
  HttpServer server_{HttpServer::fixed(200, kReply, {{"Content-Type", "application/json"}})};
  // Must stay declared below `server_`: members are initialised in declaration order and this one
  // reads `server_.port()`.
  TlsFront front_{{"api.bochaai.com", "google.serper.dev", "api.deepseek.com", "api.exa.ai"},
                  server_.port()};
};

// The empty query is tried too, because with the switch on it would be answered with an empty
// success; the switch has to be checked before that shortcut.
TEST_F(SearchEntry, DisabledReadsNoSecretAndSendsNothing) {
  config_.enabled = false;
  for (const char* query : {"", "anything"}) {
    auto out = search(query);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, WebSearchError::disabled);
  }
  EXPECT_EQ(secrets_->reads, 0);
  EXPECT_EQ(server_.request_count(), 0u);
}

// Names match exactly, so "Serper" and " exa" count as unknown and fall back to the locale. "ZH"
// and "zh_TW" lead to bocha but "zho-Hans" to serper: the language part is compared whole, not by
// its first two letters.
TEST_F(SearchEntry, ProviderBySettingOrByInterfaceLanguage) {
  struct Case {
    std::optional<std::string> provider;
    std::string locale;
    std::string expected;
    std::string path;
  };
  const Case cases[] = {
      {std::nullopt, "zh-CN", "bocha", "/v1/web-search"},
      {std::nullopt, "en-US", "serper", "/search"},
      {std::string("Serper"), "zh-CN", "bocha", "/v1/web-search"},
      {std::string("google"), "en-US", "serper", "/search"},
      {std::string(" exa"), "zh_TW", "bocha", "/v1/web-search"},
      {std::nullopt, "ZH", "bocha", "/v1/web-search"},
      {std::nullopt, "zho-Hans", "serper", "/search"},
      {std::string("deepseek"), "zh-CN", "deepseek", "/v1/tools/search"},
      {std::string("exa"), "zh-CN", "exa", "/search"},
      {std::string("serper"), "zh-CN", "serper", "/search"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.value_or("(none)") + " " + c.locale);
    config_.provider = c.provider;
    auto out = search("a question", c.locale);
    ASSERT_TRUE(out) << web_search_error_code(out.error().kind);
    EXPECT_EQ(out->provider, c.expected);
    ASSERT_EQ(out->results.size(), 1u);
    // The server keeps the requests of the earlier rows as well, so the last one belongs to this
    // row. It is copied out because `requests()` returns a temporary vector.
    const auto request = server_.requests().back();
    EXPECT_EQ(request.target, c.path);
    // The stored key is sent trimmed.
    const std::string key = "key-websearch-" + c.expected;
    // Serper takes the bare key in its own header, the other three take it as a bearer token, e.g.
    // "Bearer key-websearch-bocha".
    EXPECT_EQ(
        c.expected == "serper" ? request.header("x-api-key") : request.header("Authorization"),
        c.expected == "serper" ? key : "Bearer " + key);
  }
}

// A missing entry and one of blanks give the same failure, while a store that cannot be read is
// reported apart, even though a key is in it.
TEST_F(SearchEntry, KeysFromTheCredentialStore) {
  config_.provider = "serper";
  struct Case {
    std::optional<std::string> stored;  // none: no entry
    bool store_fails;
    std::optional<WebSearchError> failure;
  };
  const Case cases[] = {
      {std::nullopt, false, WebSearchError::key_not_configured},
      {std::string(" \t "), false, WebSearchError::key_not_configured},
      {std::string("k"), true, WebSearchError::credential_store},
      {std::string("k"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new store for each row; the fixture's store already holds a serper key, which would spoil
    // the row without an entry.
    auto store = std::make_shared<MemorySecretStorage>();
    if (c.stored) store->put(common::kProviderSecretService, "websearch-serper", *c.stored);
    store->fail_reads = c.store_fails;
    env_.secrets = store;
    auto out = search("q");
    // A mismatch must end the test here, since `error()` on an outcome that holds a value is
    // undefined behaviour.
    ASSERT_EQ(out.has_value(), !c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(out.error().kind, *c.failure);
    }
  }
}

// Space, tab, a control character and newline collapse to nothing, which is a success with no
// results and no request.
TEST_F(SearchEntry, BlankQueriesSendNothingButStillNeedAKey) {
  config_.provider = "serper";
  auto out = search(" \t\x01\n ");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->provider, "serper");
  EXPECT_EQ(out->query, "");
  EXPECT_TRUE(out->results.empty());
  EXPECT_EQ(server_.request_count(), 0u);

  // With an empty store the blank query fails: the provider, and with it the key, is settled
  // before the query is looked at.
  env_.secrets = std::make_shared<MemorySecretStorage>();
  auto keyless = search(" ");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().kind, WebSearchError::key_not_configured);
}

TEST_F(SearchEntry, QueriesAreCollapsedAndCutToFourHundred) {
  config_.provider = "serper";
  std::string query;
  // The repeating alphabet makes the place of the cut visible: the last character kept has index
  // 399, and 399 % 26 = 9 gives 'j'.
  for (int i = 0; i < 1000; ++i) query += static_cast<char>('a' + i % 26);
  auto out = search(query);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->query, query.substr(0, 400));
  // The query sent must be the same cut text as the one reported in the outcome.
  EXPECT_EQ(json::parse(server_.requests().back().body)["q"], query.substr(0, 400));

  // A run of white space becomes one space: the tab and the two newlines each end up as a single
  // blank.
  auto spaced = search("rust\tasync\n\nruntime");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->query, "rust async runtime");
}

TEST_F(SearchEntry, ProxiesAreCheckedExceptForBocha) {
  // Despite its name this setting also governs deepseek and exa, as the loop shows.
  config_.serper_proxy = "not a proxy";
  for (const char* provider : {"serper", "deepseek", "exa"}) {
    config_.provider = provider;
    auto out = search("q");
    ASSERT_FALSE(out) << provider;
    EXPECT_EQ(out.error().kind, WebSearchError::invalid_proxy) << provider;
  }
  // The bad proxy is still set, so success here means that bocha does not consult it.
  config_.provider = "bocha";
  EXPECT_TRUE(search("q"));
  // The network settings' proxy comes first.
  config_.serper_proxy.reset();
  // The settings' own proxy is cleared above, so the failure can come from this value alone: its
  // ftp scheme is refused.
  env_.current_proxy = [] { return std::optional<std::string>("ftp://proxy.example:21"); };
  config_.provider = "exa";
  auto out = search("q");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, WebSearchError::invalid_proxy);
}

TEST_F(SearchEntry, PlatformNeedsAnAccountAndACatalogue) {
  config_.provider = "platform";
  config_.platform_catalog_id = "cat-1";
  // The catalogue id is valid at this point, so the failure is due to the session that SetUp
  // cleared.
  auto no_account = search("q");
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().kind, WebSearchError::login_required);

  HttpServer platform(HttpServer::fixed(404, "{}"));
  auto storage = std::make_shared<MemorySecretStorage>();
  platform_client::set_platform_session(
      platform_client::test::make_test_platform_client(platform.url(""), storage));
  // With a session installed the account check passes, and an unset id and a blank one fail alike.
  for (std::optional<std::string> catalog :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    config_.platform_catalog_id = catalog;
    auto out = search("q");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, WebSearchError::platform_unavailable);
  }
  config_.platform_catalog_id = " cat-1 ";
  config_.timeout_secs = 0;
  // Built directly instead of searched, so the normalised values can be read without a request: "
  // cat-1 " is trimmed and a timeout of 0 is raised to one second.
  auto provider = build_web_search_provider(WebProviderKind::platform, env_, config_);
  ASSERT_TRUE(provider);
  auto* platform_provider = dynamic_cast<PlatformSearchProvider*>(provider->get());
  ASSERT_NE(platform_provider, nullptr);
  EXPECT_EQ(platform_provider->catalog_id(), "cat-1");
  EXPECT_EQ(platform_provider->timeout(), std::chrono::seconds(1));
}

TEST_F(SearchEntry, TheSharedSearcherAnswersTheChatWithNumberedSnippets) {
  config_.provider = "deepseek";
  // The searcher copies both arguments, so the later change to `config_` does not reach it; the
  // disabled case therefore needs a second searcher, built after the change.
  auto searcher = std::make_shared<const WebSearcher>(config_, env_);
  SharedWebSearchService service = searcher;
  auto snippets = service->search("q", "en-US");
  ASSERT_TRUE(snippets);
  ASSERT_EQ(snippets->size(), 1u);
  EXPECT_EQ((*snippets)[0].ref, 1u);
  EXPECT_EQ((*snippets)[0].url, "https://r.example/");
  EXPECT_EQ((*snippets)[0].source_name, "r.example");

  config_.enabled = false;
  WebSearcher off(config_, env_);
  auto failed = off.search("q", "en-US");
  ASSERT_FALSE(failed);
  // This interface hands back the bare error kind, where `search_web` wraps it in a failure with a
  // `kind` field.
  EXPECT_EQ(failed.error(), WebSearchError::disabled);
}

}  // namespace
}  // namespace lorvex::web_search
