// Private to the configuration module: the canonical JSON text of a value (compact, members
// sorted by key) and the nesting limit applied to every JSON value the configuration holds, so
// that no recursive walk over a hand-written value can exhaust the stack.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace lorvex::config {

inline constexpr std::size_t kMaxJsonDepth = 128;

// Deepest bracket nesting of a JSON text, counted outside strings; stops counting (and returns
// limit + 1) as soon as the limit is passed.
std::size_t json_text_depth(std::string_view text, std::size_t limit);

// Compact dump with sorted members; an error for text that is not valid UTF-8.
std::expected<std::string, std::string> canonical_json(const nlohmann::json& value);

}  // namespace lorvex::config
