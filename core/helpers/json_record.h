// Reading a JSON record: a JSON object whose members are looked up by key (unknown keys are
// ignored), or a JSON array of values in field order whose trailing optional values may be left
// off. Several stored and received formats accept both shapes.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lorvex::helpers {

// The members of a record in field order (null where absent), or nothing when the value is
// neither an object nor an array of at most names.size() values.
std::optional<std::vector<const nlohmann::json*>> json_record_fields(
    const nlohmann::json& value, std::span<const std::string_view> names);

}  // namespace lorvex::helpers
