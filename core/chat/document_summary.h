// The short plain-text summary of a document's Markdown that a staged or attached chat document
// shows: at most 200 characters, built line by line.
//
// Fenced code blocks (``` or ~~~, an unclosed fence hiding the rest), blank lines and rule-like
// lines (only spaces, "-", ":" and "|") give nothing; other lines lose their leading heading,
// bullet and quote marks, keep link texts without their targets, and turn emphasis, code and
// table marks into spaces; runs of white space collapse to one space. Reading stops at the first
// line that brings the summary to 200 characters. Pure; never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lorvex::chat {

inline constexpr std::size_t kDocumentSummaryChars = 200;

std::string document_summary_text(std::string_view markdown);

}  // namespace lorvex::chat
