// The text-UI helpers: pick list, list filters, the viewer's re-wrap and find-next, the
// Markdown span painter, numbered lines and the rows of a remote category tree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/tui/category_tree.h"
#include "cli/tui/list_filters.h"
#include "cli/tui/pick_list.h"
#include "testing/scoped_env.h"

namespace lorvex::cli::tui {
namespace {

TEST(PickList, BuildMatchAndClamp) {
  auto list = pick_list_build({"b", "a", "b", "Reports", "prepare", "other"});
  // Duplicates are dropped and the order is by character code, so the capital R comes before all
  // the lower-case names.
  EXPECT_EQ(list.items, (std::vector<std::string>{"Reports", "a", "b", "other", "prepare"}));
  list.filter = "   ";
  EXPECT_EQ(pick_list_matches(list).size(), 5u);
  list.filter = " REP ";
  // The filter is trimmed, ignores case and matches anywhere in a name: rep is also inside
  // prepare.
  EXPECT_EQ(pick_list_matches(list), (std::vector<std::string_view>{"Reports", "prepare"}));
  list.selected = 5;
  pick_list_refresh(list);
  // Two names match, so a selection of 5 is pulled back to the last index, 1.
  EXPECT_EQ(list.selected, 1u);
  list.filter = "zzz";
  pick_list_refresh(list);
  // With no match the index is 0 although there is no item 0, so callers must check for an empty
  // match list first.
  EXPECT_EQ(list.selected, 0u);
  EXPECT_EQ(lower_case("\u03a3\u0391\u03a3"), "\u03c3\u03b1\u03c2");  // final sigma
}

TEST(ListFilters, DocumentsSourcesAndSettings) {
  const std::vector<WorkbenchDocumentRow> docs = {
      {"d1", "QUARTERLY REPORT", "Finance", "draft"},
      {"d2", "annual report", "Default", "failed"},
      {"d3", "notes", "Finance", "pending_ocr"},
      {"d4", "memo", "Default", "DRAFT"},
  };
  using P = std::vector<std::size_t>;
  EXPECT_EQ(filter_document_rows(docs, {}, StatusFilter::All, "  "), (P{0, 1, 2, 3}));
  EXPECT_EQ(filter_document_rows(docs, {}, StatusFilter::All, "Report"), (P{0, 1}));
  // The OCR filter takes failed documents as well as pending ones.
  EXPECT_EQ(filter_document_rows(docs, {}, StatusFilter::OcrPending, ""), (P{1, 2}));
  // The status is compared with its case, so the row marked DRAFT is left out.
  EXPECT_EQ(filter_document_rows(docs, {}, StatusFilter::Draft, ""), (P{0}));
  EXPECT_EQ(filter_document_rows(docs, {"Finance"}, StatusFilter::All, ""), (P{0, 2}));
  EXPECT_EQ(filter_document_rows(docs, {"Finance"}, StatusFilter::All, "notes"), (P{2}));
  // The search text also covers the category column, which is why neither matching title needs to
  // contain the word.
  EXPECT_EQ(filter_document_rows(docs, {}, StatusFilter::All, "finance"), (P{0, 2}));

  const std::vector<WorkbenchSourceRow> sources = {{"s1", "/a/b.pdf", "b.pdf"},
                                                   {"s2", "", "source_raw"}};
  EXPECT_EQ(filter_source_rows(sources, "B.PDF"), (P{0}));
  EXPECT_EQ(filter_source_rows(sources, "s2"), (P{1}));
  EXPECT_EQ(filter_model_rows({{"fast", "qwen", "local"}}, "QWEN"), (P{0}));
  EXPECT_EQ(filter_job_rows({{"j1", "doc x", "ocr"}}, "clean"), (P{}));

  const std::vector<SettingsEntry> settings = {
      {"vault.default_path", "Location", "Where files live", "Vault"},
      {"ui.theme", "Theme", "Colours", "Interface"}};
  EXPECT_EQ(filter_settings_entries(settings, "vault"), (P{0}));
  EXPECT_EQ(filter_settings_entries(settings, " vault"), (P{}));  // not trimmed
  const std::vector<RemovalRow> removal = {{"r1", "QUARTERLY REPORT"}, {"r2", "annual report"}};
  EXPECT_EQ(filter_removal_rows(removal, "report").size(), 2u);
  EXPECT_EQ(filter_removal_rows(removal, "r2").front()->id, "r2");
}

TEST(DocumentViewer, RewrapOnceAndFindNext) {
  int renders = 0;
  DocumentViewer v;
  v.body = "intro\nalpha\nbeta\nalpha again\nend";
  std::vector<std::size_t> widths;
  v.render_markdown = [&](std::string_view body, std::size_t w) {
    ++renders;
    widths.push_back(w);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The comparison includes the end so that an empty body or a final line feed still yields an
    // empty last line; the step past the last piece then ends the loop.
    while (start <= body.size()) {
      auto lf = body.find('\n', start);
      if (lf == std::string_view::npos) lf = body.size();
      lines.emplace_back(body.substr(start, lf - start));
      start = lf + 1;
    }
    return lines;
  };
  for (std::size_t width : {10u, 24u, 30u}) viewer_rewrap(v, width);
  // The renderer gets the width less 4, but at least 20: 10 and 24 both become 20, and 30 becomes
  // 26. The first two still render separately because the requested width changed.
  EXPECT_EQ(widths, (std::vector<std::size_t>{20, 20, 26}));
  viewer_rewrap(v, 30);
  EXPECT_EQ(renders, 3);

  v.search_query = " ALPHA ";
  viewer_find_next(v, 30);
  EXPECT_EQ(v.scroll_offset, 1u);
  viewer_find_next(v, 30);
  EXPECT_EQ(v.scroll_offset, 3u);
  viewer_find_next(v, 30);  // wraps to the first match from the top
  EXPECT_EQ(v.scroll_offset, 1u);
  v.search_query = "intro";
  v.scroll_offset = 0;
  viewer_find_next(v, 30);  // matching only the current top line: unchanged
  EXPECT_EQ(v.scroll_offset, 0u);
  v.search_query = "nowhere";
  viewer_find_next(v, 30);
  EXPECT_EQ(v.scroll_offset, 0u);
  v.search_query = "";
  // Width 99 differs from the last one, so this would render again if the empty query were not
  // checked first.
  viewer_find_next(v, 99);
  EXPECT_EQ(renders, 3);  // an empty search does not re-render
  v.raw_mode = true;
  v.search_query = "beta";
  viewer_find_next(v, 30);
  EXPECT_EQ(v.scroll_offset, 2u);
}

TEST(DocumentViewer, NumberedLinesAndSpans) {
  const auto empty = render_numbered_lines("", 80);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], "\x1b[90m   1 \u2502\x1b[0m ");
  // The number, bar and blanks take 7 columns, which leaves 17 - 7 = 10 for text. Continuation
  // rows keep the bar but no number.
  const auto wrapped = render_numbered_lines("abcdefghijklmno\nx", 17);  // wraps at 10
  ASSERT_EQ(wrapped.size(), 3u);
  EXPECT_EQ(wrapped[0], "\x1b[90m   1 \u2502\x1b[0m abcdefghij");
  EXPECT_EQ(wrapped[1], "\x1b[90m     \u2502\x1b[0m klmno");
  EXPECT_EQ(wrapped[2], "\x1b[90m   2 \u2502\x1b[0m x");

  EXPECT_EQ(paint_markdown_span({true, false, false, false, true}, "t"), "\x1b[1;4;94mt\x1b[0m");
  // The code style replaces bold: the first flag is set, yet the output has no code 1.
  EXPECT_EQ(paint_markdown_span({true, false, false, true, false}, "t"),
            "\x1b[38;5;222;48;5;236mt\x1b[0m");
  EXPECT_EQ(paint_markdown_span({false, true, true, false, false}, "t"), "\x1b[3;9mt\x1b[0m");
  EXPECT_EQ(paint_markdown_span({}, "plain"), "plain");
  // Empty text gives no escape sequences, even with every flag set.
  EXPECT_EQ(paint_markdown_span({true, true, true, true, true}, ""), "");
}

TEST(CategoryTree, RowsWithConnectorsAndAccess) {
  // Colour is turned off so that the access text can be checked for the absence of escape
  // sequences.
  lorvex::testing::ScopedEnv color("LORVEX_COLOR", "never");
  using nlohmann::json;
  CategoryChildren children;
  // Children are looked up by the parent's id as text, while a node may carry its own id as a
  // number or a string, under either of two names.
  children["1"] = {json{{"categoryId", 2}, {"name", "Child A"}, {"write", true}},
                   json{{"id", "3"}, {"name", "Child B"}, {"write", "true"}}};
  children["2"] = {json{{"categoryId", "4"}, {"name", "Grand"}}};
  children["3"] = {json{{"categoryId", "5"}, {"name", "Grand B"}}};
  children["5"] = {json{{"categoryId", "3"}, {"name", "Cycle back"}}};  // a cycle
  std::vector<std::vector<std::string>> rows;
  category_tree_rows(json{{"categoryId", "1"}, {"name", "Top"}, {"write", true}}, "", true, 0,
                     children, rows, true, 60);
  std::vector<std::string> labels, ids;
  for (const auto& r : rows) {
    ids.push_back(r[0]);
    labels.push_back(r[1]);
  }
  // Rows come depth first. Category 3 appears a second time below 5, but its children are not
  // followed again, which ends the cycle.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "4", "3", "5", "3"}));
  EXPECT_EQ(labels[0], "\U0001F4C1 Top");
  EXPECT_EQ(labels[1], "  \u251c\u2500 \U0001F4C4 Child A");
  // The bar continues below Child A because a sibling follows; below Child B, the last child,
  // blanks take its place.
  EXPECT_EQ(labels[2], "  \u2502  \u2514\u2500 \U0001F4C4 Grand");
  EXPECT_EQ(labels[3], "  \u2514\u2500 \U0001F4C4 Child B");
  EXPECT_EQ(labels[4], "     \u2514\u2500 \U0001F4C4 Grand B");
  EXPECT_EQ(rows[0][2], "\U0001F7E2 Read/write (RW)");
  EXPECT_EQ(rows[3][2].find('\x1b'), std::string::npos);
  EXPECT_NE(rows[3][2], rows[0][2]);  // a "true" text is not a boolean: read-only
  // A node that is not an object, or has no id, gets a dash as its id.
  EXPECT_EQ(category_node_id(json::array()), "-");
  EXPECT_EQ(category_node_id(json{{"name", "x"}}), "-");
}

}  // namespace
}  // namespace lorvex::cli::tui
