// The deck tools through the real tool runner over a real vault: the design a prompt answer
// picks (and what it leaves of the outline), the failures the model reads, the hints on weak
// pages, the single deck per turn, and read_deck_slide and revise_pptx on a stored outline.
#include "infra/chat/deck/deck_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/deck/deck_prompt.h"
#include "infra/chat/deck/deck_context.h"
#include "infra/chat/deck/deck_delivery.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/deck_store.h"
#include "infra/chat/store/message_writing.h"
#include "infra/parser/office/zip_package.h"
#include "infra/testing/chat_tools_fixture.h"
#include "infra/testing/deck_fixture.h"
#include "infra/testing/pptx_theme_package_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::chat_deck {
namespace {

using nlohmann::json;
using tools::test::ToolTurn;

// Stands in for the design dialog: a call records what it was asked and returns the one answer
// fixed at construction. std::nullopt plays a dialog that ended without an answer, which differs
// from DeckChoiceCancelled.
class ScriptedPrompt final : public deck::DeckTemplatePromptPort {
 public:
  explicit ScriptedPrompt(std::optional<deck::DeckTemplateChoice> answer)
      : answer_(std::move(answer)) {}
  std::optional<deck::DeckTemplateChoice> prompt_deck_template(
      const deck::DeckTemplatePrompt& prompt) const override {
    asked.push_back(prompt);
    return answer_;
  }
  // Mutable because prompt_deck_template is const in the port, while the tests need to see the
  // prompts afterwards.
  mutable std::vector<deck::DeckTemplatePrompt> asked;

 private:
  std::optional<deck::DeckTemplateChoice> answer_;
};

// The text of one entry of a package.
std::string entry_text(const std::vector<std::uint8_t>& package, std::string_view name) {
  auto archive = parser::office::ZipArchive::open(package);
  EXPECT_TRUE(archive.has_value());
  auto entry = archive->open_entry_by_name(name);
  if (!entry) return {};
  // Reads up to 16 MiB. A missing or unreadable entry comes back as an empty string, so comparing
  // two entries proves something only when one of them is known not to be empty.
  return entry->read_text_up_to(1 << 24).value_or("");
}

// The deck names a built-in theme and also brings its own palette and look. The design answers can
// therefore be told apart by which of these three survive in the stored outline and which accent
// colour reaches the package.
json palette_deck() {
  return {{"title", "冰川考察"},
          {"theme", "tech"},
          {"palette", {{"primary", "0B3954"}, {"accent", "F28C28"}, {"text", "1B1B1B"}}},
          {"look", "cinema"},
          {"slides", json::array({{{"title", "路线"}, {"bullets", {"出发", "扎营"}}}})}};
}

// Opens a vault in a temporary directory for each test, so stored templates, sessions and decks do
// not leak from one test into the next. Calls made inside one test do share it.
class DeckTools : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "v.vault");
    ASSERT_TRUE(vault_);
  }

  // One call of `tool` in a fresh turn; the outcome is the last step and, on success, the file.
  struct Result {
    // The last step of the turn, or a default one when the turn recorded no step.
    chat_store::ChatToolStep step;
    // The last file of the turn; empty is how the tests recognise a call that delivered nothing.
    std::optional<chat_store::FileAttachmentRecord> file;
    // The text the model reads as the tool's result, with its correction sentences and hints.
    std::string text;
  };
  // Runs one call through the catalogue and the runner, so the schema check applies. The vault and
  // the prompt given here overwrite those in the settings; the rest of the settings is the
  // caller's. Because each call starts a new turn, the limit of one deck per turn does not come
  // into play between calls.
  Result call(std::string_view tool, const json& arguments,
              const deck::DeckTemplatePromptPort* prompt, tools::ToolSettings settings = {}) {
    tools::CatalogueParts parts;
    parts.built_tools = make_deck_tools(20);
    settings.vault = vault_;
    settings.deck_prompt = prompt;
    ToolTurn turn(tools::build_tool_catalogue(std::move(parts)), settings);
    turn.run({tools::test::call(std::string(tool), arguments.dump())});
    Result r;
    if (!turn.steps().empty()) r.step = turn.steps().back();
    if (!turn.state().files.empty()) r.file = turn.state().files.back();
    if (!turn.state().result_texts.empty()) r.text = turn.state().result_texts.back().text;
    // The state is moved out last: the file and the text above are copied from it first and would
    // be gone otherwise.
    last_ = std::move(turn.state());
    return r;
  }

  // The tool's own execute, past the runner's schema check: for the texts the tool gives
  // arguments the schema would already refuse.
  std::string direct(std::size_t tool, const json& arguments, tools::ToolSettings settings) {
    // The index is the position in make_deck_tools: 0 generate_pptx, 1 revise_pptx, 2
    // read_deck_slide, 3 assemble_deck.
    auto all = make_deck_tools(20);
    settings.vault = vault_;
    ToolTurn turn(tools::ToolCatalogue(all), settings);
    // The context takes its settings, context and cancel objects from the turn, so the turn is
    // built first and stays in scope until execute has returned.
    tools::ToolCallContext context{nullptr, turn.settings(), "zh-CN", turn.context(),
                                   nullptr, turn.cancel(),   100000};
    const tools::ToolOutcome out = all[tool]->execute(context, arguments);
    // A text result is returned as it is. Otherwise the failure code is returned, and a delivered
    // file without a code gives an empty string, which is what the tables expect for success.
    if (const auto* t = std::get_if<tools::content::Text>(&out.content)) return t->text;
    return out.code.value_or("");
  }

  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  tools::TurnToolState last_;
};

// Runs one deck through the possible answers and checks two places for each: the outline stored
// with the file, which later revisions start from, and the theme part of the package, which shows
// that the colours were really applied.
TEST_F(DeckTools, TheDesignAnswerDecidesPaletteThemeAndOutline) {
  // The built-in "warm": its colours, the classic look, and the outline names the theme only.
  ScriptedPrompt warm(deck::DeckChoiceBuiltin{"warm"});
  Result r = call("generate_pptx", palette_deck(), &warm);
  ASSERT_TRUE(r.file) << r.text;
  // One call asks the user once; a second prompt would mean that the design is decided twice.
  ASSERT_EQ(warm.asked.size(), 1u);
  EXPECT_EQ(warm.asked[0].title, "冰川考察");
  EXPECT_EQ(warm.asked[0].suggested_theme, "tech");
  EXPECT_EQ(warm.asked[0].look, "cinema");
  ASSERT_TRUE(warm.asked[0].palette);
  EXPECT_EQ(warm.asked[0].palette->primary, "0B3954");
  // Counts the entries of slides, so the cover is not included: one slide gives 1 although the
  // file has two pages.
  EXPECT_EQ(warm.asked[0].slide_count, 1u);
  json outline = json::parse(*r.file->deck_outline);
  EXPECT_EQ(outline["theme"], "warm");
  // The deck's palette must go from the outline once a built-in was picked. If it stayed, the
  // stored outline would describe colours that the file does not have.
  EXPECT_FALSE(outline.contains("palette"));
  EXPECT_FALSE(outline.contains("look"));
  EXPECT_EQ(r.file->file_name, "冰川考察.pptx");
  EXPECT_EQ(r.file->mime, chat_store::kPptxMime);
  // Warm's own accent, not the deck's 0B3954: the answer wins over the palette in the arguments.
  EXPECT_NE(entry_text(r.file->data, "ppt/theme/theme1.xml")
                .find(R"(<a:accent1><a:srgbClr val="5B3A29"/>)"),
            std::string::npos);
  EXPECT_NE(entry_text(r.file->data, "ppt/slideLayouts/slideLayout2.xml").find("Decor 3"),
            std::string::npos);

  // Free: the deck's own palette and look; the outline loses only its theme.
  ScriptedPrompt free(deck::DeckChoiceFree{});
  r = call("generate_pptx", palette_deck(), &free);
  ASSERT_TRUE(r.file);
  outline = json::parse(*r.file->deck_outline);
  EXPECT_FALSE(outline.contains("theme"));
  EXPECT_EQ(outline["look"], "cinema");
  EXPECT_NE(entry_text(r.file->data, "ppt/theme/theme1.xml")
                .find(R"(<a:accent1><a:srgbClr val="0B3954"/>)"),
            std::string::npos);
  // Free for a deck without a palette: nothing is made; the model is told to bring one.
  json plain = palette_deck();
  // The theme "tech" stays in the arguments, which shows that a named theme does not stand in for
  // the palette that a free design needs.
  plain.erase("palette");
  r = call("generate_pptx", plain, &free);
  EXPECT_FALSE(r.file);
  EXPECT_EQ(r.step.reason, "palette_missing");
  EXPECT_NE(r.text.find("用户选了自由设计"), std::string::npos);

  // Cancelled.
  ScriptedPrompt cancel(deck::DeckChoiceCancelled{});
  // This deck still lacks its palette, yet the reason is the cancellation and not
  // "palette_missing": the answer decides first.
  r = call("generate_pptx", plain, &cancel);
  EXPECT_FALSE(r.file);
  EXPECT_EQ(r.step.reason, "user_cancelled");

  // No answer: the built-in palette the deck names and the classic look.
  ScriptedPrompt silent(std::nullopt);
  r = call("generate_pptx", palette_deck(), &silent);
  ASSERT_TRUE(r.file);
  outline = json::parse(*r.file->deck_outline);
  EXPECT_EQ(outline["theme"], "tech");
  // Without an answer the deck's own palette is dropped as well; it is kept for the free choice
  // alone. The accent below is therefore tech's 0F172A and not 0B3954.
  EXPECT_FALSE(outline.contains("palette"));
  EXPECT_NE(entry_text(r.file->data, "ppt/theme/theme1.xml")
                .find(R"(<a:accent1><a:srgbClr val="0F172A"/>)"),
            std::string::npos);
}

// Follows one stored template through three situations that build on each other: picking it makes
// it the active one, the next call relies on that, and the last part has to undo it.
TEST_F(DeckTools, TemplatesLendTheirTheme) {
  const std::string package = parser::pptx::testkit::theme_package(
      parser::pptx::testkit::theme_xml(parser::pptx::testkit::default_slots()));
  // The fixture builds the package as a string, while the store takes bytes.
  const std::vector<std::uint8_t> bytes(package.begin(), package.end());
  auto id = chat_store::save_deck_template(*vault_, "Corporate", bytes, false);
  ASSERT_TRUE(id.has_value());
  // The chosen template, made the default on the way.
  ScriptedPrompt pick(deck::DeckChoiceTemplate{*id, true});
  Result r = call("generate_pptx", palette_deck(), &pick);
  ASSERT_TRUE(r.file) << r.text;
  // 4F81BD comes from the template's default slots. The deck asks for 0B3954 and for "tech", so
  // finding this value shows that the template replaced both.
  EXPECT_NE(entry_text(r.file->data, "ppt/theme/theme1.xml")
                .find(R"(<a:accent1><a:srgbClr val="4F81BD"/>)"),
            std::string::npos);
  auto active = chat_store::load_active_deck_template(*vault_);
  // The first test is that the read worked, the second that a template is active at all.
  ASSERT_TRUE(active && *active);
  // Without an answer the active template is used too.
  r = call("generate_pptx", palette_deck(), nullptr);
  ASSERT_TRUE(r.file);
  EXPECT_NE(entry_text(r.file->data, "ppt/theme/theme1.xml").find(R"(val="4F81BD")"),
            std::string::npos);
  // A template that is gone, with none active: "template_invalid".
  ASSERT_TRUE(chat_store::deactivate_deck_templates(*vault_));
  ScriptedPrompt gone(deck::DeckChoiceTemplate{"deck-template-gone", true});
  r = call("generate_pptx", palette_deck(), &gone);
  EXPECT_FALSE(r.file);
  EXPECT_EQ(r.step.reason, "template_invalid");
}

// Arguments the model can repair must come back as "invalid_arguments" with a sentence that names
// the place. The texts are checked because they are what the model works from on its next attempt.
TEST_F(DeckTools, FailuresTheModelCanCorrect) {
  Result r = call("generate_pptx",
                  json{{"title", "T"},
                       {"slides",
                        {{{"title", "x"},
                          {"bullets", {"a"}},
                          {"table", {{"header", {"h"}}, {"rows", json::array()}}}}}}},
                  nullptr);
  EXPECT_FALSE(r.file);
  EXPECT_EQ(r.step.reason, "invalid_arguments");
  // The slide number of the text counts the slides, not the pages.
  EXPECT_TRUE(r.text.starts_with("第 1 页不符合要求")) << r.text;
  // The primary colour has five digits, while the accent and the text colour are valid, so the
  // sentence must name the palette field that is wrong and quote its value.
  r = call("generate_pptx",
           json{{"title", "T"},
                {"slides", {{{"title", "x"}}}},
                {"palette", {{"primary", "1F3A5"}, {"accent", "F28C28"}, {"text", "2B2B2B"}}}},
           nullptr);
  EXPECT_EQ(r.text, "palette.primary「1F3A5」不是 6 位十六进制颜色（如 1F3A5F）。");
  // assemble_deck is offered only with a draft, and reads the draft as the arguments.
  tools::ToolSettings s;
  tools::TurnToolState state;
  // These settings carry no draft, so there is nothing to assemble and no file may appear.
  r = call("assemble_deck", json::object(), nullptr, s);
  EXPECT_FALSE(r.file);
}

// Four slides, each built to trigger or to avoid particular hints, are checked against the
// complete result text. This also fixes the order of the hints and the numbering, in which the
// cover is page 1 and the slides are pages 2 to 5.
TEST_F(DeckTools, HintsOnWeakPages) {
  // Slide by slide: the first has six bullets and no source; the second is the data page, and its
  // source starts with the title of the seeded citation; the third repeats "Plan" apart from case
  // and outer spaces, with a link as its source; the fourth names a document that was not
  // retrieved.
  json slides = json::array({
      {{"title", "Plan"}, {"bullets", {"a", "b", "c", "d", "e", "f"}}},
      {{"title", "Budget"},
       {"chart", {{"categories", {"a", "b"}}, {"series", {{{"name", "s"}, {"values", {1, 2}}}}}}},
       {"source", "项目计划书 第3节"}},
      {{"title", " plan "}, {"bullets", {"x"}}, {"source", "https://example.org/x"}},
      {{"title", "Wrong"}, {"bullets", {"x"}}, {"source", "别的文件"}},
  });
  tools::ToolSettings settings;
  settings.user_message = "做一份带图表的汇报";
  settings.knowledge_scope = 0;
  tools::TurnToolState state;
  tools::TurnCitation c;
  c.citation.title = "项目计划书";
  // Seeded before the turn starts, as if a search had found the document. Without it the source on
  // the chart page would have nothing to match.
  state.citations.push_back(c);
  tools::CatalogueParts parts;
  parts.built_tools = make_deck_tools(20);
  settings.vault = vault_;
  // Built by hand instead of through call(), because the test needs a state with a citation in it
  // and a second call in the same turn.
  ToolTurn turn(tools::build_tool_catalogue(std::move(parts)), settings,
                tools::kAgentStepClassBudgets, state);
  turn.run({tools::test::call("generate_pptx", json{{"title", "T"}, {"slides", slides}}.dump())});
  ASSERT_EQ(turn.state().files.size(), 1u);
  const std::string text = turn.state().result_texts.back().text;
  // The share counts slides without the cover: 1 data page of 4 is 25%. The hints use page numbers
  // with the cover: six bullets exceed five on page 2, " plan " repeats "Plan" on page 4, page 2
  // has no source, and the source on page 5 is not among the citations.
  EXPECT_EQ(
      text,
      "已生成演示文稿，将作为附件随本条回答显示，请用一两句话概述其内容，不要再次调用，也不要贴出"
      "文件链接；共 4 页，数据页 1 页（25%），低于常见汇报的图表占比，可按需补充数据页"
      "；第 2 页要点偏多或偏长（建议 ≤5 条、每条 ≤25 字）"
      "；第 4 页的标题与前面重复（建议合并或改写标题）"
      "；第 2 页缺少来源标注（建议填写 source）"
      "；第 5 页的来源在本次检索结果中找不到（建议引用 D/W 编号或文档标题）");
  // One deck per turn: a second call is refused with the reason.
  turn.run({tools::test::call("generate_pptx", json{{"title", "T2"}, {"slides", slides}}.dump())},
           1);
  // The refused call leaves the first file in place and adds none.
  EXPECT_EQ(turn.state().files.size(), 1u);
  EXPECT_EQ(turn.steps().back().reason, "deck_already_created");
}

// Covers two defects that do not stop delivery: text that may not fit, and a picture that cannot
// be found. In both cases the user gets the file and the model gets a hint.
TEST_F(DeckTools, OverflowAndMissingPictures) {
  // Twelve bullets of 120 characters, far more than the five short ones that the hints recommend.
  std::vector<std::string> long_items(12, std::string(120, 'x'));
  json slides = json::array({{{"title", "Long"}, {"bullets", long_items}},
                             {{"title", "Pic"}, {"image", {{"index", 1}}}, {"bullets", {"a"}}}});
  // The turn has no pictures, so index 1 on the second slide refers to nothing, and that page is
  // laid out without an image.
  Result r = call("generate_pptx", json{{"title", "T"}, {"slides", slides}}, nullptr);
  ASSERT_TRUE(r.file);
  EXPECT_NE(r.text.find("；第 2 页的文字可能放不下（建议精简要点）"), std::string::npos) << r.text;
  EXPECT_TRUE(r.text.ends_with("；本稿有 1 页配图缺失，已按无图排版")) << r.text;
  // The step is ok and still carries a reason, so code that takes any reason for a failure would
  // misjudge this call.
  EXPECT_EQ(r.step.reason, "image_missing");
  EXPECT_EQ(r.step.status, tools::ToolStatus::ok);
}

// Reads pages of an outline that was never delivered as a file, to fix the page numbering and what
// is changed in a page before the model sees it.
TEST_F(DeckTools, ReadDeckSlideOnAStoredOutline) {
  tools::ToolSettings settings;
  // The key "x" is not one of the usual slide fields; it is there to show that a page comes back
  // with what was stored. The picture carries both an index and an older ref, and both have to be
  // replaced.
  const json outline{
      {"title", "Deck"},
      {"subtitle", "Sub"},
      {"theme", "tech"},
      {"slides", json::array({{{"title", "A"}, {"x", 1}},
                              {{"title", "B"},
                               {"image", {{"index", 1}, {"caption", "c"}, {"ref", "old"}}}}})}};
  settings.deck =
      std::make_shared<const tools::ConversationDeck>(tools::ConversationDeck{outline.dump()});
  struct Case {
    json arguments;
    std::string text;
    std::optional<std::string> code;
  };
  // Page 1 is the cover, so it returns the deck's title and subtitle but not its theme; page n is
  // slides[n - 2]. On page 3 the index and the old ref give way to "deck-page-3". Two slides and
  // the cover make three pages, so 4 is the first page out of range. The keys appear in sorted
  // order because the JSON library sorts them.
  const std::vector<Case> cases = {
      {{{"page", 1}}, R"({"subtitle":"Sub","title":"Deck"})", std::nullopt},
      {{{"page", 2}}, R"({"title":"A","x":1})", std::nullopt},
      {{{"page", 3}}, R"({"image":{"caption":"c","ref":"deck-page-3"},"title":"B"})", std::nullopt},
      {{{"page", 4}},
       "page 必须在 1 到 3 之间（封面是第 1 页，本稿共 3 页）。",
       "invalid_arguments"},
  };
  for (const Case& c : cases) {
    Result r = call("read_deck_slide", c.arguments, nullptr, settings);
    EXPECT_EQ(r.text, c.text) << c.arguments;
    // For the successful cases this also demands that the step has no reason at all.
    EXPECT_EQ(r.step.reason, c.code) << c.arguments;
  }
  // Without a deck the tool is not offered, and says why.
  Result none = call("read_deck_slide", {{"page", 1}}, nullptr);
  EXPECT_EQ(none.step.reason, "deck_missing");
}

// Applies each kind of edit to a stored outline. Pages are counted with the cover, so the five
// slides are pages 2 to 6 and page n is slides[n - 2]. The stored outline is the same for the
// whole table: an edit does not build on the one before it.
TEST_F(DeckTools, RevisionsOfAStoredOutline) {
  const json outline{{"title", "Deck"},
                     {"slides", json::array({{{"title", "A"}},
                                             {{"title", "B"}, {"notes", "keep"}},
                                             {{"title", "C"}},
                                             {{"title", "D"}},
                                             {{"title", "E"}}})}};
  tools::ToolSettings settings;
  settings.deck =
      std::make_shared<const tools::ConversationDeck>(tools::ConversationDeck{outline.dump()});
  // Reads the order of the slides from the outline delivered with the new file, which is what a
  // later revision would start from.
  auto titles = [](const Result& r) {
    std::vector<std::string> out;
    const json outline = json::parse(*r.file->deck_outline);
    for (const auto& s : outline["slides"]) out.push_back(s["title"]);
    return out;
  };
  struct Case {
    json arguments;
    std::vector<std::string> titles;  // empty: the call fails with `failure`
    std::string failure;
  };
  // Replacing page 3 changes slides[1], which is B. Inserting after 1 means after the cover, so
  // the page becomes the first slide; after 6 it becomes the last. In a move, "to" is the page
  // number the slide has afterwards: A from 2 to 6 ends up behind E. A move from 4 to 4 changes
  // nothing and still delivers a file.
  const std::vector<Case> cases = {
      {{{"op", "replace"}, {"page", 3}, {"slide", {{"title", "New"}}}},
       {"A", "New", "C", "D", "E"},
       ""},
      {{{"op", "insert"}, {"after", 1}, {"slide", {{"title", "First"}}}},
       {"First", "A", "B", "C", "D", "E"},
       ""},
      {{{"op", "insert"}, {"after", 6}, {"slide", {{"title", "Last"}}}},
       {"A", "B", "C", "D", "E", "Last"},
       ""},
      {{{"op", "delete"}, {"page", 2}}, {"B", "C", "D", "E"}, ""},
      {{{"op", "move"}, {"from", 2}, {"to", 6}}, {"B", "C", "D", "E", "A"}, ""},
      {{{"op", "move"}, {"from", 4}, {"to", 4}}, {"A", "B", "C", "D", "E"}, ""},
      {{{"op", "replace"}, {"page", 7}, {"slide", {{"title", "x"}}}},
       {},
       "page 必须在 2 到 6 之间（封面是第 1 页，本稿共 6 页）。"},
      {{{"op", "replace"}, {"page", 3}}, {}, "slide 是必填的：给出这一页的完整内容。"},
      {{{"op", "notes"}, {"page", 3}, {"notes", "   "}}, {}, "notes 是必填的：这一页的讲稿。"},
      {{{"op", "cover"}}, {}, "cover 需要 title、subtitle 或 cover_image 中的至少一项。"},
      {{{"op", "cover"}, {"title", std::string(101, 'x')}},
       {},
       "title 不能为空，且不超过 100 个字。"},
  };
  for (const Case& c : cases) {
    Result r = call("revise_pptx", c.arguments, nullptr, settings);
    if (c.titles.empty()) {
      EXPECT_FALSE(r.file) << c.arguments;
      EXPECT_EQ(r.text, c.failure) << c.arguments;
      // A failed case has no file, so the check of the titles below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.file) << c.arguments << " " << r.text << " " << r.step.reason.value_or("");
    EXPECT_EQ(titles(r), c.titles) << c.arguments;
  }
  // Arguments the runner's schema check refuses first still get the tool's own texts, and a
  // call without an op is a replace.
  const std::pair<json, std::string> direct_cases[] = {
      {{{"op", "Replace"}}, "op「Replace」不可用，只能是 replace/insert/delete/move/cover/notes。"},
      {{{"page", 1}, {"slide", {{"title", "x"}}}},
       "page 必须在 2 到 6 之间（封面是第 1 页，本稿共 6 页）。"},
      {{{"page", "3"}, {"slide", {{"title", "x"}}}},
       "page 是必填的整数页码（封面为第 1 页，可替换的页从 2 开始）。"},
      {{{"op", "cover"}, {"title", 5}}, "cover 需要 title、subtitle 或 cover_image 中的至少一项。"},
      {{{"page", 3}, {"slide", {{"title", "x"}}}}, ""},  // delivered: no text of its own
  };
  for (const auto& [arguments, text] : direct_cases) {
    EXPECT_EQ(direct(1, arguments, settings), text) << arguments;
  }
  tools::ToolSettings none;
  // The arguments are not even an object, yet the answer is "deck_missing": whether there is a
  // deck is settled before the arguments are looked at.
  EXPECT_EQ(direct(1, json("malformed"), none), "deck_missing");
  // read_deck_slide words this differently from revise_pptx, since the cover can be read but not
  // replaced. For the same reason its range below starts at 1.
  EXPECT_EQ(direct(2, json{{"page", "2"}}, settings), "page 是必填的整数页码（封面为第 1 页）。");
  EXPECT_EQ(direct(2, json{{"page", 0}}, settings),
            "page 必须在 1 到 6 之间（封面是第 1 页，本稿共 6 页）。");
  // Notes are cut to 120 characters; the other page keeps its notes.
  // (The schema offers 120 characters; a longer text reaching the tool is cut, not refused.)
  auto all = make_deck_tools(20);
  settings.vault = vault_;
  ToolTurn turn(tools::ToolCatalogue(all), settings);
  tools::ToolCallContext context{nullptr, turn.settings(), "zh-CN", turn.context(),
                                 nullptr, turn.cancel(),   100000};
  // Page 4 is slides[2]. The two leading spaces are removed before the cut: cutting first would
  // leave 118 letters instead of the 120 expected below.
  const tools::ToolOutcome notes = all[1]->execute(
      context, json{{"op", "notes"}, {"page", 4}, {"notes", "  " + std::string(150, 'n')}});
  // execute returns the file inside the outcome; nothing has put it into a turn's state, so it is
  // taken from the content here.
  const auto* file = std::get_if<tools::content::File>(&notes.content);
  ASSERT_NE(file, nullptr);
  const json revised = json::parse(*file->file.deck_outline);
  EXPECT_EQ(revised["slides"][2]["notes"], std::string(120, 'n'));
  EXPECT_EQ(revised["slides"][1]["notes"], "keep");
  // The cover: a blank subtitle removes it, the title stays.
  json with_sub = outline;
  with_sub["subtitle"] = "old";
  settings.deck =
      std::make_shared<const tools::ConversationDeck>(tools::ConversationDeck{with_sub.dump()});
  // An empty string is a request to remove the subtitle and so counts as given; a cover call
  // without any of its fields fails, as the table above shows. The title is not mentioned and must
  // survive.
  Result cover = call("revise_pptx", {{"op", "cover"}, {"subtitle", ""}}, nullptr, settings);
  ASSERT_TRUE(cover.file);
  EXPECT_FALSE(json::parse(*cover.file->deck_outline).contains("subtitle"));
  EXPECT_EQ(json::parse(*cover.file->deck_outline)["title"], "Deck");
  // Deleting the only slide leaves no slides, which the deck rules refuse.
  settings.deck = std::make_shared<const tools::ConversationDeck>(
      tools::ConversationDeck{json{{"title", "T"}, {"slides", {{{"title", "only"}}}}}.dump()});
  Result only = call("revise_pptx", {{"op", "delete"}, {"page", 2}}, nullptr, settings);
  EXPECT_FALSE(only.file);
  // An edit is held to the same rules as a new deck. The 20 in the sentence is the slide limit
  // passed to make_deck_tools.
  EXPECT_TRUE(only.text.starts_with("slides 必须为 1 到 20 页")) << only.text;
  // A stored outline that is not JSON, or holds no slides.
  settings.deck = std::make_shared<const tools::ConversationDeck>(tools::ConversationDeck{"{"});
  // The arguments are valid for a deck with a second page, so the failure can come from the stored
  // text alone. "{" fails to parse, while "[]" parses but has no slides, and the two get different
  // sentences.
  EXPECT_EQ(call("revise_pptx", {{"op", "replace"}, {"page", 2}, {"slide", {{"title", "x"}}}},
                 nullptr, settings)
                .text,
            "保存的演示文稿大纲无法读取，请重新生成整份 PPT。");
  settings.deck = std::make_shared<const tools::ConversationDeck>(tools::ConversationDeck{"[]"});
  EXPECT_EQ(call("revise_pptx", {{"op", "replace"}, {"page", 2}, {"slide", {{"title", "x"}}}},
                 nullptr, settings)
                .text,
            "保存的演示文稿大纲里没有 slides，请重新生成整份 PPT。");
}

// A revision builds a new file, but the turn it runs in no longer has the pictures of the first
// one. The test delivers a deck, stores it in a session, edits it in a later turn and compares the
// picture bytes of both files.
TEST_F(DeckTools, RevisionsKeepThePicturesOfTheOldFile) {
  // A deck with an agent task's pictures on its cover and page 3, delivered into a session.
  auto pictures = std::make_shared<tools::DeckMedia>();
  pictures->pictures = deck::testkit::sample_pictures();
  tools::ToolSettings settings;
  settings.deck_media = pictures;
  // The cover and page 3 use pictures the turn has. Page 4 names index 9, which does not exist,
  // and page 2 has no picture, so exactly one page is reported as missing its image.
  const json deck{
      {"title", "Photos"},
      {"cover_image", {{"ref", "img_1"}}},
      {"slides", json::array({{{"title", "A"}, {"bullets", {"a"}}},
                              {{"title", "B"}, {"image", {{"ref", "img_0"}, {"caption", "c"}}}},
                              {{"title", "C"}, {"image", {{"index", 9}}}}})}};
  Result first = call("generate_pptx", deck, nullptr, settings);
  ASSERT_TRUE(first.file) << first.text;
  EXPECT_TRUE(first.text.ends_with("；本稿有 1 页配图缺失，已按无图排版"));
  auto session = chat_store::create_chat_session(*vault_, {});
  ASSERT_TRUE(session.has_value());
  // The file has to be attached to a stored message, because the later call finds the deck through
  // its session. The span passes the single file without copying it into a list.
  ASSERT_TRUE(chat_store::append_chat_message(*vault_, session->id, chat_store::ChatRole::assistant,
                                              chat_store::ChatMessageStatus::complete, "deck", {},
                                              {}, {}, std::span(&*first.file, 1), std::nullopt));
  auto outline = chat_store::latest_deck_outline(*vault_, session->id);
  // The first test is that the read worked, the second that the session has an outline.
  ASSERT_TRUE(outline && *outline);

  // Insert a page after page 2 in a later turn that has no pictures of its own.
  tools::ToolSettings later;
  later.deck = std::make_shared<const tools::ConversationDeck>(tools::ConversationDeck{**outline});
  // The session is the later turn's only way to the old pictures, since it is given no deck_media.
  later.session_id = session->id;
  // The new page becomes slides[1], so B moves from page 3 to page 4 and C from page 4 to page 5.
  Result revised =
      call("revise_pptx",
           {{"op", "insert"}, {"after", 2}, {"slide", {{"title", "New"}, {"bullets", {"x"}}}}},
           nullptr, later);
  ASSERT_TRUE(revised.file) << revised.text;
  const json out = json::parse(*revised.file->deck_outline);
  EXPECT_EQ(out["cover_image"], (json{{"ref", "deck-page-1"}}));
  // The ref keeps the page number from the old file, 3, although the slide is now page 4. It names
  // where the picture was taken from, not where it is shown. The index is gone and the caption
  // stays.
  EXPECT_EQ(out["slides"][2]["image"], (json{{"caption", "c"}, {"ref", "deck-page-3"}}));
  EXPECT_EQ(out["slides"][3]["image"], (json{{"index", 9}}));  // nothing to take: unchanged
  // The picture moved with its page: page 4 now shows the bytes page 3 had.
  const std::string old_picture = entry_text(first.file->data, "ppt/media/image3.png");
  // Guards the comparison below: entry_text gives an empty string for a missing entry, and two
  // missing pictures would compare as equal.
  ASSERT_FALSE(old_picture.empty());
  EXPECT_EQ(entry_text(revised.file->data, "ppt/media/image4.png"), old_picture);
  EXPECT_EQ(entry_text(revised.file->data, "ppt/media/image1.png"),
            entry_text(first.file->data, "ppt/media/image1.png"));
  // The index 9 still names no picture: the missing count is reported again.
  EXPECT_TRUE(revised.text.ends_with("；本稿有 1 页配图缺失，已按无图排版")) << revised.text;
}

// The short text shown for a call is made from its arguments alone, before or without running it,
// so it has to cope with values the tool itself would refuse.
TEST_F(DeckTools, SummariesOfCalls) {
  auto tools = make_deck_tools(20);
  EXPECT_EQ(tools[0]->summarize_arguments({{"title", "  Q3 计划  "}}), "Q3 计划");
  // The title inside slide comes before the one at the top level, which is used when there is no
  // slide, as in a change of the cover.
  EXPECT_EQ(tools[1]->summarize_arguments({{"slide", {{"title", "页"}}}, {"title", "x"}}), "页");
  EXPECT_EQ(tools[1]->summarize_arguments({{"title", "封面"}}), "封面");
  EXPECT_EQ(tools[2]->summarize_arguments({{"page", 3}}), "第 3 页");
  // A page that is negative or not whole gives no summary rather than a misleading page number.
  EXPECT_EQ(tools[2]->summarize_arguments({{"page", -1}}), "");
  EXPECT_EQ(tools[2]->summarize_arguments({{"page", 2.5}}), "");
  EXPECT_EQ(tools[0]->spec().name, "generate_pptx");
  // The limit given to make_deck_tools reaches the model twice: as a sentence in the description
  // and as maxItems in the schema.
  EXPECT_TRUE(tools[0]->spec().description.ends_with("Create at most 20 slides in total."));
  EXPECT_EQ(tools[0]->spec().parameters()["properties"]["slides"]["maxItems"], 20);
  // Compared as plain numbers, so reordering the categories breaks this test even when the names
  // stay the same.
  EXPECT_EQ(static_cast<int>(tools[0]->category()), 5);
  EXPECT_EQ(static_cast<int>(tools[3]->category()), 7);
}

}  // namespace
}  // namespace lorvex::chat_deck
