// Version warnings in code form. Parsers write warnings as codes ("HIDDEN_SHEET_SKIPPED:Budget");
// versions stored by older builds may hold the same warnings as English sentences. Every read
// rewrites a stored warning into its code form (an acknowledged warning keeps its
// "ACKNOWLEDGED:" prefix), so readers only ever see codes. Stored data is never changed.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::library {

// One piece of a warning template: literal text, a named slot, or the end.
struct TemplateToken {
  enum class Kind { Literal, Slot, End };
  Kind kind = Kind::End;
  std::string_view text;  // the literal, or the slot's name
};

// Splits off the first token of `rest` and advances it past the token.
TemplateToken next_template_token(std::string_view& rest);

// The code form of a stored warning; text that matches no legacy sentence is returned as it is.
std::string normalize_version_warning(std::string_view text);

// normalize_version_warning of every string element of a JSON array, in order; elements of
// other types are skipped (a value that is not an array gives nothing).
std::vector<std::string> normalize_quality_warnings(const nlohmann::json& array);

}  // namespace lorvex::library
