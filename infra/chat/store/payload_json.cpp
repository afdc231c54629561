// The chat store's JSON writer and strict reader; see payload_json.h.
#include "infra/chat/store/payload_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "infra/catalog/json_reading.h"

namespace lorvex::chat_store::payload_json {

// Appends text as a quoted JSON string. The UTF-8 check comes before the first write, so a false
// result leaves out unchanged.
bool append_string(std::string& out, std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  // Room for the text and two quotes; escapes can make it grow further.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (char ch : text) {
    // The unsigned value matters: as a negative char, a byte of a multi-byte character would pass
    // the test below 0x20 and be escaped. Such bytes are 0x80 or more and go out as they are.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return true;
}

void append_unsigned(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// JSON has no NaN or infinity, so NaN is written as 0 and an infinity as the largest finite float
// of its sign.
void append_float32(std::string& out, float value) {
  if (std::isnan(value)) value = 0.0f;
  if (std::isinf(value)) {
    value = value > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  }
  char buf[32];
  // The buffer is larger than the shortest form of any float needs. Whole values come out without
  // a fraction, 1.0 as 1, which is why as_float32 also takes integers.
  auto r = std::to_chars(buf, buf + sizeof buf, value);  // shortest round-trip form
  out.append(buf, r.ptr);
}

// Hands the parser a callback that returns true to refuse a repeated member. Repeats at a depth
// other than rule.depth are let through; at that depth either all are refused or only the names
// listed in rule.refused.
std::expected<Json, std::string> parse(std::string_view text, RepeatRule rule) {
  const catalog::RepeatedMemberRule check = [&rule](catalog::JsonPath path,
                                                    std::string_view member) {
    if (path.size() != rule.depth) return false;
    if (rule.refuse_all) return true;
    for (std::string_view r : rule.refused) {
      if (r == member) return true;
    }
    return false;
  };
  return catalog::parse_json_text(text, check);
}

namespace {

// Words for error messages. Both integer types share one wording, as the difference lies in how
// the library stores them and not in the JSON text.
std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "an integer";
    case Json::value_t::number_float:
      return "a number with a fraction or exponent";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

// For a field named size holding text this gives: invalid type for `size`: a string, expected an
// unsigned integer.
std::string type_error(const Json& v, std::string_view field, std::string_view wanted) {
  return fmt::format("invalid type for `{}`: {}, expected {}", field, kind_of(v), wanted);
}

}  // namespace

std::expected<std::uint64_t, std::string> as_unsigned(const Json& v, std::string_view field) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Reached for integers stored as signed: negative ones, or a non-negative one that was set from
  // a signed value in code. A number written as 5.0 is a float and is refused below.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::unexpected(
        fmt::format("invalid value for `{}`: integer {}, expected an unsigned integer", field, n));
  }
  return std::unexpected(type_error(v, field, "an unsigned integer"));
}

std::expected<std::uint32_t, std::string> as_unsigned32(const Json& v, std::string_view field) {
  auto n = as_unsigned(v, field);
  if (!n) return std::unexpected(std::move(n.error()));
  // 4294967295 passes and 4294967296 is refused instead of wrapping to 0.
  if (*n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format(
        "invalid value for `{}`: integer {}, expected an unsigned 32-bit integer", field, *n));
  }
  return static_cast<std::uint32_t>(*n);
}

std::expected<float, std::string> as_float32(const Json& v, std::string_view field) {
  if (v.is_number_float()) return static_cast<float>(v.get<double>());
  // Must come before the signed test, which is also true for unsigned values and would misread
  // those above the signed 64-bit range. Integers beyond 2^24 may be rounded to the nearest float.
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  return std::unexpected(type_error(v, field, "a number"));
}

std::expected<std::string, std::string> as_string(const Json& v, std::string_view field) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(type_error(v, field, "a string"));
}

std::expected<bool, std::string> as_bool(const Json& v, std::string_view field) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(type_error(v, field, "a boolean"));
}

std::expected<std::vector<std::string>, std::string> as_string_list(const Json& v,
                                                                    std::string_view field) {
  if (!v.is_array()) return std::unexpected(type_error(v, field, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& e = v[i];
    if (!e.is_string()) {
      // The error names the element, such as ids[2], and one bad element refuses the whole list.
      return std::unexpected(type_error(e, fmt::format("{}[{}]", field, i), "a string"));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Sorts a record's values into slots in the order of names, from an object or, if the form allows
// it, an array. The slots point into value and names is kept as a view, so both must outlive the
// result.
std::expected<RecordFields, std::string> RecordFields::open(const Json& value,
                                                            std::span<const std::string_view> names,
                                                            std::string_view what, Form form,
                                                            std::size_t min_array,
                                                            bool deny_unknown) {
  RecordFields r;
  r.names_ = names;
  r.what_ = std::string(what);
  // A slot left at nullptr means the field was absent; required and optional both read it that
  // way.
  r.values_.assign(names.size(), nullptr);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool known = false;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == it.key()) {
          r.values_[i] = &it.value();
          known = true;
          break;
        }
      }
      // Without deny_unknown an unknown member is skipped and takes no slot.
      if (!known && deny_unknown) {
        return std::unexpected(fmt::format("unknown field `{}` in {}", it.key(), what));
      }
    }
    return r;
  }
  if (value.is_array() && form == Form::ObjectOrArray) {
    // Array values go by position and may stop early, but not before min_array. With five names
    // and a minimum of 3, four values fill slots 0 to 3 and the last field counts as absent.
    if (value.size() < min_array || value.size() > names.size()) {
      return std::unexpected(fmt::format("invalid length {} for {}, expected {} to {} values",
                                         value.size(), what, min_array, names.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) r.values_[i] = &value[i];
    return r;
  }
  return std::unexpected(
      fmt::format("invalid type for {}: {}, expected {}", what, kind_of(value),
                  form == Form::ObjectOnly ? "an object" : "an object or an array"));
}

// Only an absent field fails here. An explicit null is returned, and as_string or another
// converter then refuses it by type.
std::expected<const Json*, std::string> RecordFields::required(std::size_t i) const {
  if (values_[i] == nullptr) {
    return std::unexpected(fmt::format("missing field `{}` in {}", names_[i], what_));
  }
  return values_[i];
}

// Treats an explicit null like an absent field, so the caller tests one pointer for both. The
// index must be below the number of names given to open.
const Json* RecordFields::optional(std::size_t i) const {
  const Json* v = values_[i];
  return v != nullptr && !v->is_null() ? v : nullptr;
}

}  // namespace lorvex::chat_store::payload_json
