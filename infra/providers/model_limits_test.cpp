/*
 * Exercises the limit lookup from the shipped catalogue data, from small JSON tables written in
 * the test and from a cache file in a scoped app home, then the chat settings derived from the
 * result. Built tables are held in a process-wide slot, so tests that reach the built-in lookup
 * clear the catalogue slots before and after. The cache tests use a fixed time for the exact age
 * limit and the real clock for the path that takes no time argument. Expected numbers depend on
 * the shipped catalogue only where a built-in lookup is made.
 */
#include "infra/providers/model_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "infra/catalog/catalog_slots.h"
#include "infra/testing/app_home_fixture.h"

namespace lorvex::providers {
namespace {

// The home is a member, so it exists before SetUp runs and is removed after TearDown; the slots
// are thus cleared both times while it is in place.
class BuiltinLimits : public ::testing::Test {
 protected:
  void SetUp() override { catalog::clear_catalog_slots(); }
  void TearDown() override { catalog::clear_catalog_slots(); }
  config::ScopedAppHome home_;
};

TEST_F(BuiltinLimits, ShippedCatalogueData) {
  struct Case {
    const char* id;
    ModelLimits limits;
  };
  // The expected values are those of the shipped catalogue, so a change to its data can require a
  // change here. The first two rows reach the same entry despite vendor part, case and white
  // space; the last two both reduce to an empty key.
  const Case cases[] = {
      {"openai/GPT-4o", {128000, 16384}},
      {"  gpt-4o \t", {128000, 16384}},
      {"grok-4.7", {500000, 8192}},     // published max output 0
      {"kimi-k3", {1000000, 1000000}},  // clamped window, max output capped at it
      {"gpt-6-astra", {1000000, 128000}},
      {"deepseek-v3.2", {128000, 8192}},  // the more specific rule stands first
      {"deepseek-ai/DeepSeek-V3", {128000, 8192}},
      {"moonshot-v1-32k", {128000, 8192}},
      {"moonshot-v1-8k", {8192, 8192}},
      {"step-2-16k", {200000, 8192}},  // unverified beats the step-2 rule
      {"step-2-mini", {16384, 8192}},
      {"qwen-max", {32768, 8192}},
      {"no-such-model", kGenericModelLimits},
      {"", kGenericModelLimits},
      {"vendor/", kGenericModelLimits},
  };
  for (const Case& c : cases) EXPECT_EQ(builtin_model_limits(c.id), c.limits) << c.id;
}

TEST(ModelLimitTables, EntriesAreNormalisedAndBadOnesReported) {
  std::vector<std::string> messages;
  // Both alpha entries have the same key, and each malformed element fails for a different reason:
  // a negative number, a fraction, a non-object, a prefix that is not text. The trailing 3 in the
  // unverified list is ignored silently.
  const auto tables = build_model_limit_tables(
      R"({"modelLimits":[
            {"model":"Org/Alpha","context":300,"maxOutput":0},
            {"model":"alpha","context":9000,"maxOutput":10},
            {"model":"off","context":1,"maxOutput":1,"disabled":true},
            {"model":"neg","context":-5,"maxOutput":1},
            {"model":"frac","context":5000,"maxOutput":1.5},
            "junk"],
          "modelLimitRules":[
            {"prefix":"Be","context":2000000,"maxOutput":3000000},
            {"prefix":" spaced","context":4096,"maxOutput":100},
            {"prefix":"b","context":1000,"maxOutput":1,"disabled":true},
            {"prefix":7,"context":1,"maxOutput":1}],
          "unverifiedModels":[{"model":"Beta-X"},{"model":"gone","disabled":true},3]})",
      [&](std::string_view line) { messages.emplace_back(line); });
  // The winning entry has context 300, raised to 512, and max output 0, read as 8192 and capped at
  // 512.
  EXPECT_EQ(lookup_model_limits(tables, "alpha"), (ModelLimits{512, 512}));  // first one wins
  // The "Be" rule is stored as "be"; both of its numbers exceed the limit, so context and output
  // end at 1000000.
  EXPECT_EQ(lookup_model_limits(tables, "beta-1"), (ModelLimits{1000000, 1000000}));
  // The "be" rule matches this id as well, which shows that the unverified list is consulted
  // first.
  EXPECT_EQ(lookup_model_limits(tables, "beta-x"), kGenericModelLimits);
  EXPECT_EQ(lookup_model_limits(tables, " spaced-out"), kGenericModelLimits);  // key is trimmed
  EXPECT_EQ(lookup_model_limits(tables, "off"), kGenericModelLimits);
  EXPECT_EQ(lookup_model_limits(tables, "gone-1"), kGenericModelLimits);
  // Members appear in alphabetical order because the JSON library sorts object keys, whatever
  // their order in the input. Messages follow the order of elements, exact entries before rules;
  // disabled elements leave none.
  EXPECT_EQ(
      messages,
      (std::vector<std::string>{
          R"(Lorvex: 跳过无法理解的模型限制条目: {"context":-5,"maxOutput":1,"model":"neg"})",
          R"(Lorvex: 跳过无法理解的模型限制条目: {"context":5000,"maxOutput":1.5,"model":"frac"})",
          R"(Lorvex: 跳过无法理解的模型限制条目: "junk")",
          R"(Lorvex: 跳过无法理解的前缀规则条目: {"context":1,"maxOutput":1,"prefix":7})",
      }));

  messages.clear();
  // Unparsable text is reported once, while the array further down parses and is passed over
  // silently; both give empty tables.
  EXPECT_TRUE(build_model_limit_tables("{not json", [&](std::string_view l) {
                messages.emplace_back(l);
              }).exact.empty());
  EXPECT_EQ(messages, (std::vector<std::string>{"Lorvex: 模型限制数据无法解析，回退到通用窗口"}));
  messages.clear();
  EXPECT_TRUE(build_model_limit_tables("[1]", [&](std::string_view l) {
                messages.emplace_back(l);
              }).rules.empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(model_limit_key("deepseek-ai/DeepSeek-V3"), "deepseek-v3");
}

// The last field of StoredProvider is not listed and so takes its default; the lookups under test
// use only id, type and model name.
StoredProvider provider(std::string id, std::string type, std::string model) {
  return StoredProvider{std::move(id),    "P",  std::move(type), "https://api.example.test/v1",
                        std::move(model), false};
}

TEST(ModelLimitCacheFile, FreshnessKeysAndFallbacks) {
  // This test has no fixture, so it clears the slots itself: the expired qwen-max entry below
  // makes it build the built-in tables.
  catalog::clear_catalog_slots();
  config::ScopedAppHome home;
  // Chosen so that the ages come out exactly: 1800000000 - 1799395200 = 604800 seconds for p1, and
  // one more for p2.
  const std::int64_t now = 1800000000;
  home.write("model_limits.json", R"({
  "p1|Qwen-Plus": {"context": 131072, "max_output": 8192, "fetched_at": 1799395200},
  "p2|qwen-max": {"context": 65536, "max_output": 4096, "fetched_at": 1799395199},
  "p3|relay-model": {"context": 50000, "max_output": 2000, "fetched_at": 1900000000}
})");
  // 604,800 seconds old is still fresh; one second more is stale.
  EXPECT_EQ(cached_model_limits(provider("p1", "openai_compatible", " Qwen-Plus "), now),
            (ModelLimits{131072, 8192}));
  EXPECT_FALSE(cached_model_limits(provider("p2", "openai_compatible", "qwen-max"), now));
  // Differs from the stored name only in case, which the cache key keeps.
  EXPECT_FALSE(cached_model_limits(provider("p1", "openai_compatible", "qwen-plus"), now));
  // A fetch time in the future counts as fresh.
  EXPECT_TRUE(cached_model_limits(provider("p3", "corvane_platform", "relay-model"), now));

  // The same against the clock: an entry fetched an hour ago is used whatever the provider type,
  // one fetched eight days ago gives way to the built-in table.
  const std::int64_t real_now = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  // Doubled braces are how the format library writes a literal brace; the single pairs take the
  // fetch times. Eight days are 691200 seconds, beyond the limit of 604800.
  home.write("model_limits.json", fmt::format(R"({{
  "p2|qwen-max": {{"context": 65536, "max_output": 4096, "fetched_at": {}}},
  "p3|relay-model": {{"context": 50000, "max_output": 2000, "fetched_at": {}}}
}})",
                                              real_now - 8 * 86400, real_now - 3600));
  EXPECT_EQ(model_limits_for_provider(provider("p3", "corvane_platform", "relay-model")),
            (ModelLimits{50000, 2000}));
  // The built-in table knows gpt-4o, but this provider type does not consult it, so the fixed
  // limits are returned.
  EXPECT_EQ(model_limits_for_provider(provider("p4", "corvane_platform", "gpt-4o")),
            kNonCatalogueProviderLimits);
  EXPECT_EQ(model_limits_for_provider(provider("p2", "openai_compatible", "qwen-max")),
            (ModelLimits{32768, 8192}));

  // Each text has one defect: cut short, an array at the top, a missing fetch time, a negative
  // one, a repeated field, and extra text after the object.
  for (const char* broken :
       {"{", "[]", R"({"a|b": {"context": 1, "max_output": 2}})",
        R"({"a|b": {"context": 1, "max_output": 2, "fetched_at": -1}})",
        R"({"a|b": {"context": 1, "context": 1, "max_output": 2, "fetched_at": 3}})",
        R"({"a|b": {"context": 1, "max_output": 2, "fetched_at": 3}} x)"}) {
    home.write("model_limits.json", broken);
    EXPECT_FALSE(load_model_limit_cache()) << broken;
  }
  home.write("model_limits.json", "{}");
  // An empty object is a valid cache without entries, which differs from having no cache.
  EXPECT_EQ(load_model_limit_cache(), ModelLimitCache{});
  catalog::clear_catalog_slots();
}

TEST(ContextWindow, ChatSettingsFollowTheModel) {
  struct Case {
    std::uint64_t context, max_output;
    std::uint64_t want_context, want_history, want_max_output;
  };
  // In the first row a quarter of 128000 is 32000, so 16384 stands. In the second, 65536 is cut to
  // 32768. A window of 8192 allows 2048. Context 300 becomes 512, whose quarter is 128, and in the
  // last row 100 is raised to 128.
  const Case automatic[] = {
      {128000, 16384, 128000, 20, 16384}, {1048576, 65536, 1000000, 30, 32768},
      {8192, 8192, 8192, 6, 2048},        {32768, 4096, 32768, 6, 4096},
      {300, 99999, 512, 6, 128},          {256000, 100, 256000, 30, 128},
  };
  for (const Case& c : automatic) {
    config::ChatConfig chat;
    chat.max_output_tokens_auto = true;
    apply_context_window(chat, c.context, c.max_output);
    EXPECT_EQ(chat.context_tokens, c.want_context) << c.context;
    EXPECT_EQ(chat.history_turns, c.want_history) << c.context;
    EXPECT_EQ(chat.max_output_tokens, c.want_max_output) << c.context;
  }
  config::ChatConfig manual;
  manual.max_output_tokens_auto = false;
  manual.max_output_tokens = 4096;
  apply_context_window(manual, 8192, 8192);
  EXPECT_EQ(manual.max_output_tokens, 2048u);
  // Set again because the call above replaced it with 2048. A quarter of 200000 is 50000, so 4096
  // now stands, and the model's limit of 100 plays no part in manual mode.
  manual.max_output_tokens = 4096;
  apply_context_window(manual, 200000, 100);
  EXPECT_EQ(manual.max_output_tokens, 4096u);
}

}  // namespace
}  // namespace lorvex::providers
