// Fact spans: the amounts, numbers with units and 《titles》 of a Markdown text, with exact byte
// offsets into that text, found only inside the text of inline content (never inside link
// targets, HTML or markup). Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::library {

struct FactSpan {
  std::string text;  // exactly markdown[start_byte, end_byte)
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
};

// Spans in document order; a match never crosses two pieces of parsed text.
std::vector<FactSpan> extract_fact_spans(std::string_view markdown);

}  // namespace lorvex::library
