// The knowledge tools through the real runner over a real vault indexed for keyword retrieval:
// what each call returns, what the turn's state gains (citations, handles), and the argument and
// scope refusals.
#include "infra/chat/tools/knowledge_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/tools/document_targets.h"
#include "infra/chat/tools/knowledge_search.h"
#include "infra/chat/tools/tool_catalogue.h"
#include "infra/chat/tools/tool_notices.h"
#include "infra/testing/chat_tools_fixture.h"
#include "infra/testing/knowledge_vault_fixture.h"

namespace lorvex::tools {
namespace {

using test::call;
using test::ToolTurn;

// Drives the knowledge tools by name with JSON text, as a model would, and checks the steps,
// citations, handles and result texts a turn gathers. One vault is built for the whole suite and
// read through `kb_`; tests that change documents or drafts make a vault of their own, so the
// order of the tests does not matter. `turn` starts a turn with the full catalogue, `run` sends
// one call through the runner, and later calls of the same turn see the handles and citations of
// earlier ones. Where the runner would answer first, a test calls `execute` on the tool itself.
class KnowledgeTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kb_ = new test::KnowledgeVault(); }
  static void TearDownTestSuite() {
    delete kb_;
    kb_ = nullptr;
  }

  // One call in a fresh turn (or the given one); the step it left.
  // Per-tool call caps are the runner's concern, not these tests': each call starts uncounted.
  static chat_store::ChatToolStep run(ToolTurn& turn, const std::string& name,
                                      const std::string& arguments) {
    turn.context().call_counts.clear();
    turn.run({call(name, arguments)});
    EXPECT_FALSE(turn.steps().empty());
    // An empty step stands in when the runner left none, since `back()` on an empty list is
    // undefined. The check above is an `EXPECT` because a fatal assertion cannot be used in a
    // function that returns a value.
    return turn.steps().empty() ? chat_store::ChatToolStep{} : turn.steps().back();
  }
  static std::string last_text(ToolTurn& turn) {
    return turn.state().result_texts.empty() ? std::string()
                                             : turn.state().result_texts.back().text;
  }
  static ToolTurn turn(ToolSettings settings) {
    // Raised so that long tests stay below it; the one for reading documents makes nine calls in a
    // single turn.
    settings.per_turn_cap = 100;
    return ToolTurn(build_tool_catalogue({}), std::move(settings));
  }

  // Set only between suite set-up and tear-down; `inline` lets the static pointer be defined
  // inside the class.
  static inline test::KnowledgeVault* kb_ = nullptr;
};

TEST_F(KnowledgeTools, SearchCitesWhatItFindsAndNeverTheSameChunkTwice) {
  ToolTurn t = turn(kb_->settings());
  auto step = run(t, "knowledge_search", R"({"query":"  password reset  "})");
  EXPECT_EQ(step.status, ToolStatus::ok);
  // The blanks around the query are gone from the step's label, which shows that the summary is
  // built from trimmed text.
  EXPECT_EQ(step.label, "password reset");
  ASSERT_GE(t.state().citations.size(), 1u);
  const auto& first = t.state().citations[0].citation;
  EXPECT_EQ(first.ref, 1u);
  EXPECT_EQ(first.document_id, kb_->documents.at("Password policy"));
  EXPECT_NE(first.excerpt.find("ninety days"), std::string::npos) << first.excerpt;
  // The failed document is outside the retrieval scope.
  for (const auto& c : t.state().citations) {
    EXPECT_NE(c.citation.document_id, kb_->documents.at("Retired password memo"));
  }
  // The same search again (other words, same chunks) cites nothing new.
  const std::size_t cited = t.state().citations.size();
  auto again = run(t, "knowledge_search", R"({"query":"password reset ninety"})");
  // The search still finds passages, but their chunks are already cited in this turn, so the step
  // counts no new item and the citation list keeps its length.
  EXPECT_EQ(again.item_count, 0u);
  EXPECT_EQ(t.state().citations.size(), cited);
}

TEST_F(KnowledgeTools, SearchCategoriesNarrowWidenOrAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> scope;
    std::string arguments;
    ToolStatus status;
    std::optional<std::string> reason;
    std::string note_part;  // in the model's texts; empty: none expected
  };
  // A scope is given by category ids while the arguments use names, so the third case sets this id
  // against the name of another category.
  const std::string hr = "cat-hr";
  const Case cases[] = {
      {"a name with blanks and other capitals matches",
       {},
       R"({"query":"password",
        "categories":["  human resources "]})",
       ToolStatus::ok,
       std::nullopt,
       ""},
      {"unknown names are noted and ignored",
       {},
       R"({"query":"password","categories":["Legal",
        "Ops"]})",
       ToolStatus::ok,
       std::nullopt,
       "没有名为“Legal、Ops”的分类，已忽略。可用分类："},
      {"a category outside the scope",
       {hr},
       R"({"query":"销售","categories":["财务"]})",
       ToolStatus::rejected,
       "out_of_scope",
       ""},
      {"a requested category narrows the search away from the hit",
       {},
       R"({"query":"password","categories":["财务"]})",
       ToolStatus::ok,
       std::nullopt,
       "知识库中没有找到与“password”相关的内容"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a turn of its own; otherwise passages cited by an earlier case would be left
    // out of a later one.
    ToolTurn t = turn(kb_->settings(c.scope));
    auto step = run(t, "knowledge_search", c.arguments);
    EXPECT_EQ(step.status, c.status);
    EXPECT_EQ(step.reason, c.reason);
    std::string texts;
    // Texts of the whole turn are joined because the expected part may stand in any of them, not
    // just in the last.
    for (const auto& r : t.state().result_texts) texts += r.text + "\n";
    if (!c.note_part.empty()) {
      EXPECT_NE(texts.find(c.note_part), std::string::npos) << texts;
    }
  }
}

TEST_F(KnowledgeTools, SearchScopeKindsAndLimits) {
  ToolSettings none = kb_->settings();
  none.knowledge_scope = 2;
  ToolCatalogue catalogue = build_tool_catalogue({});
  // The reference points into `catalogue`, which therefore has to live until the last call below.
  const Tool& search = *find_tool(catalogue, "knowledge_search");
  {
    ToolTurn t(build_tool_catalogue({}), none);
    ToolCallContext c{nullptr, t.settings(), "zh-CN", t.context(), nullptr, t.cancel(), 6000};
    // Called without the runner, so the refusal seen here is the one `search_knowledge` makes
    // before it touches the vault.
    auto out = search.execute(c, nlohmann::json{{"query", "password"}});
    EXPECT_EQ(out.code, "out_of_scope");
    EXPECT_EQ(out.status, ToolStatus::rejected);
  }
  ToolSettings remote = kb_->settings();
  remote.knowledge_scope = 1;
  std::vector<std::size_t> asked;
  // A copy of the fixture's record, so the fake remote search does not leak into the shared
  // settings. The pointer is kept to change the record again further down.
  auto data = std::make_shared<KnowledgeScopeData>(*remote.scope_data);
  data->remote_search =
      [&](std::string_view,
          std::size_t k) -> std::expected<std::vector<rag::ContextPassage>, RemoteSearchFailure> {
    // Notes the limit the search was asked for, which tells a limit bounded before the request
    // from a result cut after it.
    asked.push_back(k);
    // A limit of 2 is the signal for a refused key; the table of limits below asks for 5, 1 and 8
    // and so does not trip it.
    if (k == 2) return std::unexpected(RemoteSearchFailure::unauthorized);
    // Ten passages come back whatever was asked, so the counts of 5, 1 and 8 below can only come
    // from the cut to the limit.
    std::vector<rag::ContextPassage> out(10);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].chunk_ids = {"remote-" + std::to_string(i)};
      out[i].content = "remote passage " + std::to_string(i);
    }
    return out;
  };
  remote.scope_data = data;
  ToolTurn t(build_tool_catalogue({}), remote);
  ToolCallContext c{nullptr, t.settings(), "zh-CN", t.context(), nullptr, t.cancel(), 6000};
  // Limit: absent 5, 0 gives 1, 20 gives 8; categories are not used remotely.
  const std::pair<const char*, std::size_t> limits[] = {
      {R"({"query":"q"})", 5},
      {R"({"query":"q","limit":0})", 1},
      {R"({"query":"q","limit":20,"categories":["Nowhere"]})", 8}};
  for (const auto& [arguments, expected] : limits) {
    auto out = search.execute(c, nlohmann::json::parse(arguments));
    ASSERT_TRUE(std::holds_alternative<content::Passages>(out.content)) << arguments;
    EXPECT_EQ(std::get<content::Passages>(out.content).passages.size(), expected) << arguments;
    // Even the unknown category "Nowhere" leaves no notice, because a remote search returns before
    // category names are looked at.
    EXPECT_FALSE(out.note.has_value());
  }
  EXPECT_EQ(asked, (std::vector<std::size_t>{5, 1, 8}));
  auto refused = search.execute(c, nlohmann::json{{"query", "q"}, {"limit", 2}});
  EXPECT_EQ(refused.code, "unauthorized");
  EXPECT_EQ(refused.status, ToolStatus::failed);
  // The turn's settings share this record through `scope_data`, so clearing the function here is
  // seen by the next call without building a new turn.
  data->remote_search = nullptr;
  auto missing = search.execute(c, nlohmann::json{{"query", "q"}});
  EXPECT_EQ(missing.code, "retrieval_failed");
}

// Every tool refuses arguments that do not read, with its usage example.
TEST_F(KnowledgeTools, ArgumentsThatDoNotReadGiveTheUsageExample) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* usage_part;
  };
  const Case cases[] = {
      {"knowledge_search", R"({"query":"   "})", R"("limit": 5})"},
      {"knowledge_search", R"({"query":"x","limt":3})", R"("limit": 5})"},
      {"knowledge_search", R"({"query":"x","categories":"财务"})", R"("limit": 5})"},
      {"knowledge_search", R"({"query":"x","categories":null})", R"("limit": 5})"},
      {"knowledge_search", R"({"query":"x","limit":1.5})", R"("limit": 5})"},
      {"knowledge_search", R"(["x", [], -1])", R"("limit": 5})"},
      {"find_documents", R"({"limit":3})", "updated_after（YYYY-MM-DD）"},
      {"find_documents", R"({"query":"  ","status":""})", "updated_after（YYYY-MM-DD）"},
      {"find_documents", R"({"updated_after":"2024-5-1"})", "updated_after（YYYY-MM-DD）"},
      {"find_documents", R"({"updated_after":"2024/05/01"})", "updated_after（YYYY-MM-DD）"},
      {"document_outline", R"({"document":"  "})", "D1 或文档标题"},
      {"document_outline", R"({"document":"D1","page":2})", "D1 或文档标题"},
      {"answer_question", R"({"question":" ","options":[{"key":"A","text":"x"}]})",
       R"("key": "A")"},
      {"answer_question", R"({"question":"q","options":[{"key":"A"}]})", R"("key": "A")"},
      {"answer_question", R"({"question":"q","options":[{"key":"A","text":"t","why":1}]})",
       R"("key": "A")"},
      {"table_query", R"({"table":"x","filters":[{"column":"金额","op":"eq","value":5}]})",
       R"("groupBy": ["列"])"},
      {"table_query", R"({"table":"x","colour":"red"})", R"("groupBy": ["列"])"},
      {"kb_read_section", R"({"document":"D1","start_line":0})", R"("line_count": 120})"},
      {"kb_read_section", R"({"document":"D1","line_count":0})", R"("line_count": 120})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    // A fresh turn for each case keeps `back()` in `run` on the step of this call and not of an
    // earlier one.
    ToolTurn t = turn(kb_->settings());
    // The runner's schema check may refuse first; both must answer invalid_arguments.
    auto step = run(t, c.tool, c.arguments);
    EXPECT_EQ(step.reason, "invalid_arguments");
    EXPECT_EQ(step.status, ToolStatus::failed);
    // The tool's own reader refuses the same arguments, with the usage example.
    ToolCatalogue catalogue = build_tool_catalogue({});
    const Tool& tool = *find_tool(catalogue, c.tool);
    ToolCallContext ctx{nullptr, t.settings(), "zh-CN", t.context(), nullptr, t.cancel(), 6000};
    // `execute` skips the schema check, so this pass shows that the tool's own reader refuses the
    // arguments even if the schema were loosened.
    auto out = tool.execute(ctx, nlohmann::json::parse(c.arguments));
    EXPECT_EQ(out.code, "invalid_arguments");
    ASSERT_TRUE(std::holds_alternative<content::Text>(out.content));
    const std::string& text = std::get<content::Text>(out.content).text;
    EXPECT_TRUE(text.starts_with("参数无效。用法：")) << text;
    EXPECT_NE(text.find(c.usage_part), std::string::npos) << text;
    // Arguments that do not read have no summary (a malformed date reads; it fails later).
    if (std::string_view(c.arguments).find("updated_after") == std::string_view::npos) {
      EXPECT_EQ(tool.summarize_arguments(nlohmann::json::parse(c.arguments)), "");
    }
  }
}

TEST_F(KnowledgeTools, FindDocumentsHandsOutHandlesThatLaterCallsUse) {
  ToolTurn t = turn(kb_->settings());
  auto step = run(t, "find_documents", R"({"query":"password"})");
  EXPECT_EQ(step.status, ToolStatus::ok);
  ASSERT_EQ(t.state().documents.size(), 1u);  // the failed memo is out of scope
  // Handles are numbered in the order documents are first found in the turn, so this first one is
  // D1 and the next new document D2.
  EXPECT_EQ(t.state().documents[0].handle, "D1");
  EXPECT_EQ(t.state().documents[0].version_id, kb_->versions.at("Password policy"));
  EXPECT_TRUE(
      last_text(t).starts_with("D1  《Password policy》 分类：Human Resources 状态：parsed "
                               "更新："))
      << last_text(t);
  // A category word finds documents by their category name; known documents keep their handle.
  run(t, "find_documents", R"({"query":"resources","limit":0})");
  EXPECT_EQ(t.state().documents.size(), 1u);
  run(t, "find_documents", R"({"category":"财务"})");
  ASSERT_EQ(t.state().documents.size(), 2u);
  EXPECT_EQ(t.state().documents[1].handle, "D2");
  // Lists the parsed documents in scope: two already have handles from the calls above, so only
  // the travel handbook is added, as D3.
  run(t, "find_documents", R"({"status":"parsed","limit":20})");
  ASSERT_EQ(t.state().documents.size(), 3u) << last_text(t);
  ASSERT_EQ(t.state().documents.size(), 3u);
  EXPECT_EQ(t.state().documents[2].document_id, kb_->documents.at("Travel handbook"));
  EXPECT_EQ(t.state().documents[2].handle, "D3");
  auto none = run(t, "find_documents", R"({"updated_after":"2999-01-01"})");
  EXPECT_EQ(none.status, ToolStatus::ok);
  // Finding nothing is a normal result with a text of its own, not a failure.
  EXPECT_EQ(last_text(t), "没有找到符合条件的文档");
  auto today = run(t, "find_documents", R"({"updated_after":"2000-13-45"})");
  // "2000-13-45" has the right shape but is no real day, and it is still accepted: the shape is
  // what the reader checks. It sorts before the three documents' dates, so all three are returned.
  EXPECT_EQ(today.item_count, 3u);

  // A remote knowledge base has no documents to list.
  ToolSettings remote = kb_->settings();
  remote.knowledge_scope = 1;
  ToolTurn r = turn(remote);
  // Through the runner the tool does not exist for a remote scope; the direct call below reaches
  // the tool's own scope check, which gives a different code.
  EXPECT_EQ(run(r, "find_documents", R"({"query":"password"})").reason, "unknown_tool");
  ToolCatalogue catalogue = build_tool_catalogue({});
  ToolCallContext ctx{nullptr, r.settings(), "zh-CN", r.context(), nullptr, r.cancel(), 6000};
  auto refused =
      find_tool(catalogue, "find_documents")->execute(ctx, nlohmann::json{{"query", "password"}});
  EXPECT_EQ(refused.code, "out_of_scope");
  EXPECT_EQ(refused.status, ToolStatus::rejected);
}

TEST_F(KnowledgeTools, ReadDocumentReadsOnByHandleAndAroundAPassage) {
  ToolTurn t = turn(kb_->settings());
  run(t, "find_documents", R"({"query":"travel"})");
  ASSERT_EQ(t.state().documents.size(), 1u);
  auto first = run(t, "read_document", R"({"document":" d1 ","count":2})");
  EXPECT_EQ(first.status, ToolStatus::ok);
  // The handle matches whatever its case, but the label keeps the caller's spelling and loses only
  // the blanks.
  EXPECT_EQ(first.label, "d1");
  ASSERT_EQ(t.state().citations.size(), 2u);
  const std::string note = last_text(t);
  EXPECT_TRUE(note.starts_with("D1 共 ")) << note;
  EXPECT_TRUE(note.ends_with("，下一段起点 start=2")) << note;
  // "共" takes 3 bytes in UTF-8 and the blank 1, so the number starts 4 bytes after the match;
  // `stoul` stops at the first character that is not a digit.
  const std::size_t total = static_cast<std::size_t>(std::stoul(note.substr(note.find("共 ") + 4)));
  // Passages 0 to 2 are cited by the calls below, so with more than 4 in all the last one, at
  // index 4 or later, is still new when it is read.
  ASSERT_GT(total, 4u);

  // Around passage [2]: its neighbours before were shown already, so only later chunks come.
  auto around = run(t, "read_document", R"({"passage":2,"before":3,"after":1})");
  EXPECT_EQ(around.status, ToolStatus::ok) << around.reason.value_or("") << last_text(t);
  EXPECT_EQ(around.label, "[2]");
  // Passage [2] is index 1. Asking for 3 before it reaches only index 0, which is cited like [2]
  // itself, and 1 after it gives index 2: one new citation, from 2 to 3.
  ASSERT_EQ(t.state().citations.size(), 3u);
  // Reading to the end, then past it.
  run(t, "read_document",
      R"({"document":"D1","start":)" + std::to_string(total - 1) + R"(,"count":4})");
  // Four passages are asked for but one is left, so the read stops at the end and the note gives
  // no next start.
  EXPECT_EQ(last_text(t), "D1 共 " + std::to_string(total) + " 段，已读到末尾");
  run(t, "read_document", R"({"document":"D1","start":)" + std::to_string(total) + "}");
  // A start equal to the total is one past the last index: nothing is read, and the note says so
  // in other words than after a read that reached the end.
  EXPECT_EQ(last_text(t), "D1 共 " + std::to_string(total) + " 段，已读完");

  struct Case {
    const char* arguments;
    std::optional<std::string> reason;
    std::string text;
  };
  // The last two cases are the two ways to break the choice between `passage` and `document`: both
  // given, and neither.
  const Case refusals[] = {
      {R"({"passage":99})", "not_found", "没有编号为 [99] 的参考资料"},
      {R"({"document":"D7"})", "not_found", "没有名为 D7 的文档句柄，请先用 find_documents 查找"},
      {R"({"passage":1,"document":"D1"})", "invalid_arguments", ""},
      {R"({})", "invalid_arguments", ""},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.arguments);
    auto step = run(t, "read_document", c.arguments);
    EXPECT_EQ(step.reason, c.reason);
    // The text is compared only where a case states one; for the argument errors the reason is
    // enough.
    if (!c.text.empty()) {
      EXPECT_EQ(last_text(t), c.text);
    }
  }
}

TEST_F(KnowledgeTools, OutlineAndSummary) {
  ToolTurn t = turn(kb_->settings());
  // The word is also part of "Retired password memo", yet the title resolves to one document,
  // because the failed memo is outside the scope.
  run(t, "document_outline", R"({"document":"password"})");
  EXPECT_EQ(last_text(t),
            "《Password policy》目录大纲：\n#Password policy [行 1]\n  ##Exceptions [行 5]");
  auto plain = run(t, "document_outline", R"({"document":"季度"})");
  // A document without headings is found all the same, so the step is degraded with a reason
  // instead of failed.
  EXPECT_EQ(plain.status, ToolStatus::degraded);
  EXPECT_EQ(plain.reason, "outline_unavailable");
  EXPECT_NE(last_text(t).find("无可用的结构化大纲"), std::string::npos);
  auto missing = run(t, "document_outline", R"({"document":"Retired"})");
  // An unknown title is answered with advice to call `find_documents`, and the step still counts
  // as ok.
  EXPECT_EQ(missing.status, ToolStatus::ok);
  EXPECT_EQ(last_text(t), "未找到文档 \"Retired\"，请先使用 find_documents 获取文档句柄");

  run(t, "vault_summary", "{}");
  const std::string summary = last_text(t);
  // Four documents are counted here, one more than the three that `find_documents` can list.
  EXPECT_TRUE(summary.starts_with("知识库总览：共 4 篇文档，1 个表格\n\n分类分布：")) << summary;
  EXPECT_NE(summary.find("\n  Human Resources：2 篇"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\n  未分类：1 篇"), std::string::npos) << summary;
  // The heading says 5 even though this vault has four documents; the number is the cap of the
  // list, not its length.
  EXPECT_NE(summary.find("\n\n最近更新的 5 篇：\n  《"), std::string::npos) << summary;
  EXPECT_NE(summary.find("《Travel handbook》 分类：未分类 更新："), std::string::npos) << summary;
}

TEST_F(KnowledgeTools, TableQueryComputesExactlyOrListsTheTables) {
  ToolTurn t = turn(kb_->settings());
  // A blank table name is not refused: it asks for the list of tables, which gives the names and
  // columns a later query needs.
  auto listed = run(t, "table_query", R"({"table":"  "})");
  EXPECT_EQ(listed.status, ToolStatus::ok);
  EXPECT_TRUE(last_text(t).starts_with("可用的表（用 table 参数按名称或标题指定）：\n- "))
      << last_text(t);
  EXPECT_NE(last_text(t).find("（文档《季度销售》，3 行）列：地区、金额"), std::string::npos)
      << last_text(t);
  // The sort key names the aggregate as function and column, `sum(金额)`. That text holds a bracket
  // followed by a quotation mark, which would end a plain raw string early; hence the `J`
  // delimiter.
  auto summed = run(t, "table_query",
                    R"J({"table":"按地区的金额","groupBy":["地区"],"aggregates":[{"fn":"sum",)J"
                    R"J("column":"金额"}],"orderBy":[{"key":"sum(金额)","desc":true}]})J");
  EXPECT_EQ(summed.status, ToolStatus::ok);
  ASSERT_EQ(t.state().citations.size(), 1u);
  const auto& cited = t.state().citations[0];
  // The computed result is cited like a passage but under a kind of its own, with the table's
  // document as its source.
  EXPECT_EQ(cited.kind, CitationKind::table_result);
  EXPECT_EQ(cited.citation.document_id, kb_->documents.at("季度销售"));
  EXPECT_TRUE(cited.citation.excerpt.starts_with("【表格计算结果】")) << cited.citation.excerpt;
  EXPECT_NE(cited.citation.excerpt.find("华北 | 150"), std::string::npos) << cited.citation.excerpt;
  // The schema refuses a limit over 50 before the tool runs; the tool itself leaves the limit to
  // the engine, which names its refusal.
  ToolCatalogue catalogue = build_tool_catalogue({});
  ToolCallContext ctx{nullptr, t.settings(), "zh-CN", t.context(), nullptr, t.cancel(), 6000};
  auto limits = find_tool(catalogue, "table_query")
                    ->execute(ctx, nlohmann::json{{"table", "金额"}, {"limit", 51}});
  EXPECT_EQ(limits.code, "invalid_arguments");
  ASSERT_TRUE(std::holds_alternative<content::Text>(limits.content));
  const std::string& refusal = std::get<content::Text>(limits.content).text;
  // A refused calculation keeps the heading of a computed result and names the code, so the model
  // reads that no exact figure exists.
  EXPECT_TRUE(refusal.starts_with("【表格计算结果】表：")) << refusal;
  EXPECT_TRUE(
      refusal.ends_with("；计算失败（TABLE_QUERY_LIMITS）：超出查询条数、分组列、聚合、排序或条"
                        "数的上限。该统计无法精确给出。"))
      << refusal;
}

TEST_F(KnowledgeTools, AnswerQuestionPoolsTheSearchesAndAddsItsInstruction) {
  ToolSettings settings = kb_->settings();
  // Both intents run the same question, as the closing instruction is worded differently for
  // solving.
  for (ToolIntent intent : {ToolIntent::open, ToolIntent::solve}) {
    settings.tool_intent = intent;
    ToolTurn t = turn(settings);
    auto step = run(t, "answer_question",
                    R"({"question":"How often is the password reset?","options":[{"key":"A",)"
                    R"("text":"every ninety days"},{"key":"B","text":"once a year"}]})");
    EXPECT_EQ(step.status, ToolStatus::ok);
    ASSERT_FALSE(t.state().citations.empty());
    std::set<std::string> chunks;
    for (const auto& c : t.state().citations) {
      // `insert` reports false for an id seen before, so this fails if the pooled searches cite
      // one chunk twice, in one passage or across several.
      for (const auto& id : c.citation.chunk_ids) EXPECT_TRUE(chunks.insert(id).second) << id;
    }
    const std::string note = last_text(t);
    // Sizes are in bytes, with 3 for a Chinese character, and pin the length of the whole
    // instruction; rewording either text means updating its number here.
    EXPECT_EQ(note.size(), intent == ToolIntent::solve ? 568u : 356u);
    // The opening differs by one character: the open form says to use only (仅) the numbered
    // passages, the solving form leaves that word out.
    EXPECT_TRUE(note.starts_with(intent == ToolIntent::solve ? "请依据上列编号内容"
                                                             : "请仅依据上列编号内容"));
  }
  ToolTurn t = turn(kb_->settings());
  run(t, "answer_question", R"({"question":"zebra quantum"})");
  // Without evidence the instruction is left out and this single text takes its place.
  EXPECT_EQ(last_text(t), "知识库中没有找到与该题相关的内容");
}

TEST_F(KnowledgeTools, TargetsResolveHandlesAndTitles) {
  struct Case {
    const char* name;
    std::string reference;
    std::string document;  // expected title; empty: a failure
    std::optional<std::string> code;
    std::string text;
  };
  const Case cases[] = {
      {"a handle, lower-cased and padded", " d1 ", "Password policy", std::nullopt, ""},
      {"a title in corner marks", " 《Travel handbook》 ", "Travel handbook", std::nullopt, ""},
      {"a piece of a title", "销售", "季度销售", std::nullopt, ""},
      {"only quotation marks", "\"'", "", "not_found",
       "没有名为 \"' 的文档句柄或标题，请先用 find_documents 查找，或写出完整的文档标题"},
      {"a title outside the scope", "Retired", "", "not_found",
       "没有名为 Retired 的文档句柄或标题，请先用 find_documents 查找，或写出完整的文档标题"},
      {"several titles", "o", "", "not_found",
       "「o」匹配多篇文档：Password policy、Travel handbook。请写出完整的文档标题"},
  };
  ToolTurn t = turn(kb_->settings());
  // Hands out D1 for the password policy, which the first case refers to; without this call the
  // turn would know no handle.
  run(t, "find_documents", R"({"query":"password"})");
  ToolCallContext ctx{nullptr, t.settings(), "zh-CN", t.context(), nullptr, t.cancel(), 6000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = resolve_target_document(ctx, c.reference);
    if (c.document.empty()) {
      ASSERT_FALSE(target.has_value());
      // The failures repeat the reference as it was written, down to the bare quotation marks. For
      // "o", which two titles in scope contain, the text names both instead of picking one.
      EXPECT_EQ(target.error().code, c.code);
      ASSERT_TRUE(std::holds_alternative<content::Text>(target.error().content));
      EXPECT_EQ(std::get<content::Text>(target.error().content).text, c.text);
    } else {
      ASSERT_TRUE(target.has_value());
      EXPECT_EQ(target->document_id, kb_->documents.at(c.document));
      EXPECT_EQ(target->version_id, kb_->versions.at(c.document));
    }
  }
  // A handle stops working once its document has a newer version; its title still resolves.
  test::KnowledgeVault own;
  // This part adds a version to a document, so it works on a vault of its own and leaves the
  // shared one as the other tests expect it.
  ToolTurn u(build_tool_catalogue({}), own.settings());
  u.run({call("find_documents", R"({"query":"password"})")});
  // Comes after the handle was given out on purpose of the order: D1 stays tied to the version it
  // was found with, and the new version makes it stale.
  const std::string newer =
      rag::test::add_version(*own.vault, own.documents.at("Password policy"), "# Password\n");
  ToolCallContext uctx{nullptr, u.settings(), "zh-CN", u.context(), nullptr, u.cancel(), 6000};
  auto stale = resolve_target_document(uctx, "D1");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "out_of_scope");
  auto by_title = resolve_target_document(uctx, "Password policy");
  ASSERT_TRUE(by_title.has_value());
  // A title is looked up afresh, so it leads to the version just added.
  EXPECT_EQ(by_title->version_id, newer);
}

TEST_F(KnowledgeTools, SectionReadingNumbersTheCommittedTextOrTheCurrentDraft) {
  test::KnowledgeVault own;
  auto session = chat_store::create_chat_session(*own.vault, {});
  ASSERT_TRUE(session.has_value());
  // The settings carry the session id because drafts are stored per session; the draft saved below
  // is found through it.
  ToolTurn t(build_tool_catalogue({}), own.settings({}, session->id));
  t.run({call("kb_read_section", R"({"document":"Password policy","line_count":2})")});
  EXPECT_EQ(last_text(t),
            "《Password policy》已提交版本 r0，第 1-2 行 / 共 7 行\n   1| # Password policy\n   2| "
            "\n下一段 start_line=3");
  EXPECT_EQ(t.steps().back().label, "Password policy L1");
  t.run({call("kb_read_section", R"({"document":"Password policy","find":"e"})")});
  EXPECT_TRUE(last_text(t).starts_with(
      "《Password policy》已提交版本 r0，共 7 行，3 行包含「e」：\n   3| Employees"))
      << last_text(t);
  t.run({call("kb_read_section", R"({"document":"Password policy","start_line":99})")});
  // A start beyond the end is moved back to the last line, 99 to 7, and no next start follows
  // because nothing is left.
  EXPECT_EQ(last_text(t),
            "《Password policy》已提交版本 r0，第 7-7 行 / 共 7 行\n   7| Service accounts rotate "
            "their keys once a year.");
  // A draft made from the current version is what the line numbers refer to.
  ASSERT_TRUE(
      chat_store::save_edit_draft(*own.vault, session->id, own.documents.at("Password policy"),
                                  own.versions.at("Password policy"), "line one\nline two\n", {})
          .has_value());
  t.run({call("kb_read_section", R"({"document":"Password policy","find":"two"})")});
  // The draft replaces the committed text as the source: 2 lines in all instead of 7, and the
  // heading says that they are not committed.
  EXPECT_EQ(last_text(t),
            "《Password policy》草稿 r1（未提交），共 2 行，1 行包含「two」：\n   2| line two");
}

}  // namespace
}  // namespace lorvex::tools
