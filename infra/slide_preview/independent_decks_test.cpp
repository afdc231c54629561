// Decks written by another program (pptxgenjs from npm, pinned by testing/pptx-writer's lockfile
// and installed by scripts/setup) previewed page by page: texts, fills, the background, the table
// cells, the charts' categories and values and the picture come through as that writer put them.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "infra/slide_preview/pptx_slide_reader.h"
#include "testing/temp_dir.h"

namespace lorvex::slide_preview {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// True only for exit status zero. The command passes through the shell, so callers must quote
// their paths, and its output is discarded, which leaves the status as the only sign of failure.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives one entry per non-empty paragraph, joining its runs, because a writer may split a
// sentence: runs `Hel` and `lo` count as `Hello`. Only text shapes are visited; table cells and
// chart labels are compared separately.
std::vector<std::string> texts_of(const SlidePreview& s) {
  std::vector<std::string> out;
  for (const PreviewShape& shape : s.shapes) {
    const auto* t = std::get_if<TextShape>(&shape.content);
    if (t == nullptr) continue;
    for (const auto& p : t->paragraphs) {
      std::string line;
      for (const auto& r : p.runs) line += r.text;
      if (!line.empty()) out.push_back(line);
    }
  }
  return out;
}

TEST(IndependentDecks, PptxgenjsDecksPreviewPageByPage) {
  const fs::path writer = lorvex::testing::source_dir() / "testing" / "pptx-writer";
  // The writer is an optional install, so its absence skips the test instead of failing it.
  if (!fs::exists(writer / "node_modules" / "pptxgenjs")) {
    GTEST_SKIP() << "testing/pptx-writer is not installed (scripts/setup installs it)";
  }
  lorvex::testing::TempDir dir;
  // The script leaves both the deck and a JSON summary of its contents in the temporary folder, so
  // this must succeed before either is read. The single quotes keep paths with spaces whole.
  ASSERT_TRUE(
      run("node '" + (writer / "make_decks.mjs").string() + "' '" + dir.path().string() + "'"))
      << "pptxgenjs failed";
  const json summary = json::parse(lorvex::testing::read_file(dir / "mixed.json"));
  const std::string bytes = lorvex::testing::read_file(dir / "mixed.pptx");
  // Only a view of `bytes`, which must stay alive and unchanged while slides are parsed.
  const std::span<const std::uint8_t> package(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size());
  const json& slides = summary["slides"];
  // The same zero-based index selects the slide in the package and its entry in the summary, so
  // both must list slides in the same order.
  for (std::size_t i = 0; i < slides.size(); ++i) {
    SCOPED_TRACE(i);
    auto s = parse_pptx_slide("mixed", package, i);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->slide_count, slides.size());
    EXPECT_EQ(s->width, 12192000);  // the wide layout
    const json& expected = slides[i];
    const std::vector<std::string> texts = texts_of(*s);
    // A slide names only what it wants checked; an absent key gives an empty array and the loop
    // does nothing. Texts beyond the expected ones are allowed.
    for (const auto& t : expected.value("texts", json::array())) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), t.get<std::string>()), texts.end()) << t;
    }
    if (expected.contains("background")) {
      EXPECT_EQ(s->background, expected["background"]);
    }
    // One text shape with the colour is enough, wherever it stands among the shapes.
    for (const auto& fill : expected.value("fills", json::array())) {
      EXPECT_TRUE(std::any_of(s->shapes.begin(), s->shapes.end(), [&](const PreviewShape& sh) {
        const auto* t = std::get_if<TextShape>(&sh.content);
        return t && t->fill == fill.get<std::string>();
      })) << fill;
    }
    if (expected.contains("table")) {
      // Takes the first table on the slide, so a slide should hold no more than one for this
      // comparison to be meaningful.
      const auto found = std::find_if(
          s->shapes.begin(), s->shapes.end(),
          [](const PreviewShape& sh) { return std::holds_alternative<TableShape>(sh.content); });
      ASSERT_NE(found, s->shapes.end());
      const TableShape& t = std::get<TableShape>(found->content);
      ASSERT_EQ(t.rows.size(), expected["table"].size());
      // The row counts were asserted equal above, which makes indexing both sides by `r` valid.
      // Columns follow the summary, and at() makes a row that is too short fail instead of reading
      // past its end.
      for (std::size_t r = 0; r < t.rows.size(); ++r) {
        for (std::size_t c = 0; c < expected["table"][r].size(); ++c) {
          std::string cell;
          for (const auto& p : t.rows[r].cells.at(c).paragraphs)
            for (const auto& run : p.runs) cell += run.text;
          EXPECT_EQ(cell, expected["table"][r][c]);
        }
      }
      // Applies to every slide with a table, so a new one in the deck script needs this colour in
      // its top-left cell.
      EXPECT_EQ(t.rows[0].cells[0].fill, "#1F3A5F");
    }
    if (expected.contains("chart")) {
      const auto found = std::find_if(
          s->shapes.begin(), s->shapes.end(),
          [](const PreviewShape& sh) { return std::holds_alternative<ChartShape>(sh.content); });
      ASSERT_NE(found, s->shapes.end());
      const PreviewChart& c = std::get<ChartShape>(found->content).chart;
      EXPECT_EQ(c.kind, expected["chart"]["kind"]);
      // Converting to JSON compares the whole list at once, length and order included. For the
      // values below, JSON equality also treats 1 and 1.0 as equal.
      EXPECT_EQ(json(c.categories), expected["chart"]["categories"]);
      // Stops here on a mismatch, since the loop uses `k` on both sides.
      ASSERT_EQ(c.series.size(), expected["chart"]["series"].size());
      for (std::size_t k = 0; k < c.series.size(); ++k) {
        EXPECT_EQ(json(c.series[k].values), expected["chart"]["series"][k]);
      }
    }
    if (expected.value("image", false)) {
      EXPECT_TRUE(std::any_of(s->shapes.begin(), s->shapes.end(), [](const PreviewShape& sh) {
        const auto* img = std::get_if<ImageShape>(&sh.content);
        // Compares only the start of the data URL, so the media type and the first encoded bytes
        // are pinned, not the whole picture.
        return img && img->data_url.starts_with("data:image/png;base64,iVBORw0KGgo");
      }));
    }
    // What the page receives is the record's JSON, whole.
    const json j = slide_preview_json(*s);
    // A shape dropped during conversion would make the counts differ.
    EXPECT_EQ(j["shapes"].size(), s->shapes.size());
  }
}

}  // namespace
}  // namespace lorvex::slide_preview
