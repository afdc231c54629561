// The workbench's terminal views of a document version's Markdown: the rendered view (headings,
// emphasis, lists, quotes, code blocks, tables and rules as SGR-styled lines laid out for a
// column count) and the numbered source view (the raw text with a line-number gutter).
//
// Both read only their arguments (and, for the code-block header, the current language), keep
// no state and never fail; the result is never empty. Control characters other than tab and line
// feed are removed before anything else, so text from the vault cannot drive the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::cli::workbench {

// CommonMark with tables, strikethrough and task lists; `width` is the caller's column count
// (the text is laid out at max(width - 2, 20)).
std::vector<std::string> render_markdown_terminal(std::string_view text, std::size_t width);

// Every source line after a grey gutter with its number (4 columns, wider for larger numbers),
// wrapped at max(width - 7, 10) columns under a "·" gutter.
std::vector<std::string> render_numbered_source(std::string_view text, std::size_t width);

}  // namespace lorvex::cli::workbench
