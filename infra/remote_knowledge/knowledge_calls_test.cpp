// The reading rules of the remote knowledge answers, the kind words, the one-default rule of the
// profile list and the key request's name and target, as tables of cases.
#include "infra/remote_knowledge/knowledge_calls.h"

#include <gtest/gtest.h>

#include "infra/config/mcp_profiles.h"
#include "infra/remote_knowledge/mcp_key_issue.h"
#include "infra/remote_knowledge/mcp_profile_store.h"

namespace lorvex::remote_knowledge {
namespace {

using nlohmann::json;

// The listed order of the words decides, not their place in the text: the first case has
// "too_large" ahead of "forbidden" and still gives "forbidden". Matching is by exact spelling, so
// capitals or a space in place of the underscore give none.
TEST(KnowledgeRules, KindWordsAreFoundInTheirOrder) {
  struct Case {
    const char* text;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {"too_large and forbidden", "forbidden"},
      {"quota exceeded", std::nullopt},
      {"err: category_not_found", "category_not_found"},
      {"FORBIDDEN", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_knowledge_error_kind(c.text), c.kind) << c.text;
}

// A missing articleId reads as 0 and a missing ragEnabled as false, while title and status have no
// default. Fields outside the record are ignored.
TEST(KnowledgeRules, ArticleAnswerAndCategoryListAreReadStrictly) {
  auto ok = read_article_save_reply({{"title", "T"}, {"status", "s"}, {"extra", 1}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["articleId"], 0);
  EXPECT_EQ((*ok)["ragEnabled"], false);
  // A wrong type is refused even for a field that may be absent: the null `indexed` does not count
  // as missing. 18446744073709551615 is the largest unsigned 64-bit number and does not fit a
  // signed 64-bit id.
  for (const json& bad :
       {json({{"status", "s"}}), json({{"title", "T"}}),
        json({{"title", "T"}, {"status", "s"}, {"articleId", 1.5}}),
        json({{"title", "T"}, {"status", "s"}, {"indexed", nullptr}}),
        json({{"title", "T"}, {"status", "s"}, {"articleId", 18446744073709551615ull}}),
        json::array()}) {
    EXPECT_FALSE(read_article_save_reply(bad)) << bad.dump();
  }
  // The whole object is compared, so the extra "x" has to be dropped from the result and an empty
  // list has to be accepted.
  EXPECT_EQ(*read_category_reply({{"categories", json::array()}, {"x", 1}}),
            json({{"categories", json::array()}}));
  // One bad item spoils the whole list instead of being skipped. A null parentId is refused too; a
  // category without a parent has to leave the field out.
  for (const json& bad :
       {json::object(), json({{"categories", {{{"name", "n"}}}}}),
        json({{"categories", {{{"id", 1}}}}}),
        json({{"categories", {{{"id", 1}, {"name", "n"}, {"parentId", nullptr}}}}}),
        json({{"categories", {{{"id", "1"}, {"name", "n"}}}}}), json({{"categories", {1}}})}) {
    EXPECT_FALSE(read_category_reply(bad)) << bad.dump();
  }
}

// The title is sent trimmed but the content keeps its spaces, and an unset publish flag is sent as
// true.
TEST(KnowledgeRules, ArticleArgumentsCheckTitleContentAndSize) {
  ArticleInput input{" T ", " body ", 7, std::nullopt};
  EXPECT_EQ(*article_tool_arguments(input),
            json({{"title", "T"}, {"contentMd", " body "}, {"publish", true}, {"categoryId", 7}}));
  // Category 0 is left out of the arguments, as if no category had been given.
  input.category_id = 0;
  input.publish = false;
  EXPECT_EQ(*article_tool_arguments(input),
            json({{"title", "T"}, {"contentMd", " body "}, {"publish", false}}));
  // The size limit is inclusive: 1048576 bytes pass and one more byte is refused.
  input.content_md = std::string(kArticleContentMaxBytes, 'x');
  EXPECT_TRUE(article_tool_arguments(input));
  input.content_md += "x";
  EXPECT_EQ(article_tool_arguments(input).error(), "too_large");
  // This content is both blank and too long, so the answer shows that blankness is checked before
  // size.
  input.content_md = std::string(kArticleContentMaxBytes + 10, ' ');
  EXPECT_EQ(article_tool_arguments(input).error(), "invalid_content");
  // The content is still blank and too long here, so the title check must come first.
  input.title = "   ";
  EXPECT_EQ(article_tool_arguments(input).error(), "invalid_input");
}

// The name is copied from p.id because the parameter has already been moved from.
config::McpServerProfile profile(std::string id, bool enabled, bool is_default) {
  config::McpServerProfile p;
  p.id = std::move(id);
  p.name = p.id;
  p.enabled = enabled;
  p.is_default = is_default;
  return p;
}

// Disabled profiles count here: in the second case "a" is off and still becomes the default. A
// list holding just the dataset profile ends with no default.
TEST(ProfileRules, ExactlyOneDefaultOutsideTheDatasetProfile) {
  struct Case {
    std::vector<config::McpServerProfile> profiles;
    std::vector<bool> defaults;
  };
  const std::vector<Case> cases = {
      {{profile("default-dataset", true, true), profile("a", true, false),
        profile("b", true, true)},
       {false, false, true}},
      {{profile("default-dataset", true, true), profile("a", false, false)}, {false, true}},
      {{profile("default-dataset", true, true)}, {false}},
      {{}, {}},
  };
  // Each case is copied because the normalizing changes the list in place.
  for (auto c : cases) {
    normalize_default_profiles(c.profiles);
    std::vector<bool> got;
    for (const auto& p : c.profiles) got.push_back(p.is_default);
    EXPECT_EQ(got, c.defaults);
  }
}

// The missing "default-dataset" is appended at index 2, after the user's own profile, so existing
// positions stay as they were.
TEST(ProfileRules, RepairRestoresTheFixedFormOfTheBuiltIns) {
  config::GlobalConfig c;
  c.mcp_rag.profiles = {profile("default", true, true), profile("mine", true, false)};
  c.mcp_rag.profiles[0].name = "Renamed";
  EXPECT_TRUE(repair_builtin_mcp_profiles(c));
  ASSERT_EQ(c.mcp_rag.profiles.size(), 3u);
  EXPECT_EQ(c.mcp_rag.profiles[0].name, "Default User Knowledge");
  EXPECT_EQ(c.mcp_rag.profiles[0].endpoint, "/mcp/v1");
  EXPECT_EQ(c.mcp_rag.profiles[2].id, "default-dataset");
  EXPECT_FALSE(repair_builtin_mcp_profiles(c)) << "a second repair changes nothing";
  // An empty list must stay empty, since migrate_legacy_mcp_profile acts on an empty list alone.
  config::GlobalConfig empty;
  empty.mcp_rag.profiles.clear();
  EXPECT_FALSE(repair_builtin_mcp_profiles(empty));
  EXPECT_TRUE(empty.mcp_rag.profiles.empty());
}

TEST(KeyRequestRules, NameBindingAndTarget) {
  EXPECT_EQ(mcp_key_name(std::nullopt), "Default User Knowledge");
  EXPECT_EQ(mcp_key_name(std::string("  ")), "Default User Knowledge");
  EXPECT_EQ(mcp_key_name(std::string(" Team ")), "Team");
  EXPECT_TRUE(is_identity_binding(std::string(64, 'f')));
  EXPECT_FALSE(is_identity_binding(std::string(64, 'F')));
  EXPECT_FALSE(is_identity_binding(std::string(63, 'a')));
  EXPECT_FALSE(read_generated_key({{"rawKey", "k"}}));
  EXPECT_FALSE(read_generated_key({{"rawKey", "k"}, {"keyPrefix", 1}}));

  // The dataset profile stands first and is enabled, so the fallback to "x" shows that it is
  // passed over.
  std::vector<config::McpServerProfile> profiles = {profile("default-dataset", true, false),
                                                    profile("x", true, false)};
  profiles[1].name = "Team";
  EXPECT_EQ(mcp_key_target(profiles, "Team"), &profiles[1]);
  EXPECT_EQ(mcp_key_target(profiles, "Other"), &profiles[1]) << "the active knowledge profile";
  EXPECT_EQ(mcp_key_target(profiles, "Default User Knowledge"), nullptr);
  // With "x" disabled just the dataset profile is enabled, and it does not qualify as the active
  // knowledge profile.
  profiles[1].enabled = false;
  EXPECT_EQ(mcp_key_target(profiles, "Other"), nullptr);
}

}  // namespace
}  // namespace lorvex::remote_knowledge
