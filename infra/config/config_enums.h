// The words of the configuration's small enumerations and the text rules that read them.
//
// Stored spellings are fixed lower-case words (the interface language excepted: "zh-CN",
// "en-US"); the file readers match them exactly, while the single-key setter is more lenient
// for some of them (case, surrounding white space), as each function below says.
#pragma once

#include <optional>
#include <string_view>

#include "infra/config/global_config.h"

namespace lorvex::config {

// The message key of a language text that is none of the accepted forms.
inline constexpr std::string_view kLanguageInvalidKey = "common.language.invalid";

std::string_view thinking_effort_word(ThinkingEffort v);        // "off" .. "max"
std::string_view ui_language_word(UiLanguage v);                // "auto", "zh-CN", "en-US"
std::string_view web_search_mode_word(WebSearchMode v);         // "auto", "on", "off"
std::string_view save_target_word(ChatSaveTarget v);            // "local", "remote", "storage"
std::string_view storage_provider_word(StorageProviderKind v);  // "aliyun_oss", "aws_s3"
std::string_view tool_cluster_word(McpToolCluster v);           // "knowledge", "web", "compute"

// Exact, case-sensitive matches of the stored words (what the file reader accepts).
std::optional<ThinkingEffort> thinking_effort_from_word(std::string_view word);
std::optional<WebSearchMode> web_search_mode_from_word(std::string_view word);
std::optional<ChatSaveTarget> save_target_from_word(std::string_view word);
std::optional<StorageProviderKind> storage_provider_from_word(std::string_view word);
std::optional<McpToolCluster> tool_cluster_from_word(std::string_view word);

// Trims Unicode white space, then ignores ASCII case: "auto"; "zh-cn" or "zh_cn"; "en-us" or
// "en_us". Anything else (the empty text included) is nothing; callers report
// kLanguageInvalidKey. Used by the file reader and by the setter alike.
std::optional<UiLanguage> parse_ui_language(std::string_view text);

// Trims white space and lower-cases ASCII letters, then one of the six words.
std::optional<ThinkingEffort> parse_thinking_effort(std::string_view text);

// Trims white space, then exactly "local", "remote" or "storage".
std::optional<ChatSaveTarget> parse_save_target(std::string_view text);

// Trims white space, then exactly "auto", "zh", "en", "ja", "ko" or "yue"; returns the word.
std::optional<std::string_view> parse_speech_language(std::string_view text);

// A non-empty text of ASCII letters, digits, '-', '_' and '.', not beginning with '.'.
bool is_speech_model_id(std::string_view text);

}  // namespace lorvex::config
