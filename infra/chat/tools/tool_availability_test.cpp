/*
 * Checks the availability rules against turns prepared by hand, without running the tools behind
 * most of them. A table pairs a tool with a small setup that changes default settings and an empty
 * turn state, then compares the answer with the expected one. Further tests cover the reasons
 * given for refused deck tools, a deck made in one round that blocks the next, and MCP server
 * tools. The defaults matter throughout: tools are on, the scope is 0 and nothing is restricted,
 * so a setup names only what departs from that.
 */
#include "infra/chat/tools/tool_availability.h"

#include <gtest/gtest.h>

#include <functional>

#include "infra/chat/tools/turn_tool_state.h"
#include "infra/testing/chat_tools_fixture.h"

namespace lorvex::tools {
namespace {

using I = BuiltinToolId;
using TurnStateSetup = std::function<void(ToolSettings&, TurnToolState&)>;

// `what` is printed when the case fails, and `setup` changes the settings and state before the
// turn is built.
struct AvailabilityCase {
  const char* what;
  BuiltinToolId tool;
  TurnStateSetup setup;
  bool offered;
};

// Only the MIME type is filled in, since that is what distinguishes a deck, a PDF and a video in
// these cases.
chat_store::FileAttachmentRecord file_of(std::string_view mime) {
  chat_store::FileAttachmentRecord f;
  f.mime = std::string(mime);
  return f;
}

void scope(ToolSettings& s, std::uint8_t v) { s.knowledge_scope = v; }
// Sets the session together with the vault because the kb tools need both; a case about a missing
// session has to clear it again.
void with_vault(ToolSettings& s) {
  s.vault = test::present_handle<vault::Vault>();
  s.session_id = "session";
}

bool available(const AvailabilityCase& c) {
  ToolSettings settings;
  TurnToolState state;
  // Setup must run before the turn is built, because the state is moved into it. The rule is then
  // asked through the turn's own settings and context, as they stand after construction.
  c.setup(settings, state);
  test::ToolTurn turn({}, settings, kAgentStepClassBudgets, std::move(state));
  return builtin_tool_available(c.tool, AvailabilityContext{turn.settings(), turn.context()});
}

TEST(ToolAvailability, RulesOverTurnStates) {
  const std::vector<AvailabilityCase> cases = {
      // Knowledge tools.
      {"search, whole base", I::knowledge_search, [](auto& s, auto&) { scope(s, 0); }, true},
      {"search, partial scope", I::answer_question, [](auto& s, auto&) { scope(s, 1); }, true},
      {"search, no base", I::knowledge_search, [](auto& s, auto&) { scope(s, 2); }, false},
      {"search, tools off", I::knowledge_search, [](auto& s, auto&) { s.tools_enabled = false; },
       false},
      {"read_document without passages", I::read_document, [](auto&, auto&) {}, false},
      {"read_document with a numbered reference", I::read_document,
       [](auto&, auto& st) { st.citations.emplace_back(); }, true},
      {"read_document with a found document, partial scope", I::read_document,
       [](auto& s, auto& st) {
         // The found document would be enough in scope 0, so this shows that the scope decides
         // first.
         scope(s, 1);
         st.documents.push_back({"D1", "d", "v"});
       },
       false},
      {"find_documents, partial scope", I::find_documents, [](auto& s, auto&) { scope(s, 1); },
       false},
      {"find_documents, agent without base but with vault", I::find_documents,
       [](auto& s, auto&) {
         // Scope 2 offers find_documents only to an agent task that also has a vault. The next
         // case takes the vault away and the tool goes with it.
         scope(s, 2);
         s.agent_task = true;
         with_vault(s);
       },
       true},
      {"find_documents, agent without vault", I::find_documents,
       [](auto& s, auto&) {
         scope(s, 2);
         s.agent_task = true;
       },
       false},
      {"outline, partial scope", I::document_outline, [](auto& s, auto&) { scope(s, 1); }, false},
      {"vault_summary, whole base", I::vault_summary, [](auto&, auto&) {}, true},
      {"table_query without tables", I::table_query, [](auto&, auto&) {}, false},
      {"table_query with tables", I::table_query,
       [](auto& s, auto&) { s.tables = test::present_handle<const ScopeTables>(); }, true},
      {"table_query with tables, no base", I::table_query,
       [](auto& s, auto&) {
         // Tables are present, so the refusal can only come from the scope.
         scope(s, 2);
         s.tables = test::present_handle<const ScopeTables>();
       },
       false},
      // Edit tools.
      {"kb_edit without vault", I::kb_edit, [](auto&, auto&) {}, false},
      {"kb_edit, whole base", I::kb_edit, [](auto& s, auto&) { with_vault(s); }, true},
      {"kb_create, whole base, no chat session", I::kb_create,
       [](auto& s, auto&) {
         // The order counts: with_vault sets a session, and clearing it afterwards leaves a vault
         // without one.
         with_vault(s);
         s.session_id.clear();
       },
       false},
      {"kb_edit, partial scope", I::kb_edit,
       [](auto& s, auto&) {
         // Scope 1 refuses the kb tools even when vault and session are both there.
         with_vault(s);
         scope(s, 1);
       },
       false},
      {"kb_edit, no base, no intent", I::kb_edit,
       [](auto& s, auto&) {
         // In scope 2 a vault and session are not enough. The cases that follow add one further
         // condition at a time to show which of them opens the tool.
         with_vault(s);
         scope(s, 2);
       },
       false},
      {"kb_edit, no base, delete intent", I::kb_edit,
       [](auto& s, auto&) {
         // The intent is to delete but the tool asked for is kb_edit: any of the three kb intents
         // opens the whole group.
         with_vault(s);
         scope(s, 2);
         s.intents.remove = true;
       },
       true},
      {"kb_read_section, no base, document found", I::kb_read_section,
       [](auto& s, auto& st) {
         // A document already found takes the place of an intent.
         with_vault(s);
         scope(s, 2);
         st.documents.push_back({"D1", "d", "v"});
       },
       true},
      {"kb_edit, no base, agent", I::kb_edit,
       [](auto& s, auto&) {
         // Being an agent task helps kb_create and kb_delete only. The next case has the same
         // setup with kb_create and is offered.
         with_vault(s);
         scope(s, 2);
         s.agent_task = true;
       },
       false},
      {"kb_create, no base, agent", I::kb_create,
       [](auto& s, auto&) {
         with_vault(s);
         scope(s, 2);
         s.agent_task = true;
       },
       true},
      {"kb_delete, no base, create intent", I::kb_delete,
       [](auto& s, auto&) {
         // The mirror of the delete intent case: an intent to create also offers kb_delete.
         with_vault(s);
         scope(s, 2);
         s.intents.create = true;
       },
       true},
      // Utilities.
      {"calculator", I::calculator, [](auto&, auto&) {}, true},
      {"json_query, tools off", I::json_query, [](auto& s, auto&) { s.tools_enabled = false; },
       false},
      // Deck and report tools.
      {"generate_pptx", I::generate_pptx, [](auto&, auto&) {}, true},
      {"generate_pptx after a deck", I::generate_pptx,
       [](auto&, auto& st) { st.files.push_back(file_of(kPptxMime)); }, false},
      {"revise_pptx without deck", I::revise_pptx, [](auto&, auto&) {}, false},
      {"revise_pptx with deck", I::revise_pptx,
       [](auto& s, auto&) { s.deck = test::present_handle<const ConversationDeck>(); }, true},
      {"revise_pptx with deck after a new deck", I::revise_pptx,
       [](auto& s, auto& st) {
         // The attached deck alone would allow a revision, so the refusal comes from the deck
         // generated in this turn.
         s.deck = test::present_handle<const ConversationDeck>();
         st.files.push_back(file_of(kPptxMime));
       },
       false},
      {"read_deck_slide with deck after a new deck", I::read_deck_slide,
       [](auto& s, auto& st) {
         // The same setup as the case before, but reading slides does not depend on whether a new
         // deck was made.
         s.deck = test::present_handle<const ConversationDeck>();
         st.files.push_back(file_of(kPptxMime));
       },
       true},
      {"assemble_deck without draft", I::assemble_deck, [](auto&, auto&) {}, false},
      {"assemble_deck with draft", I::assemble_deck,
       [](auto&, auto& st) { st.deck_draft = test::present_handle<const DeckDraft>(); }, true},
      {"generate_pdf after a PDF", I::generate_pdf,
       [](auto&, auto& st) { st.files.push_back(file_of(kPdfMime)); }, false},
      {"generate_pdf after a deck", I::generate_pdf,
       [](auto&, auto& st) { st.files.push_back(file_of(kPptxMime)); }, true},
      // Attachments.
      {"ocr without images", I::ocr_recognize, [](auto&, auto&) {}, false},
      {"ocr with images", I::ocr_recognize,
       [](auto& s, auto&) { s.ocr_images = test::present_handle<const MessageImages>(); }, true},
      {"ocr with images, restricted", I::ocr_recognize,
       [](auto& s, auto&) {
         // Images are present, so only the restriction can refuse the tool.
         s.ocr_images = test::present_handle<const MessageImages>();
         s.restricted = true;
       },
       false},
      {"pdf_read with pages", I::pdf_read,
       [](auto& s, auto&) { s.pdf_pages = test::present_handle<const MessagePdfPages>(); }, true},
      {"qr_scan with QR images", I::qr_scan,
       [](auto& s, auto&) { s.qr_images = test::present_handle<const MessageImages>(); }, true},
      // Media.
      {"image, generation off", I::generate_image, [](auto&, auto&) {}, false},
      {"image, generation on", I::generate_image,
       [](auto& s, auto&) { s.image_generation_enabled = true; }, true},
      {"image, one already made", I::generate_image,
       [](auto& s, auto& st) {
         // Generation is switched on, which leaves the existing image as the only ground for
         // refusal.
         s.image_generation_enabled = true;
         st.images.emplace_back();
       },
       false},
      {"video, one already made", I::generate_video,
       [](auto& s, auto& st) {
         // One video per turn, recognised among the generated files by its MIME type.
         s.video_generation_enabled = true;
         st.files.push_back(file_of("video/mp4"));
       },
       false},
      {"video after a deck", I::generate_video,
       [](auto& s, auto& st) {
         // The counterpart of the case above: a file of another type does not use up the video.
         s.video_generation_enabled = true;
         st.files.push_back(file_of(kPptxMime));
       },
       true},
      // Solutions.
      {"submit_solution, open", I::submit_solution, [](auto&, auto&) {}, false},
      {"submit_solution, solve", I::submit_solution,
       [](auto& s, auto&) { s.tool_intent = ToolIntent::solve; }, true},
      {"submit_solution, answer_question denied", I::submit_solution,
       [](auto& s, auto&) {
         // The solve intent would allow submit_solution, but denying answer_question takes it away
         // as well, although its own name is not on the list.
         s.tool_intent = ToolIntent::solve;
         s.denied_tools = {"answer_question"};
       },
       false},
      // Web.
      {"web_search off", I::web_search, [](auto&, auto&) {}, false},
      {"web_search on", I::web_search, [](auto& s, auto&) { s.web_search_enabled = true; }, true},
      {"web_search, document intent, 4 sources", I::web_search,
       [](auto& s, auto& st) {
         // Four is the first count that refuses; the next case holds three and is still offered,
         // which pins down the boundary.
         s.web_search_enabled = true;
         s.tool_intent = ToolIntent::document;
         st.web_sources.resize(4);
       },
       false},
      {"web_search, document intent, 3 sources", I::web_search,
       [](auto& s, auto& st) {
         s.web_search_enabled = true;
         s.tool_intent = ToolIntent::document;
         st.web_sources.resize(3);
       },
       true},
      {"web_search, open intent, 4 sources", I::web_search,
       [](auto& s, auto& st) {
         // The same four sources as in the refused case, but without the document intent, so the
         // limit does not apply.
         s.web_search_enabled = true;
         st.web_sources.resize(4);
       },
       true},
      {"web_fetch without URLs", I::web_fetch, [](auto&, auto&) {}, false},
      {"web_fetch with the web flag", I::web_fetch, [](auto&, auto& st) { st.web_flag = true; },
       true},
      {"web_fetch with an allowed URL", I::web_fetch,
       [](auto&, auto& st) { st.allowed_urls.insert("https://example.com/"); }, true},
      {"web_fetch, pages off", I::web_fetch,
       [](auto& s, auto& st) {
         // The flag would open web_fetch by itself, which shows that a web mode of 2 overrides it.
         st.web_flag = true;
         s.web_mode = 2;
       },
       false},
      // Crawler.
      {"crawler_plan, no job", I::crawler_plan, [](auto&, auto&) {}, true},
      {"crawler_plan, job running", I::crawler_plan, [](auto& s, auto&) { s.crawl_job_marker = 1; },
       false},
      {"crawler_plan, agent", I::crawler_plan, [](auto& s, auto&) { s.agent_task = true; }, false},
      {"crawler_status, tools off", I::crawler_status,
       [](auto& s, auto&) { s.tools_enabled = false; }, true},
      {"crawler_status, restricted", I::crawler_status, [](auto& s, auto&) { s.restricted = true; },
       false},
      {"crawler_stop, tools off, job stoppable", I::crawler_stop,
       [](auto& s, auto&) {
         // Both settings matter: stopping ignores the tools switch and looks only at the marker,
         // where 1 is below the bound of 2. The next case sits on the bound and is refused.
         s.tools_enabled = false;
         s.crawl_job_marker = 1;
       },
       true},
      {"crawler_stop, job done", I::crawler_stop, [](auto& s, auto&) { s.crawl_job_marker = 2; },
       false},
      // Fill, dataset and template tools.
      {"fill_scan without intent", I::fill_scan, [](auto& s, auto&) { with_vault(s); }, false},
      {"fill_scan with intent", I::fill_scan,
       [](auto& s, auto&) {
         // The previous case has the same vault and session without the intent and is refused, so
         // the intent is what opens the tool.
         with_vault(s);
         s.intents.fill = true;
       },
       true},
      {"template_apply, dataset_lookup denied", I::template_apply,
       [](auto& s, auto&) {
         // Everything template_apply needs is set, and the denial names a different tool of the
         // group.
         with_vault(s);
         s.intents.fill = true;
         s.denied_tools = {"dataset_lookup"};
       },
       false},
      {"dataset_lookup, agent", I::dataset_lookup,
       [](auto& s, auto&) {
         // Unlike the kb tools, where an agent task can widen access, here it closes the group.
         with_vault(s);
         s.intents.fill = true;
         s.agent_task = true;
       },
       false},
      {"fill_apply, partial scope", I::fill_apply,
       [](auto& s, auto&) {
         // Scopes 0 and 2 are accepted and 1 is not, so the accepted values are not a simple
         // range.
         with_vault(s);
         s.intents.fill = true;
         scope(s, 1);
       },
       false},
  };
  for (const AvailabilityCase& c : cases) {
    // EXPECT and not ASSERT, so one failing rule does not hide the results of the cases after it.
    EXPECT_EQ(available(c), c.offered) << c.what;
  }
}

TEST(ToolAvailability, DeckToolsExplainWhyTheyAreNotOffered) {
  // Returning the view is sound although the turn ends with the lambda, because the reasons are
  // string literals.
  auto reason = [](BuiltinToolId id, const TurnStateSetup& setup) {
    ToolSettings settings;
    TurnToolState state;
    setup(settings, state);
    test::ToolTurn turn({}, settings, kAgentStepClassBudgets, std::move(state));
    return builtin_unavailable_reason(id, AvailabilityContext{turn.settings(), turn.context()});
  };
  auto deck_made = [](ToolSettings&, TurnToolState& st) { st.files.push_back(file_of(kPptxMime)); };
  auto nothing = [](ToolSettings&, TurnToolState&) {};
  EXPECT_EQ(reason(I::generate_pptx, deck_made), "deck_already_created");
  EXPECT_EQ(reason(I::assemble_deck, deck_made), "deck_already_created");
  EXPECT_EQ(reason(I::generate_pptx, nothing), std::nullopt);
  EXPECT_EQ(reason(I::revise_pptx, nothing), "deck_missing");
  // With a deck made and none attached, "deck_missing" would mislead, so no specific reason is
  // given.
  EXPECT_EQ(reason(I::revise_pptx, deck_made), std::nullopt);
  EXPECT_EQ(reason(I::read_deck_slide, nothing), "deck_missing");
  // With tools off a missing deck is not the reason for the refusal, so none is reported.
  EXPECT_EQ(
      reason(I::read_deck_slide, [](ToolSettings& s, TurnToolState&) { s.tools_enabled = false; }),
      std::nullopt);
  EXPECT_EQ(reason(I::calculator, nothing), std::nullopt);
}

TEST(ToolAvailability, AGeneratedDeckRefusesALaterDeckCallWithItsReason) {
  // Round 1 produces a deck; in round 2 the deck tools are gone and a call is refused with the
  // reason the model reads.
  class DeckMaker final : public CatalogueTool {
   public:
    // Uses the real generate_pptx id, so the second round is judged by the built-in rule and not
    // by one written for the test.
    DeckMaker() : CatalogueTool(BuiltinToolId::generate_pptx) {}
    std::string summarize_arguments(const nlohmann::json&) const override { return "deck"; }
    ToolOutcome execute(const ToolCallContext&, const nlohmann::json&) const override {
      ToolOutcome out;
      // Absorbing this file puts a deck into the turn state, which is what the second round trips
      // over.
      out.content = content::File{file_of(kPptxMime)};
      return out;
    }
  };
  CatalogueParts parts;
  parts.built_tools.push_back(std::make_shared<DeckMaker>());
  test::ToolTurn turn(build_tool_catalogue(std::move(parts)));
  turn.run({test::call("generate_pptx", "{}")});
  EXPECT_EQ(turn.steps().back().status, ToolStatus::ok);
  EXPECT_EQ(turn.steps().back().item_count, 1u);
  // Runs on the same turn, so the state of the first round is still there; a fresh ToolTurn would
  // offer the tool again.
  turn.run({test::call("generate_pptx", "{}")}, 1);
  EXPECT_EQ(turn.steps().back().reason, "deck_already_created");
  EXPECT_EQ(turn.steps().back().status, ToolStatus::rejected);
}

TEST(ToolAvailability, McpServerTools) {
  // Builds a new tool for each question. Its callback is never run here, but it has to exist, as
  // the last check shows.
  auto mcp = [](std::string name) {
    return std::make_shared<McpServerTool>(
        McpToolListing{std::move(name), "d", nullptr, "knowledge"},
        [](const ToolCallContext&, const nlohmann::json&) { return ToolOutcome::text("x"); });
  };
  ToolSettings s;
  test::ToolTurn turn({}, s);
  // The context is built once and reused. Later changes to turn.settings() show through it, which
  // the alternating expectations below rely on.
  const AvailabilityContext c{turn.settings(), turn.context()};
  EXPECT_TRUE(mcp("lookup")->is_available(c));
  // This denial stays in place for the rest of the test. It names only "lookup", so the later
  // checks ask about other tools.
  turn.settings().denied_tools = {"lookup"};
  EXPECT_FALSE(mcp("lookup")->is_available(c));
  turn.settings().knowledge_scope = 2;
  EXPECT_FALSE(mcp("knowledge_user_search")->is_available(c));
  // Scope 1 is enough for the remote search; only 2 closes it.
  turn.settings().knowledge_scope = 1;
  EXPECT_TRUE(mcp("knowledge_user_search")->is_available(c));
  turn.settings().restricted = true;
  EXPECT_FALSE(mcp("knowledge_user_search")->is_available(c));
  // Without a way to call the server the tool is never offered.
  turn.settings().restricted = false;
  // The earlier settings no longer stand in the way: the scope is 1, the restriction is lifted and
  // "other" is not denied. The null callback is the only thing left to refuse the tool.
  EXPECT_FALSE(
      McpServerTool(McpToolListing{"other", "d", nullptr, "web"}, nullptr).is_available(c));
}

}  // namespace
}  // namespace lorvex::tools
