// Thinking dialects: how a provider endpoint and model are told how hard to think. Reasoning
// models take an effort word, a boolean switch, or an object plus an effort word, each with its
// own levels. An endpoint and model are classified into a dialect (or none: no thinking control
// at all); the dialect, and for Gemini the model, give the profile: the levels offered and the
// adapter that writes a level into a chat-completions request body.
//
// Everything here is pure; the profiles are built from constant tables and shared by all threads.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/config/config_enums.h"
#include "infra/prompts/thinking_effort.h"

namespace lorvex::prompts {

using config::parse_thinking_effort;

enum class ThinkingDialect : std::uint8_t { openai = 0, deepseek = 1, qwen = 2, gemini = 3 };

// "openai", "deepseek", "qwen", "gemini".
std::string_view thinking_dialect_word(ThinkingDialect dialect);

// The public API hosts the classification looks for inside an endpoint.
inline constexpr std::string_view kDeepSeekApiHost = "api.deepseek.com";
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";

// Model tests on the model name trimmed and ASCII lower-cased.
bool is_deepseek_chat_model(std::string_view model);     // "deepseek-" but not "deepseek-reasoner"
bool is_qwen_model(std::string_view model);              // "qwen..."
bool is_openai_reasoning_model(std::string_view model);  // "o1", "o3", "o4", "gpt-5" prefixes
bool is_gemini_model(std::string_view model);            // "gemini-..."

// A JSON array of strings to the efforts they name, in order, each once; words that are no effort
// are dropped. Anything but an array of strings is an error (its text says what was wrong).
std::expected<std::vector<ThinkingEffort>, std::string> parse_thinking_levels(
    const nlohmann::json& value);

// The protocol override (trimmed, ASCII lower-cased) decides first: "off" and "none" give no
// dialect; "openai"/"openaieffort", "deepseek", "qwen"/"qwentoggle", "gemini" give theirs; any
// other word (or none) leaves it to the endpoint and model rules.
std::optional<ThinkingDialect> detect_thinking_dialect(std::optional<std::string_view> protocol,
                                                       std::string_view endpoint,
                                                       std::string_view model);

// The profile of the detected dialect; none when there is no dialect. Usable as a
// `ThinkingProfileLookup`.
std::optional<ThinkingProfile> thinking_levels_for_model(std::optional<std::string_view> protocol,
                                                         std::string_view endpoint,
                                                         std::string_view model);

}  // namespace lorvex::prompts
