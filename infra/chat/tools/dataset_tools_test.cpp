// The dataset and fill tools on a real vault against the fake dataset platform: dataset
// listing, choice and description; blank lists; fills drafted as new documents with each reason
// a blank stays unfilled; and the argument refusals as tables.
#include "infra/chat/tools/dataset_tools.h"

#include <gtest/gtest.h>

#include "infra/chat/store/create_delete_drafts.h"
#include "infra/testing/chat_tools_fixture.h"
#include "infra/testing/fake_dataset_platform_fixture.h"
#include "infra/testing/rag_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::tools {
namespace {

using nlohmann::json;

// Yields an empty string when the outcome carries something other than text, such as passages, so
// a wrong kind of content shows up as a failed comparison and not as an exception.
std::string fill_text(const ToolOutcome& out) {
  const auto* t = std::get_if<content::Text>(&out.content);
  return t ? t->text : std::string();
}

constexpr const char* kTemplate =
    "# 合同\n甲方：{{name}}\n金额：{{金额}}\n日期：______\n| 项目 | {{item}} |\n附件：{{file}}\n"
    "备注：（）\n```\n{{code}}\n```\n";

// Each test gets its own vault and its own fake platform. Members are destroyed in reverse order,
// so the client goes before the platform it talks to, and both holders of the vault go before its
// directory.
class DatasetTools : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = rag::test::new_vault(dir_.path() / "d.vault");
    ASSERT_TRUE(vault_);
    // The session row carries the same id as settings_.session_id below; the tests list and load
    // drafts under that id.
    rag::test::exec_sql(*vault_,
                        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES "
                        "('s1', 't', 'x', 'x')");
    const std::string doc = rag::test::add_document(*vault_, "合同模板");
    (void)rag::test::add_version(*vault_, doc, kTemplate);
    settings_.vault = vault_;
    settings_.session_id = "s1";
    // Blanks may match a field by code or by name: {{name}} is a code here, while {{金额}} is the
    // name of the field coded amount. The upload field matches {{file}} but has a type that cannot
    // be filled.
    platform_.put_object("12", {{"id", "12"},
                                {"code", "customers"},
                                {"name", "客户档案"},
                                {"fields",
                                 {{{"code", "name"}, {"name", "姓名"}, {"type", "text"}},
                                  {{"code", "amount"}, {"name", "金额"}, {"type", "decimal"}},
                                  {{"code", "item"}, {"name", "项目"}, {"type", "text"}},
                                  {{"code", "file"}, {"name", "附件"}, {"type", "upload"}},
                                  {{"code", "date"}, {"name", "日期"}, {"type", "date"}}}}});
    // The name 客户 is contained in 客户档案, so a search alone cannot tell the two datasets apart; only
    // an exact name or code does.
    platform_.put_object(
        "13",
        {{"id", "13"}, {"code", "customer_log"}, {"name", "客户"}, {"fields", json::array()}});
    // The values exercise formatting: 3.0 must come out as 3, the item holds a pipe and a line
    // break that would split a table row, and the file is an object, not plain text.
    platform_.put_record("12", "345",
                         {{"id", "345"},
                          {"displayValue", "张三"},
                          {"data",
                           {{"name", "张三"},
                            {"amount", 3.0},
                            {"item", "A|B\nC"},
                            {"file", {{"name", "a.pdf"}}},
                            {"date", "2026-03-05"}}}});
    client_ = std::make_shared<const dataset::DatasetEndpoint>(platform_.endpoint());
  }

  // Builds a new turn for each call, so nothing held in turn state passes between calls. That is
  // why the tests name the document by its title and not by a handle from an earlier call.
  ToolOutcome run(const Tool& tool, const json& arguments) {
    test::ToolTurn turn({}, settings_);
    const ToolCallContext ctx{nullptr, turn.settings(), "zh-CN", turn.context(),
                              nullptr, turn.cancel(),   6000};
    return tool.execute(ctx, arguments);
  }

  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  ToolSettings settings_;
  dataset::test::FakeDatasetPlatform platform_;
  SharedDatasetClient client_;
};

TEST_F(DatasetTools, LookupListsChoosesAndDescribesDatasets) {
  const DatasetLookupTool lookup(client_);
  // A dataset of spaces counts as absent and is summarized as the list, while an argument object
  // with an unknown key has no summary.
  EXPECT_EQ(lookup.summarize_arguments(json{{"dataset", "  "}}), "数据集列表");
  EXPECT_EQ(lookup.summarize_arguments(json{{"x", 1}}), "");
  const auto listed = run(lookup, json{{"dataset", " "}});
  EXPECT_EQ(
      fill_text(listed),
      "数据集（共 2）：\n客户档案（编码 customers，id 12）\n客户（编码 customer_log，id 13）");
  EXPECT_EQ(listed.note, "用 dataset 指定其中一个，即可查看字段并查找记录。");
  // 客户 matches both by search but only one by name.
  const auto described = run(lookup, json{{"dataset", "客户档案"}, {"keyword", "张"}});
  EXPECT_EQ(described.status, ToolStatus::ok);
  EXPECT_EQ(
      fill_text(described),
      "数据集《客户档案》（编码 customers，id 12）\n字段（共 5 个）：编码 | 名称 | 类型 | "
      "可自动填写\nname | 姓名 | text | 是\namount | 金额 | decimal | 是\nitem | 项目 | text | "
      "是\nfile | 附件 | upload | 否（不支持）\ndate | 日期 | date | 是\n记录（共 1 条，第 1 "
      "页，本页 1 条）：句柄 | 展示值\n12/345 | 张三");
  // The code is matched without regard to case. substr counts bytes, three for each character of
  // this prefix, so 30 bytes cover 数据集《客户》（编码 and end just before the code; the name in 《》 is what
  // identifies the dataset.
  EXPECT_EQ(fill_text(run(lookup, json{{"dataset", "CUSTOMER_LOG"}})).substr(0, 30),
            std::string("数据集《客户》（编码 customer_log").substr(0, 30));
  // A keyword without matches is not an error: the text still carries what precedes the record
  // table and ends with this sentence.
  const auto none = run(lookup, json{{"dataset", "客户档案"}, {"keyword", "李四"}});
  EXPECT_TRUE(fill_text(none).ends_with("\n没有匹配「李四」的记录"));
  const auto missing = run(lookup, json{{"dataset", "订单"}});
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(fill_text(missing),
            "没有名为「订单」的数据集。现有数据集：客户档案（编码 customers，id 12）；客户（编码 "
            "customer_log，id 13）");
  // A negative page, a fractional page, a dataset that is not text and an unknown key all get the
  // same code and usage example.
  for (const json& bad : {json{{"page", -1}}, json{{"page", 1.5}}, json{{"dataset", 3}},
                          json{{"dataset", "a"}, {"other", 1}}}) {
    const auto refused = run(lookup, bad);
    EXPECT_EQ(refused.code, "invalid_arguments") << bad.dump();
    EXPECT_EQ(fill_text(refused), R"(参数无效。用法：{"dataset": "客户档案", "keyword": "张三"})");
  }
  // Client failures reach the model as dataset_failed or unchanged.
  platform_.server().respond([](const json& request) {
    // An RPC error is one of the failures folded into dataset_failed. The responder is replaced
    // last because the lookups above need the platform's normal answers.
    return mcp_client::test::rpc_error(request, -32602, "upstream returned http 404");
  });
  EXPECT_EQ(run(lookup, json::object()).code, "dataset_failed");
}

TEST_F(DatasetTools, ScanListsTheBlanksWithTheirLines) {
  const FillScanTool scan;
  const auto out = run(scan, json{{"document", "合同模板"}});
  // The total is 4 + 1 + 1 = 6: the fenced {{code}} is left out, and the one in the table row
  // counts. ⟦n⟧ marks where blank n stands in its line, so several blanks on a line could be told
  // apart.
  EXPECT_EQ(fill_text(out),
            "《合同模板》共 6 处空白（占位符 4 处、下划线 1 处、括号 1 处），显示第 1–6 处：\n  1 "
            "[占位符 {{name}}] 第 2 行 甲方：⟦1⟧\n  2 [占位符 {{金额}}] 第 3 行 金额：⟦2⟧\n  3 "
            "[下划线] 第 4 行 日期：⟦3⟧\n  4 [占位符 {{item}}] 第 5 行 | 项目 | ⟦4⟧ |\n  5 "
            "[占位符 {{file}}] 第 6 行 附件：⟦5⟧\n  6 [括号] 第 7 行 备注：⟦6⟧");
  // With six blanks, 7 is the first start past the end. It is well formed, so the answer gives the
  // real count and not the usage text.
  EXPECT_EQ(run(scan, json{{"document", "合同模板"}, {"start", 7}}).code, "invalid_arguments");
  EXPECT_EQ(fill_text(run(scan, json{{"document", "合同模板"}, {"start", 7}})),
            "start 超出范围：文档共 6 处空白");
  // Numbering starts at 1, so 0 is refused as malformed, with the usage text, whatever the
  // document holds.
  EXPECT_EQ(fill_text(run(scan, json{{"document", "合同模板"}, {"start", 0}})),
            R"(参数无效。用法：{"document": "D1"})");
  EXPECT_EQ(run(scan, json{{"document", "不存在"}}).code, "not_found");
}

TEST_F(DatasetTools, ApplyFillsARecordIntoANewDocumentDraft) {
  const FillApplyTool apply(client_);
  EXPECT_EQ(apply.summarize_arguments(json{{"document", " 合同模板 "}, {"record", " 12/345 "}}),
            "合同模板 ← 12/345");
  // Blank 3 is an underscore run with no name to match a field, so it needs an assignment. The
  // record handle and the literal are both given with outer spaces, which must not reach the
  // result.
  const auto out = run(apply, json{{"document", "合同模板"},
                                   {"record", " 12/345 "},
                                   {"assign", {{{"blank", 3}, {"value", " 2026|03 "}}}}});
  ASSERT_EQ(out.status, ToolStatus::ok) << fill_text(out);
  // Every blank is accounted for: four filled and two unfilled make the six of the scan. Blank 5
  // has a matching field of an unsupported type, whereas blank 6 has neither a name nor an
  // assignment, hence the two different reasons.
  EXPECT_EQ(fill_text(out),
            "已起草填写后的新文档（尚未创建；用户在对话下方的卡片中确认后才会创建，原文档未改动）："
            "《合同模板 - 张三》，草稿 r1。\n已填写 4 处：#1 name、#2 amount、#3 字面量、#4 item\n"
            "未填写 2 处：\n  #5 [占位符 {{file}}] 第 6 行 附件：⟦5⟧：字段类型不支持自动填写\n  #6 "
            "[括号] 第 7 行 备注：⟦6⟧：没有指定字段");
  auto drafts = chat_store::list_create_drafts(*vault_, "s1");
  ASSERT_TRUE(drafts && drafts->size() == 1u);
  auto draft = chat_store::load_create_draft(*vault_, "s1", (*drafts)[0].id);
  ASSERT_TRUE(draft && *draft);
  // Escaping depends on where the blank stands: the pipe in 2026|03 stays as it is on a plain
  // line, while A|B, line break, C becomes A\|B C inside the table row. Unfilled blanks and the
  // fenced placeholder keep their original text.
  EXPECT_EQ((*draft)->markdown,
            "# 合同\n甲方：张三\n金额：3\n日期：2026|03\n| 项目 | A\\|B C |\n附件：{{file}}\n"
            "备注：（）\n```\n{{code}}\n```\n");
  // Nothing fillable: no draft, each blank with its reason.
  platform_.put_record("12", "346",
                       {{"id", "346"}, {"displayValue", ""}, {"data", json::object()}});
  // The record exists but has no data, so matched fields are empty. That is reported per blank
  // under its own code, not as a missing record.
  const auto nothing = run(apply, json{{"document", "合同模板"}, {"record", "12/346"}});
  EXPECT_EQ(nothing.code, "nothing_filled");
  EXPECT_TRUE(fill_text(nothing).starts_with(
      "没有任何空白被填写，未生成草稿。未填写的原因：\n  #1 [占位符 {{name}}] 第 2 行 "
      "甲方：⟦1⟧：字段为空"))
      << fill_text(nothing);
  // The one draft is from the successful fill above; the attempt that filled nothing added none.
  EXPECT_EQ(chat_store::list_create_drafts(*vault_, "s1")->size(), 1u);
}

// Each refusal must tell the model exactly what to correct, so the texts are compared in full.
TEST_F(DatasetTools, ApplyRefusesBadArgumentsBeforeAnyDatasetCall) {
  const FillApplyTool apply(client_);
  const std::string record_rule =
      "record 必须是 数据集编号/记录编号，例如 12/345，取自 dataset_lookup 的记录表";
  // The record cases cover a wrong separator, an empty half, a second slash, a 21-digit id and
  // full-width digits. The assignment cases cover both or neither of field and value, a field of
  // spaces counting as none, a value one character over 200, a repeated blank, a number past the
  // sixth blank and an unknown field code.
  const std::pair<json, std::string> cases[] = {
      {json{{"document", "合同模板"}, {"record", "12-345"}}, record_rule},
      {json{{"document", "合同模板"}, {"record", "12/"}}, record_rule},
      {json{{"document", "合同模板"}, {"record", "/345"}}, record_rule},
      {json{{"document", "合同模板"}, {"record", "12/34/5"}}, record_rule},
      {json{{"document", "合同模板"}, {"record", std::string(21, '1') + "/3"}}, record_rule},
      {json{{"document", "合同模板"}, {"record", "１２/345"}}, record_rule},
      {json{{"document", "合同模板"},
            {"record", "12/345"},
            {"assign", {{{"blank", 1}, {"field", "name"}, {"value", "x"}}}}},
       "第 1 个空白必须且只能给出 field 或 value 之一"},
      {json{{"document", "合同模板"}, {"record", "12/345"}, {"assign", {{{"blank", 2}}}}},
       "第 2 个空白必须且只能给出 field 或 value 之一"},
      {json{{"document", "合同模板"},
            {"record", "12/345"},
            {"assign", {{{"blank", 2}, {"field", "  "}}}}},
       "第 2 个空白必须且只能给出 field 或 value 之一"},
      {json{{"document", "合同模板"},
            {"record", "12/345"},
            {"assign", {{{"blank", 3}, {"value", std::string(201, 'v')}}}}},
       "第 3 个空白的 value 需要 1 到 200 个字符"},
      {json{{"document", "合同模板"},
            {"record", "12/345"},
            {"assign", {{{"blank", 3}, {"value", "a"}}, {{"blank", 3}, {"value", "b"}}}}},
       "空白编号 3 出现了两次"},
      {json{{"document", "合同模板"},
            {"record", "12/345"},
            {"assign", {{{"blank", 9}, {"value", "a"}}}}},
       "空白编号 9 不存在：文档共 6 处空白，编号从 1 开始"},
      {json{{"document", "合同模板"},
            {"record", "12/345"},
            {"assign", {{{"blank", 1}, {"field", "nope"}}}}},
       "数据集里没有字段「nope」。有效的字段编码：name、amount、item、file、date"},
  };
  for (const auto& [arguments, want] : cases) {
    const auto out = run(apply, arguments);
    EXPECT_EQ(out.code, "invalid_arguments") << arguments.dump();
    EXPECT_EQ(fill_text(out), want) << arguments.dump();
  }
  // Only dynamic_record_get is counted. The unknown-field refusal lists the dataset's field codes,
  // so that case has to read the dataset, but no refused call may go on to fetch the record.
  const auto values = platform_.tool_names();
  EXPECT_EQ(std::count(values.begin(), values.end(), "dynamic_record_get"), 0);
  // The 24 bytes are the eight three-byte characters of 参数无效。用法：, so the usage example after them
  // is left open.
  EXPECT_EQ(fill_text(run(apply, json{{"document", 1}, {"record", "12/345"}})).substr(0, 24),
            std::string("参数无效。用法："));
}

}  // namespace
}  // namespace lorvex::tools
