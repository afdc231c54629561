// Strict JSON reading of table queries. The text is first scanned for its nesting depth (so a
// hostile "[[[[..." never reaches the parser), then parsed by nlohmann::json with a callback that
// refuses repeated keys, then mapped field by field onto the records. No exception leaves this
// file: the parser runs without exceptions and every access checks the type first.
#include "core/table/query_reader.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_set>

namespace lorvex::table {

namespace {

using Json = nlohmann::json;

// Deepest nesting of brackets outside strings (unbalanced closers are ignored).
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, max_depth = 0;
  bool in_string = false, escape = false;
  for (char c : text) {
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      max_depth = std::max(max_depth, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return max_depth;
}

// Parses with the strict rules: bounded size and depth, no repeated key in any object.
std::optional<Json> parse_strict(std::string_view text) {
  if (text.size() > kMaxQueryJsonBytes || nesting_depth(text) > kMaxQueryJsonDepth) {
    return std::nullopt;
  }
  std::vector<std::unordered_set<std::string>> keys;
  bool duplicate = false;
  Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && parsed.is_string() &&
            !keys.back().insert(parsed.get_ref<const std::string&>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A record's fields, by name (object form) or by position (array form). Null counts as absent.
class Fields {
 public:
  // Nothing when the value is neither an object nor an array, has a key not in `names`, or has
  // more elements than `names`.
  static std::optional<Fields> open(const Json& value, std::span<const std::string_view> names) {
    Fields f;
    f.slots_.assign(names.size(), nullptr);
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        std::size_t i = 0;
        while (i < names.size() && names[i] != it.key()) ++i;
        if (i == names.size()) return std::nullopt;
        f.slots_[i] = &it.value();
      }
    } else if (value.is_array()) {
      if (value.size() > names.size()) return std::nullopt;
      for (std::size_t i = 0; i < value.size(); ++i) f.slots_[i] = &value[i];
    } else {
      return std::nullopt;
    }
    for (auto& slot : f.slots_) {
      if (slot && slot->is_null()) slot = nullptr;
    }
    return f;
  }

  const Json* operator[](std::size_t i) const { return slots_[i]; }

 private:
  std::vector<const Json*> slots_;
};

// Field readers: false when the present value has the wrong type.
bool read_string(const Json* v, std::string& out) {
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool read_optional_string(const Json* v, std::optional<std::string>& out) {
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool read_string_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get_ref<const std::string&>());
  }
  return true;
}

bool read_bool(const Json* v, bool& out) {
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool read_i64(const Json* v, std::int64_t& out) {
  if (!v) return true;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return true;
  }
  return false;  // fractions, exponents (parsed as floating point), strings, ...
}

// An enumeration written as its name, or as {"name": null}.
template <typename E>
std::optional<E> read_enum(const Json& v, std::optional<E> (*from_name)(std::string_view)) {
  if (v.is_string()) return from_name(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    return from_name(v.begin().key());
  }
  return std::nullopt;
}

std::optional<Filter> read_filter(const Json& value) {
  static constexpr std::string_view kNames[] = {"column", "op", "value", "values"};
  auto f = Fields::open(value, kNames);
  if (!f) return std::nullopt;
  Filter out;
  if (!read_string((*f)[0], out.column)) return std::nullopt;
  if (!(*f)[1]) return std::nullopt;
  auto op = read_enum<FilterOp>(*(*f)[1], filter_op_from_name);
  if (!op) return std::nullopt;
  out.op = *op;
  if (!read_optional_string((*f)[2], out.value)) return std::nullopt;
  if (const Json* v = (*f)[3]) {
    std::vector<std::string> values;
    if (!read_string_list(*v, values)) return std::nullopt;
    out.values = std::move(values);
  }
  return out;
}

std::optional<Aggregate> read_aggregate(const Json& value) {
  static constexpr std::string_view kNames[] = {"fn", "column"};
  auto f = Fields::open(value, kNames);
  if (!f || !(*f)[0]) return std::nullopt;
  auto fn = read_enum<AggregateFn>(*(*f)[0], aggregate_fn_from_name);
  if (!fn) return std::nullopt;
  Aggregate out;
  out.fn = *fn;
  if (!read_optional_string((*f)[1], out.column)) return std::nullopt;
  return out;
}

std::optional<OrderKey> read_order_key(const Json& value) {
  static constexpr std::string_view kNames[] = {"key", "desc"};
  auto f = Fields::open(value, kNames);
  if (!f) return std::nullopt;
  OrderKey out;
  if (!read_string((*f)[0], out.key) || !read_bool((*f)[1], out.desc)) return std::nullopt;
  return out;
}

template <typename T>
bool read_list(const Json* v, std::vector<T>& out, std::optional<T> (*read_one)(const Json&)) {
  if (!v) return true;
  if (!v->is_array()) return false;
  out.reserve(v->size());
  for (const Json& e : *v) {
    auto item = read_one(e);
    if (!item) return false;
    out.push_back(std::move(*item));
  }
  return true;
}

std::optional<TableQuery> read_query(const Json& value) {
  static constexpr std::string_view kNames[] = {
      "table", "filters", "groupBy", "aggregates", "orderBy", "limit", "includeSummaryRows",
  };
  auto f = Fields::open(value, kNames);
  if (!f) return std::nullopt;
  TableQuery q;
  if (!read_string((*f)[0], q.table)) return std::nullopt;
  if (!read_list<Filter>((*f)[1], q.filters, read_filter)) return std::nullopt;
  if (const Json* g = (*f)[2]; g && !read_string_list(*g, q.group_by)) return std::nullopt;
  if (!read_list<Aggregate>((*f)[3], q.aggregates, read_aggregate)) return std::nullopt;
  if (!read_list<OrderKey>((*f)[4], q.order_by, read_order_key)) return std::nullopt;
  if (!read_i64((*f)[5], q.limit)) return std::nullopt;
  if (!read_bool((*f)[6], q.include_summary_rows)) return std::nullopt;
  return q;
}

std::optional<PlanWire> read_plan(const Json& value) {
  static constexpr std::string_view kNames[] = {"queries"};
  auto f = Fields::open(value, kNames);
  if (!f) return std::nullopt;
  PlanWire plan;
  if (const Json* q = (*f)[0]) {
    std::vector<TableQuery> queries;
    if (!read_list<TableQuery>(q, queries, read_query)) return std::nullopt;
    plan.queries = std::move(queries);
  }
  return plan;
}

// The first JSON object of the answer: from the first "{" to the brace that closes it, skipping
// braces inside strings. Nothing when there is no "{" or it never closes.
std::optional<std::string_view> cut_first_object(std::string_view answer) {
  std::size_t start = answer.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false, escape = false;
  for (std::size_t i = start; i < answer.size(); ++i) {
    char c = answer[i];
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return answer.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<TableQuery>, TableQueryError> read_query_plan(std::string_view answer) {
  using enum TableQueryError;
  auto object = cut_first_object(answer);
  if (!object) return std::unexpected(TABLE_QUERY_PARSE);
  auto json = parse_strict(*object);
  if (!json) return std::unexpected(TABLE_QUERY_PARSE);
  auto plan = read_plan(*json);
  if (!plan || !plan->queries) return std::unexpected(TABLE_QUERY_PARSE);
  if (plan->queries->size() > kMaxPlanQueries) return std::unexpected(TABLE_QUERY_LIMITS);
  for (const TableQuery& q : *plan->queries) {
    if (auto ok = validate_table_query(q); !ok) return std::unexpected(ok.error());
  }
  return std::move(*plan->queries);
}

std::optional<TableQuery> read_table_query(const Json& value) { return read_query(value); }

std::optional<TableQuery> read_table_query_text(std::string_view text) {
  auto json = parse_strict(text);
  if (!json) return std::nullopt;
  return read_query(*json);
}

}  // namespace lorvex::table
