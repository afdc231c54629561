// Strict argument records; see tool_argument_record.h.
#include "infra/chat/tools/tool_argument_record.h"

#include <nlohmann/json.hpp>

namespace lorvex::tools {

std::optional<nlohmann::json> read_argument_record(const nlohmann::json& arguments,
                                                   std::initializer_list<std::string_view> fields) {
  if (arguments.is_array()) {
    // An array has no way to leave a field out: with fields a and b, [1, null] reads as
    // {"a":1,"b":null}, while [1] is refused. The readers below can then treat the null as absent.
    if (arguments.size() != fields.size()) return std::nullopt;
    nlohmann::json record = nlohmann::json::object();
    std::size_t i = 0;
    for (std::string_view field : fields) record[std::string(field)] = arguments[i++];
    return record;
  }
  if (!arguments.is_object()) return std::nullopt;
  // One unknown key refuses the whole record. Missing keys pass here, so a tool must check its
  // required fields itself.
  for (const auto& [key, value] : arguments.items()) {
    bool known = false;
    for (std::string_view field : fields) known = known || field == key;
    if (!known) return std::nullopt;
  }
  return arguments;
}

bool read_optional_text(const nlohmann::json& record, std::string_view key,
                        std::optional<std::string>& out) {
  out.reset();
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_optional_unsigned(const nlohmann::json& record, std::string_view key,
                            std::optional<std::uint64_t>& out) {
  out.reset();
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  // The unsigned test comes first because nlohmann also reports unsigned numbers as integers, and
  // a value above the int64 range would not survive the signed read below. That second branch
  // takes non-negative values stored as signed. A float such as 2.0 matches neither and is
  // refused.
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
  }
  return false;
}

bool read_optional_text_list(const nlohmann::json& record, std::string_view key,
                             std::optional<std::vector<std::string>>& out, bool null_absent) {
  out.reset();
  auto it = record.find(key);
  if (it == record.end()) return true;
  if (it->is_null()) return null_absent;
  if (!it->is_array()) return false;
  // Items are gathered aside so that a bad entry leaves `out` empty: ["a", 1] returns false
  // without handing over "a".
  std::vector<std::string> items;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}

ToolOutcome invalid_arguments(std::string_view usage) {
  ToolOutcome out = ToolOutcome::text("参数无效。用法：" + std::string(usage));
  out.code = "invalid_arguments";
  out.status = ToolStatus::failed;
  return out;
}

}  // namespace lorvex::tools
