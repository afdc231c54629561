// JSON text helpers: see json_text.h.
#include "infra/common/json_text.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace lorvex::common {
namespace {

// std::to_chars without a precision picks the fewest digits for the type F itself, so a float must
// not be widened first: 0.1f gives 0.1, but as a double it would give 0.10000000149011612.
template <typename F>
std::string shortest(F value) {
  // JSON has no literal for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

}  // namespace

// The parser accepts a repeated key silently, so a callback follows its events and records the
// repeat, which is turned into an error once the whole text has parsed.
std::expected<nlohmann::json, std::string> parse_json_no_repeats(std::string_view text) {
  using nlohmann::json;
  // One set of keys for each object still being read, the innermost last. Keys clash only within
  // their own object: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open;
  std::string repeated;
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == json::parse_event_t::key && !open.empty()) {
      std::string key = parsed.get<std::string>();
      // Only the first repeat is kept for the message. Parsing goes on, so a syntax error later in
      // the text is reported in place of the repeat.
      if (!open.back().insert(key).second && repeated.empty()) repeated = std::move(key);
    }
    // Returning false would drop the value from the document.
    return true;
  };
  try {
    // The true makes bad text throw, which the catch below turns into the error value; the false
    // refuses comments.
    json doc = json::parse(text, callback, true, false);
    if (!repeated.empty()) return std::unexpected("duplicate field `" + repeated + "`");
    return doc;
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_number(double value) { return shortest(value); }
std::string json_number(float value) { return shortest(value); }

// An empty string is still a string; only an empty optional gives null.
nlohmann::json json_text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The result points into `object`, so it must not be used after that value is gone.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value) {
  // Parsed text gives a non-negative integer the unsigned kind; a value built in code may hold
  // it as a signed integer.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Unsigned values also count as integers here, but they have returned above, so the signed read
  // cannot wrap.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> json_string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = json_member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> json_bool_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = json_member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> json_int_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = json_member(object, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // The integer check admits unsigned values too, and reading one above INT64_MAX as signed would
  // wrap: 18446744073709551615 would come out as -1.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

std::optional<std::uint64_t> json_unsigned_member(const nlohmann::json& object,
                                                  std::string_view key) {
  const nlohmann::json* v = json_member(object, key);
  if (v == nullptr) return std::nullopt;
  return json_unsigned(*v);
}

std::optional<double> json_number_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = json_member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Integers beyond 2^53 may be rounded by the conversion.
  return v->get<double>();
}

namespace {

// The shared shape of the strict readers: absent is fine unless required; present must convert.
template <typename T, typename Convert>
bool read_member(const nlohmann::json& object, std::string_view key, bool required, T& out,
                 Convert convert) {
  const nlohmann::json* v = json_member(object, key);
  if (v == nullptr) return !required;
  // A JSON null is a present member, so it reaches convert, which refuses it even when the member
  // is optional.
  std::optional<T> value = convert(*v);
  if (!value) return false;
  // Assigned only after a successful conversion, so a false answer also leaves `out` as it was.
  out = std::move(*value);
  return true;
}

}  // namespace

bool read_text_member(const nlohmann::json& object, std::string_view key, bool required,
                      std::string& out) {
  return read_member(object, key, required, out, [](const nlohmann::json& v) {
    return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
  });
}

bool read_unsigned_member(const nlohmann::json& object, std::string_view key, bool required,
                          std::uint64_t& out) {
  // The converter is json_unsigned itself, so the strict and tolerant readers accept the same
  // values.
  return read_member(object, key, required, out, json_unsigned);
}

bool read_bool_member(const nlohmann::json& object, std::string_view key, bool required,
                      bool& out) {
  return read_member(object, key, required, out, [](const nlohmann::json& v) {
    // Nothing is coerced: 0, 1 and "true" are refused.
    return v.is_boolean() ? std::optional(v.get<bool>()) : std::nullopt;
  });
}

bool read_number_member(const nlohmann::json& object, std::string_view key, bool required,
                        double& out) {
  return read_member(object, key, required, out, [](const nlohmann::json& v) {
    return v.is_number() ? std::optional(v.get<double>()) : std::nullopt;
  });
}

}  // namespace lorvex::common
