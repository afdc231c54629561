// Process-wide interface language and the mapping from locale names and `ui.language`
// preferences to a language. The current language is a relaxed atomic: readers need no
// ordering with other memory, only a whole value.
#include "infra/i18n/language.h"

#include <atomic>
#include <cstdlib>

namespace lorvex::i18n {
namespace {

// Constant-initialised, so code that runs during static initialisation already reads English.
std::atomic<Language> g_current{Language::English};

// Spelled out instead of using std::isspace, which depends on the C locale and is undefined for
// negative char values such as UTF-8 bytes above 0x7F.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text, empty when that is all blank.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view locale_name(Language language) {
  return language == Language::Chinese ? "zh-CN" : "en-US";
}

Language current_language() { return g_current.load(std::memory_order_relaxed); }

void set_current_language(Language language) {
  g_current.store(language, std::memory_order_relaxed);
}

std::string_view current_ui_locale() { return locale_name(current_language()); }

bool ui_language_is_english() { return current_language() == Language::English; }

Language resolve_auto_language(std::optional<std::string_view> locale) {
  const std::string_view name = trim(locale.value_or(std::string_view{}));
  // Without a separator `end` is npos and substr takes the whole name, so plain "zh" still
  // matches.
  const std::size_t end = name.find_first_of("-_.@");
  const std::string_view subtag = name.substr(0, end);
  // The size test comes first: it guards the two index reads and rejects longer subtags such as
  // "zho". A name that starts with a separator has an empty subtag and gives English.
  if (subtag.size() == 2 && ascii_lower(subtag[0]) == 'z' && ascii_lower(subtag[1]) == 'h') {
    return Language::Chinese;
  }
  return Language::English;
}

std::optional<std::string> system_locale_name() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

std::optional<Language> language_for_preference(std::string_view preference) {
  std::string folded;
  // " ZH_cn " becomes "zh-cn", so one comparison per language covers the accepted spellings.
  for (char c : trim(preference)) folded.push_back(c == '_' ? '-' : ascii_lower(c));
  if (folded == "en-us") return Language::English;
  if (folded == "zh-cn") return Language::Chinese;
  if (folded == "auto") {
    // Kept in a named variable because resolve_auto_language receives only a view into it.
    const std::optional<std::string> locale = system_locale_name();
    return resolve_auto_language(locale ? std::optional<std::string_view>(*locale) : std::nullopt);
  }
  return std::nullopt;
}

bool apply_ui_language(std::string_view preference) {
  const std::optional<Language> language = language_for_preference(preference);
  if (!language) return false;
  set_current_language(*language);
  return true;
}

}  // namespace lorvex::i18n
