/*
 * Checks how locale names, environment variables and `ui.language` preferences lead to a language,
 * from the pure mapping up to the process-wide setting. Tests that reach the environment hold a
 * LocaleEnv, so the locale of the machine running them does not decide the result. The test that
 * changes the current language also holds a LanguageGuard. Within a test the steps build on each
 * other: variables set earlier stay set, so the order of the lines matters.
 */
#include "infra/i18n/language.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "infra/testing/language_guard_fixture.h"
#include "testing/scoped_env.h"

namespace lorvex::i18n {
namespace {

// Clears the locale variables for one test, lets it set them, and puts the previous values back
// afterwards.
class LocaleEnv {
 public:
  void set(const char* name, const char* value) { env_.set(name, value); }

 private:
  // Lists the same three variables that system_locale_name reads. One left out here would let the
  // caller's own locale into the tests.
  lorvex::testing::ScopedEnvs env_{
      {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}};
};

// Restores the process-wide language after a test that changes it.

TEST(ResolveAutoLanguage, LanguageSubtagDecides) {
  struct Case {
    std::optional<std::string_view> locale;
    Language expected;
  };
  // The rows probe the edges of the subtag rule: each accepted separator, mixed case, blanks
  // around the name, longer subtags that merely begin with "zh", and names whose first subtag is
  // empty.
  const Case cases[] = {
      {"zh-CN", Language::Chinese},
      {"zh_TW", Language::Chinese},
      {"ZH_tw", Language::Chinese},
      {"Zh-Hans-CN", Language::Chinese},
      {"zh", Language::Chinese},
      {"zh.UTF-8", Language::Chinese},
      {"zh_CN.GB18030", Language::Chinese},
      {"zh@pinyin", Language::Chinese},
      {"  zh-CN\t", Language::Chinese},
      {"zho", Language::English},
      {"zhx-CN", Language::English},
      {"en-US", Language::English},
      {"ja-JP", Language::English},
      {"-zh", Language::English},
      {"_zh_CN", Language::English},
      {"C", Language::English},
      {"POSIX", Language::English},
      {"", Language::English},
      {"   ", Language::English},
      {std::nullopt, Language::English},
  };
  for (const Case& c : cases) {
    // An absent locale cannot be streamed as text, so the failure message prints a marker for it.
    EXPECT_EQ(resolve_auto_language(c.locale), c.expected)
        << (c.locale ? std::string(*c.locale) : std::string("<absent>"));
  }
}

TEST(SystemLocaleName, FirstSetVariableWinsInPosixOrder) {
  LocaleEnv env;
  EXPECT_EQ(system_locale_name(), std::nullopt);
  // Variables are added from the lowest priority to the highest, so each step shows the new one
  // overriding those already set.
  env.set("LANG", "en_US.UTF-8");
  EXPECT_EQ(system_locale_name(), "en_US.UTF-8");
  env.set("LC_MESSAGES", "zh_CN.UTF-8");
  EXPECT_EQ(system_locale_name(), "zh_CN.UTF-8");
  env.set("LC_ALL", "ja_JP.UTF-8");
  EXPECT_EQ(system_locale_name(), "ja_JP.UTF-8");
  // An empty variable counts as unset, as it does for the C library.
  env.set("LC_ALL", "");
  EXPECT_EQ(system_locale_name(), "zh_CN.UTF-8");
}

TEST(LanguageForPreference, CanonicalSpellingsAndAuto) {
  LocaleEnv env;
  EXPECT_EQ(language_for_preference("en-US"), Language::English);
  EXPECT_EQ(language_for_preference("zh-CN"), Language::Chinese);
  EXPECT_EQ(language_for_preference(" zh_cn "), Language::Chinese);
  EXPECT_EQ(language_for_preference("EN_us"), Language::English);
  EXPECT_EQ(language_for_preference(""), std::nullopt);
  // A preference must match in full. "zh" and "en-GB" are good enough as locale names for
  // resolve_auto_language, but not as preferences.
  EXPECT_EQ(language_for_preference("zh"), std::nullopt);
  EXPECT_EQ(language_for_preference("en-GB"), std::nullopt);

  EXPECT_EQ(language_for_preference("auto"), Language::English);  // no locale at all
  env.set("LANG", "zh_CN.UTF-8");
  EXPECT_EQ(language_for_preference("auto"), Language::Chinese);
  // LC_ALL now hides the Chinese LANG set above, and German falls back to English.
  env.set("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(language_for_preference("Auto"), Language::English);
}

TEST(CurrentLanguage, ApplyPreferenceChangesLaterReads) {
  LanguageGuard guard;
  LocaleEnv env;
  set_current_language(Language::English);
  EXPECT_TRUE(ui_language_is_english());
  EXPECT_EQ(current_ui_locale(), "en-US");

  EXPECT_TRUE(apply_ui_language("zh-CN"));
  // Starting from English makes this prove a real change, not a value that was already there.
  EXPECT_EQ(current_language(), Language::Chinese);
  EXPECT_FALSE(ui_language_is_english());
  EXPECT_EQ(current_ui_locale(), "zh-CN");

  // An unknown preference leaves the language as it was.
  EXPECT_FALSE(apply_ui_language("klingon"));
  EXPECT_EQ(current_language(), Language::Chinese);

  // Chinese is still current here, so the switch to English shows that "auto" sets a language even
  // when the locale is neither English nor Chinese.
  env.set("LC_MESSAGES", "fr_FR.UTF-8");
  EXPECT_TRUE(apply_ui_language("auto"));
  EXPECT_EQ(current_language(), Language::English);
  EXPECT_EQ(locale_name(Language::Chinese), "zh-CN");
  EXPECT_EQ(locale_name(Language::English), "en-US");
}

}  // namespace
}  // namespace lorvex::i18n
