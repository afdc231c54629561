// The settings record commands through the real dispatcher: settings_save merging the general
// form into config.toml (with its refusals, and the default chat provider switch of an open
// vault with its undo), settings_patch for single switches, settings_get and the app key.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "gui/chat/chat_services.h"
#include "gui/testing/docs_fixture.h"
#include "gui/testing/headless_driver.h"
#include "gui/vault_access.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/i18n/language.h"
#include "infra/providers/provider_store.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using testing::HeadlessDriver;

// Reads the whole file as it stands, so a comparison before and after a call catches any changed
// byte. A missing file gives empty text.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the text
// is on disk before the next command runs.
void write_config(const HeadlessDriver& d, std::string_view text) {
  std::ofstream(d.home() / "config.toml") << text;
}

// Loads through the configuration library and not through a command, so a check does not depend on
// settings_get. The driver argument is unused, as load_global_config takes no path. A failed load
// fails the test and hands back the defaults, so the caller never dereferences an empty result.
config::GlobalConfig stored(const HeadlessDriver&) {
  auto loaded = config::load_global_config();
  EXPECT_TRUE(loaded.has_value());
  return loaded ? *loaded : config::GlobalConfig{};
}

// Restores the process-wide message language a case may switch.
struct LanguageGuard {
  // Taken when the guard is constructed, so the guard must stand before the first language switch.
  // The destructor also runs when an ASSERT leaves the test early.
  i18n::Language saved = i18n::current_language();
  ~LanguageGuard() { i18n::set_current_language(saved); }
};

// Forms the command refuses before it changes anything: config.toml keeps its text.
TEST(SettingsSave, RefusedFormsChangeNothing) {
  struct Case {
    const char* name;
    json form;
    const char* code;  // nullptr: the shell's own argument rejection
  };
  // Two layers refuse these forms. 0 and 257 lie just outside the range 1 to 256 and reach the
  // command, which answers with a code. -1, 2.5 and "4" do not fit the type of the argument, so
  // the shell turns them away before the command runs.
  const Case cases[] = {
      {"no workers", {{"process_jobs", 0}}, "INVALID_INPUT"},
      {"too many workers", {{"process_jobs", 257}}, "INVALID_INPUT"},
      {"proxy with a user name",
       {{"network_proxy", "http://me:pw@proxy.test:8080"}},
       "INVALID_PROXY"},
      {"proxy with a query", {{"network_proxy", "http://proxy.test:8080/?a=1"}}, "INVALID_PROXY"},
      {"proxy with a fragment", {{"network_proxy", "https://proxy.test/#x"}}, "INVALID_PROXY"},
      {"ftp proxy", {{"network_proxy", "ftp://proxy.test"}}, "INVALID_PROXY"},
      {"proxy without a host", {{"network_proxy", "not a url"}}, "INVALID_PROXY"},
      {"negative workers", {{"process_jobs", -1}}, nullptr},
      {"fractional workers", {{"process_jobs", 2.5}}, nullptr},
      {"workers as text", {{"process_jobs", "4"}}, nullptr},
      {"null stored-key flag", {{"server_app_key_set", nullptr}}, nullptr},
      {"theme as a number", {{"ui_theme", 3}}, nullptr},
      {"switch as text", {{"vault_keep_originals", "yes"}}, nullptr},
  };
  HeadlessDriver d;
  // Both stored values differ from what the forms send, so even a partial save would show in the
  // text.
  write_config(d, "[ui]\ntheme = \"light\"\n[process]\njobs = 3\n");
  const std::string before = read_text(d.home() / "config.toml");
  for (const auto& c : cases) {
    json form = c.form;
    // Adds a valid theme change next to the bad field. A command that stored good fields before it
    // met the bad one would write "dark" over "light" and fail the comparison below. The row that
    // brings its own ui_theme, the number 3, keeps it.
    form["ui_theme"] = form.value("ui_theme", json("dark"));
    auto r = d.call("settings_save", {{"config", form}});
    if (c.code) {
      EXPECT_TRUE(r.rejected_with(c.code)) << c.name << ": " << r.value.dump();
    } else {
      EXPECT_FALSE(r.ok) << c.name;
      // The shell's rejection has no code to compare, but its text names the command that was
      // called.
      EXPECT_NE(r.shell_text().find("settings_save"), std::string::npos) << c.name;
    }
    EXPECT_EQ(read_text(d.home() / "config.toml"), before) << c.name;
  }
  EXPECT_NE(d.call("settings_save", {{"config", "text"}}).shell_text(), "");
  EXPECT_NE(d.call("settings_save", json::object()).shell_text(), "");
}

// What a saved form leaves in config.toml, from a given stored file.
TEST(SettingsSave, FormIsMergedIntoTheConfiguration) {
  struct Case {
    const char* name;
    const char* stored;
    json form;
    std::function<void(const config::GlobalConfig&)> check;
  };
  // An absent key does not mean the same for every setting: a form without the origin clears it,
  // while one without the user name keeps it. Null or blank text clears the values tested with
  // them, and an unknown language or theme is skipped without failing the save.
  const Case cases[] = {
      {"one worker",
       "",
       {{"process_jobs", 1}},
       [](const auto& c) { EXPECT_EQ(c.process.jobs, 1u); }},
      {"256 workers",
       "",
       {{"process_jobs", 256}},
       [](const auto& c) { EXPECT_EQ(c.process.jobs, 256u); }},
      {"null workers clear",
       "[process]\njobs = 8\n",
       {{"process_jobs", nullptr}},
       [](const auto& c) { EXPECT_FALSE(c.process.jobs); }},
      {"absent origin clears, absent user name kept",
       "[server]\norigin = \"https://a.test\"\nusername = \"ann\"\n", json::object(),
       [](const auto& c) {
         EXPECT_FALSE(c.server.origin);
         EXPECT_EQ(c.server.username, "ann");
       }},
      {"vault path trimmed",
       "",
       {{"vault_default_path", "  /data/my.vault \t"}},
       [](const auto& c) { EXPECT_EQ(c.vault.default_path, "/data/my.vault"); }},
      {"blank vault path clears",
       "[vault]\ndefault_path = \"/x.vault\"\n",
       {{"vault_default_path", "  "}},
       [](const auto& c) { EXPECT_FALSE(c.vault.default_path); }},
      {"lone default fills the stored language's slot",
       "[ui]\nlanguage = \"zh-CN\"\n",
       {{"provider_default", "x"}},
       [](const auto& c) {
         // The stored language is zh-CN, so the single value "x" goes to the Chinese slot as well
         // as to the general default. The English slot stays unset.
         EXPECT_EQ(c.provider.default_zh, "x");
         EXPECT_EQ(c.provider.default_, "x");
         EXPECT_FALSE(c.provider.default_en);
       }},
      {"no provider keys clear the language slot and keep the default",
       "[provider]\ndefault = \"keep\"\ndefault_en = \"en\"\ndefault_zh = \"zh\"\n", json::object(),
       [](const auto& c) {
         // A form that names no provider is not neutral: here it drops the English slot, while the
         // Chinese slot and the general default survive.
         EXPECT_FALSE(c.provider.default_en);
         EXPECT_EQ(c.provider.default_zh, "zh");
         EXPECT_EQ(c.provider.default_, "keep");
       }},
      {"a blank default is cleared", "[provider]\ndefault = \"  \"\n", json::object(),
       [](const auto& c) { EXPECT_FALSE(c.provider.default_); }},
      {"language slots trimmed and cleared",
       "[provider]\ndefault_en = \"old\"\n",
       {{"provider_default_zh", " a "}, {"provider_default_en", ""}},
       [](const auto& c) {
         EXPECT_EQ(c.provider.default_zh, "a");
         EXPECT_FALSE(c.provider.default_en);
       }},
      {"unparsable language ignored",
       "[ui]\nlanguage = \"zh-CN\"\n",
       {{"ui_language", "fr"}},
       [](const auto& c) { EXPECT_EQ(c.ui.language, config::UiLanguage::ZhCn); }},
      {"theme trimmed and lower-cased",
       "",
       {{"ui_theme", "Dark "}},
       [](const auto& c) { EXPECT_EQ(c.ui.theme, "dark"); }},
      {"unknown theme ignored",
       "[ui]\ntheme = \"light\"\n",
       {{"ui_theme", "blue"}},
       [](const auto& c) { EXPECT_EQ(c.ui.theme, "light"); }},
      {"socks5 proxy stored, older proxy key cleared",
       "[web_search]\nserper_proxy = \"http://old.test:1\"\n",
       {{"network_proxy", " socks5://proxy.test:1080 "}},
       [](const auto& c) {
         // Saving the proxy also removes the older web search key, so that only one proxy setting
         // remains in the file.
         EXPECT_EQ(c.network.proxy, "socks5://proxy.test:1080");
         EXPECT_FALSE(c.web_search.serper_proxy);
       }},
      {"blank proxy clears both keys",
       "[network]\nproxy = \"http://p.test:1\"\n[web_search]\nserper_proxy = \"http://o.test:1\"\n",
       {{"network_proxy", "   "}},
       [](const auto& c) {
         EXPECT_FALSE(c.network.proxy);
         EXPECT_FALSE(c.web_search.serper_proxy);
       }},
      {"empty skill clears",
       "[chat]\ndefault_skill = \"legal.contracts\"\n",
       {{"chat_default_skill", ""}},
       [](const auto& c) { EXPECT_FALSE(c.chat.default_skill); }},
      {"last skill stands in for a null default skill",
       "",
       {{"chat_default_skill", nullptr}, {"chat_last_skill", " finance.tax "}},
       [](const auto& c) { EXPECT_EQ(c.chat.default_skill, "finance.tax"); }},
      {"switches of settings_patch are ignored",
       "",
       {{"vault_keep_originals", true},
        {"chat_show_thinking", true},
        {"ui_onboarding_mode", "privacy"}},
       [](const auto& c) {
         // The form may carry these keys, as the settings record does, but only settings_patch
         // stores them. The save succeeds and leaves all three at their defaults.
         EXPECT_FALSE(c.vault.keep_originals);
         EXPECT_FALSE(c.chat.show_thinking);
         EXPECT_FALSE(c.ui.onboarding_mode);
       }},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh driver, so it starts from its own stored text and not from what the
    // row before it saved.
    HeadlessDriver d;
    write_config(d, c.stored);
    auto r = d.call("settings_save", {{"config", c.form}});
    ASSERT_TRUE(r.ok) << c.name << ": " << r.value.dump();
    // The checks run inside lambdas that do not know their row; the trace adds the row's name to
    // their failures.
    SCOPED_TRACE(c.name);
    c.check(stored(d));
  }
}

TEST(SettingsSave, LanguageSwitchesTheMessageLocaleAtOnce) {
  LanguageGuard guard;
  HeadlessDriver d;
  // Starts from Chinese so that the change to English is a real one, whatever language the test
  // process began with.
  i18n::set_current_language(i18n::Language::Chinese);
  auto r = d.call("settings_save", {{"config", {{"ui_language", "  EN_us "}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["ui_language"], "en-US");
  EXPECT_EQ(i18n::current_language(), i18n::Language::English);
  // The next error is rendered in English.
  auto bad = d.call("settings_save", {{"config", {{"process_jobs", 0}}}});
  ASSERT_TRUE(bad.rejected_with("INVALID_INPUT"));
  EXPECT_EQ(bad.value["message"], "jobs must be between 1 and 256");
  ASSERT_TRUE(d.call("settings_save", {{"config", {{"ui_language", "zh_cn"}}}}).ok);
  EXPECT_EQ(i18n::current_language(), i18n::Language::Chinese);
}

// A vault with three chat providers: one remote active, one remote idle, one local.
struct ProviderVault {
  HeadlessDriver d;
  // The same vault object the commands work on, so a provider they activate can be read here
  // directly.
  std::shared_ptr<vault::Vault> vault;
  // Opens a vault, saves the three providers into it and writes a configuration whose default,
  // "First", agrees with the active provider. Tests start from that agreement and break it on
  // purpose.
  ProviderVault() {
    init_test_vault(d);
    vault = current_vault(*d.state().vault_slot);
    for (const auto& [id, name, type, active] :
         {std::tuple{"p-first", "First", "openai_compatible", true},
          std::tuple{"p-second", "Second", "openai_compatible", false},
          std::tuple{"p-local", "Local", "local", false}}) {
      providers::ProviderConfigInput input;
      input.id = id;
      input.name = name;
      input.provider_type = type;
      input.endpoint = "http://127.0.0.1:9/v1";
      // The provider switch test relies on the context size of this model being different from the
      // configuration's default.
      input.model_name = "gpt-4o";
      input.is_active = active;
      EXPECT_TRUE(providers::save_provider_config(*vault, input).has_value());
    }
    write_config(d, "[provider]\ndefault = \"First\"\ndefault_en = \"First\"\n");
  }
  // Gives the id of the active chat provider. Empty text stands for no active provider, and also
  // for a failed read.
  std::string active() {
    auto row = providers::get_active_provider_config(*vault, "chat");
    return row && *row ? (*row)->id : "";
  }
};

TEST(SettingsSave, DefaultProviderSwitchActivatesTheChatProvider) {
  ProviderVault v;
  // The form names the provider by its display name, "Second"; the vault is then checked by id,
  // "p-second".
  auto r = v.d.call("settings_save", {{"config", {{"provider_default", "Second"}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(v.active(), "p-second");
  const auto c = stored(v.d);
  EXPECT_EQ(c.provider.default_, "Second");
  // The chat context follows the provider's model.
  EXPECT_NE(c.chat.context_tokens, config::GlobalConfig{}.chat.context_tokens);
  EXPECT_EQ(r.value["provider_default"], "Second");
}

TEST(SettingsSave, UnchangedDefaultLeavesTheVaultAlone) {
  ProviderVault v;
  // Makes the vault and the configuration disagree: p-second is active while the stored default is
  // still "First". Saving "First" again changes no default, so nothing may be activated; a save
  // that always activated the named provider would bring p-first back.
  ASSERT_TRUE(providers::activate_provider_config(*v.vault, "p-second").has_value());
  auto r = v.d.call("settings_save", {{"config", {{"provider_default", "First"}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(v.active(), "p-second");
}

TEST(SettingsSave, RefusedProviderSwitchWritesNothing) {
  struct Case {
    const char* name;
    const char* provider;
    const char* code;
  };
  // The local provider exists in the vault but cannot become the chat default, so its code differs
  // from that of a name the vault does not know.
  const Case cases[] = {{"local provider", "Local", "MODEL_UNAVAILABLE"},
                        {"unknown provider", "Nobody", "PROVIDER_NOT_FOUND"}};
  for (const auto& c : cases) {
    ProviderVault v;
    const std::string before = read_text(v.d.home() / "config.toml");
    auto r = v.d.call("settings_save", {{"config", {{"provider_default", c.provider}}}});
    EXPECT_TRUE(r.rejected_with(c.code)) << c.name << ": " << r.value.dump();
    // A provider switch touches two stores, the vault and config.toml, so both must be as they
    // were.
    EXPECT_EQ(v.active(), "p-first") << c.name;
    EXPECT_EQ(read_text(v.d.home() / "config.toml"), before) << c.name;
  }
}

TEST(SettingsSave, FailedSaveRestoresThePreviousChatProvider) {
  struct Case {
    const char* name;
    // When false, the test deactivates the chat provider first. The undo then has to return to no
    // active provider, which is a different path from activating the previous one.
    bool first_active;  // false: no chat provider was active before
    const char* restored;
  };
  const Case cases[] = {{"previous provider active again", true, "p-first"},
                        {"no chat provider again", false, ""}};
  for (const auto& c : cases) {
    ProviderVault v;
    if (!c.first_active) ASSERT_TRUE(providers::deactivate_provider_type(*v.vault, "chat"));
    // A hook that returns false makes the save fail at that step. Failing just before the rename
    // lets the save get as far as it can while the old file is still in place, so the vault has to
    // be brought back to match it.
    config::set_save_fault_hook(
        [](config::SaveStep step) { return step != config::SaveStep::BeforeRename; });
    auto r = v.d.call("settings_save", {{"config", {{"provider_default", "Second"}}}});
    // The hook is shared by the whole process. It is removed before the checks, so that a failing
    // check cannot leave it set for later saves.
    config::set_save_fault_hook(nullptr);
    EXPECT_TRUE(r.rejected_with("CONFIG_SAVE_FAILED")) << c.name << ": " << r.value.dump();
    EXPECT_EQ(v.active(), c.restored) << c.name;
    EXPECT_EQ(stored(v.d).provider.default_, "First") << c.name;
  }
}

TEST(SettingsSave, NoVaultSavesTheDefaultWithoutActivation) {
  HeadlessDriver d;
  // With no vault open there is no provider list to look the name up in, so a name that an open
  // vault would refuse is stored as it is.
  auto r = d.call("settings_save", {{"config", {{"provider_default", "Anything"}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(stored(d).provider.default_, "Anything");
}

TEST(SettingsPatch, SwitchesAreStoredOneByOne) {
  struct Case {
    const char* name;
    const char* stored;
    json patch;
    std::function<void(const config::GlobalConfig&)> check;
  };
  // The onboarding mode has three outcomes: " Performance " is trimmed and lower-cased to
  // "performance", a blank value clears the setting, and the unknown "expert" leaves the stored
  // "privacy" without an error.
  const Case cases[] = {
      {"mode trimmed and lower-cased",
       "",
       {{"ui_onboarding_mode", " Performance "}},
       [](const auto& c) { EXPECT_EQ(c.ui.onboarding_mode, "performance"); }},
      {"blank mode clears",
       "[ui]\nonboarding_mode = \"privacy\"\n",
       {{"ui_onboarding_mode", "   "}},
       [](const auto& c) { EXPECT_FALSE(c.ui.onboarding_mode); }},
      {"unknown mode kept",
       "[ui]\nonboarding_mode = \"privacy\"\n",
       {{"ui_onboarding_mode", "expert"}},
       [](const auto& c) { EXPECT_EQ(c.ui.onboarding_mode, "privacy"); }},
      {"show thinking",
       "",
       {{"chat_show_thinking", true}},
       [](const auto& c) { EXPECT_TRUE(c.chat.show_thinking); }},
      {"keep originals off",
       "[vault]\nkeep_originals = true\n",
       {{"vault_keep_originals", false}},
       [](const auto& c) { EXPECT_FALSE(c.vault.keep_originals); }},
      {"other settings untouched",
       "[ui]\ntheme = \"dark\"\n[process]\njobs = 7\n",
       {{"vault_keep_originals", true}},
       [](const auto& c) {
         // A patch changes only the keys it names. That is the difference from settings_save,
         // where some absent keys clear their setting.
         EXPECT_TRUE(c.vault.keep_originals);
         EXPECT_EQ(c.ui.theme, "dark");
         EXPECT_EQ(c.process.jobs, 7u);
       }},
  };
  for (const auto& c : cases) {
    HeadlessDriver d;
    write_config(d, c.stored);
    auto r = d.call("settings_patch", {{"patch", c.patch}});
    ASSERT_TRUE(r.ok) << c.name << ": " << r.value.dump();
    SCOPED_TRACE(c.name);
    c.check(stored(d));
  }
}

TEST(SettingsPatch, EmptyPatchSavesAndWrongTypesAreRefused) {
  HeadlessDriver d;
  // Shows that the file checked for below is made by the patch and not by the driver.
  EXPECT_FALSE(std::filesystem::exists(d.home() / "config.toml"));
  auto r = d.call("settings_patch", {{"patch", json::object()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(std::filesystem::exists(d.home() / "config.toml"));
  EXPECT_EQ(r.value["ui_theme"], "auto");
  // Values are not converted: 1 is no mode name and 0 is not taken for false. The last entry is a
  // patch that is not an object at all.
  for (const json& patch : {json{{"chat_show_thinking", "on"}}, json{{"ui_onboarding_mode", 1}},
                            json{{"vault_keep_originals", 0}}, json("text")}) {
    auto bad = d.call("settings_patch", {{"patch", patch}});
    EXPECT_NE(bad.shell_text().find("settings_patch"), std::string::npos) << patch.dump();
  }
}

TEST(SettingsPatch, FailedSaveKeepsTheFile) {
  HeadlessDriver d;
  write_config(d, "[chat]\nshow_thinking = false\n");
  const std::string before = read_text(d.home() / "config.toml");
  // Fails the save at whichever step asks first, so the file must survive without any part of the
  // new text.
  config::set_save_fault_hook([](config::SaveStep) { return false; });
  auto r = d.call("settings_patch", {{"patch", {{"chat_show_thinking", true}}}});
  config::set_save_fault_hook(nullptr);
  EXPECT_TRUE(r.rejected_with("CONFIG_SAVE_FAILED")) << r.value.dump();
  EXPECT_EQ(read_text(d.home() / "config.toml"), before);
}

TEST(SettingsRecord, ReadsTheStoredSettingsWithoutTheAppKey) {
  LanguageGuard guard;
  i18n::set_current_language(i18n::Language::English);
  HeadlessDriver d;
  write_config(d,
               "[server]\napp_key = \"k-123\"\n"
               "[network]\nproxy = \"\"\n[web_search]\nserper_proxy = \"http://s.test:1\"\n"
               "[provider]\ndefault = \"a\"\ndefault_en = \"  \"\n");
  auto r = d.call("settings_get");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_FALSE(r.value.contains("server_app_key"));
  // Searches the whole answer, so the key may not turn up under another field name either.
  EXPECT_EQ(r.value.dump().find("k-123"), std::string::npos);
  EXPECT_EQ(r.value["server_app_key_set"], true);
  EXPECT_EQ(r.value["network_proxy"], "");
  EXPECT_EQ(r.value["provider_default"], "a");
  // The two language slots differ: a blank English slot is reported exactly as stored, while the
  // missing Chinese slot shows the general default "a".
  EXPECT_EQ(r.value["provider_default_en"], "  ");
  EXPECT_EQ(r.value["provider_default_zh"], "a");
  EXPECT_EQ(d.call("settings_reveal_server_app_key").value, "k-123");

  write_config(d, "[server]\napp_key = \"\"\n");
  auto empty = d.call("settings_reveal_server_app_key");
  ASSERT_TRUE(empty.ok);
  EXPECT_TRUE(empty.value.is_null());
  EXPECT_EQ(d.call("settings_get").value["server_app_key_set"], false);

  // The table header is not closed, so the file cannot be parsed. Each of the four commands must
  // report that; a save that went on from defaults would overwrite the user's file.
  write_config(d, "[ui\n");
  EXPECT_TRUE(d.call("settings_get").rejected_with("CONFIG_LOAD_FAILED"));
  EXPECT_TRUE(d.call("settings_reveal_server_app_key").rejected_with("CONFIG_LOAD_FAILED"));
  EXPECT_TRUE(
      d.call("settings_patch", {{"patch", json::object()}}).rejected_with("CONFIG_LOAD_FAILED"));
  EXPECT_TRUE(
      d.call("settings_save", {{"config", json::object()}}).rejected_with("CONFIG_LOAD_FAILED"));
}

TEST(SettingsRecord, VaultPathFallsBackToTheRememberedVault) {
  HeadlessDriver d;
  EXPECT_TRUE(d.call("settings_get").value["vault_default_path"].is_null());
  // With no default path in the configuration, the remembered vault is reported instead, without
  // the line break that ends it in the file.
  std::ofstream(d.home() / "last_vault") << "/remembered/one.vault\n";
  EXPECT_EQ(d.call("settings_get").value["vault_default_path"], "/remembered/one.vault");
  // A saved default path is remembered as the last vault at once.
  ASSERT_TRUE(d.call("settings_save", {{"config", {{"vault_default_path", " /new.vault "}}}}).ok);
  // Position 0 means the file begins with the trimmed path, so a line break after it is allowed
  // but the leading space of the form is not.
  EXPECT_EQ(read_text(d.home() / "last_vault").find("/new.vault"), 0u);
  // The vault status reports it while no vault is open.
  EXPECT_EQ(d.state().vault_path->get().path, std::filesystem::path("/new.vault"));
}

// A save applies itself to the running program: with a vault open the chat services are built
// again from the saved configuration; without one there are none to build.
TEST(SettingsRecord, SavedSettingsRebuildTheChatServicesOfAnOpenVault) {
  ProviderVault v;
  const auto before = v.d.state().runtime->current_chat_services();
  ASSERT_TRUE(v.d.call("settings_patch", {{"patch", {{"chat_show_thinking", true}}}}).ok);
  const auto after = v.d.state().runtime->current_chat_services();
  ASSERT_NE(after, nullptr);
  // A different pointer shows that the services were built again and not edited in place; the next
  // check shows that they carry the new value.
  EXPECT_NE(after, before);
  EXPECT_TRUE(after->config.chat.show_thinking);

  HeadlessDriver closed;
  ASSERT_TRUE(closed.call("settings_patch", {{"patch", {{"chat_show_thinking", true}}}}).ok);
  EXPECT_EQ(closed.state().runtime->current_chat_services(), nullptr);
}

// Saves and patches running at once never lose each other's change: each holds the one
// configuration lock from its load to its save.
TEST(SettingsSave, ParallelWritersLoseNoUpdate) {
  // Without the shared lock a save could load the file, a patch could store its switch, and the
  // save could then write its older copy back and drop that switch. Twelve rounds of three calls,
  // 36 in all, are started before any is waited for, to give such an overlap a chance.
  HeadlessDriver d;
  std::vector<testing::PendingCall> calls;
  for (int i = 1; i <= 12; ++i) {
    calls.push_back(d.call_async("settings_patch", {{"patch", {{"chat_show_thinking", true}}}}));
    calls.push_back(d.call_async("settings_save", {{"config", {{"process_jobs", i}}}}));
    calls.push_back(d.call_async("settings_patch", {{"patch", {{"vault_keep_originals", true}}}}));
  }
  for (auto& call : calls) ASSERT_TRUE(call.wait().ok);
  const auto c = stored(d);
  EXPECT_TRUE(c.chat.show_thinking);
  EXPECT_TRUE(c.vault.keep_originals);
  // The saves store 1 to 12 in no fixed order, so which number stays is open and only its presence
  // can be checked.
  EXPECT_TRUE(c.process.jobs.has_value());
}

}  // namespace
}  // namespace lorvex::gui
