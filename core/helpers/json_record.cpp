// JSON record fields; pointers into the caller's value, valid while it lives unchanged.
#include "core/helpers/json_record.h"

#include <nlohmann/json.hpp>

namespace lorvex::helpers {

std::optional<std::vector<const nlohmann::json*>> json_record_fields(
    const nlohmann::json& value, std::span<const std::string_view> names) {
  std::vector<const nlohmann::json*> fields(names.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = value.find(names[i]);
      if (it != value.end()) fields[i] = &*it;
    }
    return fields;
  }
  if (value.is_array()) {
    if (value.size() > names.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    return fields;
  }
  return std::nullopt;
}

}  // namespace lorvex::helpers
