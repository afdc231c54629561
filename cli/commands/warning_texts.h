// The display texts of a version's stored warning strings, in the current language.
//
// A stored warning is a code with an optional detail after the first ':' ("HIDDEN_ROWS_SKIPPED:
// 3:Sheet2"), possibly prefixed "ACKNOWLEDGED:" once a person confirmed it. Known parser and
// quality warnings are worded by their message key (the acknowledged key for acknowledged
// ones) with parameters taken from the detail; a string that fits no known form is shown as it
// was stored, so nothing a version carries is hidden from the reader.
#pragma once

#include <string>
#include <vector>

namespace lorvex::cli::commands {

std::vector<std::string> warning_display_texts(const std::vector<std::string>& warnings);

}  // namespace lorvex::cli::commands
