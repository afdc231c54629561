// Dialect classification and the four request adapters. The adapters edit only the members
// their dialect owns (and remove `temperature` when thinking is on); they never see `tools`,
// which the caller adds afterwards.
#include "infra/prompts/thinking_dialect.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"

namespace lorvex::prompts {
namespace {

using E = ThinkingEffort;

// Returns a string of its own, so the prefix tests can be written in lower case: "DeepSeek-Chat "
// becomes "deepseek-chat". Only ASCII letters change case.
std::string normalized_model(std::string_view model) {
  return helpers::ascii_lower(helpers::trim_white_space(model));
}

// Case counts here, so callers pass an endpoint already in lower case and search words written
// that way.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Off returns before anything is written, so the request keeps its temperature. This dialect has
// three words: On shares "medium" with Medium, and Max is sent as "high".
void apply_reasoning_effort(E effort, nlohmann::json& body) {
  if (effort == E::Off) return;
  const char* word = effort == E::Low                          ? "low"
                     : (effort == E::High || effort == E::Max) ? "high"
                                                               : "medium";
  body["reasoning_effort"] = word;
  body.erase("temperature");
}

// The switch knows no degrees, so any level but Off turns it on.
void apply_enable_thinking(E effort, nlohmann::json& body) {
  if (effort == E::Off) return;
  body["enable_thinking"] = true;
  body.erase("temperature");
}

// Unlike the two adapters above, this one writes Off into the body, as a disabled object, and
// keeps the temperature. On, Medium and High all end up as "high", because only Low and Max have
// words of their own here.
void apply_thinking_object(E effort, nlohmann::json& body) {
  if (effort == E::Off) {
    body["thinking"] = {{"type", "disabled"}};
    return;
  }
  body["thinking"] = {{"type", "enabled"}};
  body["reasoning_effort"] = effort == E::Low ? "low" : effort == E::Max ? "max" : "high";
  body.erase("temperature");
}

// The Gemini adapter with its constant data: the word sent for max, and whether off is sent.
ThinkingProfile gemini_profile(std::vector<E> levels, std::string_view max_word,
                               bool off_sends_none) {
  // The lambda keeps max_word as a view, so its characters must outlive the profile. String
  // literals do; a temporary string would leave the view dangling.
  return ThinkingProfile{std::move(levels),
                         [max_word, off_sends_none](E effort, nlohmann::json& body) {
                           if (effort == E::Off) {
                             if (off_sends_none) body["reasoning_effort"] = "none";
                             return;
                           }
                           // On has no line of its own below and is sent as "high", just like
                           // High.
                           std::string_view word = "high";
                           if (effort == E::Low) word = "low";
                           if (effort == E::Medium) word = "medium";
                           if (effort == E::Max) word = max_word;
                           body["reasoning_effort"] = std::string(word);
                           body.erase("temperature");
                         }};
}

}  // namespace

std::string_view thinking_dialect_word(ThinkingDialect dialect) {
  switch (dialect) {
    case ThinkingDialect::openai:
      return "openai";
    case ThinkingDialect::deepseek:
      return "deepseek";
    case ThinkingDialect::qwen:
      return "qwen";
    case ThinkingDialect::gemini:
      return "gemini";
  }
  // Reached only by a value outside the enumerators, since each of them returns inside the switch.
  return "openai";
}

bool is_deepseek_chat_model(std::string_view model) {
  const std::string m = normalized_model(model);
  // Only the exact name is excluded; a longer name that starts with "deepseek-reasoner" still
  // passes.
  return m.starts_with("deepseek-") && m != "deepseek-reasoner";
}

bool is_qwen_model(std::string_view model) { return normalized_model(model).starts_with("qwen"); }

bool is_openai_reasoning_model(std::string_view model) {
  const std::string m = normalized_model(model);
  return m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4") ||
         m.starts_with("gpt-5");
}

bool is_gemini_model(std::string_view model) {
  return normalized_model(model).starts_with("gemini-");
}

std::expected<std::vector<ThinkingEffort>, std::string> parse_thinking_levels(
    const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(std::string("thinking levels must be an array"));
  std::vector<ThinkingEffort> levels;
  for (const nlohmann::json& element : value) {
    // One element that is not a string fails the whole list, even after good ones. The check also
    // has to come first because get_ref throws on another type.
    if (!element.is_string()) {
      return std::unexpected(std::string("thinking levels must be strings"));
    }
    auto effort = parse_thinking_effort(element.get_ref<const std::string&>());
    // The first mention of an effort fixes its place: "high", "low", "HIGH", "x" gives High, Low.
    // An empty array gives an empty list, not an error.
    if (effort && std::find(levels.begin(), levels.end(), *effort) == levels.end()) {
      levels.push_back(*effort);
    }
  }
  return levels;
}

std::optional<ThinkingDialect> detect_thinking_dialect(std::optional<std::string_view> protocol,
                                                       std::string_view endpoint,
                                                       std::string_view model) {
  // A known word settles the matter without a look at endpoint or model, so a local server can be
  // given any dialect. An unknown word such as "auto" falls through to the rules below.
  if (protocol) {
    const std::string word = helpers::ascii_lower(helpers::trim_white_space(*protocol));
    if (word == "off" || word == "none") return std::nullopt;
    if (word == "openai" || word == "openaieffort") return ThinkingDialect::openai;
    if (word == "deepseek") return ThinkingDialect::deepseek;
    if (word == "qwen" || word == "qwentoggle") return ThinkingDialect::qwen;
    if (word == "gemini") return ThinkingDialect::gemini;
  }
  // The search covers the whole endpoint text, path included. Apart from the override, a rule
  // needs both its host and a fitting model name; one alone gives no dialect.
  const std::string host = helpers::ascii_lower(endpoint);
  if (contains(host, kDeepSeekApiHost) && is_deepseek_chat_model(model)) {
    return ThinkingDialect::deepseek;
  }
  if (contains(host, "dashscope") && is_qwen_model(model)) return ThinkingDialect::qwen;
  if (contains(host, kOpenAiApiHost) && is_openai_reasoning_model(model)) {
    return ThinkingDialect::openai;
  }
  // This host is paired with two model families, so the model name decides between them.
  if (contains(host, "opencode") && is_deepseek_chat_model(model)) return ThinkingDialect::deepseek;
  if (contains(host, "opencode") && is_openai_reasoning_model(model)) {
    return ThinkingDialect::openai;
  }
  if (contains(host, kGeminiApiHost) && is_gemini_model(model)) return ThinkingDialect::gemini;
  return std::nullopt;
}

std::optional<ThinkingProfile> thinking_levels_for_model(std::optional<std::string_view> protocol,
                                                         std::string_view endpoint,
                                                         std::string_view model) {
  auto dialect = detect_thinking_dialect(protocol, endpoint, model);
  if (!dialect) return std::nullopt;
  switch (*dialect) {
    case ThinkingDialect::openai:
      return ThinkingProfile{{E::Off, E::Low, E::Medium, E::High}, apply_reasoning_effort};
    case ThinkingDialect::deepseek:
      return ThinkingProfile{{E::Off, E::Low, E::High, E::Max}, apply_thinking_object};
    case ThinkingDialect::qwen:
      return ThinkingProfile{{E::Off, E::On}, apply_enable_thinking};
    case ThinkingDialect::gemini: {
      const std::string m = normalized_model(model);
      // A prefix test, so "gemini-2.5-flash-lite" gets this profile too. Only here is Off offered,
      // and only here does the adapter send a word for it.
      if (m.starts_with("gemini-2.5-flash")) {
        return gemini_profile({E::Off, E::Low, E::Medium, E::High}, "high", true);
      }
      if (m.starts_with("gemini-4-hydrogen")) {
        return gemini_profile({E::Low, E::Medium, E::High, E::Max}, "xhigh", false);
      }
      // Also the profile for any other model name when the protocol override chose Gemini, since
      // the name is not checked in that case.
      return gemini_profile({E::Low, E::Medium, E::High}, "high", false);
    }
  }
  return std::nullopt;
}

}  // namespace lorvex::prompts
