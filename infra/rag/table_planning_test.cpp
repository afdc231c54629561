// Tests of table candidates, table rows and passages, the planning prompt and plan execution,
// on a real vault whose tables the indexing writes put into the sidecar.
#include "infra/rag/table_planning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/table/query_error.h"
#include "infra/library/stored_text.h"
#include "infra/rag/index_writes.h"
#include "infra/rag/table_index.h"
#include "infra/testing/rag_fixture.h"

namespace lorvex::rag {
namespace {

// Checks the path from candidates through prompt and plan to results on a two-table sheet that the
// fixture writes to a vault, and the parsing, ranking and prompt functions without one. The
// expected values follow from the sheet: the Orders table starts at byte 10 and the Staff table at
// byte 161, so a passage's range decides which tables it hits, and East adds up to 10 + 2 = 12
// against 5.5 for West. Editing the sheet can shift these offsets and sums.
const std::string kSheet =
    "# Orders\n\n| Region | Amount | Day |\n|---|---|---|\n| East | 10 | 2026-03-01 |\n"
    "| West | 5.5 | 2026-03-02 |\n| East | 2 | 2026-03-09 |\n| Total | 17.5 | |\n\n"
    "## Staff\n\n| Name | Team |\n|---|---|\n| Ann | A |\n| Bob | B |\n";

// Gives each test its own vault with one document, whose single chunk and two tables go in through
// write_document_chunks. After that the document counts as indexed, which the scope fallback test
// relies on.
class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::ScopedHome>(dir_.path() / "home");
    vault_ = test::new_vault(dir_.path() / "v.vault");
    // A fatal failure in SetUp keeps the test body from running, so the tests dereference vault_
    // without checking it.
    ASSERT_NE(vault_, nullptr);
    doc_ = test::add_document(*vault_, "Ledger");
    ver_ = test::add_version(*vault_, doc_, kSheet);
    ChunkToWrite c;
    c.content = kSheet;
    c.end_byte = kSheet.size();
    c.terms = build_chunk_terms(c);
    ASSERT_TRUE(write_document_chunks(*vault_, doc_, ver_, std::vector<ChunkToWrite>{c},
                                      extract_tables_for_index(kSheet))
                    .has_value());
  }
  // Makes a passage on the fixture's version and leaves its content empty, as selection reads only
  // the version, range, score, title and chunk ids.
  ContextPassage passage(std::uint64_t start, std::uint64_t end, float score, std::string title,
                         std::vector<std::string> chunks) {
    ContextPassage p;
    p.document_id = doc_;
    p.version_id = ver_;
    p.title = std::move(title);
    p.start_byte = start;
    p.end_byte = end;
    p.score = score;
    p.chunk_ids = std::move(chunks);
    return p;
  }
  // Declared first so that it is destroyed last: members go in reverse order, so the vault is
  // released before the directory that holds its file.
  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
  std::string doc_;
  std::string ver_;
};

// The first two ranges end before byte 161 and hit only Orders; the third covers both tables.
// Orders therefore takes score and title from the 0.8 passage and chunk ids from all three, with
// c2 once, while Staff has only what the third gives.
TEST_F(Tables, CandidatesFromOverlappingPassages) {
  const std::vector<ContextPassage> ps = {passage(0, 30, 0.4f, "low", {"c1", "c2"}),
                                          passage(20, 60, 0.8f, "high", {"c2", "c3"}),
                                          passage(0, kSheet.size(), 0.1f, "all", {"c9"})};
  auto c = select_table_candidates(*vault_, ps, {}, "anything");
  ASSERT_TRUE(c.has_value()) << c.error().detail;
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].label, "T1");
  EXPECT_EQ((*c)[0].name, "Orders");
  EXPECT_EQ((*c)[0].score, 0.8f);
  EXPECT_EQ((*c)[0].title, "high");
  EXPECT_EQ((*c)[0].chunk_ids, (std::vector<std::string>{"c1", "c2", "c3", "c9"}));
  EXPECT_EQ((*c)[1].label, "T2");
  EXPECT_EQ((*c)[1].name, "Staff");
  EXPECT_EQ((*c)[1].score, 0.1f);
  EXPECT_FALSE((*c)[0].profile.empty());
}

// The question holds staff and team, the name and a header of one table, and no term of Orders, so
// a single table comes back.
TEST_F(Tables, ScopeFallbackByTermsNeedsASucceededJob) {
  auto by_terms = select_table_candidates(*vault_, {}, {}, "how many staff per team?");
  ASSERT_TRUE(by_terms.has_value());
  ASSERT_EQ(by_terms->size(), 1u);
  EXPECT_EQ((*by_terms)[0].name, "Staff");
  EXPECT_EQ((*by_terms)[0].label, "T1");
  EXPECT_EQ((*by_terms)[0].title, "Ledger");
  EXPECT_EQ((*by_terms)[0].score, 0.0f);
  EXPECT_TRUE((*by_terms)[0].chunk_ids.empty());
  // No matching term gives an empty list and not an error.
  EXPECT_TRUE(select_table_candidates(*vault_, {}, {}, "is it warm outside")->empty());
  // The same words matched above, so the empty result comes from the job status alone.
  test::exec_sql(*vault_, "UPDATE rag.rag_index_job SET status = 'failed'");
  EXPECT_TRUE(select_table_candidates(*vault_, {}, {}, "staff team")->empty());
}

TEST(TableTerms, RankingRules) {
  const std::vector<TableTerms> tables = {
      {"ab", "", {"id", "金额"}}, {"Sales", "季度", {"Region", "Amount"}}, {"x", "", {"region"}}};
  // "ab" and "id" are two ASCII characters: never terms. "金额" is.
  EXPECT_EQ(rank_tables_by_terms("AB id 金额", tables), (std::vector<std::size_t>{0}));
  // Sales matches by its name and two headers for 3, the last table by its one header for 1; its
  // name x is too short to count.
  EXPECT_EQ(rank_tables_by_terms("sales amount by REGION", tables),
            (std::vector<std::size_t>{1, 2}));
  EXPECT_TRUE(rank_tables_by_terms("nothing", tables).empty());
}

// A scale out of range falls back to 0 without failing the parse: -1 is negative, and 4294967296
// is one more than 32 bits can hold. A wrong name or type does fail it.
TEST(TableColumns, ParseRules) {
  auto ok = parse_table_columns(
      R"([{"name":"A","type":"number","percent":true,"scale":2},{"name":"B","type":"text","scale":-1},{"name":"C","type":"date","scale":4294967296}])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->header_names, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(ok->column_types[0], (table::ColumnType{table::ColumnKind::Number, true, 2}));
  EXPECT_EQ(ok->column_types[1], (table::ColumnType{table::ColumnKind::Text, false, 0}));
  EXPECT_EQ(ok->column_types[2].scale, 0u);
  auto empty = parse_table_columns("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->header_names.empty());
  for (const char* bad : {"", "{}", R"([{"name":"A","type":"string"}])",
                          R"([{"name":1,"type":"text"}])", R"([{"type":"text"}])", R"([1])"}) {
    EXPECT_FALSE(parse_table_columns(bad).has_value()) << bad;
  }
}

TEST_F(Tables, RowsLoadAndPassages) {
  auto c = select_table_candidates(
      *vault_, std::vector<ContextPassage>{passage(0, 30, 0.5f, "t", {})}, {}, "q");
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->empty());
  auto loaded = load_table_rows(*vault_, (*c)[0]);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().detail;
  EXPECT_EQ(loaded->alias, "T1");
  EXPECT_EQ(loaded->columns, (std::vector<std::string>{"Region", "Amount", "Day"}));
  // The Total row is loaded along with the three data rows and is told apart by its summary flag.
  EXPECT_EQ(loaded->rows.size(), 4u);
  EXPECT_TRUE(loaded->rows.back().summary);

  VersionTextCache cache;
  ContextPassage p = table_passage(*vault_, cache, (*c)[0]);
  EXPECT_TRUE(p.content.starts_with("| Region | Amount | Day |"));
  EXPECT_TRUE(std::isinf(p.score) && p.score > 0);

  // Rows JSON followed by a line break loads; by anything else it fails. A missing row fails.
  TableCandidate broken = (*c)[0];
  // Overwrites the rows of one table in their stored encoding. The database handle ends with the
  // lambda, so it is gone before load_table_rows uses the vault. A failed ASSERT in here leaves
  // only the lambda, not the test.
  auto set_rows = [&](const std::string& json) {
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->execute("UPDATE rag.rag_table SET rows = ?1 WHERE id = ?2",
                            library::encode_stored_text(json), broken.id)
                    .has_value());
  };
  set_rows("[[1,0,[\"East\",\"1\",\"\"]]]\n");
  EXPECT_TRUE(load_table_rows(*vault_, broken).has_value());
  set_rows("[[1,0,[\"East\",\"1\",\"\"]]]x");
  EXPECT_FALSE(load_table_rows(*vault_, broken).has_value());
  // This row has 2 in the second place, where the row that loads has 0, and one cell for three
  // columns.
  set_rows("[[1,2,[\"East\"]]]");
  EXPECT_FALSE(load_table_rows(*vault_, broken).has_value());
  broken.id = "gone";
  EXPECT_FALSE(load_table_rows(*vault_, broken).has_value());

  // A removed version or a range ending inside a character gives empty content, same range.
  TableCandidate elsewhere = (*c)[0];
  elsewhere.version_id = "no-such-version";
  ContextPassage q = table_passage(*vault_, cache, elsewhere);
  EXPECT_TRUE(q.content.empty());
  EXPECT_EQ(q.start_byte, elsewhere.start_byte);
  // Seeding the cache supplies a version text without storing a version. The two characters take
  // three bytes each, so an end at byte 4 falls inside the second.
  cache["cjk"] = std::string("表格");
  TableCandidate inside = (*c)[0];
  inside.version_id = "cjk";
  inside.start_byte = 0;
  inside.end_byte = 4;
  EXPECT_TRUE(table_passage(*vault_, cache, inside).content.empty());
}

// The seven columns written out and the fillers c7 to c60 make 61, one more than get a line of
// their own, so c60 must move to the closing list of names.
TEST(TablePrompt, ColumnLinesAndLimits) {
  nlohmann::json columns = nlohmann::json::array();
  columns.push_back({{"name", "金额"},
                     {"type", "number"},
                     {"percent", false},
                     {"scale", 2},
                     {"min", "1.50"},
                     {"max", "9.00"},
                     {"nulls", 1}});
  // Without scale, min and max the line shows 0 decimals and a range with both sides blank.
  columns.push_back({{"name", "占比"}, {"type", "number"}, {"percent", true}});
  columns.push_back(
      {{"name", "日期"}, {"type", "date"}, {"min", "2026-01-01"}, {"max", "2026-02-01"}});
  nlohmann::json top = nlohmann::json::array();
  // Each entry is an array such as ["v0", 8]; with eight of them the line must stop after two and
  // end in an ellipsis.
  for (int i = 0; i < 8; ++i) top.push_back({"v" + std::to_string(i), 8 - i});
  columns.push_back({{"name", "客户"}, {"type", "text"}, {"distinct", 12}, {"top", top}});
  columns.push_back(
      {{"name", "备注"}, {"type", "text"}, {"distinct", 20000}, {"distinctCapped", true}});
  columns.push_back({{"name", "标记"}, {"type", "bool"}});
  columns.push_back({{"name", "空"}, {"type", "empty"}, {"nulls", 3}});
  for (int i = 7; i < 61; ++i)
    columns.push_back({{"name", "c" + std::to_string(i)}, {"type", "bool"}});
  TableCandidate c;
  c.label = "T1";
  c.name = "订单";
  c.caption = "三月";
  c.title = "账本";
  // With no summaryRowCount in the profile, the head line must show 0.
  c.profile = nlohmann::json{{"rowCount", 40}, {"columns", columns}}.dump();
  auto prompt = table_plan_prompt("各客户金额合计？", std::vector<TableCandidate>{c});
  ASSERT_TRUE(prompt.has_value());
  const std::string want_head =
      "T1 表：订单（三月）；文档：《账本》；数据行 40 行；合计行 0 行\n"
      "- 金额｜数值，2 位小数｜范围 1.50 ~ 9.00｜空值 1\n"
      "- 占比｜数值（百分比），0 位小数｜范围  ~ \n"
      "- 日期｜日期｜范围 2026-01-01 ~ 2026-02-01\n"
      "- 客户｜文本｜12 个不同值：v0(8)、v1(7)、…\n"
      "- 备注｜文本｜超过 10000 个不同值\n"
      "- 标记｜布尔\n"
      "- 空｜全空｜空值 3\n";
  EXPECT_NE(prompt->find("【可用表格】\n" + want_head), std::string::npos) << *prompt;
  EXPECT_NE(prompt->find("- c59｜布尔\n其余列：c60\n\n【问题】\n各客户金额合计？"),
            std::string::npos);
  EXPECT_TRUE(prompt->starts_with("你是表格查询规划器。"));
  EXPECT_FALSE(prompt->ends_with("\n"));

  c.profile = "not json";
  EXPECT_FALSE(table_plan_prompt("q", std::vector<TableCandidate>{c}).has_value());
}

TEST(TablePlan, AnswersBecomePlansOrFailures) {
  struct Case {
    const char* answer;
    TablePlan::Kind kind;
    std::size_t queries;
    // Compared only for cases of kind failure; in the others P just fills the field.
    table::TableQueryError failure;
  };
  const auto P = table::TableQueryError::TABLE_QUERY_PARSE;
  const auto L = table::TableQueryError::TABLE_QUERY_LIMITS;
  const auto B = table::TableQueryError::TABLE_QUERY_BAD_VALUE;
  const std::string q = R"({"table":"T1","aggregates":[{"fn":"count"}]})";
  // Four queries are one over the limit of three. The string must outlive cases, which keeps only
  // a pointer into it.
  const std::string four = R"({"queries":[)" + q + "," + q + "," + q + "," + q + "]}";
  const std::vector<Case> cases = {
      {"好的，结果如下 {\"queries\":[]}", TablePlan::Kind::queries, 0, P},
      {"no json at all", TablePlan::Kind::failure, 0, P},
      {"{\"queries\":[", TablePlan::Kind::failure, 0, P},
      {"</think>\n{\"queries\":[{\"table\":\"T1\",\"aggregates\":[{\"fn\":\"count\"}]}]}",
       TablePlan::Kind::queries, 1, P},
      {four.c_str(), TablePlan::Kind::failure, 0, L},
      {R"({"queries":[{"table":"T1","filters":[{"column":"日期","op":"between","values":["2026-03-01"]}]}]})",
       TablePlan::Kind::failure, 0, B},
      {R"({"queries":[],"extra":1})", TablePlan::Kind::failure, 0, P},
  };
  for (const Case& c : cases) {
    const TablePlan plan = read_table_plan(clean_model_answer(c.answer));
    EXPECT_EQ(plan.kind, c.kind) << c.answer;
    if (c.kind == TablePlan::Kind::queries) EXPECT_EQ(plan.queries.size(), c.queries) << c.answer;
    if (c.kind == TablePlan::Kind::failure) EXPECT_EQ(plan.failure, c.failure) << c.answer;
  }
  EXPECT_EQ(clean_model_answer("  </think>  x </ds_safety>\n y"), "y");
}

TEST_F(Tables, PlanningAndExecution) {
  auto c = select_table_candidates(
      *vault_, std::vector<ContextPassage>{passage(0, kSheet.size(), 0.5f, "Ledger", {"k"})}, {},
      "q");
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->size(), 2u);

  std::string answer;
  bool stop = false;
  std::optional<ModelCallError> error;
  ModelCallRequest seen;
  // Captures by reference, so changing answer, stop or error between rounds changes the next
  // reply, and seen holds the last request.
  ModelCall round =
      [&](const ModelCallRequest& r) -> std::expected<ModelCallReply, ModelCallError> {
    seen = r;
    if (error) return std::unexpected(*error);
    return ModelCallReply{answer, stop, 10};
  };
  // Starting above zero shows that the 10 tokens of the reply are added and not assigned.
  std::uint64_t usage = 5;
  // Three queries: an unknown label, a valid sum per region and an unknown column.
  answer =
      R"~({"queries":[{"table":"T5","aggregates":[{"fn":"count"}]},{"table":"T1","groupBy":["Region"],"aggregates":[{"fn":"sum","column":"Amount"}],"orderBy":[{"key":"sum(Amount)","desc":true}]},{"table":"T1","aggregates":[{"fn":"sum","column":"Nope"}]}]})~";
  auto plan = plan_table_queries(round, usage, "sum by region", *c);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(usage, 15u);
  EXPECT_EQ(seen.max_output_tokens, std::optional<std::uint32_t>(512));
  EXPECT_EQ(seen.temperature, std::optional<float>(0.0f));
  auto results = run_table_queries(*vault_, *plan, *c);
  ASSERT_TRUE(results.has_value());
  // T5 is dropped; the unknown column gets a failure block.
  ASSERT_EQ(results->size(), 2u);
  EXPECT_NE((*results)[0].text.find("12"), std::string::npos) << (*results)[0].text;
  EXPECT_NE((*results)[0].text.find("5.5"), std::string::npos) << (*results)[0].text;
  EXPECT_EQ((*results)[1].text,
            "【表格计算结果】表：Orders；计算失败（TABLE_QUERY_UNKNOWN_COLUMN）：引用的列名不存在。"
            "该统计无法精确给出。");
  EXPECT_EQ((*results)[0].passage.chunk_ids, std::vector<std::string>{"k"});

  // An unusable answer: one failure block per candidate.
  answer = "抱歉";
  // The reply holds no JSON, so both tables get the parse failure; index 1 is Staff, the second
  // candidate.
  plan = plan_table_queries(round, usage, "q", *c);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->kind, TablePlan::Kind::failure);
  results = run_table_queries(*vault_, *plan, *c);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_NE((*results)[1].text.find("表：Staff；计算失败（TABLE_QUERY_PARSE）"), std::string::npos);

  // Stopped: no plan and no results. Failed call: its own error.
  stop = true;
  // answer still holds the unusable text, yet the kind is none and not failure, since a stopped
  // reply is not parsed.
  plan = plan_table_queries(round, usage, "q", *c);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->kind, TablePlan::Kind::none);
  EXPECT_TRUE(run_table_queries(*vault_, *plan, *c)->empty());
  error = ModelCallError{"CHAT_PROVIDER_FAILED", "x"};
  auto failed = plan_table_queries(round, usage, "q", *c);
  ASSERT_FALSE(failed.has_value());
  // std::get throws if the variant holds the storage error, so this also checks which kind of
  // error came back.
  EXPECT_EQ(std::get<ModelCallError>(failed.error()).code, "CHAT_PROVIDER_FAILED");
}

}  // namespace
}  // namespace lorvex::rag
