// Column typing, cell normalisation and the table profile. The distinct-value map of a text column
// borrows the cell texts and stops growing at 10000 entries, so one text column of a very large
// sheet cannot grow it without limit.
#include "core/table/column_profile.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/table/text_util.h"

namespace lorvex::table {

namespace {

// The comparison key of a date value: a date without time counts as its first second.
std::string date_key(std::string_view value) {
  std::string key(value);
  // With both forms at 19 characters, byte order is time order, and "2024-01-05" equals
  // "2024-01-05 00:00:00".
  if (value.size() == 10) key.append(" 00:00:00");
  return key;
}

// Accepts the same words as normalize_bool_text, so cells that vote for a Bool column can later be
// rewritten.
bool is_bool_word(std::string_view cell) {
  std::string t = ascii_lower(trim_unicode_white_space(cell));
  return t == "true" || t == "false";
}

// A type needs the agreement of every voting cell, tried as number, then date, then boolean; one
// cell that differs makes the column Text. Summary rows, empty cells and rows too short for the
// column have no vote.
ColumnType decide_one(std::span<const SheetRow> rows, std::size_t column) {
  std::vector<std::string_view> votes;
  for (const SheetRow& row : rows) {
    if (row.summary || column >= row.cells.size()) continue;
    std::string_view cell = row.cells[column];
    if (is_empty_cell_text(cell)) continue;
    // The views borrow from the rows, which must not change while votes is in use.
    votes.push_back(trim_unicode_white_space(cell));
  }
  // Needed before the tests below: with no votes the number test would succeed and type an empty
  // column as Number.
  if (votes.empty()) return ColumnType{ColumnKind::Empty, false, 0};

  bool numbers = true;
  std::size_t percents = 0;
  std::uint32_t scale = 0;
  for (std::string_view v : votes) {
    auto n = parse_cell_decimal(v);
    if (!n) {
      // percents and scale are incomplete after this break, but they are read only while numbers
      // is true.
      numbers = false;
      break;
    }
    percents += n->percent ? 1 : 0;
    scale = std::max(scale, n->value.scale);
  }
  // Percent signs must be on all votes or on none. "12%" beside "5" is not a Number column, and as
  // "12%" is neither a date nor a boolean, it ends as Text.
  if (numbers && (percents == 0 || percents == votes.size())) {
    return ColumnType{ColumnKind::Number, percents != 0, scale};
  }
  if (std::all_of(votes.begin(), votes.end(),
                  [](std::string_view v) { return normalize_date_text(v).has_value(); })) {
    return ColumnType{ColumnKind::Date, false, 0};
  }
  if (std::all_of(votes.begin(), votes.end(), is_bool_word)) {
    return ColumnType{ColumnKind::Bool, false, 0};
  }
  return ColumnType{ColumnKind::Text, false, 0};
}

}  // namespace

std::vector<ColumnType> decide_column_types(std::span<const SheetRow> rows,
                                            std::size_t column_count) {
  std::vector<ColumnType> types;
  types.reserve(column_count);
  // Columns beyond the end of every row still get an entry, of kind Empty, so the result has
  // column_count items.
  for (std::size_t c = 0; c < column_count; ++c) types.push_back(decide_one(rows, c));
  return types;
}

// Run this after decide_column_types, since it removes what the decision reads: "12.50%" becomes
// "12.5", losing both the percent flag and the scale of 2. Summary rows are rewritten too,
// although they had no vote.
void normalize_table_cells(std::span<SheetRow> rows, std::span<const ColumnType> types) {
  for (SheetRow& row : rows) {
    for (std::size_t c = 0; c < row.cells.size() && c < types.size(); ++c) {
      std::string& cell = row.cells[c];
      if (is_empty_cell_text(cell)) {
        // Turns literals such as "N/A" into empty text, the only form build_table_profile counts
        // as null.
        cell.clear();
        continue;
      }
      std::string_view t = trim_unicode_white_space(cell);
      switch (types[c].kind) {
        case ColumnKind::Number:
          // A cell that does not parse, such as a word in a summary row, keeps its text.
          if (auto n = parse_cell_decimal(t)) cell = format_decimal_plain(n->value);
          break;
        case ColumnKind::Date:
          if (auto d = normalize_date_text(t)) cell = std::move(*d);
          break;
        case ColumnKind::Bool:
          if (auto b = normalize_bool_text(t)) cell = std::move(*b);
          break;
        // Text keeps its surrounding blanks, so cells that differ only in blanks remain distinct
        // values in the profile.
        case ColumnKind::Text:
        case ColumnKind::Empty:
          break;
      }
    }
  }
}

// Expects rows already passed through normalize_table_cells: nulls are found by emptiness alone,
// so an "N/A" left in place would count as a value.
TableProfile build_table_profile(std::string_view name, std::string_view caption,
                                 std::string_view heading_path,
                                 std::span<const std::string> column_names,
                                 std::span<const ColumnType> types,
                                 std::span<const SheetRow> rows) {
  TableProfile profile;
  profile.name = name;
  profile.caption = caption;
  profile.heading_path = heading_path;
  for (const SheetRow& row : rows) (row.summary ? profile.summary_row_count : profile.row_count)++;

  // Names or types beyond the shorter list are left out.
  const std::size_t columns = std::min(column_names.size(), types.size());
  for (std::size_t c = 0; c < columns; ++c) {
    ColumnProfile col;
    col.name = column_names[c];
    col.kind = types[c].kind;
    col.percent = types[c].kind == ColumnKind::Number && types[c].percent;
    col.scale = types[c].kind == ColumnKind::Number ? types[c].scale : 0;

    std::vector<std::string_view> values;
    for (const SheetRow& row : rows) {
      if (row.summary) continue;
      // A row too short for this column counts as a null.
      std::string_view cell = c < row.cells.size() ? std::string_view(row.cells[c]) : "";
      if (cell.empty()) {
        ++col.nulls;
      } else {
        values.push_back(cell);
      }
    }
    col.non_null = values.size();

    switch (col.kind) {
      case ColumnKind::Number: {
        std::optional<Decimal> lo, hi;
        for (std::string_view v : values) {
          auto n = parse_cell_decimal(v);
          if (!n) continue;
          // Compares decimals, not texts, because byte order would put "10" before "9".
          if (!lo || compare_decimal(n->value, *lo) < 0) lo = n->value;
          if (!hi || compare_decimal(n->value, *hi) > 0) hi = n->value;
        }
        // Normalised cells have lost their trailing zeros; writing at the column scale restores
        // them, so 1.5 in a column of scale 2 shows as "1.50".
        if (lo) col.min = format_decimal_at_scale(*lo, col.scale);
        if (hi) col.max = format_decimal_at_scale(*hi, col.scale);
        break;
      }
      case ColumnKind::Date: {
        std::optional<std::string> lo_key, hi_key;
        for (std::string_view v : values) {
          std::string key = date_key(v);
          // The keys only decide the order; min and max keep the cell's own text, without an added
          // time. Strict comparison keeps the first of equal values.
          if (!lo_key || key < *lo_key) {
            lo_key = key;
            col.min = v;
          }
          if (!hi_key || key > *hi_key) {
            // The key may be moved only here, after lo_key has had its copy.
            hi_key = std::move(key);
            col.max = v;
          }
        }
        break;
      }
      case ColumnKind::Text: {
        std::unordered_map<std::string_view, std::uint64_t> counts;
        for (std::string_view v : values) {
          auto it = counts.find(v);
          if (it != counts.end()) {
            ++it->second;
            continue;
          }
          // Tested after the lookup, so a full map still counts repeats; only a new value beyond
          // the cap sets the flag.
          if (counts.size() >= kProfileDistinctCap) {
            col.distinct_capped = true;
            break;
          }
          counts.emplace(v, 1);
        }
        if (col.distinct_capped) {
          // One above the cap means "more than the cap". The partial counts are dropped, and the
          // break skips the top values.
          col.distinct = kProfileDistinctCap + 1;
          break;
        }
        col.distinct = counts.size();
        if (counts.size() <= kProfileTopValueColumnLimit) {
          std::vector<std::pair<std::string, std::uint64_t>> top;
          top.reserve(counts.size());
          for (auto& [v, n] : counts) top.emplace_back(std::string(v), n);
          // The map's iteration order is unspecified. Ordering ties by text, which is unique here,
          // makes the result repeatable, and sorting has to come before the cut below.
          std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) {
            if (a.second != b.second) return a.second > b.second;
            return a.first < b.first;  // byte-wise
          });
          if (top.size() > kProfileTopValueCount) top.resize(kProfileTopValueCount);
          col.top_values = std::move(top);
        }
        break;
      }
      case ColumnKind::Bool:
      case ColumnKind::Empty:
        break;
    }
    profile.columns.push_back(std::move(col));
  }
  return profile;
}

std::string table_profile_json(const TableProfile& profile) {
  using Json = nlohmann::ordered_json;
  // ordered_json writes keys in insertion order, so the order of the assignments is the order in
  // the output.
  Json columns = Json::array();
  for (const ColumnProfile& col : profile.columns) {
    Json c = Json::object();
    c["name"] = col.name;
    c["type"] = std::string(column_kind_name(col.kind));
    switch (col.kind) {
      case ColumnKind::Number:
        c["percent"] = col.percent;
        c["scale"] = col.scale;
        c["nonNull"] = col.non_null;
        c["nulls"] = col.nulls;
        c["min"] = col.min;
        c["max"] = col.max;
        break;
      case ColumnKind::Date:
        c["nonNull"] = col.non_null;
        c["nulls"] = col.nulls;
        c["min"] = col.min;
        c["max"] = col.max;
        break;
      case ColumnKind::Bool:
      case ColumnKind::Empty:
        c["nonNull"] = col.non_null;
        c["nulls"] = col.nulls;
        break;
      case ColumnKind::Text:
        c["nonNull"] = col.non_null;
        c["nulls"] = col.nulls;
        c["distinct"] = col.distinct;
        // Written only when true, and "top" only when present; a reader must take a missing
        // "distinctCapped" as false.
        if (col.distinct_capped) c["distinctCapped"] = true;
        if (col.top_values) {
          Json top = Json::array();
          // Each entry becomes a [value, count] array, which keeps the ranking. The explicit
          // Json::array stops the library from reading a string and number pair as an object
          // member.
          for (const auto& [value, count] : *col.top_values)
            top.push_back(Json::array({value, count}));
          c["top"] = std::move(top);
        }
        break;
    }
    columns.push_back(std::move(c));
  }
  Json root = Json::object();
  root["name"] = profile.name;
  root["caption"] = profile.caption;
  root["headingPath"] = profile.heading_path;
  root["rowCount"] = profile.row_count;
  root["summaryRowCount"] = profile.summary_row_count;
  root["columns"] = std::move(columns);
  // Replacing invalid UTF-8 keeps the writer from throwing; cell texts come from UTF-8 Markdown.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lorvex::table
