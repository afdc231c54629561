// Words of the configuration enumerations. The tables are the single source of the spellings:
// readers, the writer and the setter all go through them.
#include "infra/config/config_enums.h"

#include <array>
#include <string>

#include "infra/config/value_text.h"

namespace lorvex::config {
namespace {

// A word's position is the numeric value of its enumerator, since the writers index by value and
// from_word casts the index back. Reordering or inserting a word on one side only would pair words
// with the wrong values without any compile error; this holds for the five tables below too.
constexpr std::array<std::string_view, 6> kThinking = {"off", "on", "low", "medium", "high", "max"};
constexpr std::array<std::string_view, 3> kLanguage = {"auto", "zh-CN", "en-US"};
constexpr std::array<std::string_view, 3> kSearchMode = {"auto", "on", "off"};
constexpr std::array<std::string_view, 3> kSaveTarget = {"local", "remote", "storage"};
constexpr std::array<std::string_view, 2> kStorage = {"aliyun_oss", "aws_s3"};
constexpr std::array<std::string_view, 3> kCluster = {"knowledge", "web", "compute"};
// No enumeration stands behind this list: it is only searched, so its order carries no meaning.
constexpr std::array<std::string_view, 6> kSpeechLanguages = {"auto", "zh", "en",
                                                              "ja",   "ko", "yue"};

// Turns a word into the enumerator whose value is the word's index: "aws_s3" stands at index 1 of
// kStorage and so gives the StorageProviderKind of value 1. The comparison is exact, so any
// trimming or lower-casing is up to the caller.
template <class E, std::size_t N>
std::optional<E> from_word(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == w) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

// at() throws std::out_of_range for a value beyond the table instead of reading past its end; the
// other word functions rely on the same check.
std::string_view thinking_effort_word(ThinkingEffort v) { return kThinking.at(std::size_t(v)); }
std::string_view ui_language_word(UiLanguage v) { return kLanguage.at(std::size_t(v)); }
std::string_view web_search_mode_word(WebSearchMode v) { return kSearchMode.at(std::size_t(v)); }
std::string_view save_target_word(ChatSaveTarget v) { return kSaveTarget.at(std::size_t(v)); }
std::string_view storage_provider_word(StorageProviderKind v) {
  return kStorage.at(std::size_t(v));
}
std::string_view tool_cluster_word(McpToolCluster v) { return kCluster.at(std::size_t(v)); }

std::optional<ThinkingEffort> thinking_effort_from_word(std::string_view w) {
  return from_word<ThinkingEffort>(kThinking, w);
}
std::optional<WebSearchMode> web_search_mode_from_word(std::string_view w) {
  return from_word<WebSearchMode>(kSearchMode, w);
}
std::optional<ChatSaveTarget> save_target_from_word(std::string_view w) {
  return from_word<ChatSaveTarget>(kSaveTarget, w);
}
std::optional<StorageProviderKind> storage_provider_from_word(std::string_view w) {
  return from_word<StorageProviderKind>(kStorage, w);
}
std::optional<McpToolCluster> tool_cluster_from_word(std::string_view w) {
  return from_word<McpToolCluster>(kCluster, w);
}

// Does not go through kLanguage, because the stored words have capitals and the underscore forms
// are not in the table. " ZH_cn " becomes "zh_cn" and gives ZhCn. A further language needs a line
// here as well as a table entry.
std::optional<UiLanguage> parse_ui_language(std::string_view text) {
  std::string t = ascii_lower(trim_unicode_whitespace(text));
  if (t == "auto") return UiLanguage::Auto;
  if (t == "zh-cn" || t == "zh_cn") return UiLanguage::ZhCn;
  if (t == "en-us" || t == "en_us") return UiLanguage::EnUs;
  return std::nullopt;
}

// Lower-casing before the lookup works because the words in kThinking are all lower-case: " High "
// becomes "high", index 4.
std::optional<ThinkingEffort> parse_thinking_effort(std::string_view text) {
  return thinking_effort_from_word(ascii_lower(trim_unicode_whitespace(text)));
}

// Case still counts here: " local " is accepted, "Local" is not.
std::optional<ChatSaveTarget> parse_save_target(std::string_view text) {
  return save_target_from_word(trim_unicode_whitespace(text));
}

std::optional<std::string_view> parse_speech_language(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  // Returns the table's word, not the equal part of the input: the view then refers to a literal
  // and stays valid after the caller's text is gone.
  for (std::string_view w : kSpeechLanguages)
    if (w == t) return w;
  return std::nullopt;
}

// Emptiness is tested first because front() needs at least one character. Refusing a leading '.'
// also rules out "." and "..", and '/' is outside the accepted set, so an accepted id is a single
// path component.
bool is_speech_model_id(std::string_view text) {
  if (text.empty() || text.front() == '.') return false;
  for (char c : text) {
    // Explicit ranges keep the result independent of the locale, and bytes of multi-byte UTF-8
    // characters match none of them.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace lorvex::config
