// The filters of the full-screen text UIs: which rows stay visible while the user types a search
// (and, on the workbench's documents tab, which rows a category or status filter leaves), the
// document viewer's re-wrap and find-next, and the painter of one styled Markdown span.
//
// Matching: a field matches when its Unicode lower-cased text contains the query as a byte
// substring; the empty query matches everything. The filters keep no state.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::cli::tui {

struct WorkbenchDocumentRow {
  std::string id;
  std::string title;
  std::string category_label;
  std::string content_status;
};
struct WorkbenchSourceRow {
  std::string id;
  std::string primary_path;
  std::string display_name;
};
struct WorkbenchModelRow {
  std::string name;
  std::string model_name;
  std::string provider_type;
};
struct WorkbenchJobRow {
  std::string id;
  std::string target;
  std::string task_type;
};
struct SettingsEntry {
  std::string key;
  std::string label;
  std::string description;
  std::string group_title;
};
struct RemovalRow {
  std::string id;
  std::string title;
};

enum class StatusFilter { All = 0, OcrPending = 1, Draft = 2 };

std::vector<std::size_t> filter_document_rows(const std::vector<WorkbenchDocumentRow>& rows,
                                              const std::set<std::string>& category_filters,
                                              StatusFilter status, std::string_view search_query);
std::vector<std::size_t> filter_source_rows(const std::vector<WorkbenchSourceRow>& rows,
                                            std::string_view search_query);
std::vector<std::size_t> filter_model_rows(const std::vector<WorkbenchModelRow>& rows,
                                           std::string_view search_query);
std::vector<std::size_t> filter_job_rows(const std::vector<WorkbenchJobRow>& rows,
                                         std::string_view search_query);
// `query` arrives lower-cased (not trimmed).
std::vector<std::size_t> filter_settings_entries(const std::vector<SettingsEntry>& entries,
                                                 std::string_view query);
// `query` arrives trimmed and lower-cased.
std::vector<const RemovalRow*> filter_removal_rows(const std::vector<RemovalRow>& rows,
                                                   std::string_view query);

// The viewer's two line renderers: (text, wrap width) -> display lines.
using LineRenderer = std::function<std::vector<std::string>(std::string_view, std::size_t)>;

struct DocumentViewer {
  std::string body;
  std::string search_query;
  std::vector<std::string> rendered_lines;
  std::vector<std::string> raw_lines;
  std::size_t scroll_offset = 0;
  std::size_t last_wrap_width = 0;
  bool raw_mode = false;
  LineRenderer render_markdown;
  LineRenderer render_numbered;
};

// Re-renders both line lists for a terminal `width` (wrap width max(width - 4, 20)); nothing
// when the width did not change.
void viewer_rewrap(DocumentViewer& viewer, std::size_t width);
// Moves `scroll_offset` to the next line below it that contains the search text, wrapping to
// the top; unchanged without a match or with an empty search.
void viewer_find_next(DocumentViewer& viewer, std::size_t width);

// The source line-number view: each line with its 1-based number in grey and a bar, wrapped to
// max(width - 7, 10) columns; an empty text still gives one line.
std::vector<std::string> render_numbered_lines(std::string_view text, std::size_t width);

struct SpanStyle {
  bool bold = false;
  bool italic = false;
  bool strikethrough = false;
  bool code = false;
  bool link = false;
};
std::string paint_markdown_span(const SpanStyle& style, std::string_view text);

}  // namespace lorvex::cli::tui
