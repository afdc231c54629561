/*
 * Checks what absorbing tool outcomes leaves in the turn state, along two paths. Most tests run
 * whole rounds through a ToolTurn whose scripted tools return prepared outcomes, then compare
 * citations, steps and spent tokens. The others call absorb_outcome directly with a hand-made
 * ResultBudget, so the budget can start nearly or fully spent and be read back afterwards. State
 * builds up from round to round within one turn, so the order of rounds decides which chunks count
 * as known and which numbers citations get.
 */
#include "infra/chat/tools/tool_absorption.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/rag/budget.h"
#include "infra/chat/tools/tool_notices.h"
#include "infra/testing/chat_tools_fixture.h"

namespace lorvex::tools {
namespace {

using test::call;
using test::ScriptedTool;
using test::ToolTurn;

// Document and version are the same for every passage, so only the chunk ids tell passages apart.
// The default text gives each passage the same token estimate, which lets a test expect a plain
// multiple of it.
ToolPassage passage(std::vector<std::string> chunk_ids, std::string text = "passage text") {
  ToolPassage p;
  p.passage.document_id = "doc";
  p.passage.version_id = "v1";
  p.passage.content = std::move(text);
  p.passage.chunk_ids = std::move(chunk_ids);
  return p;
}

ToolOutcome passages(std::vector<ToolPassage> list) {
  ToolOutcome out;
  out.content = content::Passages{std::move(list)};
  return out;
}

// Takes the same passages as the helper above but under the other content type, which is what lets
// a known chunk be cited again.
ToolOutcome table_results(std::vector<ToolPassage> list) {
  ToolOutcome out;
  out.content = content::TableResults{std::move(list)};
  return out;
}

chat_store::ChatSolution solution(std::uint32_t number, std::string answer) {
  chat_store::ChatSolution s;
  s.number = number;
  s.question = "q" + std::to_string(number);
  s.answer = std::move(answer);
  return s;
}

// A runner turn whose only tool returns the outcomes of `script` in order, one per call.
struct ScriptedTurn {
  // The tool's callback captures `this`, so a ScriptedTurn must stay where it was built. Members
  // are initialised in declaration order: `outcomes` and `next` exist before the tool that uses
  // them, and `tool` before the turn that receives it. A call beyond the end of the script makes
  // `at` throw.
  explicit ScriptedTurn(std::vector<ToolOutcome> script, ToolSettings settings = {},
                        std::array<std::uint64_t, 3> budgets = kAgentStepClassBudgets)
      : outcomes(std::move(script)),
        tool(std::make_shared<ScriptedTool>(
            "knowledge_search", ToolCategory::knowledge, 100, false,
            [this](const ToolCallContext&, const nlohmann::json&) { return outcomes.at(next++); })),
        turn({tool}, settings, budgets) {}

  // Round 0 sends {"q":"round 0"}, round 1 {"q":"round 1"}, so calls with different indexes differ
  // in their arguments too.
  void round(std::uint64_t index) {
    turn.run({call("knowledge_search", R"({"q":"round )" + std::to_string(index) + R"("})")},
             index);
  }

  std::vector<ToolOutcome> outcomes;
  std::size_t next = 0;
  std::shared_ptr<ScriptedTool> tool;
  ToolTurn turn;
};

TEST(ToolAbsorption, CitationNumbersRiseAcrossRoundsAndChunksAreCitedOnce) {
  ScriptedTurn t({passages({passage({"c1"}), passage({"c2", "c3"})}),
                  passages({passage({"c1"}), passage({"c3", "c4"}), passage({})}),
                  table_results({passage({"c1"})})});
  // The rounds produce citations 1 and 2, then 3 and 4, then 5.
  t.round(0);
  t.round(1);
  t.round(2);
  const auto& state = t.turn.state();
  ASSERT_EQ(state.citations.size(), 5u);
  std::vector<std::uint64_t> numbers;
  for (const auto& c : state.citations) numbers.push_back(c.citation.ref);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Round 2 skipped the passage of known chunk c1 and kept the one that brings c4, and the one
  // without chunk ids; the table result of round 3 cites c1 again.
  EXPECT_EQ(state.citations[2].citation.chunk_ids, (std::vector<std::string>{"c3", "c4"}));
  EXPECT_EQ(state.citations[4].kind, CitationKind::table_result);
  // Ids are listed once, in order of first citation: c3 comes back in round 2 and c1 in round 3,
  // yet neither is appended again.
  EXPECT_EQ(state.cited_chunk_ids, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  EXPECT_EQ(state.passage_records.size(), 5u);
  EXPECT_EQ(t.turn.steps()[0].item_count, 2u);
  EXPECT_EQ(t.turn.steps()[1].item_count, 2u);
  EXPECT_EQ(t.turn.steps()[2].item_count, 1u);
  // The table result counts toward the cited tokens as well, hence five times the estimate and not
  // four.
  EXPECT_EQ(state.cited_tokens, 5 * rag::estimate_tokens("passage text"));
}

TEST(ToolAbsorption, ASecondSearchOfKnownChunksCountsNothing) {
  ScriptedTurn t(
      {passages({passage({"c1"}), passage({"c2"})}), passages({passage({"c1"}), passage({"c2"})})});
  t.round(0);
  t.round(1);
  // Finding only known chunks is no failure: the step stays ok with a count of zero, unlike an
  // outcome cut by the budget, which is degraded.
  EXPECT_EQ(t.turn.steps()[1].item_count, 0u);
  EXPECT_EQ(t.turn.steps()[1].status, ToolStatus::ok);
  EXPECT_EQ(t.turn.state().citations.size(), 2u);
}

TEST(ToolAbsorption, TheChunkCapAndTheBudgetDropTheRestOfAnOutcome) {
  {
    std::vector<ToolPassage> twelve;
    // Chunks k0 to k11 use up the cap. In the second outcome the first passage would add a
    // thirteenth chunk, "new", so it is dropped although k0 is known, and the rest of the outcome
    // goes with it.
    for (int i = 0; i < 12; ++i) twelve.push_back(passage({"k" + std::to_string(i)}));
    ScriptedTurn t({passages(std::move(twelve)),
                    passages({passage({"k0", "new"}), passage({"k1"}), passage({"other"})})});
    t.round(0);
    t.round(1);
    EXPECT_EQ(t.turn.state().citations.size(), 12u);
    EXPECT_EQ(t.turn.steps()[1].status, ToolStatus::degraded);
    EXPECT_EQ(t.turn.steps()[1].reason, "budget_exhausted");
    EXPECT_EQ(t.turn.steps()[1].item_count, 0u);
  }
  {
    // A long passage that does not fit is dropped even though a later short one would.
    ScriptedTurn t({passages({passage({"a"}, "short"), passage({"b"}, std::string(400, 'x')),
                              passage({"c"}, "tiny")})},
                   {}, {50, 24000, 16000});
    // The class 0 budget is 50 tokens. At the rate seen in the next test, 4000 letters for 1000
    // tokens, the 400 letters of "b" come to about 100, so absorption stops there and "c" is not
    // tried.
    t.round(0);
    EXPECT_EQ(t.turn.state().citations.size(), 1u);
    EXPECT_EQ(t.turn.steps()[0].status, ToolStatus::degraded);
    EXPECT_EQ(t.turn.state().used_tokens[0], rag::estimate_tokens("short"));
  }
}

TEST(ToolAbsorption, ResultClassesKeepTheirOwnBudgets) {
  // kb_edit spends class 1; the budget of class 0 stays whole.
  auto edit = std::make_shared<ScriptedTool>("kb_edit", ToolCategory::edit, 10, false,
                                             [](const ToolCallContext& c, const nlohmann::json&) {
                                               // A check inside a tool body passes unnoticed if the
                                               // tool never runs; the used_tokens comparison at the
                                               // end shows that both tools did.
                                               EXPECT_EQ(c.result_budget, 24000u);
                                               return ToolOutcome::text(std::string(4000, 'e'));
                                             });
  auto plain = std::make_shared<ScriptedTool>("plain", ToolCategory::compute, 10, false,
                                              [](const ToolCallContext& c, const nlohmann::json&) {
                                                EXPECT_EQ(c.result_budget, 6000u);
                                                return ToolOutcome::text("ok");
                                              });
  ToolTurn turn({edit, plain});
  turn.run({call("kb_edit", "{}"), call("plain", "{}")});
  // "ok" costs 1 token in class 0 and the 4000 letters cost 1000 in class 1, while class 2 stays
  // untouched.
  EXPECT_EQ(turn.state().used_tokens, (std::array<std::uint64_t, 3>{1, 1000, 0}));
}

TEST(ToolAbsorption, FetchedPagesOpenTheirFirstTwentySameSiteLinks) {
  ToolOutcome page;
  content::FetchedPage fetched;
  fetched.page = WebResult{"Page", "https://www.example.com/start", "readable text", std::nullopt,
                           std::nullopt};
  fetched.links.push_back("https://elsewhere.example/x");
  for (int i = 0; i < 30; ++i) {
    fetched.links.push_back("https://example.com/p" + std::to_string(i));
  }
  page.content = fetched;
  auto fetch = std::make_shared<ScriptedTool>(
      "web_fetch", ToolCategory::web, 10, true,
      [page](const ToolCallContext&, const nlohmann::json&) { return page; });
  ToolTurn turn({fetch});
  turn.run({call("web_fetch", R"({"url":"https://www.example.com/start"})")});
  const auto& state = turn.state();
  ASSERT_EQ(state.web_sources.size(), 1u);
  EXPECT_EQ(turn.steps()[0].item_count, 1u);
  ASSERT_EQ(turn.steps()[0].web_items.size(), 1u);
  EXPECT_EQ(turn.events.back().web_items[0].url, "https://www.example.com/start");
  EXPECT_TRUE(state.allowed_urls.contains("https://example.com/p19"));
  EXPECT_FALSE(state.allowed_urls.contains("https://example.com/p20"));
  EXPECT_FALSE(state.allowed_urls.contains("https://elsewhere.example/x"));
  ASSERT_EQ(state.result_texts.size(), 1u);
  // The links the model reads match the ones it may fetch: the list begins with p0 and ends with
  // p19.
  EXPECT_TRUE(
      state.result_texts[0].text.starts_with("页面内链接（可继续抓取）：https://example.com/p0 "));
  EXPECT_TRUE(state.result_texts[0].text.ends_with(" https://example.com/p19"));

  // A page that does not fit the budget adds neither a source nor its links.
  ToolTurn tight({fetch}, {}, {3, 24000, 16000});
  // With 3 tokens for class 0 the page cannot fit. The tool returns a copy of the same page, so
  // only the budget differs from the turn above.
  tight.run({call("web_fetch", R"({"url":"https://www.example.com/start"})")});
  EXPECT_TRUE(tight.state().web_sources.empty());
  EXPECT_TRUE(tight.state().allowed_urls.empty());
  EXPECT_TRUE(tight.state().result_texts.empty());
  EXPECT_EQ(tight.steps()[0].status, ToolStatus::degraded);
}

TEST(ToolAbsorption, DocumentsImagesFilesAndSolutions) {
  ToolRunContext* ctx = nullptr;
  ToolTurn turn({});
  ctx = &turn.context();
  // The fields are the limit, the tokens used so far and the exhausted flag.
  ResultBudget b{6000, 0, false};
  ToolOutcome docs;
  docs.content = content::Documents{{{"D1", "d1", "v"}, {"D1", "d1", "v"}, {"D2", "d2", "v"}},
                                    "D1 first\nD2 second"};
  auto absorbed = absorb_outcome(*ctx, "find_documents", std::move(docs), b);
  // The count covers every listed document, the repeated D1 included, while the turn state keeps
  // D1 once.
  EXPECT_EQ(absorbed.item_count, 3u);
  EXPECT_EQ(turn.state().documents.size(), 2u);
  EXPECT_EQ(turn.state().result_texts.back().text, "D1 first\nD2 second");

  ToolOutcome image;
  image.content = content::Image{GeneratedImage{"image/png", {1, 2, 3}}};
  EXPECT_EQ(absorb_outcome(*ctx, "generate_image", std::move(image), b).item_count, 1u);
  EXPECT_EQ(turn.state().images.size(), 1u);

  // Two solutions with one number: both pending, the later one latest; the note is never cut.
  ToolOutcome solved;
  solved.content = content::Solutions{{solution(5, "A"), solution(2, "B"), solution(5, "C")}};
  solved.note = std::string(40000, 'n');
  // The budget is already full at 10 of 10, yet the solutions and the long note are absorbed
  // without raising `used` or setting `exhausted`.
  ResultBudget spent{10, 10, false};
  EXPECT_EQ(absorb_outcome(*ctx, "submit_solution", std::move(solved), spent).item_count, 3u);
  EXPECT_EQ(turn.state().pending_solutions.size(), 3u);
  ASSERT_EQ(turn.state().latest_solutions.size(), 2u);
  // The latest solutions are ordered by number and not by arrival: 2 comes before 5, and 5 holds
  // the later answer "C".
  EXPECT_EQ(turn.state().latest_solutions[0].number, 2u);
  EXPECT_EQ(turn.state().latest_solutions[1].answer, "C");
  EXPECT_EQ(turn.state().result_texts.back().text.size(), 40000u);
  EXPECT_EQ(spent.used, 10u);
  EXPECT_FALSE(spent.exhausted);

  // An ok outcome without content adds nothing.
  const std::size_t texts = turn.state().result_texts.size();
  EXPECT_EQ(absorb_outcome(*ctx, "quiet", ToolOutcome{}, b).item_count, 0u);
  EXPECT_EQ(turn.state().result_texts.size(), texts);
}

// Each result is fitted to what the earlier ones of the same outcome left, so the outcome as a
// whole stays within the class budget.
TEST(ToolAbsorption, WebResultsStopAtTheFirstThatDoesNotFit) {
  ToolOutcome search;
  search.content = content::WebResults{{
      {"A", "https://a.example/", std::string(400, 'a'), std::nullopt, std::nullopt},
      {"B", "https://b.example/", std::string(8000, 'b'), std::nullopt, std::nullopt},
      {"C", "https://c.example/", "c", std::nullopt, std::nullopt},
  }};
  ToolTurn turn({});
  // A takes 101 of the 200 tokens. B's 8000 letters cannot fit in the remaining 99, and C is
  // dropped after B although it would fit.
  ResultBudget b{200, 0, false};
  auto absorbed = absorb_outcome(turn.context(), "web_search", std::move(search), b);
  ASSERT_EQ(absorbed.web_items.size(), 1u);
  EXPECT_EQ(absorbed.item_count, 1u);
  EXPECT_TRUE(b.exhausted);
  EXPECT_EQ(b.used, 101u);
  // A dropped result must not open its address for fetching either.
  EXPECT_FALSE(turn.state().allowed_urls.contains("https://c.example/"));
}

}  // namespace
}  // namespace lorvex::tools
