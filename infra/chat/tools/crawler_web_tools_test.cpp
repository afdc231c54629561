// The crawler, web and template tools: plans written only after every check, status lines and
// stops, searches and fetches limited to the addresses the turn knows, and the template tools
// over a scripted template service and without an account.
#include <gtest/gtest.h>

#include "infra/chat/tools/crawler_tools.h"
#include "infra/chat/tools/template_tools.h"
#include "infra/chat/tools/web_tools.h"
#include "infra/crawler/crawler_transitions.h"
#include "infra/testing/chat_tools_fixture.h"
#include "infra/testing/fake_dataset_platform_fixture.h"
#include "infra/testing/rag_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::tools {
namespace {

using nlohmann::json;

// Returns an empty string when the outcome holds something other than text, such as web results,
// so a wrong content type shows up as a failed comparison and not as an exception.
std::string outcome_text(const ToolOutcome& out) {
  const auto* t = std::get_if<content::Text>(&out.content);
  return t ? t->text : std::string();
}

// Each test gets a new vault with two sessions. The turn runs as s1, and s2 stands for another
// conversation, so the tests can tell the session's own jobs from foreign ones.
class ToolsOnVault : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = rag::test::new_vault(dir_.path() / "t.vault");
    ASSERT_TRUE(vault_);
    rag::test::exec_sql(*vault_,
                        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES "
                        "('s1', 't', 'x', 'x'), ('s2', 't', 'x', 'x')");
    settings_.vault = vault_;
    settings_.session_id = "s1";
    // The owner field, of type user, is there to be refused: the plan test names it and expects it
    // among the fields the crawl cannot fill.
    platform_.put_object(
        "12", {{"id", "12"},
               {"code", "News"},
               {"name", "新闻"},
               {"fields",
                {{{"code", "title"}, {"name", "标题"}, {"type", "text"}, {"required", true}},
                 {{"code", "link"}, {"name", "链接"}, {"type", "text"}},
                 {{"code", "owner"}, {"name", "Owner"}, {"type", "user"}}}}});
    // The code differs from that of dataset 12 only in case and the name is empty. So "NEWS"
    // matches both, and the messages that list the two names end in "新闻, " with nothing after the
    // comma.
    platform_.put_object("13",
                         {{"id", "13"}, {"code", "news"}, {"name", ""}, {"fields", json::array()}});
    client_ = std::make_shared<const dataset::DatasetEndpoint>(platform_.endpoint());
  }
  // Builds a new turn for each call from settings_ and allowed_ as they stand at that moment. A
  // test changes what the next call sees by assigning to these members first.
  ToolOutcome run(const Tool& tool, const json& arguments) {
    test::ToolTurn turn({}, settings_);
    turn.state().allowed_urls = allowed_;
    const ToolCallContext ctx{nullptr, turn.settings(), "zh-CN", turn.context(),
                              nullptr, turn.cancel(),   6000};
    return tool.execute(ctx, arguments);
  }
  // Counts the plans of the whole vault, whatever their session, so a plan written under the wrong
  // session would be noticed too.
  std::int64_t plans() { return rag::test::count(*vault_, "SELECT count(*) FROM crawler_plan"); }

  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  ToolSettings settings_;
  std::set<std::string> allowed_;
  dataset::test::FakeDatasetPlatform platform_;
  std::shared_ptr<const dataset::DatasetEndpoint> client_;
};

TEST_F(ToolsOnVault, APlanIsWrittenOnlyWhenEveryCheckPasses) {
  // The 5 is the window used when a call names none: the first accepted plan below passes no
  // window_minutes and reports 5 minutes.
  const CrawlerPlanTool tool(client_, 5);
  // An empty text means that just the code is compared for that case.
  struct Case {
    json arguments;
    std::string code;
    std::string text;
  };
  // The limits are tested from both sides: a goal of 2001 characters and a window of 61 minutes
  // fail here, while 2000 and 60 are accepted after the loop. Where the expected text stops at the
  // colon, the comparison is still exact, so no detail may follow it.
  const Case cases[] = {
      {json{{"goal", "g"}, {"x", 1}}, "invalid_arguments",
       R"(参数无效。用法：{"goal": "采集最近的行业新闻", "dataset": "新闻", "fields": ["title"], "window_minutes": 5})"},
      {json{{"goal", "g"}, {"window_minutes", -1}}, "invalid_arguments", ""},
      {json{{"goal", "  "}}, "invalid_arguments", "无法创建采集计划（CRAWLER_INVALID_PLAN）："},
      {json{{"goal", std::string(2001, 'g')}}, "invalid_arguments",
       "无法创建采集计划（CRAWLER_INVALID_PLAN）："},
      {json{{"goal", "g"}}, "invalid_arguments",
       "无法创建采集计划（CRAWLER_INVALID_PLAN）：the account has several datasets, name one of: "
       "新闻, "},
      {json{{"goal", "g"}, {"dataset", "NEWS"}}, "invalid_arguments",
       "无法创建采集计划（CRAWLER_INVALID_PLAN）：more than one dataset is named NEWS: 新闻, "},
      {json{{"goal", "g"}, {"dataset", "订单"}}, "invalid_arguments",
       "无法创建采集计划（CRAWLER_DATASET_UNAVAILABLE）：no dataset is named 订单"},
      {json{{"goal", "g"}, {"dataset", "12"}, {"fields", {"owner", "nope"}}}, "invalid_arguments",
       "无法创建采集计划（CRAWLER_INVALID_PLAN）：fields the crawl cannot fill: owner, nope"},
      {json{{"goal", "g"}, {"dataset", "12"}, {"fields", json::array()}}, "invalid_arguments",
       "无法创建采集计划（CRAWLER_INVALID_PLAN）："},
      {json{{"goal", "g"}, {"dataset", "12"}, {"fields", {"link"}}}, "invalid_arguments",
       "无法创建采集计划（CRAWLER_INVALID_PLAN）：the dataset requires fields the crawl cannot "
       "fill: 标题"},
      {json{{"goal", "g"}, {"dataset", "新闻"}, {"window_minutes", 61}}, "crawler_window_range",
       "无法创建采集计划（crawler_window_range）："},
  };
  for (const auto& c : cases) {
    const auto out = run(tool, c.arguments);
    EXPECT_EQ(out.code, c.code) << c.arguments.dump();
    if (!c.text.empty()) EXPECT_EQ(outcome_text(out), c.text) << c.arguments.dump();
  }
  // One count after the loop covers all the refusals together: a single plan written by a refused
  // call would make it 1.
  EXPECT_EQ(plans(), 0);
  // With no fields named, the plan takes title and link and leaves out owner, which it cannot
  // fill.
  const auto made = run(tool, json{{"goal", std::string(2000, 'g')}, {"dataset", "新闻"}});
  ASSERT_EQ(made.status, ToolStatus::ok) << outcome_text(made);
  EXPECT_TRUE(
      outcome_text(made).ends_with("：数据集《新闻》，字段 标题（必填）、链接，时长 5 分钟。"))
      << outcome_text(made);
  // The name 标题 and the code title lead to the same field. The plan keeps both entries, so the
  // field is listed twice and duplicates are not merged.
  const auto twice = run(
      tool,
      json{
          {"goal", "g"}, {"dataset", "12"}, {"fields", {"标题", "title"}}, {"window_minutes", 60}});
  EXPECT_TRUE(outcome_text(twice).ends_with("字段 标题（必填）、标题（必填），时长 60 分钟。"));
  EXPECT_EQ(plans(), 2);
  // The window picks out the first plan, since the second has 60 minutes. The literal fixes the
  // stored form exactly, with its key names and their order, so a change to the stored format
  // fails here.
  EXPECT_EQ(
      rag::test::text(*vault_, "SELECT fields_json FROM crawler_plan WHERE window_minutes = 5"),
      R"([{"code":"title","name":"标题","ty":"text","required":true,"writable":true,"choices":[]},)"
      R"({"code":"link","name":"链接","ty":"text","required":false,"writable":true,"choices":[]}])");
  // A queued job of the session blocks further plans.
  rag::test::exec_sql(*vault_,
                      "INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, "
                      "goal, window_minutes, deadline_at, created_at, updated_at) SELECT 'j1', id, "
                      "'s1', 'queued', 'n', 'g', 5, '2999-01-01T00:00:00.000Z', "
                      "'2026-01-01T00:00:00.000Z', 'u' FROM crawler_plan LIMIT 1");
  // The same kind of call, a goal and a dataset without fields, succeeded above, so the refusal
  // can come only from the queued job.
  const auto busy = run(tool, json{{"goal", "g"}, {"dataset", "12"}});
  EXPECT_EQ(busy.code, "CRAWLER_BUSY");
  EXPECT_EQ(outcome_text(busy), "当前会话已有采集任务在运行，请等待结束或先停止它。");
}

TEST_F(ToolsOnVault, StatusReportsAJobAndStopAsksTheScheduler) {
  const CrawlerStatusTool status;
  EXPECT_EQ(outcome_text(run(status, json::object())), "当前会话没有采集任务。");
  // The summary treats a blank job_id as if it were absent. The call itself does not: further
  // down, a blank id is answered with "no such job" and not with the session's job.
  EXPECT_EQ(status.summarize_arguments(json{{"job_id", "  "}}), "采集状态");
  rag::test::exec_sql(*vault_,
                      "INSERT INTO crawler_plan (id, session_id, goal, dataset_object_id, "
                      "dataset_name, fields_json, window_minutes, created_at, expires_at) VALUES "
                      "('p1', 's2', 'g', '12', '新闻', '[]', 5, 'c', 'e'), ('p2', 's1', 'g', '12', "
                      "'新闻', '[]', 5, 'c', 'e')");
  // The finished job belongs to s2 and has its deadline in the past. The running one belongs to
  // s1, the session of the turn.
  rag::test::exec_sql(
      *vault_,
      "INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, goal, "
      "window_minutes, deadline_at, records_created, pages_fetched, error_code, created_at, "
      "updated_at) VALUES ('other', 'p1', 's2', 'completed', '新闻', '找新闻', 5, "
      "'2000-01-01T00:00:00.000Z', 2, 3, 'CRAWLER_LIMIT_REACHED', 'c', 'u'), ('mine', 'p2', 's1', "
      "'running', '新闻', '找新闻', 5, '2999-01-01T00:00:00.000Z', 0, 0, NULL, 'c', 'u')");
  // The id is trimmed, and a job of another session can be read when its id is given. A deadline
  // already past shows as 0 minutes left, not as a negative number, and the counters left out of
  // the insert show as 0.
  EXPECT_EQ(outcome_text(run(status, json{{"job_id", " other "}})),
            "采集任务 other：状态 completed；数据集《新闻》；目标：找新闻；截止时间 "
            "2000-01-01T00:00:00.000Z（剩余约 0 分钟）；已抓取 3 页、新建 2 条、更新 0 条、跳过 0 "
            "条；搜索 0 次、模型调用 0 次。最近错误：CRAWLER_LIMIT_REACHED。");
  EXPECT_EQ(outcome_text(run(status, json{{"job_id", " "}})), "没有这个采集任务。");
  // Without an id the tool picks the job of the turn's session, so it reports mine and not other.
  EXPECT_TRUE(outcome_text(run(status, json::object())).starts_with("采集任务 mine：状态 running"));

  std::vector<std::string> stopped;
  // Starts as success, so stop requests are accepted until a test step assigns an error.
  std::expected<void, crawler::CrawlerError> answer;
  // The callback captures by reference, so a later change to answer reaches the same tool without
  // building it again.
  const CrawlerStopTool stop(
      [&](std::string_view id) -> std::expected<void, crawler::CrawlerError> {
        stopped.emplace_back(id);
        return answer;
      });
  // Before the settings carry a crawl job, an unknown id is refused without asking the callback:
  // stopped holds no entry for this call when it is checked below.
  EXPECT_EQ(outcome_text(run(stop, json{{"job_id", "nope"}})), "当前会话没有正在运行的采集任务。");
  settings_.crawl_job_marker = 1;
  settings_.crawl_job_id = "mine";
  // Once the settings name a job, an id that matches no job falls back to it: "nope" stops mine.
  // The id of an existing job is passed on as given, so the next call stops other.
  EXPECT_EQ(outcome_text(run(stop, json{{"job_id", "nope"}})),
            "已请求停止采集：当前页面处理完毕后结束。");
  EXPECT_EQ(outcome_text(run(stop, json{{"job_id", "other"}})),
            "已请求停止采集：当前页面处理完毕后结束。");
  EXPECT_EQ(stopped, (std::vector<std::string>{"mine", "other"}));
  answer = std::unexpected(crawler::CrawlerError{"CRAWLER_NOT_FOUND", {}});
  EXPECT_EQ(outcome_text(run(stop, json::object())), "没有这个采集任务。");
  // Not found is put into words, while this code must reach the outcome unchanged.
  answer = std::unexpected(crawler::CrawlerError{"CRAWLER_VAULT_CLOSED", {}});
  EXPECT_EQ(run(stop, json::object()).code, "CRAWLER_VAULT_CLOSED");
}

// Answers the query "fail" with a quota error and other queries with one fixed result. It also
// keeps the last query and locale, which shows what the tool really passed on after trimming.
class ScriptedSearch final : public web_search::WebSearchService {
 public:
  std::expected<std::vector<chat::WebSnippet>, web_search::WebSearchError> search(
      std::string_view query, std::string_view locale) const override {
    last = std::string(query) + "|" + std::string(locale);
    if (query == "fail") return std::unexpected(web_search::WebSearchError::quota_exceeded);
    return std::vector<chat::WebSnippet>{{0, "T", "https://a.test/x", "s", "a.test", "2026"}};
  }
  // Mutable because search is const in the interface and still has to record its call.
  mutable std::string last;
};

TEST_F(ToolsOnVault, WebToolsSearchAndFetchOnlyKnownAddresses) {
  auto service = std::make_shared<ScriptedSearch>();
  const WebSearchTool search(service);
  EXPECT_EQ(search.provider("zh-CN"), "bocha");
  EXPECT_EQ(search.provider("en-US"), "serper");
  // A bare JSON string is accepted as the query, not just a record. Its spaces are gone when the
  // service sees it, and the locale is the one that run puts into the context.
  const auto found = run(search, json("  tides "));
  const auto* results = std::get_if<content::WebResults>(&found.content);
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(results->results[0].source_name, "a.test");
  EXPECT_EQ(service->last, "tides|zh-CN");
  // An unknown key is tolerated here, while the fetch tool below refuses the call for one.
  EXPECT_EQ(run(search, json{{"query", "q"}, {"extra", 1}}).status, ToolStatus::ok);
  // Three kinds of unusable input: a string that starts like a record but does not parse, a blank
  // query, and a number.
  for (const json& bad : {json("{not json"), json{{"query", "  "}}, json(3)}) {
    EXPECT_EQ(run(search, bad).code, "invalid_arguments") << bad.dump();
  }
  const auto failed = run(search, json{{"query", "fail"}});
  EXPECT_EQ(failed.status, ToolStatus::degraded);
  EXPECT_EQ(outcome_text(failed), "联网搜索失败（quota_exceeded）");

  // The fetcher would refuse these hosts anyway; the turn's address set refuses them first.
  config::WebSearchConfig off;
  off.enabled = false;
  const WebFetchTool fetch(std::make_shared<const web_search::PageFetcher>(off));
  allowed_ = {"https://known.test/page"};
  // The whole address must be known. Another host is blocked, and so is the known host and path
  // under another scheme.
  EXPECT_EQ(run(fetch, json{{"url", "https://other.test/"}}).code, "blocked_url");
  EXPECT_EQ(run(fetch, json{{"url", "ftp://known.test/page"}}).code, "blocked_url");
  EXPECT_EQ(run(fetch, json{{"url", "https://known.test/page"}, {"x", 1}}).code,
            "invalid_arguments");
  // A known address with another fragment passes the set and reaches the fetcher, whose own
  // rules answer (here: web access is off in its settings).
  const auto passed = run(fetch, json{{"url", " https://known.test/page#part "}});
  // The leading space is trimmed as well, or the address would not have matched the set.
  EXPECT_NE(passed.code, "blocked_url");
  EXPECT_EQ(passed.code, "disabled");
}

// The ids choose the behaviour: template 99 has no readable detail, template 13 has forbidden
// records, and records 1 and 2 render to unusable results. The other ids succeed.
class ScriptedTemplates final : public TemplateService {
 public:
  std::expected<TemplatePage, std::string> list_templates(const std::optional<std::string>& keyword,
                                                          std::uint32_t,
                                                          std::uint32_t) const override {
    if (keyword && *keyword == "无") return TemplatePage{};
    // The total of 3 is larger than the two rows, so that the listing has to say how many it
    // shows.
    return TemplatePage{
        3, {{"12", "劳动合同", "员工", {"姓名", "日期"}}, {"13", "劳动合同模板", "员工", {}}}};
  }
  std::expected<TemplateDetail, std::string> get_template(const std::string& id) const override {
    if (id == "99") return std::unexpected(std::string("REMOTE_FAILURE"));
    return TemplateDetail{id, "劳动合同", "员工"};
  }
  std::expected<TemplateRecordPage, std::string> list_records(const std::string& id,
                                                              const std::optional<std::string>&,
                                                              std::uint32_t,
                                                              std::uint32_t) const override {
    if (id == "13") return std::unexpected(std::string("PERMISSION_DENIED"));
    return TemplateRecordPage{9, {{"345", "张三"}}};
  }
  std::expected<std::vector<RenderedTemplate>, std::string> render(
      const std::string&, const std::vector<std::string>& ids) const override {
    // Record 1 renders to white space alone. Record 2 has content but also lists problems, which
    // must win over the content.
    if (ids[0] == "1") return std::vector<RenderedTemplate>{{"1", "", "  ", {}}};
    if (ids[0] == "2") return std::vector<RenderedTemplate>{{"2", "", "x", {"缺少字段", "格式"}}};
    return std::vector<RenderedTemplate>{{ids[0], "", "# 合同\n张三", {}}};
  }
};

TEST_F(ToolsOnVault, TemplateToolsListRenderAndAskForSignInWithoutAnAccount) {
  auto scripted = std::make_shared<const ScriptedTemplates>();
  const TemplateLookupTool lookup(scripted);
  const TemplateApplyTool apply(scripted);
  EXPECT_EQ(
      outcome_text(run(lookup, json::object())),
      "知识库模板（共 3，当前显示前 2 个）：\n- 《劳动合同》（id: 12，关联数据集: 员工，占位符: "
      "姓名、日期）\n- 《劳动合同模板》（id: 13，关联数据集: 员工，占位符: 无）");
  // The detail of 99 fails but its records can be read, so the tool still lists them and heads the
  // list with the bare id.
  EXPECT_EQ(outcome_text(run(lookup, json{{"template", "99"}})),
            "模板 99的可选记录（共 9，当前显示前 1 条）：\n- 记录 345：《张三》");
  // The title is matched exactly, although 劳动合同模板 also begins with it. The cut counts bytes: 30
  // bytes reach just past the opening bracket, so the dataset after it is not compared.
  EXPECT_EQ(outcome_text(run(lookup, json{{"template", "劳动合同"}})).substr(0, 30),
            std::string("模板 12《劳动合同》（关联数据集：员工）").substr(0, 30));
  // The title leads to template 13, whose records are denied, and the service's code becomes one
  // of the tool's own.
  EXPECT_EQ(run(lookup, json{{"template", "劳动合同模板"}}).code, "template_forbidden");
  EXPECT_EQ(apply.summarize_arguments(json{{"template", " 12 "}, {"record", "345 "}}), "12 ← 345");
  EXPECT_EQ(outcome_text(run(apply, json{{"template", "12"}, {"record", "34a5"}})),
            "record 必须是纯数字的记录编号，取自 template_lookup 的记录列表");
  EXPECT_EQ(outcome_text(run(apply, json{{"template", "12"}, {"record", "1"}})),
            "渲染内容为空，未生成草稿");
  EXPECT_EQ(outcome_text(run(apply, json{{"template", "12"}, {"record", "2"}})),
            "模板渲染失败：缺少字段、格式");
  const auto drafted = run(apply, json{{"template", "12"}, {"record", " 345 "}});
  ASSERT_EQ(drafted.status, ToolStatus::ok) << outcome_text(drafted);
  // The draft title carries the record number, not the heading 合同 from the rendered text.
  EXPECT_TRUE(outcome_text(drafted).find("《模板文档 - 345》，草稿 r1") != std::string::npos);
  // Without the remote template client: the sign-in code, whatever the call.
  const TemplateLookupTool offline(unconnected_template_service());
  EXPECT_EQ(run(offline, json::object()).code, "template_signin");
  // A missing service behaves like the unconnected one, also when the template is given by title
  // and would first need a lookup.
  EXPECT_EQ(run(TemplateApplyTool(nullptr), json{{"template", "标题"}, {"record", "1"}}).code,
            "template_signin");
}

}  // namespace
}  // namespace lorvex::tools
