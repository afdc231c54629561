// kb_create and the new-document drafts on a real vault: argument refusals as a table, the
// checks of the draft procedure in their order (title clash, category, scope, pending limit,
// size), the draft rows written, and a library that stays unchanged.
#include "infra/chat/tools/kb_draft_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/chat/tools/new_document_drafts.h"
#include "infra/library/category_store.h"
#include "infra/testing/chat_tools_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::tools {
namespace {

using nlohmann::json;

std::string create_text(const ToolOutcome& out) {
  const auto* t = std::get_if<content::Text>(&out.content);
  return t ? t->text : std::string();
}

class KbCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "k.vault");
    ASSERT_TRUE(vault_);
    exec(
        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('s1', 't', 'x', "
        "'x'), ('s2', 't', 'x', 'x')");
    exec(
        "INSERT INTO local_document (id, title, content_status, created_at, updated_at) VALUES "
        "('d1', '  月球简介 ', 'draft', 't', 't')");
    for (const char* name : {"合同", "发票", "报告"}) {
      auto made = library::create_category(*vault_, name);
      ASSERT_TRUE(made);
      ids_[name] = made->id;
    }
    settings_.vault = vault_;
    settings_.session_id = "s1";
  }

  void exec(std::string_view sql) {
    auto db = vault_->lock_db();
    auto r = db->execute(sql);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  std::int64_t count(std::string_view sql) {
    auto db = vault_->lock_db();
    return db->query_int64(sql).value_or(-1);
  }

  ToolOutcome create(const json& arguments) {
    test::ToolTurn turn({}, settings_);
    const ToolCallContext ctx{nullptr, turn.settings(), "zh-CN", turn.context(),
                              nullptr, turn.cancel(),   6000};
    return tool_.execute(ctx, arguments);
  }

  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::map<std::string, std::string> ids_;
  ToolSettings settings_;
  const KbCreateTool tool_;
};

TEST_F(KbCreate, ArgumentRefusals) {
  const std::string usage =
      R"(参数无效。用法：{"title": "月球简介", "markdown": "# 月球简介\n\n正文……", "category": "已有分类名（可省略）"})";
  const std::string title_rule = "title 需要 1 到 120 个字符";
  const std::string size_rule =
      "单次 markdown 最多 32000 字符：先写前一部分，再用相同的 title 和 append=true 继续";
  const std::pair<json, std::string> cases[] = {
      {json("月球"), usage},
      {json{{"title", "t"}}, usage},
      {json{{"title", "t"}, {"markdown", "m"}, {"append", nullptr}}, usage},
      {json{{"title", "t"}, {"markdown", "m"}, {"extra", 1}}, usage},
      {json{{"title", 3}, {"markdown", "m"}}, usage},
      {json{{"title", "t"}, {"markdown", "m"}, {"category", 5}}, usage},
      {json{{"title", "   "}, {"markdown", "m"}}, title_rule},
      {json{{"title", std::string(121, 'a')}, {"markdown", "m"}}, title_rule},
      {json{{"title", "t"}, {"markdown", " \n\t "}}, "markdown 不能为空"},
      {json{{"title", "t"}, {"markdown", std::string(32001, 'x')}}, size_rule},
  };
  for (const auto& [arguments, text] : cases) {
    SCOPED_TRACE(arguments.dump().substr(0, 120));
    const ToolOutcome out = create(arguments);
    EXPECT_EQ(out.status, ToolStatus::failed);
    EXPECT_EQ(out.code, std::optional<std::string>("invalid_arguments"));
    EXPECT_EQ(create_text(out), text);
  }
  EXPECT_EQ(count("SELECT count(*) FROM chat_create_draft"), 0);
  // The edges themselves pass: 120 characters of title, 32000 of Markdown.
  std::string title;
  for (int i = 0; i < 120; ++i) title += "月";
  EXPECT_EQ(create(json{{"title", title}, {"markdown", std::string(32000, 'x')}}).status,
            ToolStatus::ok);
}

TEST_F(KbCreate, DraftChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> scope;
    json arguments;
    const char* code;
    ToolStatus status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"an existing title, whatever the category",
       {},
       json{{"title", "月球简介"}, {"markdown", "m"}, {"category", "没有"}},
       "already_exists",
       ToolStatus::failed,
       "知识库里已有名为《月球简介》的文档，未创建。要修改它，请用 find_documents 取得句柄，再用 "
       "kb_read_section 和 kb_edit；要另建一篇，请换一个标题"},
      {"an unknown category",
       {},
       json{{"title", "新"}, {"markdown", "m"}, {"category", " 没有 "}},
       "not_found",
       ToolStatus::failed,
       "分类「没有」不存在，不会自动新建。可用分类：发票、合同、报告；也可以不传 category"},
      {"a category outside the scope",
       {"合同"},
       json{{"title", "新"}, {"markdown", "m"}, {"category", "发票"}},
       "out_of_scope",
       ToolStatus::rejected,
       "分类「发票」不在本会话的知识库范围内。可用分类：合同"},
      {"no category in a scope of two",
       {"合同", "发票"},
       json{{"title", "新"}, {"markdown", "m"}},
       "invalid_arguments",
       ToolStatus::failed,
       "本会话的知识库限定了多个分类，请用 category 指定其一：发票、合同"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.category_ids.clear();
    for (const std::string& name : c.scope) settings_.category_ids.push_back(ids_[name]);
    const ToolOutcome out = create(c.arguments);
    EXPECT_EQ(out.code, std::optional<std::string>(c.code));
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(create_text(out), c.text);
  }
  settings_.category_ids.clear();
  settings_.knowledge_scope = 1;  // the remote knowledge base
  const ToolOutcome remote = create(json{{"title", "新"}, {"markdown", "m"}});
  EXPECT_EQ(remote.code, std::optional<std::string>("out_of_scope"));
  EXPECT_EQ(remote.status, ToolStatus::rejected);
  EXPECT_EQ(count("SELECT count(*) FROM chat_create_draft"), 0);
}

TEST_F(KbCreate, CategoriesFromTheArgumentOrTheSingleScope) {
  // The category is found by its key and stored under its own name; a blank category counts as
  // absent, and a scope of one category supplies it.
  auto named =
      create(json{{"title", " 合同模板 "}, {"markdown", "# 甲\n\n乙\n"}, {"category", " 合 同 "}});
  ASSERT_EQ(named.status, ToolStatus::ok) << create_text(named);
  EXPECT_EQ(
      create_text(named),
      "已起草新文档（尚未创建；用户在对话下方的卡片中确认后才会创建）：《合同模板》（分类：合同），"
      "草稿 r1，共 3 行。回答中不要复述全文，只用一两句说明内容，并提醒用户在下方卡片中查看并确认"
      "创建。");
  settings_.category_ids = {ids_["报告"]};
  auto scoped = create(json{{"title", "月球简介 二"}, {"markdown", "x"}, {"category", "  "}});
  ASSERT_EQ(scoped.status, ToolStatus::ok) << create_text(scoped);
  EXPECT_NE(create_text(scoped).find("《月球简介 二》（分类：报告），草稿 r1，共 1 行。"),
            std::string::npos);
  settings_.category_ids.clear();
  auto plain = create(json{{"title", "月球简介X"}, {"markdown", "x"}});
  EXPECT_NE(create_text(plain).find("《月球简介X》，草稿 r1"), std::string::npos)
      << create_text(plain);

  auto db = vault_->lock_db();
  auto st = db->prepare(
      "SELECT title || '|' || category || '|' || markdown FROM chat_create_draft "
      "WHERE session_id = 's1' ORDER BY title");
  ASSERT_TRUE(st);
  std::vector<std::string> rows;
  while (*st->step()) rows.push_back(st->column_text(0));
  EXPECT_EQ(rows, (std::vector<std::string>{"合同模板|合同|# 甲\n\n乙\n", "月球简介 二|报告|x",
                                            "月球简介X||x"}));
}

TEST_F(KbCreate, PendingLimitAppendAndSize) {
  for (const char* title : {"一", "二", "三"}) {
    ASSERT_EQ(create(json{{"title", title}, {"markdown", "A"}}).status, ToolStatus::ok);
  }
  const ToolOutcome fourth = create(json{{"title", "四"}, {"markdown", "A"}});
  EXPECT_EQ(fourth.code, std::optional<std::string>("limit_reached"));
  EXPECT_EQ(fourth.status, ToolStatus::rejected);
  EXPECT_EQ(create_text(fourth), "本会话待创建的新文档已达 3 篇，请先让用户确认创建或放弃");
  // Another session has its own three.
  settings_.session_id = "s2";
  EXPECT_EQ(create(json{{"title", "四"}, {"markdown", "A"}}).status, ToolStatus::ok);
  settings_.session_id = "s1";

  // One of the three again: appended after a line break, revision 2.
  const ToolOutcome appended = create(json{{"title", "二"}, {"markdown", "B"}, {"append", true}});
  ASSERT_EQ(appended.status, ToolStatus::ok);
  EXPECT_NE(create_text(appended).find("《二》，草稿 r2，共 2 行"), std::string::npos);
  // A too large append leaves the stored text as it was.
  const std::string half(300'000, 'x');
  ASSERT_EQ(create(json{{"title", "三"}, {"markdown", half.substr(0, 32000)}}).status,
            ToolStatus::ok);
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(
        create(json{{"title", "三"}, {"markdown", half.substr(0, 32000)}, {"append", true}}).status,
        ToolStatus::ok);
  }
  const std::int64_t before =
      count("SELECT length(markdown) FROM chat_create_draft WHERE title='三'");
  const ToolOutcome too_large =
      create(json{{"title", "三"}, {"markdown", half.substr(0, 32000)}, {"append", true}});
  EXPECT_EQ(too_large.code, std::optional<std::string>("limit_reached"));
  EXPECT_EQ(create_text(too_large), "草稿总长度已达上限，请精简内容");
  EXPECT_EQ(count("SELECT length(markdown) FROM chat_create_draft WHERE title='三'"), before);
  EXPECT_EQ(count("SELECT markdown = 'A' || char(10) || 'B' FROM chat_create_draft WHERE "
                  "title='二'"),
            1);
}

TEST_F(KbCreate, ThroughTheRunnerOnlyADraftIsWritten) {
  const std::int64_t documents = count("SELECT count(*) FROM local_document");
  const std::int64_t versions = count("SELECT count(*) FROM document_version");
  test::ToolTurn turn(build_tool_catalogue({}), settings_);
  turn.run({test::call("kb_create", R"({"title": "潮汐", "markdown": "# 潮汐\n正文"})")});
  ASSERT_EQ(turn.steps().size(), 1u);
  EXPECT_EQ(turn.steps()[0].tool, "kb_create");
  EXPECT_EQ(turn.steps()[0].status, ToolStatus::ok);
  EXPECT_EQ(turn.steps()[0].label, "潮汐 · 7 字");
  EXPECT_EQ(count("SELECT count(*) FROM chat_create_draft WHERE session_id = 's1' AND title = "
                  "'潮汐' AND revision = 1"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM local_document"), documents);
  EXPECT_EQ(count("SELECT count(*) FROM document_version"), versions);
}

TEST(NewDocumentDrafts, AvailableCategoriesText) {
  std::vector<library::CategoryRecord> categories;
  EXPECT_EQ(available_categories_text(categories, {}), "（无）");
  for (int i = 0; i < 25; ++i)
    categories.push_back({"c" + std::to_string(i), "n" + std::to_string(i), 0});
  const std::string all = available_categories_text(categories, {});
  EXPECT_TRUE(all.starts_with("n0、n1、"));
  EXPECT_TRUE(all.ends_with("、n19"));
  const std::vector<std::string> scope = {"c24", "c3", "gone"};
  EXPECT_EQ(available_categories_text(categories, scope), "n3、n24");
  const std::vector<std::string> gone = {"gone"};
  EXPECT_EQ(available_categories_text(categories, gone), "（无）");
}

}  // namespace
}  // namespace lorvex::tools
