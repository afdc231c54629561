// Comparing the Markdown of two versions of one document: the lines both texts share at the
// start and at the end are counted, everything between them is printed, old lines first.
//
// A line is a piece of text up to and including a line feed (the last piece may have none); two
// lines are equal only when their bytes are, terminator included. The comparison never matches
// lines inside the changed middle, so its cost is one pass over each text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::cli::commands {

// The printed comparison (every line ends with a line break).
std::string version_diff_text(std::string_view old_text, std::string_view new_text,
                              std::int64_t from, std::int64_t to);
// Writes version_diff_text to standard output.
void print_version_diff(std::string_view old_text, std::string_view new_text, std::int64_t from,
                        std::int64_t to);

// `docs diff <vault> <doc_id> <from_version> <to_version>`.
int docs_diff(std::span<const std::string> arguments);

}  // namespace lorvex::cli::commands
