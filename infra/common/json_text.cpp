// JSON text helpers: see json_text.h.
#include "infra/common/json_text.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace lorvex::common {
namespace {

template <typename F>
std::string shortest(F value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_no_repeats(std::string_view text) {
  using nlohmann::json;
  std::vector<std::set<std::string>> open;
  std::string repeated;
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == json::parse_event_t::key && !open.empty()) {
      std::string key = parsed.get<std::string>();
      if (!open.back().insert(key).second && repeated.empty()) repeated = std::move(key);
    }
    return true;
  };
  try {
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

nlohmann::json json_text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace lorvex::common
