// Tests of the turn context operations.
#include "infra/rag/turn_context.h"

#include <gtest/gtest.h>

#include "core/testing/chat_message_fixtures.h"

namespace lorvex::rag {
namespace {

using chat::testing::message;

// The inputs overlap on purpose: the first user message, once its comma and fragment are dropped
// and its scheme and host lowered, equals the first pre-search entry, so the two make one member
// of the set.
TEST(TurnContext, KnownUrlsFromQuestionUserHistoryAndPreSearch) {
  const std::vector<chat::ChatMessage> history = {
      message(chat::ChatRole::user, "see HTTPS://Example.com/a#frag, and more"),
      message(chat::ChatRole::assistant, "try https://assistant.example/x"),
      message(chat::ChatRole::user, "文档见https://docs.example.cn/路径，谢谢"),
  };
  const std::vector<std::string> pre = {"https://example.com/a", "not a url", "ftp://x.example/"};
  const KnownUrlSet urls = collect_known_urls(
      "Read http://news.example.org/story?id=1. Then (http://paren.example/p) ok", history, pre);
  // The assistant's address is absent because of its role, and the ftp entry because of its
  // scheme. The Chinese path ends at the full-width comma and comes out percent-encoded, three
  // bytes to a character.
  const KnownUrlSet want = {"https://example.com/a", "http://news.example.org/story?id=1",
                            "http://paren.example/p", "https://docs.example.cn/%E8%B7%AF%E5%BE%84"};
  EXPECT_EQ(urls, want);
}

TEST(TurnContext, UrlScanEdges) {
  struct Case {
    const char* text;
    std::vector<std::string_view> urls;
  };
  const std::vector<Case> cases = {
      {"no urls here", {}},
      {"http:// alone", {}},
      {"<https://a.example/x>", {"https://a.example/x"}},
      {"'http://q.example' and \"http://d.example\"", {"http://q.example", "http://d.example"}},
      {"[http://b.example/]", {"http://b.example/"}},
      {"《http://c.example/书》", {"http://c.example/书"}},
      {"httphttp://x.example", {"http://x.example"}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_evidence_urls(c.text), c.urls) << c.text;
  EXPECT_EQ(normalize_http_url("  https://Example.COM/p#x  "),
            std::optional<std::string>("https://example.com/p"));
  EXPECT_EQ(normalize_http_url("mailto:a@b.c"), std::nullopt);
  EXPECT_EQ(normalize_http_url("file:///etc/passwd"), std::nullopt);
}

TEST(TurnContext, SkillsAttachmentsAndToolTests) {
  // A local type is enough, because `find_enabled_skill` returns a pointer to the catalogue's
  // value and never looks inside it.
  struct Skill {
    std::string instruction;
  };
  const std::map<std::string, Skill> catalog = {{"writer", {"write well"}}, {"coder", {"code"}}};
  config::ChatConfig settings;
  settings.disabled_skills = {"coder"};
  // The template argument is written out because `Skill` cannot be deduced from a null pointer.
  EXPECT_EQ(find_enabled_skill<Skill>(nullptr, settings, std::string("writer")), nullptr);
  EXPECT_EQ(find_enabled_skill(&catalog, settings, std::nullopt), nullptr);
  EXPECT_EQ(find_enabled_skill(&catalog, settings, std::string("missing")), nullptr);
  EXPECT_EQ(find_enabled_skill(&catalog, settings, std::string("coder")), nullptr);
  const Skill* w = find_enabled_skill(&catalog, settings, std::string("writer"));
  // An assertion rather than an expectation: the test must stop here on null, before the pointer
  // is read.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->instruction, "write well");

  const std::vector<AttachedDocument> docs = {
      {"Plan", "step one", false}, {"Long", "part", true}, {"Empty", "", false}};
  // A document without text still yields its title line and the line break, so the result has one
  // block for each document.
  EXPECT_EQ(render_attached_documents(docs),
            (std::vector<std::string>{"[Document: Plan]\nstep one",
                                      "[Document: Long]\npart\n[content truncated]",
                                      "[Document: Empty]\n"}));

  struct Case {
    std::vector<std::string> names;
    bool fill;
    bool drafting;
  };
  // The last row shows that case matters: "Fill_apply" is not "fill_apply". The `kb_` rows
  // separate the two tests, being drafting tools that neither apply a template nor fill.
  for (const Case& c : std::vector<Case>{{{}, false, false},
                                         {{"web_search", "kb_edit"}, false, true},
                                         {{"fill_apply"}, true, true},
                                         {{"template_apply"}, true, true},
                                         {{"kb_create", "kb_delete"}, false, true},
                                         {{"Fill_apply", "kb_read"}, false, false}}) {
    EXPECT_EQ(offers_template_or_fill(c.names), c.fill);
    EXPECT_EQ(offers_drafting_tools(c.names), c.drafting);
  }
}

}  // namespace
}  // namespace lorvex::rag
