// The records the chat commands return, built from plain values (the chat error table has its
// own tests in chat_error_map_test.cpp).
#include "gui/chat/session_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// One message is filled with each kind of nested record except image attachments, and optional
// fields are set in some places and unset in others, so that both the null and the left-out form
// show up in a single answer.
TEST(ChatRecords, AMessageRecordCarriesEveryNestedRecordWithItsNullsAndOmissions) {
  chat_store::ChatMessageRecord m;
  m.id = "m1";
  m.session_id = "s1";
  m.role = chat::ChatRole::assistant;
  m.ordinal = 3;
  m.status = chat_store::ChatMessageStatus::no_hit;
  m.content = "text";
  // The values are matched to the fields by position, so reordering the citation record's fields
  // changes what this line means. 0.5f is exact in binary, which lets the score below be compared
  // with plain equality.
  m.citations.push_back({1, "d1", "v1", {"c1", "c2"}, "Doc", "A > B", 10, 20, "ex", 0.5f});
  // The two documents cover both sides of the optional fields: the first has neither cover nor
  // page count, the second has both.
  m.documents.push_back({"da", "d1", "Doc", "sum", std::nullopt, true, std::nullopt, "ctx"});
  m.documents.push_back({"db", "d2", "Pdf", "sum", std::string("data:image/png;base64,AA"), false,
                         std::uint32_t{4}, "ctx"});
  m.files.push_back({"f1", "deck.pptx", "application/x", 99});
  chat_store::UsageStats usage;
  usage.prompt_tokens = 7;
  usage.completion_tokens = 2;
  // Only this optional figure is set. The exact comparison of `usage` further down then proves
  // that `cachedTokens` is null while `snippetTokens` and `reusedChunks` are absent.
  usage.snippet_count = 3;
  m.usage = usage;
  chat_store::ChatToolStep step;
  step.tool = "web_search";
  step.status = chat_store::ToolStepStatus::degraded;
  step.label = "q";
  step.item_count = 1;
  // The source name is unset and the date is set, so one item shows both outcomes of the null
  // conversion.
  step.web_items.push_back({2, "T", "https://example.org", "snip", std::nullopt, "2024"});
  m.tool_steps.push_back(step);
  chat_store::ChatSolution solution;
  solution.number = 1;
  solution.question = "Q";
  solution.options = {{"A", "one"}};
  solution.answer = "A";
  solution.source = chat_store::SolutionSource::kb;
  solution.refs = {{"[1]", "Doc"}};
  m.solutions.push_back(solution);
  m.skill_id = "education.lesson_planner";
  m.created_at = "2024-01-01T00:00:00.000Z";

  // Because `v` is const, reading a key that does not exist is undefined behaviour instead of an
  // insertion; keys that should be absent are therefore checked with `contains`.
  const json v = build_message_view(m);
  EXPECT_EQ(v["status"], "no_hit");
  EXPECT_EQ(v["role"], "assistant");
  // Whole objects are compared, so an extra key fails the test as surely as a missing one.
  EXPECT_EQ(v["citations"][0], json({{"ref", 1},
                                     {"documentId", "d1"},
                                     {"versionId", "v1"},
                                     {"chunkIds", {"c1", "c2"}},
                                     {"title", "Doc"},
                                     {"headingPath", "A > B"},
                                     {"startByte", 10},
                                     {"endByte", 20},
                                     {"excerpt", "ex"},
                                     {"score", 0.5}}));
  EXPECT_TRUE(v["documents"][0]["coverDataUrl"].is_null());
  EXPECT_FALSE(v["documents"][0].contains("pdfPages"));
  EXPECT_EQ(v["documents"][1]["pdfPages"], 4);
  // The "ctx" text given to each document above must not reach the page.
  EXPECT_FALSE(v["documents"][0].contains("context"));
  EXPECT_EQ(
      v["files"][0],
      json({{"id", "f1"}, {"fileName", "deck.pptx"}, {"mime", "application/x"}, {"size", 99}}));
  EXPECT_EQ(v["usage"], json({{"promptTokens", 7},
                              {"completionTokens", 2},
                              {"cachedTokens", nullptr},
                              {"snippetCount", 3}}));
  EXPECT_EQ(v["toolSteps"][0]["status"], "degraded");
  EXPECT_TRUE(v["toolSteps"][0]["reason"].is_null());
  EXPECT_EQ(v["toolSteps"][0]["count"], 1);
  EXPECT_TRUE(v["toolSteps"][0]["web"][0]["sourceName"].is_null());
  EXPECT_EQ(v["toolSteps"][0]["web"][0]["publishedDate"], "2024");
  // The extra brace level makes `options` and `refs` arrays holding one object each. `explanation`
  // was never set, so it comes out as an empty string, not null.
  EXPECT_EQ(v["solutions"][0], json({{"number", 1},
                                     {"question", "Q"},
                                     {"options", {{{"key", "A"}, {"text", "one"}}}},
                                     {"answer", "A"},
                                     {"explanation", ""},
                                     {"source", "kb"},
                                     {"refs", {{{"label", "[1]"}, {"title", "Doc"}}}}}));
  EXPECT_EQ(v["skillId"], "education.lesson_planner");
  EXPECT_EQ(v["remote"], false);
  json holder = json::object();
  serialize_solutions(holder, m.solutions);
  EXPECT_EQ(holder["solutions"], v["solutions"]);
}

// The locale is passed directly, since `skill_catalog_locale` could only supply one of its two
// fixed values and would not provoke the failure.
TEST(ChatRecords, AnUnknownSkillLanguageIsASkillConfigError) {
  auto r = skill_config_error("xx-XX");
  // This has to stop the test: reading `error()` from a result that holds a value is undefined.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "SKILL_CONFIG_ERROR");
  EXPECT_EQ(r.error().message_key, i18n::keys::backend::error::skill_config_error_a4dbb5dd17);
  ASSERT_TRUE(r.error().params.contains("reason"));
  EXPECT_FALSE(r.error().params.at("reason").empty());
}

}  // namespace
}  // namespace lorvex::gui
