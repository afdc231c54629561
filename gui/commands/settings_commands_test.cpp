// The interface-settings commands through the real dispatcher: the catalogue the page starts
// with, the language switch, the theme kept in config.toml, and the settings record.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "gui/testing/headless_driver.h"
#include "infra/i18n/language.h"
#include "infra/i18n/message_keys.h"
#include "testing/scoped_env.h"

namespace lorvex::gui {
namespace {

using testing::HeadlessDriver;

// Takes the file as raw text, so the tests see the exact line a command wrote and not a parsed
// value. A missing file reads as empty text.
std::string read_config_text(const std::filesystem::path& home) {
  std::ifstream in(home / "config.toml");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SettingsCommands, CatalogueAndLanguageSwitch) {
  HeadlessDriver d;
  // The message language belongs to the process, not to the driver, so it is noted here and put
  // back on the last line for the tests that run later.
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
  // The answer alone could come from memory. The text of the file shows that the preference was
  // also saved, in its canonical spelling.
  EXPECT_NE(read_config_text(d.home()).find("language = \"zh-CN\""), std::string::npos);
  EXPECT_EQ(d.call("i18n_get").value["preference"], "zh-CN");

  auto bad = d.call("i18n_set", {{"language", "fr-FR"}});
  EXPECT_TRUE(bad.rejected_with("INVALID_LANGUAGE")) << bad.value.dump();
  EXPECT_EQ(bad.value["retryable"], false);
  // The refusal is worded in the language still in force.
  EXPECT_EQ(bad.value["message"], "不支持所选界面语言。");
  EXPECT_EQ(d.call("i18n_get").value["locale"], "zh-CN");
  // Without the language argument the call gets the shell's own rejection, a plain text with no
  // error code, so the check is only that some text came back.
  EXPECT_NE(d.call("i18n_set", {}).shell_text(), "");
  ASSERT_TRUE(d.call("i18n_set", {{"language", "en-US"}}).ok);
  i18n::set_current_language(restore);
}

TEST(SettingsCommands, ThemeIsKeptAndSettingsReadBack) {
  HeadlessDriver d;
  auto before = d.call("settings_get");
  ASSERT_TRUE(before.ok) << before.value.dump();
  EXPECT_EQ(before.value["ui_theme"], "auto");
  // contains() is also true for a key whose value is null, so this checks that the record has its
  // full shape, not that each setting has a value.
  for (const char* key :
       {"vault_default_path", "server_origin", "server_auth_mode", "server_username",
        "server_app_key_set", "provider_default", "provider_default_zh", "provider_default_en",
        "process_jobs", "ui_language", "ui_theme", "network_proxy", "chat_default_skill",
        "chat_last_skill", "vault_keep_originals", "ui_onboarding_mode", "chat_show_thinking"}) {
    EXPECT_TRUE(before.value.contains(key)) << key;
  }
  struct Case {
    const char* given;
    const char* stored;  // nullptr: refused
  };
  // The rows share one driver and run in order. " Dark " is trimmed and lower-cased to "dark", and
  // the refused rows come last, when the file already holds a theme that a wrong write would
  // replace.
  const Case cases[] = {{" Dark ", "dark"},  {"LIGHT", "light"}, {"auto", "auto"}, {"dark", "dark"},
                        {"system", nullptr}, {"", nullptr},      {"blue", nullptr}};
  for (const Case& c : cases) {
    // Read again for each row, because every accepted row rewrites the file.
    const std::string before_text = read_config_text(d.home());
    auto r = d.call("theme_set", {{"theme", c.given}});
    if (c.stored == nullptr) {
      // theme_set refuses an unknown theme with an error, whereas settings_save ignores one and
      // still succeeds.
      EXPECT_TRUE(r.rejected_with("INVALID_INPUT")) << c.given << r.value.dump();
      EXPECT_EQ(r.value["next_step_key"], "error.invalid_input_next_step");
      EXPECT_EQ(read_config_text(d.home()), before_text) << c.given;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.given << r.value.dump();
    EXPECT_EQ(r.value, c.stored);
    EXPECT_EQ(d.call("settings_get").value["ui_theme"], c.stored);
    EXPECT_NE(read_config_text(d.home()).find(std::string("theme = \"") + c.stored + "\""),
              std::string::npos);
  }
}

TEST(SettingsCommands, LanguageSpellingsAndTheLocaleKeptUntilTheNextChange) {
  HeadlessDriver d;
  const auto restore = i18n::current_language();
  struct Case {
    const char* given;
    const char* preference;
  };
  // Spaces, letter case and the underscore do not matter: "  EN_us " is trimmed and read as
  // "en-US". With an explicit language the preference and the locale are the same.
  for (const Case& c :
       {Case{"  EN_us ", "en-US"}, Case{"zh_cn", "zh-CN"}, Case{"en-US", "en-US"}}) {
    auto r = d.call("i18n_set", {{"language", c.given}});
    ASSERT_TRUE(r.ok) << c.given << r.value.dump();
    EXPECT_EQ(r.value["preference"], c.preference);
    EXPECT_EQ(r.value["locale"], c.preference);
  }
  // "auto" follows the user's locale of the environment.
  {
    using lorvex::testing::ScopedEnv;
    // LC_MESSAGES and LANG are unset so that LC_ALL alone decides. Otherwise the row without a
    // locale would pick up the settings of the machine running the test.
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    ScopedEnv lang("LANG", std::nullopt);
    // Chinese locales of either spelling, zh_TW included, lead to zh-CN. The other rows, a French
    // locale and no locale at all, lead to en-US.
    const std::pair<std::optional<std::string>, const char*> autos[] = {{"zh_TW.UTF-8", "zh-CN"},
                                                                        {"zh-Hans-CN", "zh-CN"},
                                                                        {"en_GB.UTF-8", "en-US"},
                                                                        {"fr_FR", "en-US"},
                                                                        {std::nullopt, "en-US"}};
    for (const auto& [locale, expected] : autos) {
      ScopedEnv all("LC_ALL", locale);
      auto r = d.call("i18n_set", {{"language", " AUTO "}});
      ASSERT_TRUE(r.ok) << r.value.dump();
      // The preference stays "auto" and only the locale is resolved, so a later change of the
      // environment can still count.
      EXPECT_EQ(r.value["preference"], "auto");
      EXPECT_EQ(r.value["locale"], expected) << locale.value_or("(none)");
    }
  }
  // The Chinese catalogue holds every key of the English one.
  const auto en = d.call("i18n_get").value["messages"];
  // The English catalogue has to be fetched before this switch; it is English because the last
  // "auto" row resolved to en-US. The switch also sets the Chinese that the checks below rely on.
  const auto zh = d.call("i18n_set", {{"language", "zh-CN"}}).value["messages"];
  for (const auto& [key, text] : en.items()) EXPECT_TRUE(zh.contains(key)) << key;
  // A hand edit of the file changes the preference read back, not the running language.
  {
    // The inner block closes the stream, so the text is on disk before the next command reads it.
    std::ofstream out(d.home() / "config.toml", std::ios::trunc);
    out << "[ui]\nlanguage = \"en-US\"\n";
  }
  auto got = d.call("i18n_get");
  // The two fields have different sources: the preference is read from the file, the locale from
  // the running program.
  EXPECT_EQ(got.value["preference"], "en-US");
  EXPECT_EQ(got.value["locale"], "zh-CN");
  // A failing command after the switch answers in Chinese; an unreadable file fails the read.
  {
    std::ofstream out(d.home() / "config.toml", std::ios::trunc);
    out << "not = = toml";
  }
  auto broken = d.call("i18n_get");
  ASSERT_TRUE(broken.rejected_with("CONFIG_LOAD_FAILED")) << broken.value.dump();
  EXPECT_EQ(broken.value["next_step_key"], "error.config_load_next_step");
  EXPECT_EQ(broken.value["message"], "无法读取全局配置。");
  // The configuration has to load before the language may change. Switching first would leave the
  // program in English with a preference that was never saved.
  auto refused = d.call("i18n_set", {{"language", "en-US"}});
  EXPECT_TRUE(refused.rejected_with("CONFIG_LOAD_FAILED"));
  EXPECT_EQ(i18n::current_language(), i18n::Language::Chinese) << "unchanged after a failure";
  i18n::set_current_language(restore);
}

}  // namespace
}  // namespace lorvex::gui
