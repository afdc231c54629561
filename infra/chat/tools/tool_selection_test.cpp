/*
 * Checks what the tool catalogue contains and which of its tools a turn is offered under different
 * settings. The selection cases start from base_settings, change a few fields, build a ToolTurn
 * over a catalogue and compare the names that select_tools returns. Because those names come in
 * catalogue order, whole lists can be compared. Settings are changed before the turn that should
 * see them is built, and several cases carry the changes of one block over into the next. The last
 * two cases need no turn: they query catalogue tools directly and render one definition.
 */
#include "infra/chat/tools/tool_selection.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/chat/tools/tool_catalogue.h"
#include "infra/chat/tools/turn_tool_state.h"
#include "infra/testing/chat_tools_fixture.h"

namespace lorvex::tools {
namespace {

using test::ToolTurn;

// Selects from the turn's own catalogue with its own settings and context. The null sink means
// that withheld tools are skipped without a trace line.
std::vector<std::string> offered_names(ToolTurn& turn) {
  std::vector<std::string> names;
  const AvailabilityContext c{turn.settings(), turn.context()};
  for (const ToolSpec* spec : select_tools(*turn.context().tools, c, nullptr)) {
    names.push_back(spec->name);
  }
  return names;
}

// Repeats the whole selection on each call, so the answer follows the turn's state at that moment.
bool offers(ToolTurn& turn, std::string_view name) {
  auto names = offered_names(turn);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A turn with the knowledge base in scope, a vault, web search and every attachment kind off.
ToolSettings base_settings() {
  ToolSettings s;
  s.vault = test::present_handle<vault::Vault>();
  s.knowledge_scope = 0;
  return s;
}

// Compares the complete list, so adding, removing or moving a tool means updating `expected` and
// perhaps the fixed indexes below it.
TEST(ToolCatalogue, HoldsTheBuiltinToolsInOrderThenMcpThenGroups) {
  auto mcp = std::make_shared<const McpServerTool>(
      McpToolListing{"remote_lookup", "d", nullptr, "web"},
      [](const ToolCallContext&, const nlohmann::json&) { return ToolOutcome::text("x"); });
  // This name is absent from `expected`: the catalogue leaves out a remote tool called
  // dynamic_record_get, while remote_lookup from the same call is kept.
  auto reserved = std::make_shared<const McpServerTool>(
      McpToolListing{"dynamic_record_get", "d", nullptr, "web"},
      [](const ToolCallContext&, const nlohmann::json&) { return ToolOutcome::text("x"); });
  const ToolCatalogue catalogue = test::rule_catalogue({mcp, reserved});
  std::vector<std::string> names;
  for (const auto& t : catalogue) names.push_back(t->spec().name);
  // The 29 built-in tools take indexes 0 to 28, remote_lookup is at 29, and the eight tools of the
  // optional groups follow, 38 in all.
  const std::vector<std::string> expected = {
      "web_search",      "web_fetch",        "knowledge_search", "read_document",
      "find_documents",  "document_outline", "vault_summary",    "answer_question",
      "table_query",     "kb_read_section",  "kb_edit",          "kb_create",
      "kb_delete",       "current_datetime", "calculator",       "unit_convert",
      "text_codec",      "json_query",       "generate_pptx",    "revise_pptx",
      "read_deck_slide", "assemble_deck",    "generate_pdf",     "ocr_recognize",
      "pdf_read",        "qr_scan",          "generate_image",   "generate_video",
      "submit_solution", "remote_lookup",    "dataset_lookup",   "fill_scan",
      "fill_apply",      "crawler_plan",     "crawler_status",   "crawler_stop",
      "template_lookup", "template_apply"};
  EXPECT_EQ(names, expected);
  // The category comes from the listing's "web" text. A listing without a category, as further
  // down, gives `none`.
  EXPECT_EQ(catalogue[29]->category(), ToolCategory::web);
  EXPECT_EQ(catalogue[29]->spec().call_cap, 3u);
  EXPECT_TRUE(catalogue[29]->external());
  EXPECT_EQ(McpServerTool(McpToolListing{"x", "d", nullptr, std::nullopt}, nullptr).category(),
            ToolCategory::none);
  // Categories, caps and external flags of a few rows.
  EXPECT_EQ(catalogue[0]->spec().call_cap, 6u);
  EXPECT_TRUE(catalogue[0]->external());
  EXPECT_EQ(find_tool(catalogue, "assemble_deck")->category(), ToolCategory::deck);
  EXPECT_EQ(find_tool(catalogue, "submit_solution")->spec().call_cap, 8u);
  EXPECT_FALSE(find_tool(catalogue, "qr_scan")->external());
  EXPECT_TRUE(find_tool(catalogue, "dataset_lookup")->external());
  // Without the optional groups the catalogue ends with the 29 built-in tools.
  EXPECT_EQ(build_tool_catalogue({}).size(), 29u);
}

TEST(ToolSelection, RestrictedTurnsOfferOnlyTheRestrictedList) {
  ToolSettings s = base_settings();
  s.restricted = true;
  ToolTurn turn(test::rule_catalogue(), s);
  // The unrestricted base settings do offer knowledge_search (see
  // UnbuiltToolsAreWithheldAndTraced), so the refusal here comes from the restricted list.
  EXPECT_FALSE(offers(turn, "knowledge_search"));
  EXPECT_TRUE(offers(turn, "calculator"));
  // This loop would also pass on an empty offer; the calculator check above rules that out.
  for (const std::string& name : offered_names(turn)) {
    EXPECT_TRUE(is_restricted_tool_name(name)) << name;
  }
}

TEST(ToolSelection, ForcedToolsAndDenials) {
  ToolSettings s = base_settings();
  s.deck = test::present_handle<const ConversationDeck>();
  s.forced_tool = "revise_pptx";
  {
    ToolTurn turn(test::rule_catalogue(), s);
    // Forcing one tool yields two names here, since read_deck_slide comes along with revise_pptx.
    EXPECT_EQ(offered_names(turn), (std::vector<std::string>{"revise_pptx", "read_deck_slide"}));
  }
  s.forced_tool = "calculator";
  {
    ToolTurn turn(test::rule_catalogue(), s);
    EXPECT_EQ(offered_names(turn), (std::vector<std::string>{"calculator"}));
  }
  // calculator is still forced. Denial wins over forcing, and there is no fallback to other tools,
  // so the offer is empty.
  s.denied_tools = {"calculator"};
  {
    ToolTurn turn(test::rule_catalogue(), s);
    EXPECT_TRUE(offered_names(turn).empty());
  }
}

TEST(ToolSelection, IntentsPreferTheirCategoriesAndFallBackWhenNoneIsPermitted) {
  ToolSettings s = base_settings();
  s.knowledge_scope = 2;
  s.tool_intent = ToolIntent::image;
  // The crawler tools come with the optional groups. Since every intent set includes crawler, a
  // permitted crawler tool would stop the fallback that the first block wants to see.
  const bool without_groups = false;
  {
    // Nothing of image, video, attachment or crawler passes: every permitted tool is offered.
    ToolTurn turn(test::rule_catalogue({}, without_groups), s);
    EXPECT_TRUE(offers(turn, "calculator"));
    EXPECT_TRUE(offers(turn, "generate_pdf"));
    EXPECT_FALSE(offers(turn, "generate_image"));
  }
  // One permitted tool of a preferred category is enough to end the fallback: calculator and
  // generate_pdf, offered a moment ago, now disappear.
  s.image_generation_enabled = true;
  {
    ToolTurn turn(test::rule_catalogue({}, without_groups), s);
    EXPECT_EQ(offered_names(turn), (std::vector<std::string>{"generate_image"}));
  }
  {
    // Crawler tools belong to every preferred set.
    ToolTurn turn(test::rule_catalogue(), s);
    // The crawler tools' own rules still apply: crawler_stop is missing here, and once the marker
    // is 1 crawler_stop is offered and crawler_plan is not.
    EXPECT_EQ(offered_names(turn),
              (std::vector<std::string>{"generate_image", "crawler_plan", "crawler_status"}));
  }
  s.tool_intent = ToolIntent::direct;
  {
    ToolTurn turn(test::rule_catalogue(), s);
    // `direct` has no fallback, so when its marker check fails the turn gets no tools, not even
    // calculator.
    EXPECT_TRUE(offered_names(turn).empty());
  }
  s.crawl_job_marker = 1;
  {
    ToolTurn turn(test::rule_catalogue(), s);
    EXPECT_EQ(offered_names(turn), (std::vector<std::string>{"crawler_status", "crawler_stop"}));
  }
  s.crawl_job_marker = 255;
  // No case names the value 9, so it takes the default branch both in tool_offered_for_turn and in
  // intent_prefers.
  s.tool_intent = static_cast<ToolIntent>(9);
  ToolTurn above(test::rule_catalogue(), s);
  // `above` has to keep the intent 9 it was built with after this change; otherwise it would offer
  // submit_solution too and the comparison below would fail.
  s.tool_intent = ToolIntent::solve;
  ToolTurn solve(test::rule_catalogue(), s);
  // Above 8 the categories are chosen as for solve; submit_solution itself asks for solve.
  std::vector<std::string> solve_names = offered_names(solve);
  EXPECT_NE(std::find(solve_names.begin(), solve_names.end(), "submit_solution"),
            solve_names.end());
  std::erase(solve_names, "submit_solution");
  EXPECT_EQ(offered_names(above), solve_names);
  // Image generation is still enabled from the earlier block, so it is the category exclusion of
  // solve that keeps generate_image out.
  EXPECT_FALSE(offers(solve, "generate_image"));
  EXPECT_FALSE(offers(solve, "web_fetch"));
  EXPECT_TRUE(offers(solve, "calculator"));
}

TEST(ToolSelection, UnbuiltToolsAreWithheldAndTraced) {
  ToolSettings s = base_settings();
  // Lets web_search pass its own rule, which leaves the unbuilt body as the only reason to
  // withhold it.
  s.web_search_enabled = true;
  ToolTurn turn(build_tool_catalogue({}), s);
  std::vector<std::string> trace;
  const AvailabilityContext c{turn.settings(), turn.context()};
  std::vector<std::string> names;
  // The sink receives a view of a temporary string made inside select_tools, so it must copy the
  // line, as emplace_back into a vector of strings does.
  for (const ToolSpec* spec :
       select_tools(*turn.context().tools, c, [&](std::string_view l) { trace.emplace_back(l); })) {
    names.push_back(spec->name);
  }
  // The bodies built so far: the knowledge tools that need no earlier result (table_query needs
  // tables, read_document a reference or a handle; the drafting tools a chat session), the
  // utilities and the PDF report (qr_scan needs images of the message).
  EXPECT_EQ(names, (std::vector<std::string>{"knowledge_search", "find_documents",
                                             "document_outline", "vault_summary", "answer_question",
                                             "current_datetime", "calculator", "unit_convert",
                                             "text_codec", "json_query", "generate_pdf"}));
  EXPECT_NE(std::find(trace.begin(), trace.end(), "tool_withheld tool=web_search reason=not_built"),
            trace.end());
  // A tool whose own rule refuses it is not reported.
  EXPECT_EQ(
      std::find(trace.begin(), trace.end(), "tool_withheld tool=generate_image reason=not_built"),
      trace.end());
  // Calls to a withheld tool are refused as unknown.
  turn.run({test::call("web_search", R"({"query":"x"})")});
  EXPECT_EQ(turn.steps().back().reason, "unknown_tool");
}

TEST(ToolSelection, WebSearchNamesItsProviderByLanguage) {
  const ToolCatalogue catalogue = test::rule_catalogue();
  const Tool& web = *find_tool(catalogue, "web_search");
  EXPECT_EQ(web.provider("zh-CN"), "bocha");
  // The leading blank, the capitals and the underscore make no difference: the answer is the same
  // as for "zh-CN". An empty language is treated like "en-US".
  EXPECT_EQ(web.provider(" ZH_TW"), "bocha");
  EXPECT_EQ(web.provider("en-US"), "serper");
  EXPECT_EQ(web.provider(""), "serper");
  // A tool without a provider gives an empty result rather than an empty name.
  EXPECT_FALSE(find_tool(catalogue, "web_fetch")->provider("zh-CN"));
}

TEST(ToolSelection, DefinitionsCarryNameDescriptionAndFreshParameters) {
  const ToolCatalogue catalogue = test::rule_catalogue();
  // The array holds a bare pointer into the catalogue, so `catalogue` must outlive the rendering.
  const ToolSpec* specs[] = {&find_tool(catalogue, "web_fetch")->spec()};
  const nlohmann::json defs = render_tool_definitions(specs);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0]["type"], "function");
  EXPECT_EQ(defs[0]["function"]["name"], "web_fetch");
  EXPECT_EQ(defs[0]["function"]["parameters"]["required"], nlohmann::json::array({"url"}));
  // Position 0 means the text starts with this fragment, which pins the sorted key order:
  // "function" before "type", and "description" first inside it.
  EXPECT_EQ(defs[0].dump().find("{\"function\":{\"description\":"), 0u);
}

}  // namespace
}  // namespace lorvex::tools
