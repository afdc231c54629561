// The length of a JSON value's compact text, counted without writing it: what the size checks of a
// request compare with their limits. The count agrees byte for byte with `dump()` of the value
// (no white space; strings escaped as the writer escapes them; a number that is not finite
// written as null).
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>

namespace lorvex::helpers {

std::size_t json_text_length(const nlohmann::json& value);

}  // namespace lorvex::helpers
