// Extraction of pipe tables from Markdown. One walk over the blocks of the shared Markdown
// splitter (the chunker's, so retrieval and the table engine agree on what a table is) keeps the
// heading stack, the headings seen since the last content block and the tables under
// construction; a table block either continues the last table (same header line, nothing but
// blanks and deeper or consecutive row-range headings in between) or starts a new one. Rows are
// only typed and normalised once every block has been read.
#include "core/table/sheet_rows.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/helpers/lines.h"
#include "core/rag/chunker.h"
#include "core/table/text_util.h"

namespace lorvex::table {

namespace {

using rag::BlockKind;
using rag::HeadingEntry;
using rag::RowRangeHeading;

// Removed from the front of a table's name only, so a table under "Sheet: Sales" is named "Sales"
// while its heading path still shows the full title.
constexpr std::string_view kSheetPrefix = "Sheet: ";
constexpr std::string_view kCaptionOpen = "**表格标题: ";
constexpr std::string_view kCaptionClose = "**";

// A table while the walk is still collecting its blocks. Rows stay as raw cell texts of varying
// length, because later blocks may still add to them; sizing, numbering and typing wait for
// finish_table.
struct TableUnderConstruction {
  // Later blocks must match this text byte for byte to join, so one extra blank inside the header
  // row already starts a new table.
  std::string header_line;  // the header row, trimmed
  std::vector<std::string> header_cells;
  // Level of the innermost heading when the table started, 0 when there was none. Joins do not
  // change it.
  std::uint8_t level = 0;
  // Row range of the heading above the block joined last, not the first one: after rows 101-200
  // have joined, the next chunk has to start at 201.
  std::optional<RowRangeHeading> label;
  std::string name;
  std::string caption;
  std::string heading_path;
  std::vector<std::vector<std::string>> raw_rows;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
};

// Looks at the innermost heading only; nothing when there is no heading or its title is not a row
// range.
std::optional<RowRangeHeading> label_of_top(const std::vector<HeadingEntry>& stack) {
  if (stack.empty()) return std::nullopt;
  return rag::parse_row_range_heading(stack.back().title, stack.back().level);
}

// Decides from the headings since the last table whether a block with the same header row belongs
// to it. The caller has already ruled out other content in between.
bool continues(const TableUnderConstruction& last, const std::vector<HeadingEntry>& pending) {
  if (pending.empty()) return true;
  // A subheading does not end a table: one started under a level 2 heading goes on past a level 3
  // heading. Level 0 is excluded because every heading would count as deeper than it, and a table
  // before the first heading would swallow the next section's.
  if (last.level > 0 && std::all_of(pending.begin(), pending.end(),
                                    [&](const HeadingEntry& h) { return h.level > last.level; })) {
    return true;
  }
  if (!last.label) return false;
  std::uint64_t previous_last = last.label->last_row;
  // The headings must form an unbroken chain: same level, same name, and each range starting right
  // after the one before. After 1-100, a range from 101 passes, while one from 100 or 102 does
  // not.
  for (const HeadingEntry& h : pending) {
    auto label = rag::parse_row_range_heading(h.title, h.level);
    if (!label || label->level != last.label->level || label->name != last.label->name) {
      return false;
    }
    // Tested before adding 1, since the unsigned sum would wrap to 0 and a range starting at 0
    // would look consecutive.
    if (previous_last == std::numeric_limits<std::uint64_t>::max() ||
        label->first_row != previous_last + 1) {
      return false;
    }
    previous_last = label->last_row;
  }
  return true;
}

// Returns the text between the caption marks, trimmed, or an empty string when the paragraph is
// not exactly one marked line.
std::string caption_of(std::string_view paragraph) {
  std::string_view t = trim_unicode_white_space(paragraph);
  // The two marks take 16 and 2 bytes in UTF-8, hence 18: a shorter text cannot hold both, and the
  // length computed below would go under zero. The line break test runs on the trimmed text, so a
  // newline ending the paragraph does no harm.
  if (t.find('\n') != std::string_view::npos || t.size() < 18 || !t.starts_with(kCaptionOpen) ||
      !t.ends_with(kCaptionClose)) {
    return "";
  }
  t = t.substr(kCaptionOpen.size(), t.size() - kCaptionOpen.size() - kCaptionClose.size());
  return std::string(trim_unicode_white_space(t));
}

// Gives one name per header cell, in order. Blank cells are named by 1-based position and repeats
// are counted: "a", "", "a", "a" become "a", "列2", "a#2", "a#3".
std::vector<std::string> column_names(const std::vector<std::string>& header_cells) {
  std::vector<std::string> names;
  names.reserve(header_cells.size());
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < header_cells.size(); ++i) {
    std::string name = header_cells[i].empty() ? "列" + std::to_string(i + 1) : header_cells[i];
    std::size_t k = ++seen[name];
    if (k >= 2) name += "#" + std::to_string(k);
    names.push_back(std::move(name));
  }
  return names;
}

// The label is the first cell, or the second when the first is blank, as in "| | 合计 | 900.50 |".
// White space and ASCII case are ignored but the whole label must match: "Grand Total" counts,
// "Total:" does not.
bool is_summary_row(const std::vector<std::string>& cells) {
  std::string_view label = cells.empty() ? "" : trim_unicode_white_space(cells[0]);
  if (label.empty() && cells.size() >= 2) label = trim_unicode_white_space(cells[1]);
  if (label.empty()) return false;
  std::string word = ascii_lower(remove_unicode_white_space(label));
  return std::find(std::begin(kSummaryWords), std::end(kSummaryWords), word) !=
         std::end(kSummaryWords);
}

// Turns the collected rows into the final table and moves the contents out of `t`, which must not
// be used afterwards. Returns nothing when no row has any text.
std::optional<ExtractedTable> finish_table(TableUnderConstruction& t) {
  ExtractedTable out;
  out.columns = column_names(t.header_cells);
  const std::size_t width = out.columns.size();
  std::uint32_t number = 0;
  for (auto& raw : t.raw_rows) {
    // Pads short rows and cuts long ones to the header's width before the emptiness test, so a row
    // with text only beyond the last column is dropped too.
    raw.resize(width);
    if (std::all_of(raw.begin(), raw.end(), [](const std::string& c) { return c.empty(); })) {
      continue;
    }
    // The summary flag is read from the raw cells, so this has to come before they are moved and
    // later normalised. Dropped rows use up no number: if the second of three rows is empty, the
    // third becomes row 2.
    SheetRow row;
    row.summary = is_summary_row(raw);
    row.cells = std::move(raw);
    if (number < std::numeric_limits<std::uint32_t>::max()) ++number;
    row.row_number = number;
    out.rows.push_back(std::move(row));
  }
  if (out.rows.empty()) return std::nullopt;
  out.name = std::move(t.name);
  out.caption = std::move(t.caption);
  out.heading_path = std::move(t.heading_path);
  // The order matters: types are decided from the raw texts, normalising needs those types, and
  // the profile is built from the normalised cells.
  out.column_types = decide_column_types(out.rows, width);
  normalize_table_cells(out.rows, out.column_types);
  out.profile = build_table_profile(out.name, out.caption, out.heading_path, out.columns,
                                    out.column_types, out.rows);
  out.start_byte = t.start_byte;
  out.end_byte = t.end_byte;
  return out;
}

}  // namespace

std::vector<ExtractedTable> extract_sheet_rows(std::string_view markdown) {
  // `stack` holds the enclosing headings with levels strictly rising; `pending` holds the headings
  // met since the last other non-blank block, which is what continues() judges.
  std::vector<HeadingEntry> stack;
  std::vector<HeadingEntry> pending;
  std::vector<TableUnderConstruction> tables;
  // True while nothing but headings and blanks has followed the last accepted table.
  bool after_table = false;
  // Kind and text of the last non-blank block, used to find a caption. The text is a view into
  // `markdown`.
  std::optional<BlockKind> previous_kind;
  std::string_view previous_text;

  for (const rag::MarkdownBlock& block : rag::split_markdown_blocks(markdown)) {
    std::string_view block_text = markdown.substr(block.start, block.end - block.start);
    switch (block.kind) {
      // Skips the updates after the switch, so a caption is still found across blank lines and
      // blanks never split a table.
      case BlockKind::Blank:
        continue;
      // Headings of the same or a deeper level are closed first. `after_table` is left alone,
      // because whether a heading separates two tables is only decided at the next table block.
      case BlockKind::Heading: {
        while (!stack.empty() && stack.back().level >= block.level) stack.pop_back();
        HeadingEntry entry{block.level, rag::markdown_heading_title(block_text)};
        stack.push_back(entry);
        pending.push_back(std::move(entry));
        break;
      }
      case BlockKind::Table: {
        // A pipe block that is not a proper table separates its neighbours just as a paragraph
        // does.
        auto reject = [&] {
          pending.clear();
          after_table = false;
        };
        auto header = rag::table_header_summary(markdown, block);
        // Keeps the offset inside the block, so that the subtraction below cannot wrap around.
        if (!header || header->offset < block.start || header->offset > block.end) {
          reject();
          break;
        }
        std::vector<std::string_view> lines =
            helpers::split_lines(markdown.substr(header->offset, block.end - header->offset));
        // Needs a header row, a separator row and at least one more line.
        if (lines.size() < 3 || !rag::is_table_separator_row(lines[1])) {
          reject();
          break;
        }
        std::string header_line(trim_unicode_white_space(lines[0]));
        std::vector<std::vector<std::string>> data;
        data.reserve(lines.size() - 2);
        for (std::size_t i = 2; i < lines.size(); ++i)
          data.push_back(rag::split_pipe_row(lines[i]));

        // Only the most recent table can be continued. It keeps its name, caption, level, heading
        // path and start; the join adds rows and moves the end and the row-range label.
        if (after_table && !tables.empty() && tables.back().header_line == header_line &&
            continues(tables.back(), pending)) {
          TableUnderConstruction& last = tables.back();
          for (auto& row : data) last.raw_rows.push_back(std::move(row));
          last.end_byte = block.end;
          last.label = label_of_top(stack);
        } else {
          TableUnderConstruction t;
          t.level = stack.empty() ? 0 : stack.back().level;
          t.label = label_of_top(stack);
          // A row-range heading supplies its name without the range, "Sales" for "Sales (第 1-100
          // 行)"; otherwise the heading title is used, or an empty name when there is no heading.
          std::string name = t.label ? t.label->name : stack.empty() ? "" : stack.back().title;
          if (std::string_view(name).starts_with(kSheetPrefix)) name.erase(0, kSheetPrefix.size());
          t.name = std::move(name);
          // A heading between caption and table makes the heading the previous block, and the
          // caption is then not taken.
          if (previous_kind == BlockKind::Paragraph) t.caption = caption_of(previous_text);
          t.heading_path = rag::join_heading_path(stack);
          t.header_cells = rag::split_pipe_row(lines[0]);
          t.header_line = std::move(header_line);
          t.raw_rows = std::move(data);
          t.start_byte = header->offset;
          t.end_byte = block.end;
          tables.push_back(std::move(t));
        }
        pending.clear();
        after_table = true;
        break;
      }
      default:  // paragraph, list, quote, code
        pending.clear();
        after_table = false;
        break;
    }
    previous_kind = block.kind;
    previous_text = block_text;
  }

  std::vector<ExtractedTable> out;
  for (TableUnderConstruction& t : tables) {
    if (auto table = finish_table(t)) {
      // Counts only the tables kept, so one dropped for having no rows leaves no gap in the
      // ordinals.
      table->ordinal = out.size();
      out.push_back(std::move(*table));
    }
  }
  return out;
}

std::string encode_row_tuples(std::span<const SheetRow> rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const SheetRow& row : rows) {
    out.push_back(nlohmann::json::array({row.row_number, row.summary ? 1 : 0, row.cells}));
  }
  // Replacing invalid UTF-8 keeps the writer from throwing; cell texts come from UTF-8 Markdown.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: the first malformed element discards the rows already read. The number of cells
// is not compared with any column count.
std::optional<std::vector<SheetRow>> decode_row_tuples(const nlohmann::json& tuples) {
  if (!tuples.is_array()) return std::nullopt;
  std::vector<SheetRow> rows;
  rows.reserve(tuples.size());
  for (const nlohmann::json& e : tuples) {
    if (!e.is_array() || e.size() != 3) return std::nullopt;
    const nlohmann::json& number = e[0];
    const nlohmann::json& summary = e[1];
    const nlohmann::json& cells = e[2];
    // Refuses fractions and also 1.0, which the parser stores as a floating-point number.
    if (!number.is_number_integer()) return std::nullopt;
    // Compared in the type the number is stored in: a huge unsigned value read as signed could
    // turn negative and be misjudged. Past these checks it lies in 0 to 4294967295, so the cast
    // below loses nothing.
    if (number.is_number_unsigned()) {
      if (number.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
      }
    } else if (number.get<std::int64_t>() < 0 ||
               number.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    // JSON true and false are not integers, so only the numbers 0 and 1 are accepted as the flag.
    if (!summary.is_number_integer()) return std::nullopt;
    bool is_summary;
    if (summary.is_number_unsigned() ? summary.get<std::uint64_t>() == 0
                                     : summary.get<std::int64_t>() == 0) {
      is_summary = false;
    } else if (summary.is_number_unsigned() ? summary.get<std::uint64_t>() == 1
                                            : summary.get<std::int64_t>() == 1) {
      is_summary = true;
    } else {
      return std::nullopt;
    }
    if (!cells.is_array()) return std::nullopt;
    SheetRow row;
    row.row_number = static_cast<std::uint32_t>(number.get<std::int64_t>());
    row.summary = is_summary;
    row.cells.reserve(cells.size());
    for (const nlohmann::json& c : cells) {
      if (!c.is_string()) return std::nullopt;
      row.cells.push_back(c.get<std::string>());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace lorvex::table
