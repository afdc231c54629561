/*
 * Parses a text with nlohmann::json while a callback keeps a stack of the member names seen in
 * each open object, and turns both syntax errors and repeated names into nothing.
 */
#include "core/mobile_sync/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace lorvex::mobile_sync {

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open_objects.emplace_back();
    } else if (event == E::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == E::key && !open_objects.empty()) {
      // Only the innermost object counts: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
      if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  // The false makes a syntax error a discarded value instead of an exception.
  auto doc = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

}  // namespace lorvex::mobile_sync
