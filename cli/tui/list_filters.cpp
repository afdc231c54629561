// Text-UI filters and viewer helpers: see list_filters.h.
#include "cli/tui/list_filters.h"

#include <initializer_list>

#include "cli/output/terminal.h"
#include "cli/tui/pick_list.h"

namespace lorvex::cli::tui {
namespace {

// Narrows lists by typed text, re-wraps and searches the document viewer, and turns span styles
// into terminal colour codes. The row filters hand a few fields of a row to `any_matches` and
// collect the hits in input order. `any_matches` lower-cases the fields but not the query, so a
// query must arrive lower-cased: the workbench filters do this through `workbench_query`, the
// settings and removal filters leave it to the caller. `viewer_find_next` re-wraps before it
// searches, so the offset it stores belongs to the current width.
bool any_matches(std::initializer_list<const std::string*> fields, const std::string& q) {
  if (q.empty()) return true;
  for (const std::string* f : fields) {
    if (lower_case(*f).find(q) != std::string::npos) return true;
  }
  return false;
}

// A search of nothing but white space becomes empty here and therefore keeps every row.
std::string workbench_query(std::string_view search) { return lower_case(trim_white(search)); }

// Wraps one line to `width` columns by grapheme cluster (at least one cluster per piece).
std::vector<std::string> wrap(std::string_view line, std::size_t width) {
  std::vector<std::string> out;
  std::string piece;
  std::size_t used = 0;
  output::for_each_cluster(line, [&](std::string_view cluster, unsigned w) {
    // The `!piece.empty()` test stops a cluster wider than the limit from pushing an empty piece
    // ahead of itself.
    if (used + w > width && !piece.empty()) {
      out.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before it is filled again.
      piece.clear();
      used = 0;
    }
    piece += cluster;
    used += w;
  });
  // Pushed even when empty: `render_numbered_lines` needs one piece for a blank line, or its
  // number would not be shown.
  out.push_back(std::move(piece));
  return out;
}

}  // namespace

// A row must pass the category, status and search tests. The results are indexes into `rows`, so
// they lose their meaning once that vector is reordered or changed.
std::vector<std::size_t> filter_document_rows(const std::vector<WorkbenchDocumentRow>& rows,
                                              const std::set<std::string>& category_filters,
                                              StatusFilter status, std::string_view search_query) {
  const std::string q = workbench_query(search_query);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // An empty set means no category restriction; otherwise the label must equal an entry exactly,
    // case included.
    if (!category_filters.empty() && !category_filters.contains(r.category_label)) continue;
    // Failed rows count as pending too, so this status leaves both "pending_ocr" and "failed".
    if (status == StatusFilter::OcrPending && r.content_status != "pending_ocr" &&
        r.content_status != "failed") {
      continue;
    }
    if (status == StatusFilter::Draft && r.content_status != "draft") continue;
    if (!any_matches({&r.title, &r.id, &r.category_label}, q)) continue;
    out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> filter_source_rows(const std::vector<WorkbenchSourceRow>& rows,
                                            std::string_view search_query) {
  const std::string q = workbench_query(search_query);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // Fields are tested one by one, so a query cannot match across the end of one and the start of
    // the next.
    if (any_matches({&r.display_name, &r.primary_path, &r.id}, q)) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> filter_model_rows(const std::vector<WorkbenchModelRow>& rows,
                                           std::string_view search_query) {
  const std::string q = workbench_query(search_query);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (any_matches({&r.name, &r.model_name, &r.provider_type}, q)) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> filter_job_rows(const std::vector<WorkbenchJobRow>& rows,
                                         std::string_view search_query) {
  const std::string q = workbench_query(search_query);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (any_matches({&r.id, &r.target, &r.task_type}, q)) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> filter_settings_entries(const std::vector<SettingsEntry>& entries,
                                                 std::string_view query) {
  // Taken as it comes: a trailing space takes part in the match, so "font " finds "font size" but
  // not "font".
  const std::string q(query);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (any_matches({&e.key, &e.label, &e.description, &e.group_title}, q)) out.push_back(i);
  }
  return out;
}

std::vector<const RemovalRow*> filter_removal_rows(const std::vector<RemovalRow>& rows,
                                                   std::string_view query) {
  const std::string q(query);
  std::vector<const RemovalRow*> out;
  for (const auto& r : rows) {
    // The pointers refer to elements of the caller's vector and dangle once it is destroyed or
    // reallocated.
    if (any_matches({&r.title, &r.id}, q)) out.push_back(&r);
  }
  return out;
}

void viewer_rewrap(DocumentViewer& viewer, std::size_t width) {
  // Only the width is compared, so a new body or renderer at the same width needs
  // `last_wrap_width` changed before the lines are built again.
  if (width == viewer.last_wrap_width) return;
  viewer.last_wrap_width = width;
  // The comparison comes before the subtraction because an unsigned result below zero would wrap
  // to a huge width. Width 80 gives 76; width 10 gives 6, raised to 20.
  const std::size_t w = std::max<std::size_t>(width >= 4 ? width - 4 : 0, 20);
  viewer.rendered_lines =
      viewer.render_markdown ? viewer.render_markdown(viewer.body, w) : std::vector<std::string>{};
  // The fallback takes its own 7 prefix columns off `w`, so a terminal of 80 leaves 69 for the
  // text.
  viewer.raw_lines = viewer.render_numbered ? viewer.render_numbered(viewer.body, w)
                                            : render_numbered_lines(viewer.body, w);
}

void viewer_find_next(DocumentViewer& viewer, std::size_t width) {
  const std::string q = lower_case(trim_white(viewer.search_query));
  if (q.empty()) return;
  const std::size_t start = viewer.scroll_offset;
  viewer_rewrap(viewer, width);
  // The search runs on the list of the current mode, since a line index in one list means nothing
  // in the other.
  const auto& lines = viewer.raw_mode ? viewer.raw_lines : viewer.rendered_lines;
  const std::size_t n = lines.size();
  // Leaves before `n - 1` below could wrap around.
  if (n == 0) return;
  const auto matches = [&](std::size_t i) {
    return lower_case(lines[i]).find(q) != std::string::npos;
  };
  // Starting one line down lets repeated calls walk from match to match.
  for (std::size_t i = start + 1; i < n; ++i) {
    if (matches(i)) {
      viewer.scroll_offset = i;
      return;
    }
  }
  for (std::size_t i = 0; i <= std::min(start, n - 1); ++i) {
    if (matches(i)) {
      viewer.scroll_offset = i;
      return;
    }
  }
}

std::vector<std::string> render_numbered_lines(std::string_view text, std::size_t width) {
  // The prefix takes 7 columns: four for the number, then a space, the bar and a space.
  const std::size_t w = std::max<std::size_t>(width >= 7 ? width - 7 : 0, 10);
  std::vector<std::string> out;
  std::size_t number = 0, start = 0;
  do {
    const auto lf = text.find('\n', start);
    const std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    ++number;
    const auto pieces = wrap(line, w);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Continuation pieces get a blank label, so a wrapped line shows its number once.
      std::string label = i == 0 ? std::to_string(number) : std::string();
      // Numbers above 9999 are not cut; their rows simply start further right.
      if (label.size() < 4) label.insert(0, 4 - label.size(), ' ');
      out.push_back("\x1b[90m" + label + " \u2502\x1b[0m " + pieces[i]);
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  } while (start < text.size());
  return out;
}

std::string paint_markdown_span(const SpanStyle& style, std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::string_view> params;
  // Code wins over the other styles: a span that is both code and bold gets just the two code
  // colours.
  if (style.code) {
    params = {"38;5;222", "48;5;236"};
  } else {
    if (style.bold) params.push_back("1");
    if (style.italic) params.push_back("3");
    if (style.strikethrough) params.push_back("9");
    if (style.link) {
      params.push_back("4");
      params.push_back("94");
    }
  }
  if (params.empty()) return std::string(text);
  // A bold link becomes ESC "[1;4;94m", the text, then the reset. The reset clears all attributes,
  // so a style around the span has to be set again after it.
  std::string out = "\x1b[";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ';';
    out += params[i];
  }
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace lorvex::cli::tui
