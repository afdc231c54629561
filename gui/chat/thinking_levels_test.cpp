// Thinking levels of the active chat model and the session thinking setting under each kind of
// chat model: the local engine, a remote provider's dialect, and the platform relay's catalogue
// served by a fake platform on 127.0.0.1.
#include "gui/chat/thinking_levels.h"

#include <gtest/gtest.h>

#include "gui/testing/chat_commands_fixture.h"
#include "infra/platform_client/platform_session.h"
#include "infra/testing/platform_client_fixture.h"
#include "testing/http_server.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;

constexpr std::string_view kRemoteId = "55555555-5555-4555-8555-555555555555";

class ThinkingLevelsCommand : public ChatCommandTest {
 protected:
  void TearDown() override {
    platform_client::set_platform_session(nullptr);
    ChatCommandTest::TearDown();
  }
  void activate(std::string type, std::string model, std::string endpoint = "") {
    providers::ProviderConfigInput input;
    input.id = std::string(kRemoteId);
    input.name = "P";
    input.provider_type = std::move(type);
    if (!endpoint.empty()) input.endpoint = std::move(endpoint);
    input.model_name = std::move(model);
    input.is_active = true;
    ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  }
  void set_config_default(config::ThinkingEffort effort) {
    auto c = saved_config();
    c.provider.thinking_default = effort;
    save_config(c);
  }
  // Connects a platform account whose catalogue is `catalogue`.
  void connect_platform(std::string catalogue) {
    platform_.set_handler(lorvex::testing::HttpServer::fixed(200, std::move(catalogue)));
    auto client = platform_client::test::make_test_platform_client(platform_.url(""), storage_);
    ASSERT_NE(client, nullptr);
    platform_client::set_platform_session(client);
  }
  json levels(json args = json::object()) {
    auto r = call("chat_thinking_levels", std::move(args));
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }

  lorvex::testing::HttpServer platform_{lorvex::testing::HttpServer::fixed(200, "{}")};
  std::shared_ptr<platform_client::test::MemorySecretStorage> storage_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();
};

json level_answer(json levels, std::string_view fallback, bool managed = false,
                  json effective = nullptr, bool reset = false) {
  return json{{"levels", std::move(levels)},
              {"defaultEffort", fallback},
              {"managed", managed},
              {"effectiveEffort", std::move(effective)},
              {"reset", reset}};
}

TEST_F(ThinkingLevelsCommand, LocalEngineAndRemoteDialects) {
  set_config_default(config::ThinkingEffort::High);
  EXPECT_EQ(levels(), level_answer({"off", "on"}, "on"));
  set_config_default(config::ThinkingEffort::Off);
  EXPECT_EQ(levels(), level_answer({"off", "on"}, "off"));

  // A model without thinking control: no levels, the provider's effort or the configured one.
  activate("openai_compatible", "plain-model", "http://127.0.0.1:9/v1/chat/completions");
  set_config_default(config::ThinkingEffort::Medium);
  EXPECT_EQ(levels({{"sessionId", "ignored"}, {"refresh", true}}),
            level_answer(json::array(), "medium"));
  ASSERT_TRUE(
      providers::set_provider_thinking_effort(*vault, kRemoteId, config::ThinkingEffort::Low));
  EXPECT_EQ(levels(), level_answer(json::array(), "low"));

  // An OpenAI reasoning dialect offers off..high: a stored max comes out as high.
  ASSERT_TRUE(
      providers::set_provider_thinking_effort(*vault, kRemoteId, config::ThinkingEffort::Max));
  ASSERT_TRUE(providers::set_provider_thinking_protocol(*vault, kRemoteId, "openai"));
  EXPECT_EQ(levels(), level_answer({"off", "low", "medium", "high"}, "high"));
}

TEST_F(ThinkingLevelsCommand, PlatformCatalogueGovernsAndResetsTheSessionOnce) {
  activate("corvane_platform", "relay-chat");
  const std::string id = call("chat_session_create").value["id"];
  // No connected account: the empty platform answer, and every effort is refused for a session.
  EXPECT_EQ(levels({{"sessionId", id}}), level_answer(json::array(), "off"));
  EXPECT_TRUE(call("chat_session_set_thinking", {{"sessionId", id}, {"effort", "off"}})
                  .rejected_with("CHAT_THINKING_UNSUPPORTED"));

  // A default outside the levels makes the item unusable.
  connect_platform(R"({"items":[{"catalogId":"relay-chat","operation":"chat",
      "thinkingLevels":["low","medium","high"],"thinkingDefault":"off"}]})");
  EXPECT_EQ(levels({{"sessionId", id}, {"refresh", true}}), level_answer(json::array(), "off"));

  connect_platform(R"({"items":[{"catalogId":"other","operation":"chat"},
      {"catalogId":"relay-chat","operation":"chat",
      "thinkingLevels":["low","medium","high"],"thinkingDefault":"medium"}]})");
  EXPECT_EQ(levels(), level_answer({"low", "medium", "high"}, "medium", true, "medium"));
  auto refused = call("chat_session_set_thinking", {{"sessionId", id}, {"effort", "off"}});
  EXPECT_TRUE(refused.rejected_with("CHAT_THINKING_UNSUPPORTED")) << refused.value.dump();
  auto stored = call("chat_session_set_thinking", {{"sessionId", id}, {"effort", "low"}});
  ASSERT_TRUE(stored.ok) << stored.value.dump();
  EXPECT_EQ(levels({{"sessionId", id}}),
            level_answer({"low", "medium", "high"}, "medium", true, "low"));

  // The session's stored effort is no longer offered: rewritten to the default, once.
  exec("UPDATE chat_session SET scope = json_set(scope, '$.thinkingEffort', 'max') WHERE id = ?1",
       id);
  EXPECT_EQ(levels({{"sessionId", id}}),
            level_answer({"low", "medium", "high"}, "medium", true, "medium", true));
  EXPECT_EQ(call("chat_session_get", {{"sessionId", id}}).value["session"]["thinkingEffort"],
            "medium");
  EXPECT_EQ(levels({{"sessionId", id}}),
            level_answer({"low", "medium", "high"}, "medium", true, "medium", false));
  // An unknown session is no error.
  EXPECT_EQ(levels({{"sessionId", "nope"}}),
            level_answer({"low", "medium", "high"}, "medium", true, "medium"));
}

TEST(ThinkingLevelsWithoutVault, NeedsAnOpenVault) {
  testing::HeadlessDriver d;
  EXPECT_TRUE(d.call("chat_thinking_levels").rejected_with("VAULT_NOT_OPEN"));
  EXPECT_FALSE(d.call("chat_thinking_levels", {{"refresh", "yes"}}).shell_text().empty());
}

}  // namespace
}  // namespace lorvex::gui
