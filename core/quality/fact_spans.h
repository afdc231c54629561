// Exact facts of a Markdown text (amounts, multi-digit numbers with units, titles in 《》) and
// the effective length of Markdown, the two measures the quality gate is built on.
//
// Offsets are bytes into the Markdown text and fall on character boundaries; a fact never spans
// two parser events, so text split by markup yields separate facts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace lorvex::quality {

struct FactSpan {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
};

std::vector<FactSpan> extract_fact_spans(std::string_view markdown);
std::vector<std::string> fact_tokens(std::string_view markdown);
// Effective characters of the parsed text (markers, HTML tags and comments not counted).
std::size_t effective_length(std::string_view markdown);
// Characters that are neither Unicode white space nor invisible format characters.
std::size_t count_effective_chars(std::string_view text);

// The shared compiled patterns (built once, then used read-only by every thread).
const re2::RE2& fact_token_pattern();
const re2::RE2& org_name_pattern();
const re2::RE2& html_comment_pattern();
const re2::RE2& html_tag_pattern();
const re2::RE2& html_element_pattern();

}  // namespace lorvex::quality
