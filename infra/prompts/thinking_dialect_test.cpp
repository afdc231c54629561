// Tests of the thinking dialects: effort words and level lists, the classification table with
// its overrides, the Gemini profiles and the four request adapters.
#include "infra/prompts/thinking_dialect.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lorvex::prompts {
namespace {

using E = ThinkingEffort;

constexpr std::string_view kDeepSeek = "https://api.deepseek.com/chat/completions";
constexpr std::string_view kOpenAi = "https://api.openai.com/v1/chat/completions";
constexpr std::string_view kGemini =
    "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions";

TEST(ThinkingDialect, EffortWordsAndLevelLists) {
  // Spaces around the word and its case do not matter, but the word must be complete: "hi" is not
  // taken for "high".
  EXPECT_EQ(parse_thinking_effort("  HIGH "), E::High);
  EXPECT_EQ(parse_thinking_effort(""), std::nullopt);
  // "none" is a word of the protocol override, not an effort, so it names no level here.
  EXPECT_EQ(parse_thinking_effort("none"), std::nullopt);
  EXPECT_EQ(parse_thinking_effort("hi"), std::nullopt);
  // "HIGH" repeats the first entry and "x" names nothing, so two of the four words remain, in the
  // order they were first given.
  EXPECT_EQ(parse_thinking_levels(nlohmann::json::array({"high", "low", "HIGH", "x"})).value(),
            (std::vector<E>{E::High, E::Low}));
  // The number spoils the list although a good word stands before it.
  EXPECT_FALSE(parse_thinking_levels(nlohmann::json::array({"high", 2})).has_value());
  EXPECT_FALSE(parse_thinking_levels(nlohmann::json("high")).has_value());
}

TEST(ThinkingDialect, ClassificationTableAndOverrides) {
  struct Case {
    std::optional<std::string_view> protocol;
    std::string_view endpoint;
    std::string_view model;
    std::optional<ThinkingDialect> expected;
  };
  // The first rows set an override: "none" and "off" silence hosts that would otherwise match,
  // "auto" changes nothing, and known words work with any endpoint. The rest rely on the rules,
  // with near misses such as a DeepSeek model on the Qwen host and a Gemini model on a foreign
  // one.
  const Case cases[] = {
      {"NoNe", kDeepSeek, "deepseek-chat", std::nullopt},
      {"off", kGemini, "gemini-2.5-pro", std::nullopt},
      {"OpenAIEffort", "https://example.test/v1", "llama", ThinkingDialect::openai},
      {"QwenToggle", "http://127.0.0.1:8080", "anything", ThinkingDialect::qwen},
      {"auto", kDeepSeek, "deepseek-chat", ThinkingDialect::deepseek},
      {std::nullopt, kDeepSeek, "deepseek-reasoner", std::nullopt},
      {std::nullopt, kDeepSeek, "DeepSeek-Chat ", ThinkingDialect::deepseek},
      {std::nullopt, "https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen-plus",
       ThinkingDialect::qwen},
      {std::nullopt, "https://dashscope.aliyuncs.com/compatible-mode/v1", "deepseek-chat",
       std::nullopt},
      {std::nullopt, kOpenAi, "gpt-4o", std::nullopt},
      {std::nullopt, kOpenAi, "o3-mini", ThinkingDialect::openai},
      {std::nullopt, kOpenAi, "gpt-5-mini", ThinkingDialect::openai},
      {std::nullopt, "https://OPENCODE.ai/zen/v1/chat/completions", "gpt-5",
       ThinkingDialect::openai},
      {std::nullopt, "https://opencode.ai/zen/v1/chat/completions", "deepseek-chat",
       ThinkingDialect::deepseek},
      {std::nullopt, kGemini, "gemini-2.5-flash", ThinkingDialect::gemini},
      {std::nullopt, "https://example.test/v1", "gemini-2.5-flash", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_thinking_dialect(c.protocol, c.endpoint, c.model), c.expected)
        << c.protocol.value_or("(none)") << " " << c.endpoint << " " << c.model;
  }
}

TEST(ThinkingDialect, GeminiProfilesByModelPrefix) {
  // The longer name must get the levels of its "gemini-2.5-flash" prefix, with Off among them.
  auto lite = thinking_levels_for_model(std::nullopt, kGemini, "gemini-2.5-flash-lite");
  ASSERT_TRUE(lite);
  EXPECT_EQ(lite->levels, (std::vector<E>{E::Off, E::Low, E::Medium, E::High}));
  auto pro = thinking_levels_for_model(std::nullopt, kGemini, "gemini-2.5-pro");
  ASSERT_TRUE(pro);
  EXPECT_EQ(pro->levels, (std::vector<E>{E::Low, E::Medium, E::High}));
  // This model offers no Off, so a request to switch thinking off ends at the weakest level it
  // has.
  EXPECT_EQ(effective_thinking_effort(pro->levels, E::Off), E::Low);
  auto hydrogen = thinking_levels_for_model(std::nullopt, kGemini, "gemini-4-hydrogen-preview");
  ASSERT_TRUE(hydrogen);
  EXPECT_EQ(hydrogen->levels, (std::vector<E>{E::Low, E::Medium, E::High, E::Max}));
  // The host matches but the model is no reasoning model, so there is no profile and no thinking
  // control.
  EXPECT_FALSE(thinking_levels_for_model(std::nullopt, kOpenAi, "gpt-4o"));
}

// Runs one adapter on a small request. The temperature is there so that its removal can be seen,
// and the model name is taken out at the end so that the expected bodies hold only what the
// adapters may change.
nlohmann::json applied(std::string_view endpoint, std::string_view model, E effort) {
  nlohmann::json body = {{"model", model}, {"temperature", 0.3}};
  auto profile = thinking_levels_for_model(std::nullopt, endpoint, model);
  // Only records the failure and goes on, so the next line has to test the profile again before
  // using it.
  EXPECT_TRUE(profile) << model;
  // The level goes to the adapter directly, without being fitted to the model's list first. This
  // lets the table try levels the profile does not offer, such as On for Gemini.
  if (profile) profile->apply(effort, body);
  body.erase("model");
  return body;
}

TEST(ThinkingDialect, RequestAdapters) {
  using nlohmann::json;
  struct Case {
    std::string_view endpoint;
    std::string_view model;
    E effort;
    json expected;
  };
  // Rows that switch thinking on expect no temperature, and Off rows keep it. Off itself differs:
  // nothing is added for OpenAI, Qwen and "gemini-2.5-pro", DeepSeek gets a disabled object, and
  // "gemini-2.5-flash" gets the word "none". Max goes out as "high", "max" or "xhigh", depending
  // on the profile.
  const Case cases[] = {
      {kOpenAi, "o3-mini", E::Off, {{"temperature", 0.3}}},
      {kOpenAi, "o3-mini", E::On, {{"reasoning_effort", "medium"}}},
      {kOpenAi, "o3-mini", E::Max, {{"reasoning_effort", "high"}}},
      {"https://dashscope.x", "qwen-max", E::Off, {{"temperature", 0.3}}},
      {"https://dashscope.x", "qwen-max", E::On, {{"enable_thinking", true}}},
      {kDeepSeek,
       "deepseek-chat",
       E::Off,
       {{"temperature", 0.3}, {"thinking", {{"type", "disabled"}}}}},
      {kDeepSeek,
       "deepseek-chat",
       E::Low,
       {{"reasoning_effort", "low"}, {"thinking", {{"type", "enabled"}}}}},
      {kDeepSeek,
       "deepseek-chat",
       E::Medium,
       {{"reasoning_effort", "high"}, {"thinking", {{"type", "enabled"}}}}},
      {kDeepSeek,
       "deepseek-chat",
       E::Max,
       {{"reasoning_effort", "max"}, {"thinking", {{"type", "enabled"}}}}},
      {kGemini, "gemini-2.5-flash", E::Off, {{"reasoning_effort", "none"}, {"temperature", 0.3}}},
      {kGemini, "gemini-2.5-pro", E::Off, {{"temperature", 0.3}}},
      {kGemini, "gemini-2.5-pro", E::On, {{"reasoning_effort", "high"}}},
      {kGemini, "gemini-4-hydrogen", E::Max, {{"reasoning_effort", "xhigh"}}},
      {kGemini, "gemini-2.5-pro", E::Max, {{"reasoning_effort", "high"}}},
  };
  for (const Case& c : cases) {
    // Whole bodies are compared, so a member left over or added by mistake fails the row as surely
    // as a wrong word does.
    EXPECT_EQ(applied(c.endpoint, c.model, c.effort), c.expected)
        << c.model << " " << static_cast<int>(c.effort);
  }
}

}  // namespace
}  // namespace lorvex::prompts
