// kb_edit and kb_delete through the real runner over a real vault: the draft rows each call leaves,
// the refusals that leave them unchanged, and a library that no call ever changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/tools/kb_draft_tools.h"
#include "infra/chat/tools/tool_catalogue.h"
#include "infra/library/document_reads.h"
#include "infra/testing/chat_tools_fixture.h"
#include "infra/testing/knowledge_vault_fixture.h"

namespace lorvex::tools {
namespace {

using nlohmann::json;
using test::call;
using test::ToolTurn;

constexpr std::string_view kPolicy = "Password policy";

class KbEditDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = chat_store::create_chat_session(*kb.vault, {});
    ASSERT_TRUE(s.has_value());
    session = s->id;
    doc = kb.documents.at(std::string(kPolicy));
    version = kb.versions.at(std::string(kPolicy));
  }

  // One call in a fresh turn; its status, failure code and text.
  struct Result {
    chat_store::ChatToolStep step;
    std::string text;
  };
  Result run(std::string_view tool, const json& arguments) {
    ToolTurn t(build_tool_catalogue({}), kb.settings({}, session));
    t.run({call(std::string(tool), arguments.dump())});
    EXPECT_FALSE(t.steps().empty());
    Result r;
    if (!t.steps().empty()) r.step = t.steps().back();
    if (!t.state().result_texts.empty()) r.text = t.state().result_texts.back().text;
    return r;
  }
  // The tool's own checks, without the runner's schema check in front of them.
  std::pair<ToolOutcome, std::string> direct(const Tool& tool, const json& arguments) {
    ToolTurn t(build_tool_catalogue({}), kb.settings({}, session));
    const ToolCallContext ctx{nullptr, t.settings(), "zh-CN", t.context(),
                              nullptr, t.cancel(),   6000};
    ToolOutcome out = tool.execute(ctx, arguments);
    const auto* text = std::get_if<content::Text>(&out.content);
    std::string body = text ? text->text : std::string();
    return {std::move(out), std::move(body)};
  }
  std::optional<chat_store::EditDraft> draft() {
    auto d = chat_store::load_edit_draft(*kb.vault, session, doc);
    EXPECT_TRUE(d.has_value());
    return d ? *d : std::nullopt;
  }
  std::int64_t versions_of_policy() {
    auto db = kb.vault->lock_db();
    return db->query_int64("SELECT COUNT(*) FROM document_version WHERE document_id = ?1", doc)
        .value_or(-1);
  }

  test::KnowledgeVault kb;
  std::string session, doc, version;
};

TEST_F(KbEditDelete, TextEditsBuildOneDraftThatLaterCallsContinue) {
  Result first = run("kb_edit", {{"document", kPolicy},
                                 {"edits", {{{"old_text", "ninety"}, {"new_text", "sixty"}}}}});
  EXPECT_EQ(first.step.status, chat_store::ToolStepStatus::ok) << first.text;
  EXPECT_TRUE(first.text.starts_with(
      "已整理修改方案（未保存；用户在对话下方确认后才会保存到知识库）：《Password policy》，修订 "
      "r1，本次 1 处修改。\n修改后的内容：\n   1| # Password policy\n   2| \n   3| Employees "
      "must reset their password every sixty days."))
      << first.text;
  auto d = draft();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->base_version_id, version);
  EXPECT_EQ(d->revision, 1);
  EXPECT_NE(d->markdown.find("every sixty days"), std::string::npos);

  // A second call edits the draft text (the inserted word is there to be matched), never the
  // committed one; the log keeps both edits for a later replay.
  Result second = run(
      "kb_edit",
      {{"document", kPolicy}, {"edits", {{{"old_text", "sixty days"}, {"new_text", "60 days"}}}}});
  EXPECT_EQ(second.step.status, chat_store::ToolStepStatus::ok) << second.text;
  d = draft();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->revision, 2);
  ASSERT_EQ(d->edits.size(), 2u);
  EXPECT_EQ(d->edits[1].old_text, "sixty days");
  EXPECT_NE(d->markdown.find("every 60 days"), std::string::npos);
  // The library itself is untouched.
  EXPECT_EQ(versions_of_policy(), 1);
  EXPECT_EQ(library::read_version_markdown(*kb.vault, version)->find("sixty"), std::string::npos);

  // Edits that restore the committed text clear the draft.
  Result back = run(
      "kb_edit",
      {{"document", kPolicy}, {"edits", {{{"old_text", "60 days"}, {"new_text", "ninety days"}}}}});
  EXPECT_EQ(back.text, "修改后与原文相同，草稿已清除");
  EXPECT_FALSE(draft());
}

TEST_F(KbEditDelete, LineEditsNeedTheRevisionTheyWereReadAt) {
  const json lines = {
      {"document", kPolicy},
      {"revision", 0},
      {"edits", {{{"from_line", 3}, {"to_line", 3}, {"new_text", "Reset yearly."}}}}};
  Result ok = run("kb_edit", lines);
  EXPECT_EQ(ok.step.status, chat_store::ToolStepStatus::ok) << ok.text;
  auto d = draft();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->markdown,
            "# Password policy\n\nReset yearly.\n\n## Exceptions\n\nService accounts rotate "
            "their keys once a year.\n");
  // The stored log holds an equivalent text edit, unique in the text it was made against.
  ASSERT_EQ(d->edits.size(), 1u);
  EXPECT_NE(d->edits[0].old_text.find("Employees must reset"), std::string::npos);

  Result stale = run("kb_edit", lines);
  EXPECT_EQ(stale.step.reason, "stale_revision");
  EXPECT_EQ(stale.text,
            "行号对应的版本已过期（当前为 r1）。请用 kb_read_section 重新读取，按新的行号和 "
            "revision 再修改，整体未修改");
  EXPECT_EQ(draft()->revision, 1);
}

TEST_F(KbEditDelete, RefusedEditsLeaveEverythingAsItWas) {
  ASSERT_EQ(run("kb_edit", {{"document", kPolicy},
                            {"edits", {{{"old_text", "ninety"}, {"new_text", "sixty"}}}}})
                .step.status,
            chat_store::ToolStepStatus::ok);
  const auto before = draft();
  ASSERT_TRUE(before);
  json twenty_one = json::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back({{"old_text", "x"}, {"new_text", "y"}});
  struct Case {
    const char* name;
    json arguments;
    std::string code;
    std::string text;
  };
  const Case cases[] = {
      {"unknown key",
       {{"document", kPolicy}, {"edits", {{{"old_text", "a"}, {"new_text", "b"}}}}, {"x", 1}},
       "invalid_arguments",
       R"(参数无效。用法：{"document": "D1", "edits": [{"old_text": "原文", "new_text": "新文"}]})"},
      {"mixed forms",
       {{"document", kPolicy},
        {"revision", 1},
        {"edits",
         {{{"old_text", "a"}, {"new_text", "b"}},
          {{"from_line", 1}, {"to_line", 1}, {"new_text", "c"}}}}},
       "invalid_arguments",
       "同一次调用不能混用 old_text 与 from_line 两种修改"},
      {"line edit without revision",
       {{"document", kPolicy}, {"edits", {{{"from_line", 1}, {"to_line", 1}, {"new_text", "c"}}}}},
       "invalid_arguments",
       "按行修改必须带 revision：kb_read_section 结果里 r 后面的数字（已提交版本为 0）"},
      {"no match",
       {{"document", kPolicy},
        {"edits",
         {{{"old_text", "Employees"}, {"new_text", "Staff"}},
          {{"old_text", "absent"}, {"new_text", "z"}}}}},
       "no_match",
       "第 2 处修改的原文在文档中找不到。请先用 kb_read_section "
       "核对原文，注意空白与换行，整体未修改"},
      {"ambiguous",
       {{"document", kPolicy}, {"edits", {{{"old_text", "the"}, {"new_text", "THE"}}}}},
       "ambiguous_match",
       "第 1 处修改的原文在文档中出现不止一次，请加长 old_text 使其唯一，整体未修改"},
      {"bad line range",
       {{"document", kPolicy},
        {"revision", 1},
        {"edits", {{{"from_line", 5}, {"to_line", 99}, {"new_text", "c"}}}}},
       "invalid_arguments",
       "第 1 处修改的行号无效：需要 1 ≤ from_line ≤ to_line ≤ 7（文档共 7 行），整体未修改"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = run("kb_edit", c.arguments);
    EXPECT_EQ(r.step.reason, c.code);
    EXPECT_EQ(r.text, c.text);
    const auto after = draft();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->revision, before->revision);
    EXPECT_EQ(after->markdown, before->markdown);
  }
  // The edit count, checked by the tool itself as well as by the schema.
  const KbEditTool edit;
  for (const json& edits : {json::array(), twenty_one}) {
    auto [out, body] = direct(edit, {{"document", kPolicy}, {"edits", edits}});
    EXPECT_EQ(out.code, "invalid_arguments");
    EXPECT_EQ(body, "edits 需要 1 到 20 处修改");
  }
  EXPECT_EQ(draft()->revision, before->revision);
  EXPECT_EQ(versions_of_policy(), 1);
}

TEST_F(KbEditDelete, AnEditOnANewerVersionConflictsWithThePendingDraft) {
  ASSERT_EQ(run("kb_edit", {{"document", kPolicy},
                            {"edits", {{{"old_text", "ninety"}, {"new_text", "sixty"}}}}})
                .step.status,
            chat_store::ToolStepStatus::ok);
  rag::test::add_version(*kb.vault, doc, "# Password policy\n\nEmployees reset monthly.\n");
  Result r = run("kb_edit", {{"document", kPolicy},
                             {"edits", {{{"old_text", "monthly"}, {"new_text", "weekly"}}}}});
  EXPECT_EQ(r.step.reason, "version_conflict");
  EXPECT_EQ(draft()->base_version_id, version);
}

TEST_F(KbEditDelete, DeleteProposesWithTheVersionItSawAndDeletesNothing) {
  Result r = run("kb_delete", {{"document", kPolicy}, {"reason", "  过时  "}});
  EXPECT_EQ(r.step.status, chat_store::ToolStepStatus::ok) << r.text;
  EXPECT_EQ(
      r.text,
      "已生成删除提议（尚未删除；用户在下方卡片确认后才会生效）：《Password "
      "policy》（原因：过时）。请用极其简短的一两句话作答，告知用户已生成提议并提醒其在下方卡片"
      "中核对并确认，切勿罗列冗长的依据或免责声明列表。");
  {
    auto db = kb.vault->lock_db();
    EXPECT_EQ(db->query_optional_text(
                    "SELECT base_version_id FROM chat_delete_draft WHERE session_id = ?1 AND "
                    "document_id = ?2",
                    session, doc)
                  .value_or(std::nullopt),
              version);
    EXPECT_EQ(
        db->query_optional_text("SELECT reason FROM chat_delete_draft").value_or(std::nullopt),
        "过时");
    EXPECT_EQ(
        db->query_int64("SELECT COUNT(*) FROM local_document WHERE id = ?1", doc).value_or(-1), 1);
  }
  const KbDeleteTool remove;
  auto [too_long, too_long_text] =
      direct(remove, {{"document", kPolicy}, {"reason", std::string(301, 'r')}});
  EXPECT_EQ(too_long.code, "invalid_arguments");
  EXPECT_EQ(too_long_text, "reason 最多 300 个字符");
  EXPECT_EQ(direct(remove, {{"document", kPolicy}, {"reason", std::string(300, 'r')}}).first.status,
            ToolStatus::ok);
  auto [usage, usage_text] = direct(remove, {{"doc", kPolicy}});
  EXPECT_EQ(usage_text, R"(参数无效。用法：{"document": "D1", "reason": "已过时文档"})");
}

}  // namespace
}  // namespace lorvex::tools
