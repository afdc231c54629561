/*
 * These tests run JSON texts through parse_deck and pin down which shapes read as a deck and what
 * the result then holds. One test walks a table of small documents and checks just whether each is
 * accepted. The other reads a fuller deck and looks at the stored values, to show that odd but
 * well-shaped content survives unchanged. Both go through a helper that parses the text first, so
 * the reader under test always gets a finished JSON value.
 */
#include "core/deck/deck_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lorvex::deck {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so a typo in a case shows up as an exception and not as a
// refused deck.
std::optional<Deck> read(std::string_view text) { return parse_deck(json::parse(text)); }

// A deck around one slide.
std::string with_slide(std::string_view slide) {
  // The text is pasted in unchanged, so a case can also pass a slide that is a string or an array.
  // The title and the list around it are valid, which leaves the slide as the one possible cause
  // of a refusal.
  return R"({"title":"T","slides":[)" + std::string(slide) + "]}";
}

// One row of the table: reads is the expected outcome, and name serves just to identify the row in
// a failure message.
struct ShapeCase {
  const char* name;
  std::string text;
  bool reads;
};

TEST(ParseDeck, ShapeRulesOfTheDocumentAndItsRecords) {
  // Many rows come in pairs that differ in one detail, so that a failure points at a single rule.
  // For example, the positional deck has seven fields: the row with seven elements reads, and
  // those with six and eight do not. Likewise the positional slide reads with twelve elements and
  // fails with eleven. A new field in the deck or slide record changes these lengths, and the rows
  // must follow.
  const std::vector<ShapeCase> cases = {
      {"minimal", R"({"title":"T","slides":[]})", true},
      {"no slides", R"({"title":"T"})", false},
      {"no title", R"({"slides":[]})", false},
      {"null title", R"({"title":null,"slides":[]})", false},
      {"null slides", R"({"title":"T","slides":null})", false},
      {"numeric title", R"({"title":5,"slides":[]})", false},
      {"nulls are absent",
       R"({"title":"T","subtitle":null,"theme":null,"look":null,"palette":null,"cover_image":null,"slides":[]})",
       true},
      {"palette as a name", R"({"title":"T","palette":"business","slides":[]})", false},
      {"theme any text", R"({"title":"T","theme":"nope","slides":[]})", true},
      {"palette lacks text", R"({"title":"T","palette":{"primary":"1","accent":"2"},"slides":[]})",
       false},
      {"palette null member",
       R"({"title":"T","palette":{"primary":"1","accent":"2","text":null},"slides":[]})", false},
      {"palette extra member",
       R"({"title":"T","palette":{"primary":"1","accent":"2","text":"3","x":1},"slides":[]})",
       true},
      {"cover as a bare id", R"({"title":"T","cover_image":"img_0","slides":[]})", false},
      {"cover by ref", R"({"title":"T","cover_image":{"ref":"img_0"},"slides":[]})", true},
      {"cover as a number", R"({"title":"T","cover_image":3,"slides":[]})", false},
      {"image index 1", with_slide(R"({"title":"A","image":{"index":1}})"), true},
      {"image index 0", with_slide(R"({"title":"A","image":{"index":0}})"), true},
      {"image index 1.0", with_slide(R"({"title":"A","image":{"index":1.0}})"), false},
      {"image index 1e0", with_slide(R"({"title":"A","image":{"index":1e0}})"), false},
      {"image index text", with_slide(R"({"title":"A","image":{"index":"1"}})"), false},
      {"image index negative", with_slide(R"({"title":"A","image":{"index":-1}})"), false},
      {"image empty", with_slide(R"({"title":"A","image":{}})"), true},
      {"image as a string", with_slide(R"({"title":"A","image":"img"})"), false},
      {"bullets and table kept",
       with_slide(R"({"title":"A","bullets":["x"],"table":{"header":["h"],"rows":[]}})"), true},
      {"bullet number", with_slide(R"({"title":"A","bullets":["x",1]})"), false},
      {"bullets empty", with_slide(R"({"title":"A","bullets":[]})"), true},
      {"slide title missing", with_slide(R"({"Title":"A"})"), false},
      {"Title key only", R"({"Title":"T","slides":[]})", false},
      {"positional deck", R"(["T",null,null,null,null,null,[]])", true},
      {"positional deck of 6", R"(["T",null,null,null,null,[]])", false},
      {"positional deck of 8", R"(["T",null,null,null,null,null,[],null])", false},
      {"document is a string", R"("deck")", false},
      {"slide is a string", with_slide(R"("A")"), false},
      {"positional slide",
       with_slide(R"(["A",["x"],null,null,null,null,null,null,null,null,null,null])"), true},
      {"positional slide of 11",
       with_slide(R"(["A",["x"],null,null,null,null,null,null,null,null,null])"), false},
      // Body records.
      {"table null", with_slide(R"({"title":"A","table":null})"), true},
      {"table empty object", with_slide(R"({"title":"A","table":{}})"), false},
      {"table numeric cell", with_slide(R"({"title":"A","table":{"header":["h"],"rows":[[1]]}})"),
       false},
      {"table as pair", with_slide(R"({"title":"A","table":[["h"],[["v"]]]})"), true},
      {"two_column left only",
       with_slide(R"({"title":"A","two_column":{"left":{"heading":"h","bullets":[]}}})"), false},
      {"two_column null left",
       with_slide(
           R"({"title":"A","two_column":{"left":null,"right":{"heading":"h","bullets":[]}}})"),
       false},
      {"cards empty", with_slide(R"({"title":"A","cards":[]})"), true},
      {"cards with null", with_slide(R"({"title":"A","cards":[null]})"), false},
      {"stat number value", with_slide(R"({"title":"A","stats":[{"value":98,"label":"l"}]})"),
       false},
      {"stat extra key",
       with_slide(R"({"title":"A","stats":[{"value":"98","label":"l","unit":"%"}]})"), true},
      {"quote text only", with_slide(R"({"title":"A","quote":{"text":"q"}})"), true},
      {"quote one element", with_slide(R"({"title":"A","quote":["q"]})"), false},
      {"quote pair with null", with_slide(R"({"title":"A","quote":["q",null]})"), true},
      {"video empty", with_slide(R"({"title":"A","video":{}})"), true},
      {"video [null]", with_slide(R"({"title":"A","video":[null]})"), true},
      {"video []", with_slide(R"({"title":"A","video":[]})"), false},
      {"video pair", with_slide(R"({"title":"A","video":["a","b"]})"), false},
      {"chart minimal", with_slide(R"({"title":"A","chart":{"categories":["a"],"series":[]}})"),
       true},
      {"chart string values",
       with_slide(
           R"({"title":"A","chart":{"categories":["a"],"series":[{"name":"s","values":["1"]}]}})"),
       false},
      {"chart negative value",
       with_slide(
           R"({"title":"A","chart":{"categories":["a"],"series":[{"name":"s","values":[-1]}]}})"),
       true},
      {"chart boolean value",
       with_slide(
           R"({"title":"A","chart":{"categories":["a"],"series":[{"name":"s","values":[true]}]}})"),
       false},
      {"chart positional",
       with_slide(R"({"title":"A","chart":[null,"万元",["a","b"],[["s",[1,2]]]]})"), true},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all failing rows, each with
  // its name and JSON text.
  for (const ShapeCase& c : cases) {
    EXPECT_EQ(read(c.text).has_value(), c.reads) << c.name << ": " << c.text;
  }
}

TEST(ParseDeck, KeepsWhatWasWrittenWithoutJudgingIt) {
  // The input mixes things a content check might object to: padded title, unknown keys with nested
  // values, capitalised theme and look names, two bodies on one slide, an image index of 0 and a
  // chart in positional form. The adjacent raw strings join into one document.
  auto deck = read(
      R"({"title":"  T ","unknown":{"deep":[1]},"theme":"Tech","look":"Fresh","slides":[)"
      R"({"title":"A","bullets":["x"],"table":{"header":["h"],"rows":[["v","w"]]},"notes":"n","x":1},)"
      R"({"title":"B","image":{"index":0,"layout":"Split","caption":"c"}},)"
      R"({"title":"C","chart":[null,"万元",["a","b"],[["s",[1,2.5]]]]}]})");
  // ASSERT ends the test here on a refusal, because the lines below dereference the optional.
  ASSERT_TRUE(deck.has_value());
  EXPECT_EQ(deck->title, "  T ");  // not trimmed here
  // Comparing an optional with a plain value is true only when it is present and equal, so these
  // lines check presence as well.
  EXPECT_EQ(deck->theme, "Tech");
  EXPECT_EQ(deck->look, "Fresh");
  // Also guards the indexing of slides 0 to 2 below.
  ASSERT_EQ(deck->slides.size(), 3u);
  EXPECT_EQ(deck->slides[0].bullets, std::vector<std::string>{"x"});
  // The bullets checked above and this table sit on the same slide, which shows that the reader
  // drops neither.
  ASSERT_TRUE(deck->slides[0].table.has_value());
  EXPECT_EQ(deck->slides[0].table->rows[0].size(), 2u);  // rows may differ from the header here
  EXPECT_EQ(deck->slides[0].notes, "n");
  // Index 0 is kept as a present value and does not turn into an absent one.
  EXPECT_EQ(deck->slides[1].image->index, 0u);
  EXPECT_EQ(deck->slides[1].image->layout, "Split");
  const ChartArgs& chart = *deck->slides[2].chart;
  // The leading null of the positional chart leaves type absent; the reader does not fill in a
  // default.
  EXPECT_FALSE(chart.type.has_value());
  EXPECT_EQ(chart.unit, "万元");
  // The integer 1 and the fraction 2.5 arrive in the same list of doubles.
  EXPECT_EQ(chart.series[0].values, (std::vector<double>{1, 2.5}));
  // The positional forms read like their objects.
  auto a = read(R"(["T",null,null,null,null,null,[]])");
  // Leaves out the five optional keys that the positional text has to spell out as null, so both
  // texts describe the same minimal deck.
  auto b = read(R"({"title":"T","slides":[]})");
  // Both results are dereferenced next, so both have to be present.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->title, b->title);
  // The nulls at their positions must end up as absent fields and not as empty records or strings.
  EXPECT_TRUE(a->slides.empty() && !a->subtitle && !a->palette && !a->cover_image);
}

}  // namespace
}  // namespace lorvex::deck
