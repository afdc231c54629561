// The interface language of the message catalogues: English (en-US, also the fallback language)
// or Simplified Chinese (zh-CN), and the one process-wide current language that almost every
// lookup reads. The current language starts as English and changes only when a program applies
// its `ui.language` preference (start-up, or a saved language setting); it is read without
// locking, once per lookup, so a change affects only later lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::i18n {

enum class Language : std::uint8_t { English = 0, Chinese = 1 };

inline constexpr int kLanguageCount = 2;

// "en-US" or "zh-CN".
std::string_view locale_name(Language language);

// The process-wide interface language (English until set).
Language current_language();
void set_current_language(Language language);
// "en-US" or "zh-CN" for the current language.
std::string_view current_ui_locale();
bool ui_language_is_english();

// The language of a locale name such as "zh_CN.UTF-8", "zh-Hans-CN" or "en-GB": Chinese when
// the text before the first '-', '_', '.' or '@' of the trimmed name is "zh" in any ASCII case,
// English otherwise (also for an empty or absent name).
Language resolve_auto_language(std::optional<std::string_view> locale);

// The user's message locale as the environment states it: the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty; nothing when none is.
std::optional<std::string> system_locale_name();

// The language a `ui.language` preference stands for: "en-US" English, "zh-CN" Chinese, "auto"
// the language of `system_locale_name()`. The spelling is compared after trimming and ignoring
// ASCII case, with '_' accepted for '-'; nothing for any other text.
std::optional<Language> language_for_preference(std::string_view preference);

// Sets the current language from a `ui.language` preference (see language_for_preference);
// returns false, and leaves the language unchanged, for an unknown preference.
bool apply_ui_language(std::string_view preference);

}  // namespace lorvex::i18n
