// The web search settings commands end to end through the headless driver: config.toml in a
// fresh app home and the real encrypted secret store.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "gui/testing/headless_driver.h"
#include "infra/common/secret_reader.h"
#include "infra/http/provider_agent.h"
#include "infra/testing/fake_mcp_server_fixture.h"
#include "infra/testing/fake_platform_fixture.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using testing::HeadlessDriver;

// Drives the web search settings commands by name and checks the JSON they answer. Each test
// builds its own driver, so settings start from the defaults, while later steps inside a test rely
// on what earlier ones stored. The save commands answer with the status fields, which is why many
// checks read the changed field straight from the answer and ask for the status again only to
// prove that a value was kept. Refusals are matched by error code. The platform test puts a fake
// platform in place before the driver and changes its catalogue between calls.
TEST(WebSearchCommands, StatusOfAFreshHome) {
  HeadlessDriver d;
  auto status = d.call("web_search_get_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  // The whole object is compared, so a status field added, dropped or renamed fails here. Unset
  // texts must be null and not an empty string, and the crawl window must already read 5 although
  // nothing was saved.
  EXPECT_EQ(status.value, json({{"enabled", true},
                                {"provider", nullptr},
                                {"hasBochaKey", false},
                                {"hasSerperKey", false},
                                {"hasDeepseekKey", false},
                                {"hasExaKey", false},
                                {"serperProxy", nullptr},
                                {"fetchOpen", false},
                                {"crawlWindowMinutes", 5},
                                {"platformConnected", false},
                                {"platformCatalogId", nullptr},
                                {"platformConsent", nullptr}}));
}

TEST(WebSearchCommands, KeysProviderFetchingAndCrawlWindowAreSaved) {
  HeadlessDriver d;
  // Keys: trimmed into the credential store; blank refused and the stored key kept.
  auto saved = d.call("web_search_save_exa_key", {{"key", "  exa-1  "}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_TRUE(saved.value["hasExaKey"].get<bool>());
  EXPECT_EQ(*d.state().secrets->read_secret(common::kProviderSecretService, "websearch-exa"),
            std::optional<std::string>("exa-1"));
  // Three blanks trim to nothing. The refusal has to come before any write, because the next line
  // still expects the key stored above.
  EXPECT_TRUE(d.call("web_search_save_exa_key", {{"key", "   "}}).rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(d.call("web_search_get_status").value["hasExaKey"].get<bool>());
  // Writes the blanks straight into the store, past the check in the save command, to show that
  // the status counts a key made only of whitespace as no key.
  ASSERT_TRUE(d.state().secrets->set(common::kProviderSecretService, "websearch-bocha", "   "));
  EXPECT_FALSE(d.call("web_search_get_status").value["hasBochaKey"].get<bool>());
  EXPECT_TRUE(d.call("web_search_save_bocha_key", {{"key", "b"}}).value["hasBochaKey"].get<bool>());
  EXPECT_TRUE(
      d.call("web_search_save_deepseek_key", {{"key", "d"}}).value["hasDeepseekKey"].get<bool>());

  // Provider words.
  auto bad = d.call("web_search_save_provider", {{"provider", "Exa"}});
  // Provider words are trimmed but this one is not case-folded: "Exa" is refused, while " exa "
  // below is saved as "exa".
  ASSERT_TRUE(bad.rejected_with("INVALID_INPUT"));
  EXPECT_FALSE(bad.value["params"]["reason"].get<std::string>().empty());
  EXPECT_EQ(d.call("web_search_save_provider", {{"provider", " exa "}}).value["provider"], "exa");
  // Here the capital letter does not matter: the word is recognised and the call fails on the
  // missing account, not with INVALID_INPUT.
  EXPECT_TRUE(d.call("web_search_save_provider", {{"provider", " Platform "}})
                  .rejected_with("PLATFORM_NOT_CONNECTED"));
  // An empty provider is a valid value that clears the choice, so the "exa" saved above turns into
  // null.
  EXPECT_TRUE(d.call("web_search_save_provider", {{"provider", ""}}).value["provider"].is_null());

  // Page fetching and the crawl window.
  EXPECT_TRUE(
      d.call("web_search_save_fetch_open", {{"open", true}}).value["fetchOpen"].get<bool>());
  EXPECT_TRUE(d.call("web_search_get_status").value["fetchOpen"].get<bool>());
  // The nearest whole numbers outside the accepted range of 1 to 60; the loop further down shows
  // that both ends are themselves accepted.
  for (int minutes : {0, 61}) {
    EXPECT_TRUE(d.call("web_search_save_crawl_window", {{"minutes", minutes}})
                    .rejected_with("INVALID_INPUT"))
        << minutes;
  }
  // A fraction and a negative number must fail too, but no particular error code is required of
  // them.
  EXPECT_FALSE(d.call("web_search_save_crawl_window", {{"minutes", 2.5}}).ok);
  EXPECT_FALSE(d.call("web_search_save_crawl_window", {{"minutes", -1}}).ok);
  for (int minutes : {1, 60}) {
    EXPECT_EQ(
        d.call("web_search_save_crawl_window", {{"minutes", minutes}}).value["crawlWindowMinutes"],
        minutes);
  }

  // The platform offer: declined and dismissed are stored without an account; accepted needs one.
  auto dismissed =
      d.call("web_search_platform_configure", {{"decision", " DISMISSED "}, {"catalogId", "x"}});
  // The decision is trimmed and lower-cased before it is stored, so " DISMISSED " reads back as
  // "dismissed". The catalogId "x" sent along with it is not kept.
  ASSERT_TRUE(dismissed.ok) << dismissed.value.dump();
  EXPECT_EQ(dismissed.value["platformConsent"], "dismissed");
  EXPECT_TRUE(dismissed.value["platformCatalogId"].is_null());
  EXPECT_TRUE(d.call("web_search_platform_configure", {{"decision", "yes"}})
                  .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(d.call("web_search_platform_configure", {{"decision", "Accepted"}})
                  .rejected_with("PLATFORM_NOT_CONNECTED"));
  // Neither the unknown word nor the refused acceptance may overwrite the decision stored before
  // them.
  EXPECT_EQ(d.call("web_search_get_status").value["platformConsent"], "dismissed");
}

TEST(WebSearchCommands, SerperProxyIsTheSearchServicesOwn) {
  mcp_client::test::DirectConnections direct;
  HeadlessDriver d;
  // Each address breaks one rule: a scheme that is not accepted, a user name with password, a
  // query, a fragment.
  for (const char* bad : {"ftp://127.0.0.1:21", "http://user:pw@127.0.0.1:3128",
                          "http://127.0.0.1:3128/?q=1", "http://127.0.0.1:3128/#f"}) {
    EXPECT_TRUE(d.call("web_search_save_serper_config", {{"key", "s"}, {"proxy", bad}})
                    .rejected_with("INVALID_INPUT"))
        << bad;
  }
  EXPECT_FALSE(d.call("web_search_get_status").value["hasSerperKey"].get<bool>())
      << "a refused proxy stores no key";
  auto saved = d.call("web_search_save_serper_config",
                      {{"key", " s-1 "}, {"proxy", "socks5://127.0.0.1:1080"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_TRUE(saved.value["hasSerperKey"].get<bool>());
  EXPECT_EQ(saved.value["serperProxy"], "socks5://127.0.0.1:1080");
  EXPECT_EQ(saved.value["networkProxy"], "socks5://127.0.0.1:1080");
  // Every other request still goes without a proxy: the network settings name none.
  http::apply_proxy_setting(std::nullopt);
  EXPECT_FALSE(http::effective_proxy());
  // Neither argument: nothing new, the status answered.
  auto again = d.call("web_search_save_serper_config");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["serperProxy"], "socks5://127.0.0.1:1080");
  // An empty proxy clears the stored one, whereas the call above, which left the argument out,
  // kept it.
  auto cleared = d.call("web_search_save_serper_config", {{"proxy", ""}});
  EXPECT_TRUE(cleared.value["serperProxy"].is_null());
  // After clearing, networkProxy is absent from the answer, while serperProxy stays present as
  // null.
  EXPECT_FALSE(cleared.value.contains("networkProxy"));
}

TEST(WebSearchCommands, ConnectionTestAnswersTheProvidersFailureClass) {
  HeadlessDriver d;
  // Unlike saving, the connection test takes the provider word exactly as given: "exa " with its
  // trailing blank is refused here, although " exa " can be saved.
  for (const char* bad : {"Exa", "exa ", ""}) {
    EXPECT_TRUE(
        d.call("web_search_test_connection", {{"provider", bad}}).rejected_with("INVALID_INPUT"))
        << bad;
  }
  struct Case {
    const char* provider;
    const char* code;
  };
  for (const Case& c : {Case{"exa", "key_not_configured"}, Case{"bocha", "key_not_configured"},
                        Case{"platform", "login_required"}}) {
    auto result = d.call("web_search_test_connection", {{"provider", c.provider}});
    // A failed connection is still a successful command. The failure sits in the answer as ok
    // false with an errorCode, and latencyMs is null.
    ASSERT_TRUE(result.ok) << result.value.dump();
    EXPECT_EQ(result.value, json({{"ok", false}, {"latencyMs", nullptr}, {"errorCode", c.code}}))
        << c.provider;
  }
  // Web search switched off: the provider is still built and tested.
  std::ofstream(d.home() / "config.toml") << "[web_search]\nenabled = false\n";
  // The temporary stream above is closed at the end of its own statement, so the file is complete
  // before this call runs.
  EXPECT_EQ(d.call("web_search_test_connection", {{"provider", "serper"}}).value["errorCode"],
            "key_not_configured");
}

// Builds a catalogue with one web search entry for each id, after a chat entry that is always
// there. search_items({}) therefore still holds one item, and a command that counted entries
// without looking at their operation would wrongly find a model to choose.
json search_items(std::initializer_list<const char*> ids) {
  json items = json::array({{{"catalogId", "chat-a"}, {"operation", "chat"}, {"label", "Chat"}}});
  for (auto id : ids)
    items.push_back({{"catalogId", id}, {"operation", "web_search"}, {"label", id}});
  return json{{"items", items}};
}

TEST(WebSearchCommands, ThePlatformIsChosenWithItsSearchModel) {
  platform_client::test::FakePlatform platform;
  HeadlessDriver d;
  platform.connect();
  EXPECT_TRUE(d.call("web_search_get_status").value["platformConnected"].get<bool>());
  // No search model offered.
  platform.set_catalog(search_items({}));
  EXPECT_TRUE(d.call("web_search_save_provider", {{"provider", "platform"}})
                  .rejected_with("PLATFORM_SELECTION_REQUIRED"));
  // Exactly one: chosen, consent accepted.
  platform.set_catalog(search_items({"ws-1"}));
  auto saved = d.call("web_search_save_provider", {{"provider", " Platform "}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value["provider"], "platform");
  EXPECT_EQ(saved.value["platformCatalogId"], "ws-1");
  EXPECT_EQ(saved.value["platformConsent"], "accepted");
  // Two models: the configured one is kept; with a configured id the catalogue no longer has,
  // the choice is required again even though one other model is offered.
  platform.set_catalog(search_items({"ws-1", "ws-2"}));
  // Depends on "ws-1" having been stored by the save above; it is that stored id which settles the
  // choice between the two models.
  EXPECT_EQ(
      d.call("web_search_save_provider", {{"provider", "platform"}}).value["platformCatalogId"],
      "ws-1");
  platform.set_catalog(search_items({"ws-2"}));
  EXPECT_TRUE(d.call("web_search_save_provider", {{"provider", "platform"}})
                  .rejected_with("PLATFORM_SELECTION_REQUIRED"));
  // The offer: accepted with a chosen model among several.
  platform.set_catalog(search_items({"ws-2", "ws-3"}));
  // A catalogId of blanks counts as none given, and with two models on offer the command does not
  // pick one by itself.
  EXPECT_TRUE(
      d.call("web_search_platform_configure", {{"decision", "accepted"}, {"catalogId", "  "}})
          .rejected_with("PLATFORM_SELECTION_REQUIRED"));
  auto accepted =
      d.call("web_search_platform_configure", {{"decision", " Accepted "}, {"catalogId", "ws-3"}});
  ASSERT_TRUE(accepted.ok) << accepted.value.dump();
  EXPECT_EQ(accepted.value["platformCatalogId"], "ws-3");
  // A refused catalogue request carries the platform's code.
  platform.refuse(503, "PLATFORM_BUSY");
  // The catalogue is requested on each of these saves, so a platform that answers 503 makes the
  // command fail.
  auto refused = d.call("web_search_save_provider", {{"provider", "platform"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message_key"], "backend.error.platform_request_failed");
}

}  // namespace
}  // namespace lorvex::gui
