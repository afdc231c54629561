// Small JSON helpers shared by the readers and writers of our own compact formats (stamps,
// manifests, the probe protocol, the performance profile) and of the replies the program builds:
// strict parsing that refuses a key given twice in any object, the written forms of a string and
// of a floating-point number, and an optional text as a JSON value.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::common {

// One JSON value with nothing but white space around it; a key repeated in any object is an
// error. The error is the parser's English description.
std::expected<nlohmann::json, std::string> parse_json_no_repeats(std::string_view text);

// A JSON string literal (invalid UTF-8 written as U+FFFD).
std::string json_quoted(std::string_view text);

// The shortest text that reads back to the same value; "null" for a value that is not finite.
std::string json_number(double value);
std::string json_number(float value);

// The text as a JSON string, or null when there is none.
nlohmann::json json_text_or_null(const std::optional<std::string>& text);

}  // namespace lorvex::common
