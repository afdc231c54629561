// Strict JSON reading for what a phone sends and what the device file holds: the whole text is
// one value with only white space after it, and no object anywhere repeats a member.
#pragma once

// Only the module's sources include this header, and every one of them builds JSON anyway.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace lorvex::mobile_sync {

std::optional<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace lorvex::mobile_sync
