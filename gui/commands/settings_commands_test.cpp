// The interface-settings commands through the real dispatcher: the catalogue the page starts
// with, the language switch, the theme kept in config.toml, and the settings record.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "gui/testing/headless_driver.h"
#include "infra/i18n/language.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using testing::HeadlessDriver;

std::string read_config_text(const std::filesystem::path& home) {
  std::ifstream in(home / "config.toml");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SettingsCommands, CatalogueAndLanguageSwitch) {
  HeadlessDriver d;
  const auto restore = i18n::current_language();
  auto got = d.call("i18n_get");
  ASSERT_TRUE(got.ok) << got.value.dump();
  EXPECT_EQ(got.value["preference"], "auto");
  ASSERT_TRUE(got.value["messages"].is_object());
  EXPECT_TRUE(got.value["messages"].contains("gui.vault.welcome_title"));
  // Error records are rendered by the page from the same catalogue.
  EXPECT_TRUE(got.value["messages"].contains(i18n::keys::backend::error::invalid_input_a1c3e50b27));

  auto zh = d.call("i18n_set", {{"language", "zh-CN"}});
  ASSERT_TRUE(zh.ok) << zh.value.dump();
  EXPECT_EQ(zh.value["preference"], "zh-CN");
  EXPECT_EQ(zh.value["locale"], "zh-CN");
  EXPECT_EQ(zh.value["messages"]["gui.vault.welcome_title"], "欢迎使用 LorVEX");
  EXPECT_NE(read_config_text(d.home()).find("language = \"zh-CN\""), std::string::npos);
  EXPECT_EQ(d.call("i18n_get").value["preference"], "zh-CN");

  auto bad = d.call("i18n_set", {{"language", "fr-FR"}});
  EXPECT_TRUE(bad.rejected_with("INVALID_INPUT")) << bad.value.dump();
  EXPECT_EQ(d.call("i18n_get").value["locale"], "zh-CN");
  EXPECT_NE(d.call("i18n_set", {}).shell_text(), "");
  ASSERT_TRUE(d.call("i18n_set", {{"language", "en-US"}}).ok);
  i18n::set_current_language(restore);
}

TEST(SettingsCommands, ThemeIsKeptAndSettingsReadBack) {
  HeadlessDriver d;
  auto before = d.call("settings_get");
  ASSERT_TRUE(before.ok) << before.value.dump();
  EXPECT_EQ(before.value["ui_theme"], "auto");
  for (const char* key :
       {"vault_default_path", "server_origin", "server_auth_mode", "server_username",
        "server_app_key_set", "provider_default", "provider_default_zh", "provider_default_en",
        "process_jobs", "ui_language", "ui_theme", "network_proxy", "chat_default_skill",
        "chat_last_skill", "vault_keep_originals", "ui_onboarding_mode", "chat_show_thinking"}) {
    EXPECT_TRUE(before.value.contains(key)) << key;
  }
  ASSERT_TRUE(d.call("theme_set", {{"theme", "dark"}}).ok);
  EXPECT_EQ(d.call("settings_get").value["ui_theme"], "dark");
  EXPECT_NE(read_config_text(d.home()).find("theme = \"dark\""), std::string::npos);
  EXPECT_TRUE(d.call("theme_set", {{"theme", "blue"}}).rejected_with("INVALID_INPUT"));
  EXPECT_EQ(d.call("settings_get").value["ui_theme"], "dark");
}

}  // namespace
}  // namespace lorvex::gui
