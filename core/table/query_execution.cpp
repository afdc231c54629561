// Table query execution. The resolved filters, group columns, aggregates and ordering keys are
// built once; the single row pass evaluates predicates on the stored (canonical) cell texts, finds
// the row's group through a hash map keyed by views into the table's cells, and updates exact
// accumulators. Sums run in a signed 128-bit mantissa and fail with TABLE_QUERY_OVERFLOW instead
// of wrapping; averages are divided exactly and rounded half away from zero.
#include "core/table/query_execution.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "core/helpers/unicode_text.h"
#include "core/table/text_util.h"

namespace lorvex::table {

namespace {

using enum TableQueryError;

// Stands in for a key part a result row does not have. `compare_group_cells` sees it as an empty
// cell and orders it before cells with text.
const std::string kNoCell;

// A row may hold fewer cells than the table has columns; the absent ones read as empty instead of
// running past the vector. The view borrows from the row, so the table must outlive whatever keeps
// it.
std::string_view cell_at(const SheetRow& row, std::size_t column) {
  return column < row.cells.size() ? std::string_view(row.cells[column]) : std::string_view();
}

// A column without a recorded type is treated as plain text, which limits it to the text operators
// and to distinct counting.
ColumnType type_at(const QueryTable& table, std::size_t column) {
  return column < table.column_types.size() ? table.column_types[column]
                                            : ColumnType{ColumnKind::Text, false, 0};
}

// The comparison key of a date: "YYYY-MM-DD HH:MM:SS", a date without time counting as its
// first second. Byte-wise order of these fixed forms is chronological order.
using DateKey = std::array<char, 19>;

// Tests the shape by position, four digits, dash, two digits, dash, two digits. It does not look
// at the values of month and day. The size test comes first so that the indexing stays in range.
bool is_canonical_date(std::string_view t) {
  return t.size() == 10 && helpers::is_ascii_digit(t[0]) && helpers::is_ascii_digit(t[1]) &&
         helpers::is_ascii_digit(t[2]) && helpers::is_ascii_digit(t[3]) && t[4] == '-' &&
         helpers::is_ascii_digit(t[5]) && helpers::is_ascii_digit(t[6]) && t[7] == '-' &&
         helpers::is_ascii_digit(t[8]) && helpers::is_ascii_digit(t[9]);
}

// The length check guards both the `substr` and the fixed positions after it, so it has to stay
// first in the chain.
bool is_canonical_date_time(std::string_view t) {
  return t.size() == 19 && is_canonical_date(t.substr(0, 10)) && t[10] == ' ' &&
         helpers::is_ascii_digit(t[11]) && helpers::is_ascii_digit(t[12]) && t[13] == ':' &&
         helpers::is_ascii_digit(t[14]) && helpers::is_ascii_digit(t[15]) && t[16] == ':' &&
         helpers::is_ascii_digit(t[17]) && helpers::is_ascii_digit(t[18]);
}

// Expects exactly 10 or 19 characters. The array starts uninitialised, so another short length
// would leave bytes unset, and a longer text would write past the end. "2024-03-05" becomes
// "2024-03-05 00:00:00": 10 characters plus the 9 of the midnight suffix fill all 19.
DateKey key_of_normalized(std::string_view date) {
  DateKey key;
  constexpr std::string_view kMidnight = " 00:00:00";
  std::copy(date.begin(), date.end(), key.begin());
  if (date.size() == 10) std::copy(kMidnight.begin(), kMidnight.end(), key.begin() + 10);
  return key;
}

// The key of a cell or operand as `normalize_date_text` reads it; stored cells are already
// canonical, so the common case needs no allocation.
std::optional<DateKey> date_key_of(std::string_view text) {
  if (is_canonical_date(text) || is_canonical_date_time(text)) return key_of_normalized(text);
  // Other spellings go through the normalizer; when it cannot read the text either, callers treat
  // the cell as having no usable value.
  auto d = normalize_date_text(text);
  if (!d) return std::nullopt;
  return key_of_normalized(*d);
}

// Gives `finish_group` a string order value for date extremes, which `compare_order_values` then
// compares by bytes, that is, by time.
std::string key_text(const DateKey& key) { return std::string(key.data(), key.size()); }

// Decides which operators a column kind accepts, before any operand is read. Text has no ordering
// operators, and bool and empty columns take only equality and null tests.
// `ResolvedFilter::matches` still has branches for the refused combinations, but
// `execute_table_query` rejects them here first.
bool op_allowed(ColumnKind kind, FilterOp op) {
  switch (kind) {
    case ColumnKind::Number:
    case ColumnKind::Date:
      return op != FilterOp::Contains;
    case ColumnKind::Text:
      return op == FilterOp::Eq || op == FilterOp::Ne || op == FilterOp::In ||
             op == FilterOp::Contains || op == FilterOp::IsNull || op == FilterOp::NotNull;
    case ColumnKind::Bool:
    case ColumnKind::Empty:
      return op == FilterOp::Eq || op == FilterOp::Ne || op == FilterOp::IsNull ||
             op == FilterOp::NotNull;
  }
  return false;
}

// The null tests may come without operands, which leaves the operand vectors of `ResolvedFilter`
// empty. If operands are given anyway, `resolve_filter` still reads them and can reject them.
bool needs_operand(FilterOp op) { return op != FilterOp::IsNull && op != FilterOp::NotNull; }

// The cast matters: where `char` is signed, bytes of multi-byte characters are negative and would
// pass a plain `< 0x80` test.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `table_text_key` of a cell without copying it when the cell already is its own key (trimmed,
// in form C, no ASCII capital): the common case for stored cells.
std::string_view text_key_view(std::string_view cell, std::string& scratch) {
  // The result points either into `cell` or into `scratch`, so both must stay alive and unchanged
  // while the view is in use.
  std::string_view trimmed = trim_unicode_white_space(cell);
  bool has_capital =
      std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!has_capital) {
    // ASCII text is already in form C, so the ICU check is spent only on cells with other
    // characters. If ICU reports an error, control falls through to `table_text_key`, which has
    // its own fallback.
    if (is_ascii(trimmed)) return trimmed;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status) &&
        nfc->isNormalizedUTF8(
            icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())), status) &&
        U_SUCCESS(status)) {
      return trimmed;
    }
  }
  scratch = table_text_key(cell);
  return scratch;
}

// One filter after its column and operands have been resolved.
struct ResolvedFilter {
  std::size_t column = 0;
  ColumnKind kind = ColumnKind::Text;
  FilterOp op = FilterOp::Eq;
  std::vector<Decimal> numbers;                     // number columns
  // Each pair holds the first and last second an operand covers. A plain date spans its whole day;
  // a date with a time has the same key twice.
  std::vector<std::pair<DateKey, DateKey>> bounds;  // date columns
  std::vector<std::string> keys;                    // text, empty and bool columns

  bool matches(std::string_view cell) const;
};

// Tests one stored cell. It indexes the operand vectors without checking them and relies on
// `resolve_filter`: at least one entry for an operator that needs an operand, two for between. A
// filter built any other way must keep the same rule.
bool ResolvedFilter::matches(std::string_view cell) const {
  // The common rule: a cell without a usable value satisfies only ne and is_null.
  auto without_value = [&] { return op == FilterOp::Ne || op == FilterOp::IsNull; };
  // Settled before the kind is looked at, so an empty cell behaves alike in every column: it
  // passes ne and is_null and fails eq, in, between and not_null.
  if (cell.empty()) return without_value();
  switch (kind) {
    case ColumnKind::Number: {
      auto n = parse_cell_decimal(cell);
      // Text in a number column that does not read as a number counts as no value, just like an
      // empty cell, so is_null finds it and not_null drops it.
      if (!n) return without_value();
      const Decimal& v = n->value;
      switch (op) {
        case FilterOp::Eq:
          return compare_decimal(v, numbers[0]) == 0;
        case FilterOp::Ne:
          return compare_decimal(v, numbers[0]) != 0;
        case FilterOp::Gt:
          return compare_decimal(v, numbers[0]) > 0;
        case FilterOp::Gte:
          return compare_decimal(v, numbers[0]) >= 0;
        case FilterOp::Lt:
          return compare_decimal(v, numbers[0]) < 0;
        case FilterOp::Lte:
          return compare_decimal(v, numbers[0]) <= 0;
        case FilterOp::In:
          return std::any_of(numbers.begin(), numbers.end(),
                             [&](const Decimal& d) { return compare_decimal(v, d) == 0; });
        case FilterOp::Between:
          // Both ends are included: with operands 10 and 20, the cells 10 and 20 match. The
          // operands are used in the order given, so 20 and 10 would match nothing.
          return compare_decimal(numbers[0], v) <= 0 && compare_decimal(v, numbers[1]) <= 0;
        case FilterOp::IsNull:
          return false;
        case FilterOp::NotNull:
          return true;
        case FilterOp::Contains:
          return false;
      }
      return false;
    }
    case ColumnKind::Date: {
      auto k = date_key_of(cell);
      if (!k) return without_value();
      // Null tests must be answered before the next lines, because without operands `bounds` is
      // empty and `bounds[0]` would be out of range.
      if (op == FilterOp::IsNull) return false;
      if (op == FilterOp::NotNull) return true;
      const DateKey& key = *k;
      const DateKey& lower1 = bounds[0].first;
      const DateKey& upper1 = bounds[0].second;
      switch (op) {
        case FilterOp::Eq:
          // With the operand 2024-03-05 the bounds run from 00:00:00 to 23:59:59 of that day, so a
          // cell "2024-03-05 14:30:00" is equal to it. For the same reason gt begins after
          // 23:59:59, lt ends before 00:00:00, and gte and lte take in the whole day.
          return lower1 <= key && key <= upper1;
        case FilterOp::Ne:
          return key < lower1 || key > upper1;
        case FilterOp::Gt:
          return key > upper1;
        case FilterOp::Gte:
          return key >= lower1;
        case FilterOp::Lt:
          return key < lower1;
        case FilterOp::Lte:
          return key <= upper1;
        case FilterOp::In:
          return std::any_of(bounds.begin(), bounds.end(),
                             [&](const auto& b) { return b.first <= key && key <= b.second; });
        case FilterOp::Between:
          // Runs from the first second of the first operand to the last second of the second, so
          // between two plain dates includes all of the closing day.
          return lower1 <= key && key <= bounds[1].second;
        case FilterOp::IsNull:
          return false;
        case FilterOp::NotNull:
          return true;
        case FilterOp::Contains:
          return false;
      }
      return false;
    }
    case ColumnKind::Bool: {
      // Cell and operand pass through the same normalizer, so the comparison below is between
      // normal forms and not between the spellings used.
      auto b = normalize_bool_text(cell);
      if (!b) return without_value();
      switch (op) {
        case FilterOp::Eq:
          return *b == keys[0];
        case FilterOp::Ne:
          return *b != keys[0];
        case FilterOp::NotNull:
          return true;
        default:
          return false;
      }
    }
    case ColumnKind::Text:
    case ColumnKind::Empty: {
      // Null tests are answered without building a key. They also may have no operand, and every
      // comparison below except in reads `keys[0]`.
      switch (op) {
        case FilterOp::IsNull:
          return false;
        case FilterOp::NotNull:
          return true;
        default:
          break;
      }
      // Declared outside the call because `key` may point into it until the comparison is done.
      std::string scratch;
      std::string_view key = text_key_view(cell, scratch);
      switch (op) {
        case FilterOp::Eq:
          return key == keys[0];
        case FilterOp::Ne:
          return key != keys[0];
        case FilterOp::In:
          return std::find(keys.begin(), keys.end(), key) != keys.end();
        case FilterOp::Contains:
          // Both sides are folded keys, so the search ignores the case of ASCII letters: "Red
          // Apple" contains "APPLE", since "red apple" contains "apple".
          return key.find(keys[0]) != std::string_view::npos;
        default:
          return false;
      }
    }
  }
  return false;
}

// Reads a filter's operands for its column kind; BAD_VALUE when one does not read or too few are
// given.
std::expected<ResolvedFilter, TableQueryError> resolve_filter(const Filter& filter,
                                                              std::size_t column,
                                                              const ColumnType& type) {
  ResolvedFilter out;
  out.column = column;
  out.kind = type.kind;
  out.op = filter.op;
  std::vector<std::string> operands;
  // A single value takes precedence: when both `value` and `values` are set, the list is ignored.
  if (filter.value) {
    operands.push_back(*filter.value);
  } else if (filter.values) {
    operands = *filter.values;
  }
  if (needs_operand(filter.op) && operands.empty()) return std::unexpected(TABLE_QUERY_BAD_VALUE);
  // `matches` reads the second entry for between, so one operand is not enough. Entries after the
  // second are still read and checked here but play no part in matching.
  if (filter.op == FilterOp::Between && operands.size() < 2) {
    return std::unexpected(TABLE_QUERY_BAD_VALUE);
  }
  switch (type.kind) {
    case ColumnKind::Number:
      for (const std::string& o : operands) {
        auto n = parse_cell_decimal(o);
        // A percent operand is accepted only by a percent column, while a plain number is accepted
        // by both kinds of column.
        if (!n || (n->percent && !type.percent)) return std::unexpected(TABLE_QUERY_BAD_VALUE);
        out.numbers.push_back(n->value);
      }
      break;
    case ColumnKind::Date: {
      auto bounds = date_value_bounds(operands);
      if (!bounds) return std::unexpected(TABLE_QUERY_BAD_VALUE);
      for (const auto& [lower, upper] : *bounds) {
        // `date_value_bounds` returns full 19-character texts, which meets the length rule of
        // `key_of_normalized`.
        out.bounds.emplace_back(key_of_normalized(lower), key_of_normalized(upper));
      }
      break;
    }
    case ColumnKind::Bool:
      for (const std::string& o : operands) {
        auto b = normalize_bool_text(o);
        if (!b) return std::unexpected(TABLE_QUERY_BAD_VALUE);
        out.keys.push_back(std::move(*b));
      }
      break;
    case ColumnKind::Text:
    case ColumnKind::Empty:
      for (const std::string& o : operands) {
        std::string key = table_text_key(o);
        // A blank operand is refused because an empty key would make contains true for every cell
        // that has text.
        if (key.empty()) return std::unexpected(TABLE_QUERY_BAD_VALUE);
        out.keys.push_back(std::move(key));
      }
      break;
  }
  return out;
}

// A group key: views into the table's cells, one per group column (at most two).
struct GroupKey {
  // The parts are the stored bytes, with no case folding or trimming, so "North" and "north" form
  // two groups even though an eq filter treats them as the same text. The views point into the
  // table, which has to outlive the groups.
  std::array<std::string_view, kMaxGroupByColumns> parts{};
  std::size_t size = 0;

  bool operator==(const GroupKey& o) const {
    if (size != o.size) return false;
    for (std::size_t i = 0; i < size; ++i) {
      if (parts[i] != o.parts[i]) return false;
    }
    return true;
  }
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    std::size_t h = k.size;
    for (std::size_t i = 0; i < k.size; ++i) {
      // Each step mixes in the hash built so far, which makes the order of parts count: ("a", "b")
      // and ("b", "a") normally hash differently. When two keys do collide, `operator==` tells
      // them apart.
      h ^= std::hash<std::string_view>{}(k.parts[i]) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

struct AggregateAccumulator {
  ExactSum sum;
  // Counts only the cells added to `sum`. It is the divisor of the average, so empty and
  // unreadable cells do not pull the average down.
  std::uint64_t numbers = 0;
  // Stays unset for date columns, which is how `finish_group` tells a number extreme from a date
  // extreme.
  std::optional<Decimal> extreme;  // number min / max
  DateKey extreme_key{};           // date min / max: comparison key ...
  std::string_view extreme_cell;   // ... and the stored cell shown for it
  // Marks that a first value was taken. Until then `extreme_key` holds only zero bytes and must
  // not be compared with.
  bool seen = false;
  // Views of the stored cells, compared by bytes, so values differing only in case count as
  // distinct.
  std::unordered_set<std::string_view> distinct;
};

struct Group {
  GroupKey key;
  // Counts every matched row of the group, including rows whose aggregated cells are empty; the
  // count aggregate reads this number.
  std::uint64_t rows = 0;
  std::vector<AggregateAccumulator> accumulators;
};

// A cell read once per row for all aggregates over its column.
struct CellReading {
  // Remains false for an empty or unreadable cell. The row loop then adds to the aggregate's null
  // count and skips `accumulate`.
  bool usable = false;
  Decimal number;  // number columns
  DateKey date{};  // date columns
};

// Uses the same parsers as `ResolvedFilter::matches`, so a cell that is_null selects is also one
// the aggregates skip. Bool and text need only the flag, because distinct counting works on the
// cell itself.
CellReading read_cell(std::string_view cell, ColumnKind kind) {
  CellReading r;
  if (cell.empty()) return r;
  switch (kind) {
    case ColumnKind::Number:
      if (auto n = parse_cell_decimal(cell)) {
        r.usable = true;
        r.number = n->value;
      }
      break;
    case ColumnKind::Date:
      if (auto k = date_key_of(cell)) {
        r.usable = true;
        r.date = *k;
      }
      break;
    case ColumnKind::Bool:
      r.usable = normalize_bool_text(cell).has_value();
      break;
    case ColumnKind::Text:
    case ColumnKind::Empty:
      r.usable = true;
      break;
  }
  return r;
}

// Takes one usable cell into an aggregate.
std::expected<void, TableQueryError> accumulate(const ResolvedAggregate& a,
                                                AggregateAccumulator& acc, std::string_view cell,
                                                const CellReading& reading) {
  switch (a.fn) {
    case AggregateFn::Count:
      break;
    case AggregateFn::CountDistinct:
      acc.distinct.insert(cell);
      break;
    case AggregateFn::Sum:
    case AggregateFn::Avg:
      // The first addition that does not fit ends the whole query, even if later negative values
      // would have brought the sum back into range.
      if (!exact_sum_add(acc.sum, reading.number)) return std::unexpected(TABLE_QUERY_OVERFLOW);
      ++acc.numbers;
      break;
    case AggregateFn::Min:
    case AggregateFn::Max: {
      const bool want_less = a.fn == AggregateFn::Min;
      if (a.type.kind == ColumnKind::Number) {
        if (!acc.seen) {
          acc.extreme = reading.number;
        } else {
          auto order = compare_decimal(reading.number, *acc.extreme);
          // The comparison is strict, so among equal values the first one in row order stays.
          if (want_less ? order < 0 : order > 0) acc.extreme = reading.number;
        }
      } else if (!acc.seen ||
                 (want_less ? reading.date < acc.extreme_key : reading.date > acc.extreme_key)) {
        // The key decides and the cell is what gets shown. "2024-03-05" and "2024-03-05 00:00:00"
        // have equal keys, so whichever comes first in the table is displayed. Both fields must be
        // updated together.
        acc.extreme_key = reading.date;
        acc.extreme_cell = cell;
      }
      acc.seen = true;
      break;
    }
  }
  return {};
}

// Counts become decimals so that they sort as numbers; as texts, "10" would come before "9".
Decimal count_value(std::uint64_t n) { return Decimal{n, false, 0}; }

// Per aggregate: its shown text and its order value.
std::expected<void, TableQueryError> finish_group(const Group& group,
                                                  std::span<const ResolvedAggregate> aggregates,
                                                  ResultRow& row) {
  // Every branch that does not fail adds one entry to `shown` and one to `order`, which keeps
  // index i in step with the aggregates. `compare_result_rows` looks up order values by that
  // index.
  for (std::size_t i = 0; i < aggregates.size(); ++i) {
    const ResolvedAggregate& a = aggregates[i];
    const AggregateAccumulator& acc = group.accumulators[i];
    switch (a.fn) {
      case AggregateFn::Count:
        row.shown.push_back(std::to_string(group.rows));
        row.order.emplace_back(count_value(group.rows));
        break;
      case AggregateFn::CountDistinct:
        row.shown.push_back(std::to_string(acc.distinct.size()));
        row.order.emplace_back(count_value(acc.distinct.size()));
        break;
      case AggregateFn::Sum: {
        auto sum = exact_sum_value(acc.sum);
        if (!sum) return std::unexpected(TABLE_QUERY_OVERFLOW);
        // The text is formatted at the column's scale, while the order value keeps the sum as it
        // was computed.
        row.shown.push_back(format_decimal_at_scale(*sum, a.type.scale));
        row.order.emplace_back(*sum);
        break;
      }
      case AggregateFn::Avg: {
        // With no readable numbers there is nothing to divide by. The result shows the empty mark,
        // and the monostate order value sorts before all real ones.
        if (acc.numbers == 0) {
          row.shown.emplace_back(kEmptyCellMark);
          row.order.emplace_back(std::monostate{});
          break;
        }
        // Four more decimals than the column has, capped at ten: scale 2 gives 6, scale 8 gives 10
        // and not 12.
        std::uint32_t scale = std::min<std::uint32_t>(a.type.scale + 4, 10);
        auto avg = exact_average(acc.sum, acc.numbers, scale);
        if (!avg) return std::unexpected(TABLE_QUERY_OVERFLOW);
        row.shown.push_back(format_decimal_plain(*avg));
        row.order.emplace_back(*avg);
        break;
      }
      case AggregateFn::Min:
      case AggregateFn::Max:
        if (!acc.seen) {
          row.shown.emplace_back(kEmptyCellMark);
          row.order.emplace_back(std::monostate{});
        } else if (acc.extreme) {
          row.shown.push_back(format_decimal_at_scale(*acc.extreme, a.type.scale));
          row.order.emplace_back(*acc.extreme);
        } else {
          // Shows the date as stored but orders by its full key, so a date without a time compares
          // correctly with one that has a time.
          row.shown.emplace_back(acc.extreme_cell);
          row.order.emplace_back(key_text(acc.extreme_key));
        }
        break;
    }
  }
  return {};
}

std::strong_ordering compare_order_values(const OrderValue& a, const OrderValue& b) {
  const bool a_none = std::holds_alternative<std::monostate>(a);
  const bool b_none = std::holds_alternative<std::monostate>(b);
  // A missing value comes first in ascending order. `compare_result_rows` reverses the result for
  // a descending key, which puts it last.
  if (a_none || b_none) return (!a_none) <=> (!b_none);
  if (auto* da = std::get_if<Decimal>(&a)) {
    if (auto* db = std::get_if<Decimal>(&b)) return compare_decimal(*da, *db);
  }
  auto* sa = std::get_if<std::string>(&a);
  auto* sb = std::get_if<std::string>(&b);
  if (sa && sb) return sa->compare(*sb) <=> 0;
  // One aggregate's values are all numbers or all texts; numbers first keeps this total anyway.
  return sa ? std::strong_ordering::greater : std::strong_ordering::less;
}

}  // namespace

// Builds the form in which texts are compared: trimmed, in form C, ASCII capitals lowered. " Total
// É " becomes "total É", as only A to Z are folded. Form C makes an accented letter equal whether
// it was stored as one character or as a letter plus a combining mark. Filter operands and cells
// must both pass through here, or equal texts would not match.
std::string table_text_key(std::string_view text) {
  std::string_view trimmed = trim_unicode_white_space(text);
  std::string normalized;
  if (is_ascii(trimmed)) {
    normalized.assign(trimmed);  // ASCII is already in form C
  } else {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
      icu::StringByteSink<std::string> sink(&normalized);
      nfc->normalizeUTF8(0, icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())),
                         sink, nullptr, status);
    }
    // `assign` replaces whatever the sink may already have received, so on an ICU error the key is
    // built from the trimmed bytes alone.
    if (U_FAILURE(status)) normalized.assign(trimmed);
  }
  for (char& c : normalized) {
    // Working byte by byte is fine for UTF-8, since no byte of a multi-byte character falls in the
    // range A to Z.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return normalized;
}

// Turns each operand into the inclusive span it covers: "2024-03-05" gives 00:00:00 and 23:59:59
// of that day, a date with a time gives itself twice. One unreadable operand fails the whole list,
// while an empty list gives an empty result, which the null tests depend on.
std::optional<std::vector<std::pair<std::string, std::string>>> date_value_bounds(
    std::span<const std::string> operands) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(operands.size());
  for (const std::string& o : operands) {
    auto d = normalize_date_text(o);
    if (!d) return std::nullopt;
    if (d->size() == 10) {
      out.emplace_back(*d + " 00:00:00", *d + " 23:59:59");
    } else {
      out.emplace_back(*d, *d);
    }
  }
  return out;
}

std::expected<std::vector<ResolvedOrderKey>, TableQueryError> resolve_order_keys(
    const TableQuery& query) {
  std::vector<ResolvedOrderKey> keys;
  // Without an explicit order the groups are sorted ascending by the group columns, in the order
  // they were named. A query with neither gets no keys at all.
  if (query.order_by.empty()) {
    for (std::size_t i = 0; i < query.group_by.size(); ++i) {
      keys.push_back({OrderTarget{OrderTarget::Kind::GroupColumn, i}, false});
    }
    return keys;
  }
  for (const OrderKey& k : query.order_by) {
    auto target = resolve_order_key(query, k.key);
    if (!target) return std::unexpected(TABLE_QUERY_BAD_VALUE);
    keys.push_back({*target, k.desc});
  }
  return keys;
}

// Orders two group cells: empty first, then readable numbers by value, then other text by bytes.
// In a number column 9 comes before 10; in a text column "10" comes before "9". Keeping unreadable
// cells after all numbers gives mixed columns one consistent order, which the sort requires.
std::strong_ordering compare_group_cells(std::string_view x, std::string_view y,
                                         const ColumnType& type) {
  if (x.empty() || y.empty()) return (!x.empty()) <=> (!y.empty());
  if (type.kind == ColumnKind::Number) {
    auto nx = parse_cell_decimal(x);
    auto ny = parse_cell_decimal(y);
    if (nx && ny) return compare_decimal(nx->value, ny->value);
    if (nx) return std::strong_ordering::less;
    if (ny) return std::strong_ordering::greater;
  }
  return x.compare(y) <=> 0;  // bytes; a prefix comes first
}

std::strong_ordering compare_result_rows(std::span<const ResolvedOrderKey> keys,
                                         std::span<const ColumnType> group_types,
                                         const ResultRow& a, const ResultRow& b) {
  auto group_type = [&](std::size_t i) {
    return i < group_types.size() ? group_types[i] : ColumnType{ColumnKind::Text, false, 0};
  };
  for (const ResolvedOrderKey& k : keys) {
    const std::size_t i = k.target.index;
    std::strong_ordering order = std::strong_ordering::equal;
    if (k.target.kind == OrderTarget::Kind::GroupColumn) {
      order = compare_group_cells(i < a.key.size() ? a.key[i] : kNoCell,
                                  i < b.key.size() ? b.key[i] : kNoCell, group_type(i));
    } else if (i < a.order.size() && i < b.order.size()) {
      order = compare_order_values(a.order[i], b.order[i]);
    }
    // Reverses this key only, including the place of empty cells, which move from first to last.
    if (k.desc) order = 0 <=> order;
    if (order != 0) return order;
  }
  // Rows that tie on all requested keys are ordered by their group cells, ascending even when the
  // requested key is descending, so equal sums still come out in a predictable order.
  for (std::size_t i = 0; i < a.key.size() && i < b.key.size(); ++i) {
    auto order = compare_group_cells(a.key[i], b.key[i], group_type(i));
    if (order != 0) return order;
  }
  return std::strong_ordering::equal;
}

// Puts the filtered columns first, so the cells that explain a match survive the cut at the end,
// then the others in table order. With four columns and filters on 2 and 0 the result is 2, 0, 1,
// 3. Repeated and out-of-range indexes are dropped.
std::vector<std::size_t> choose_listing_columns(std::span<const std::size_t> filter_columns,
                                                std::size_t column_count) {
  std::vector<std::size_t> out;
  std::vector<bool> taken(column_count, false);
  for (std::size_t c : filter_columns) {
    if (c < column_count && !taken[c]) {
      taken[c] = true;
      out.push_back(c);
    }
  }
  for (std::size_t c = 0; c < column_count; ++c) {
    if (!taken[c]) out.push_back(c);
  }
  if (out.size() > kMaxListingColumns) out.resize(kMaxListingColumns);
  return out;
}

// Resolves the whole query before touching a row, and the first failure found is the one returned.
// After that only too many groups or an overflow can still end it. Groups, distinct sets and
// listed rows borrow from `table`, which must not change during the call.
std::expected<TableQueryResult, TableQueryError> execute_table_query(const TableQuery& query,
                                                                     const QueryTable& table) {
  if (auto ok = validate_table_query(query); !ok) return std::unexpected(ok.error());
  if (query.table != table.alias) return std::unexpected(TABLE_QUERY_UNKNOWN_TABLE);

  // Column index: exact bytes; with two equal names the later column wins.
  std::unordered_map<std::string_view, std::size_t> column_index;
  for (std::size_t i = 0; i < table.columns.size(); ++i) column_index[table.columns[i]] = i;
  auto find_column = [&](std::string_view name) -> std::optional<std::size_t> {
    auto it = column_index.find(name);
    if (it == column_index.end()) return std::nullopt;
    return it->second;
  };

  TableQueryResult result;
  std::vector<ResolvedFilter> filters;
  std::vector<std::size_t> filter_columns;
  for (const Filter& f : query.filters) {
    auto column = find_column(f.column);
    if (!column) return std::unexpected(TABLE_QUERY_UNKNOWN_COLUMN);
    ColumnType type = type_at(table, *column);
    // Checked before the operands are read, so an operator that does not suit the column is
    // reported as a type mismatch even if its value is bad as well.
    if (!op_allowed(type.kind, f.op)) return std::unexpected(TABLE_QUERY_TYPE_MISMATCH);
    auto resolved = resolve_filter(f, *column, type);
    if (!resolved) return std::unexpected(resolved.error());
    filters.push_back(std::move(*resolved));
    result.conditions.push_back(describe_filter(f));
    if (std::find(filter_columns.begin(), filter_columns.end(), *column) == filter_columns.end()) {
      filter_columns.push_back(*column);
    }
  }

  std::vector<std::size_t> group_columns;
  std::vector<ColumnType> group_types;
  for (const std::string& name : query.group_by) {
    auto column = find_column(name);
    if (!column) return std::unexpected(TABLE_QUERY_UNKNOWN_COLUMN);
    group_columns.push_back(*column);
    group_types.push_back(type_at(table, *column));
  }

  std::vector<ResolvedAggregate> aggregates;
  for (const Aggregate& a : query.aggregates) {
    ResolvedAggregate r;
    r.fn = a.fn;
    // Count works on rows, so its `column` stays unset, and the slot setup and the row loop use
    // that to skip it.
    if (a.fn != AggregateFn::Count) {
      auto column = find_column(a.column.value_or(""));
      if (!column) return std::unexpected(TABLE_QUERY_UNKNOWN_COLUMN);
      r.column = *column;
      r.column_name = table.columns[*column];
      r.type = type_at(table, *column);
      const ColumnKind kind = r.type.kind;
      // Distinct counting suits every kind, sum and average need numbers, and min and max need
      // numbers or dates.
      const bool fits = a.fn == AggregateFn::CountDistinct ||
                        ((a.fn == AggregateFn::Sum || a.fn == AggregateFn::Avg)
                             ? kind == ColumnKind::Number
                             : kind == ColumnKind::Number || kind == ColumnKind::Date);
      if (!fits) return std::unexpected(TABLE_QUERY_TYPE_MISMATCH);
    }
    aggregates.push_back(std::move(r));
  }

  auto order_keys = resolve_order_keys(query);
  if (!order_keys) return std::unexpected(order_keys.error());

  const bool listing = query.group_by.empty() && query.aggregates.empty();
  const std::size_t limit = static_cast<std::size_t>(query.limit);

  std::vector<Group> groups;
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> group_index;
  // Returns an index, not a reference, because adding a group can move the vector's elements.
  auto new_group = [&](const GroupKey& key) {
    groups.push_back(Group{key, 0, std::vector<AggregateAccumulator>(aggregates.size())});
    group_index.emplace(key, groups.size() - 1);
    return groups.size() - 1;
  };
  // Aggregates without group columns get their one group up front, so a query that matches no rows
  // still returns a row, with a count of 0. Its empty key equals the key built for every row in
  // that case.
  if (!listing && group_columns.empty()) new_group(GroupKey{});

  // Each aggregated column is read once per row, however many aggregates use it.
  std::vector<std::size_t> slot_columns;
  std::vector<ColumnKind> slot_kinds;
  // For sum(price), count, avg(price), min(day) the slots are price and day, and `slot_of` is 0,
  // 0, 0, 1. The 0 for count is only a filler and is never used.
  std::vector<std::size_t> slot_of(aggregates.size(), 0);
  for (std::size_t i = 0; i < aggregates.size(); ++i) {
    if (!aggregates[i].column) continue;
    auto it = std::find(slot_columns.begin(), slot_columns.end(), *aggregates[i].column);
    // Must be computed before the `push_back`, which can invalidate `it`. For a new column the
    // distance equals the current size, exactly the index the column is about to get.
    slot_of[i] = static_cast<std::size_t>(it - slot_columns.begin());
    if (it == slot_columns.end()) {
      slot_columns.push_back(*aggregates[i].column);
      slot_kinds.push_back(aggregates[i].type.kind);
    }
  }
  std::vector<CellReading> readings(slot_columns.size());

  // Counted per aggregate over all groups together, and only for rows that passed the filters.
  std::vector<std::uint64_t> null_counts(aggregates.size(), 0);
  std::vector<const SheetRow*> listed;
  std::uint64_t matched = 0;

  const std::size_t total_rows = table.rows.size();
  for (std::size_t r = 0; r < total_rows; ++r) {
    const SheetRow& row = table.rows[r];
    // Each row's cells live in their own allocation; fetch a few rows ahead.
    if (r + 8 < total_rows) __builtin_prefetch(table.rows[r + 8].cells.data());
    // Skipped before the filters run, so summary rows left out here do not count as matched
    // either.
    if (row.summary && !query.include_summary_rows) continue;
    bool keep = true;
    // All filters must hold; the first that fails ends the check for this row.
    for (const ResolvedFilter& f : filters) {
      if (!f.matches(cell_at(row, f.column))) {
        keep = false;
        break;
      }
    }
    if (!keep) continue;
    ++matched;
    if (listing) {
      // Only the first `limit` rows are kept, in table order, but the loop runs on so that
      // `matched` covers the whole table.
      if (listed.size() < limit) listed.push_back(&row);
      continue;
    }
    GroupKey key;
    key.size = group_columns.size();
    for (std::size_t i = 0; i < group_columns.size(); ++i) {
      // An empty or absent cell gives an empty part, so such rows form a group of their own
      // instead of being dropped.
      key.parts[i] = cell_at(row, group_columns[i]);
    }
    std::size_t g;
    if (auto it = group_index.find(key); it != group_index.end()) {
      g = it->second;
    } else {
      // Tested only when a new key turns up: exactly `kMaxQueryGroups` groups are allowed and the
      // next one fails. The query's `limit` does not help, as it is applied after sorting.
      if (groups.size() >= kMaxQueryGroups) return std::unexpected(TABLE_QUERY_TOO_MANY_GROUPS);
      g = new_group(key);
    }
    // Taken after `new_group`, since a reference obtained earlier could dangle once the vector
    // grows.
    Group& group = groups[g];
    ++group.rows;
    for (std::size_t s = 0; s < slot_columns.size(); ++s) {
      readings[s] = read_cell(cell_at(row, slot_columns[s]), slot_kinds[s]);
    }
    for (std::size_t i = 0; i < aggregates.size(); ++i) {
      const ResolvedAggregate& a = aggregates[i];
      if (!a.column) continue;
      const CellReading& reading = readings[slot_of[i]];
      if (!reading.usable) {
        ++null_counts[i];
        continue;
      }
      if (auto ok = accumulate(a, group.accumulators[i], cell_at(row, *a.column), reading); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }

  result.name = table.name;
  result.caption = table.caption;
  result.row_count = table.row_count;
  result.summary_row_count = table.summary_row_count;
  result.matched_rows = matched;
  result.include_summary_rows = query.include_summary_rows;
  result.listing = listing;

  if (listing) {
    std::vector<std::size_t> shown = choose_listing_columns(filter_columns, table.columns.size());
    // The row number column has no counterpart in the table, so each row below must begin with its
    // number to stay aligned with the headings.
    result.columns.emplace_back("行号");
    for (std::size_t c : shown) result.columns.push_back(table.columns[c]);
    for (const SheetRow* row : listed) {
      std::vector<std::string> cells;
      cells.reserve(shown.size() + 1);
      cells.push_back(std::to_string(row->row_number));
      for (std::size_t c : shown)
        cells.push_back(display_cell_text(cell_at(*row, c), type_at(table, c)));
      result.rows.push_back(std::move(cells));
    }
    return result;
  }

  std::vector<ResultRow> rows;
  rows.reserve(groups.size());
  for (const Group& group : groups) {
    ResultRow row;
    for (std::size_t i = 0; i < group.key.size; ++i) row.key.emplace_back(group.key.parts[i]);
    if (auto ok = finish_group(group, aggregates, row); !ok) return std::unexpected(ok.error());
    rows.push_back(std::move(row));
  }
  // Taken before the cut to `limit`, so it reports all groups and not just those shown.
  result.total_groups = rows.size();
  // Stable, so rows that compare fully equal, such as numeric keys of the same value written
  // differently, keep the order in which their groups first appeared.
  std::stable_sort(rows.begin(), rows.end(), [&](const ResultRow& a, const ResultRow& b) {
    return compare_result_rows(*order_keys, group_types, a, b) < 0;
  });
  // Cutting only after the sort is what makes a limit return the top rows of the requested order.
  if (rows.size() > limit) rows.resize(limit);

  result.null_notes = describe_null_cells(aggregates, null_counts);
  // Group columns first, then aggregates in query order; the cells below are appended in the same
  // sequence.
  result.columns = query.group_by;
  for (const Aggregate& a : query.aggregates) {
    result.columns.push_back(aggregate_display_label(a.fn, a.column.value_or("")));
  }
  for (ResultRow& row : rows) {
    std::vector<std::string> cells;
    cells.reserve(row.key.size() + row.shown.size());
    for (std::size_t i = 0; i < row.key.size(); ++i) {
      cells.push_back(display_cell_text(row.key[i], group_types[i]));
    }
    // Aggregate texts were formatted in `finish_group` and can be moved, as `rows` is not read
    // again.
    for (std::string& s : row.shown) cells.push_back(std::move(s));
    result.rows.push_back(std::move(cells));
  }
  // Works from the resolved keys, so the default order is passed on as well when the query named
  // none.
  result.order_description = describe_ordering(*order_keys, query.group_by, query.aggregates);
  return result;
}

}  // namespace lorvex::table
