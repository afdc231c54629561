// The deck tool schemas; see deck_schemas.h.
#include "core/deck/deck_schemas.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace lorvex::deck {
namespace {

using json = nlohmann::json;

json string_schema() { return json{{"type", "string"}}; }
// The overload without an argument leaves the description key out altogether instead of writing an
// empty one.
json string_schema(const char* description) {
  return json{{"type", "string"}, {"description", description}};
}
// A bound that is not given produces no keyword, so string_array() accepts any length,
// string_array(2, 8) sets both limits, and string_array(std::nullopt, 12) sets just the upper one.
json string_array(std::optional<std::uint64_t> min_items = std::nullopt,
                  std::optional<std::uint64_t> max_items = std::nullopt) {
  json out{{"type", "array"}, {"items", string_schema()}};
  if (min_items) out["minItems"] = *min_items;
  if (max_items) out["maxItems"] = *max_items;
  return out;
}
// Takes both values by copy and moves them into the result, so callers can pass temporaries or
// move their own. Passing nullptr for required gives a JSON null, and the keyword is then left
// out.
json object_schema(json properties, json required) {
  json out{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.is_null()) out["required"] = std::move(required);
  return out;
}

json chart_schema() {
  // In braces, a list of pairs that start with a string becomes a JSON object. The lists of names
  // are spelled json::array so that their kind does not depend on how the library reads the
  // braces.
  json series = object_schema({{"name", string_schema()},
                               {"values",
                                {{"type", "array"},
                                 {"description", "One value per category."},
                                 {"items", {{"type", "number"}, {"minimum", 0}}}}}},
                              json::array({"name", "values"}));
  // The limits allow 3 series over 8 categories, so 24 values when each series has one per
  // category. That match is asked for in words; no keyword on values enforces it. The minimum of 0
  // is likewise narrower than the reader, which accepts negative numbers.
  json chart = object_schema(
      {{"type",
        {{"type", "string"},
         {"enum", json::array({"bar", "stackedBar", "line", "area", "pie"})},
         {"description",
          "Chart type; bar when omitted. stackedBar for parts of a total, area for volume over "
          "categories."}}},
       {"unit", string_schema("Unit of the values, e.g. 万元.")},
       {"categories", string_array(2, 8)},
       {"series", {{"type", "array"}, {"minItems", 1}, {"maxItems", 3}, {"items", series}}}},
      json::array({"categories", "series"}));
  // The description is added afterwards because object_schema builds just type, properties and
  // required. The rule that a pie has one series lives in this text alone, since maxItems is 3 for
  // all types.
  chart["description"] =
      "A chart: bar (columns), stackedBar (columns stacked into a total), line, area or pie. One "
      "series per line, area or column group; a pie has exactly one series.";
  return chart;
}

json image_schema() {
  // Nothing is required, because a picture may be named by either ref or index; hence the nullptr
  // at the end. The minimum of 1 for index is stated here, while the reader also lets 0 through.
  json image = object_schema(
      {{"ref", string_schema("Id of the image delivery item whose picture this slide shows.")},
       {"index",
        {{"type", "integer"},
         {"minimum", 1},
         {"description", "1 for the first generated image of this turn."}}},
       {"caption", string_schema()},
       {"layout",
        {{"type", "string"},
         {"enum", json::array({"inset", "split"})},
         {"description",
          "inset (default): the picture inside the page with its caption underneath, bullets "
          "beside it. split: the picture fills the right half of the page edge to edge and the "
          "title and up to 3 short bullets stand on the left, drawn like the cover (the caption "
          "is not shown). Use split for the one or two key picture pages of a deck, not for "
          "every picture."}}}},
      nullptr);
  image["description"] =
      "A picture made earlier. In a deck task name it by `ref`, the id of the image delivery "
      "that made it; otherwise use `index`, 1 for the first image generated in this turn.";
  return image;
}

}  // namespace

// Used for both sides of two_column. With at most 6 bullets a side, the two columns together hold
// up to 12, the same as the limit of a plain bullets slide.
json column_args_schema() {
  return object_schema(
      {{"heading", string_schema("Short heading.")}, {"bullets", string_array(1, 6)}},
      json::array({"heading", "bullets"}));
}

// The keys must match the names read_slide looks up, because the reader skips unknown keys: a
// property renamed here alone would be dropped without an error if optional. The reader also knows
// a video key, which is not among the properties offered here.
json slide_args_schema() {
  json card = object_schema({{"title", string_schema()}, {"text", string_schema("One sentence.")}},
                            json::array({"title", "text"}));
  json stat = object_schema(
      {{"value", string_schema("The figure, short: 12%, 3.5M, 98.")}, {"label", string_schema()}},
      json::array({"value", "label"}));
  // The width of a table is bounded through its header (8) and its height through rows (15), so a
  // table whose rows match the header has at most 120 cells; the row arrays themselves carry no
  // limit. maxLength counts characters, not bytes, so 40 Chinese characters fit into source.
  json properties{
      {"title", string_schema()},
      {"bullets", string_array(std::nullopt, 12)},
      {"table",
       object_schema({{"header", string_array(std::nullopt, 8)},
                      {"rows", {{"type", "array"}, {"items", string_array()}, {"maxItems", 15}}}},
                     json::array({"header", "rows"}))},
      {"two_column",
       object_schema({{"left", column_args_schema()}, {"right", column_args_schema()}},
                     json::array({"left", "right"}))},
      {"cards", {{"type", "array"}, {"minItems", 2}, {"maxItems", 4}, {"items", card}}},
      {"stats", {{"type", "array"}, {"minItems", 2}, {"maxItems", 4}, {"items", stat}}},
      {"quote", object_schema({{"text", string_schema()}, {"source", string_schema()}},
                              json::array({"text"}))},
      {"image", image_schema()},
      {"chart", chart_schema()},
      {"notes",
       {{"type", "string"},
        {"maxLength", 120},
        {"description",
         "One or two sentences of speaker script for this slide. Fill it only when the user asked "
         "for a defense script, a talk track or speaker notes."}}},
      {"source",
       {{"type", "string"},
        {"maxLength", 40},
        {"description",
         "Where this slide's content comes from: a document title and section, or a URL (prefer "
         "the D1/W2 references shown in this turn). Fill it whenever the slide draws on retrieved "
         "sources."}}},
  };
  // Title alone is required, which is what makes a slide without a body valid. The properties
  // object is moved from and must not be used after this line.
  json slide = object_schema(std::move(properties), json::array({"title"}));
  // The choice of a single body is put in words: the keywords alone would accept a slide with both
  // bullets and a table, and so does the reader.
  slide["description"] =
      "Give at most one of bullets, table, two_column, cards, stats, quote and chart; image may "
      "go with bullets. With none of them the slide is a section divider.";
  return slide;
}

// The caller's max_slides becomes the maxItems of slides. Pass the same number to
// generate_pptx_description, or the limit in the text and the limit in the schema disagree. The
// cover is not an element of slides, so a limit of 20 allows 21 pages.
json deck_tool_parameters(std::uint64_t max_slides) {
  // All three colours are required once a palette is given, as in read_palette, which refuses one
  // with a missing member. The six-digit form is requested in the description and not by a
  // pattern.
  json palette = object_schema(
      {{"primary", string_schema("Cover background, titles and table header, e.g. 1F3A5F.")},
       {"accent", string_schema("Rules, bullets and highlights, e.g. F28C28.")},
       {"text", string_schema("Body text, e.g. 2B2B2B.")}},
      json::array({"primary", "accent", "text"}));
  palette["description"] =
      "Colours designed for this deck's subject (icy blue and white for glaciers, warm gold for a "
      "sunrise). Always give one: the user may pick it instead of a built-in theme. Take the "
      "colours from the subject itself and do not default to navy blue. All values are 6-digit "
      "hex RGB. Keep `primary` dark enough for white text on it, `text` dark enough to read on a "
      "white page, and `accent` a clear mark colour. The pale surfaces, rules and muted text are "
      "derived from these three.";
  // Offers just the two ways to name a picture, although read_image, which reads the cover as
  // well, also accepts layout and caption.
  json cover = object_schema(
      {{"ref", string_schema("Id of the image delivery item whose picture the cover shows.")},
       {"index",
        {{"type", "integer"},
         {"minimum", 1},
         {"description", "1 for the first generated image of this turn."}}}},
      nullptr);
  cover["description"] =
      "Optional cover picture, named like a slide's `image`. It fills the right of the cover, so "
      "describe it in a portrait or square composition; with the look `cinema` it fills the whole "
      "cover, so describe it in a 16:9 wide composition with the lower third dark or empty.";
  // The theme and look names repeat those of the built-in palettes and looks, whose lookups are
  // exact and case-sensitive, so a name added or renamed in one place has to be changed in the
  // other. parse_deck does not help here: it takes any text for both.
  json properties{
      {"title", string_schema("Deck title, shown on the cover slide and used as the file name.")},
      {"subtitle", string_schema("Optional cover subtitle.")},
      {"theme",
       {{"type", "string"},
        {"enum", json::array({"business", "tech", "warm"})},
        {"description",
         "Optional colour theme: business is a calm blue, tech a dark navy with cyan, warm a "
         "brown with gold."}}},
      {"palette", std::move(palette)},
      {"look",
       {{"type", "string"},
        {"enum", json::array({"classic", "fresh", "banner", "bold", "cinema"})},
        {"description",
         "How the cover and pages are decorated, used together with `palette`. classic: dark "
         "cover with circles, a band across the top of each page. fresh: light cover with a bar "
         "on the left edge, a bar on the left of each page. banner: white cover under a colour "
         "band, pages with a hairline under the title. bold: dark cover with a broad strip along "
         "the bottom, a bar on the left of each page. cinema: the cover picture fills the whole "
         "cover with the title on a colour block at its lower left (needs a cover_image; without "
         "one it is drawn like classic), a bar on the left of each page; best for landscape or "
         "atmosphere photos. Pick by subject and tone (fresh for nature and light topics, bold "
         "for strong statements, banner for formal reports) and vary it between decks."}}},
      {"cover_image", std::move(cover)},
      {"slides",
       {{"type", "array"},
        {"minItems", 1},
        {"maxItems", max_slides},
        {"items", slide_args_schema()}}},
  };
  // These are the two fields parse_deck refuses to do without. The palette stays optional for the
  // schema even though its description asks for one every time.
  return object_schema(std::move(properties), json::array({"title", "slides"}));
}

// Some figures repeat limits of the schema, such as 2 to 4 cards, and have to be changed along
// with them. Others are advice tighter than the schema: 3 to 5 points a slide, where bullets
// allows 12.
std::string generate_pptx_description(std::uint64_t max_slides) {
  return "Create a PowerPoint (.pptx) slide deck from a structured outline. Call it when the user "
         "asks for a PPT, slides or a presentation. Gather the content first (from the "
         "conversation, the knowledge base or the web), then call once with the full outline. "
         "The file is attached to your answer; afterwards reply with a short summary of the "
         "deck. Write for the screen: 3 to 5 short points per slide (under 25 characters each), "
         "titles that state the takeaway, an agenda slide up front and a summary or next steps "
         "at the end. Pick the slide type that fits the content: bullets for lists, table for "
         "data, two_column for comparisons, cards for 2 to 4 parallel ideas, stats for key "
         "figures, quote for a statement, chart for numbers across categories, image for a "
         "picture generated earlier this turn, and a title alone for a section divider. When the "
         "user asks for a defense script, a talk track or speaker notes, also write one or two "
         "sentences per content slide into \"notes\"; otherwise leave it out. Create at most " +
         std::to_string(max_slides) + " slides in total.";
}

}  // namespace lorvex::deck
