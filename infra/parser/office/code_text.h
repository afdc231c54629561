// How Word packages mark program code: code-like style names and ids, monospace run fonts, and
// the fenced block the collected code lines become.
//
// The word lists are fixed; names are lower-cased with full Unicode case mapping and tested by
// substring. Exclusions ("unicode", "barcode", ...) win over code words, and "monotype" over
// "mono", so "Unicode Code" and "Monotype Corsiva" are not code.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/parser/office/xml_events.h"

namespace lorvex::parser::office {

using CodeStyleSet = std::set<std::string, std::less<>>;

bool is_code_style_name(std::string_view name);
bool is_monospace_font_name(std::string_view font);
inline bool is_monospace_font(std::string_view font) { return is_monospace_font_name(font); }

// True when an "ascii", "hAnsi", "eastAsia" or "cs" attribute (local names) names a monospace
// font; values are taken as written.
bool fonts_are_monospace(const XmlElement& run_fonts);

// Inside a run only: an "rStyle" whose "val" is a code style (in the set or by name), or an
// "rFonts" naming a monospace font, sets `run_code`; nothing ever clears it here.
void mark_code_run_property(const XmlElement& element, const CodeStyleSet& code_styles, bool in_run,
                            bool& run_code);

// The set holds the id (bytewise), or the id itself reads as a code style name.
bool paragraph_style_is_code(const CodeStyleSet& code_styles, std::string_view style_id);
inline bool is_code_style(const CodeStyleSet& code_styles, std::string_view style_id) {
  return paragraph_style_is_code(code_styles, style_id);
}

// Drops trailing blank lines, then appends fence, "\n", the lines joined by "\n", "\n", fence,
// where the fence is one backquote longer than the longest run in the lines (at least three).
// Appends nothing when no line is left. The lines are always emptied.
void write_code_block(std::string& markdown, std::vector<std::string>& code_lines);
// The same followed by two line feeds when a block was written: the form the Word body uses.
void flush_code_block(std::string& markdown, std::vector<std::string>& code_lines);

}  // namespace lorvex::parser::office
