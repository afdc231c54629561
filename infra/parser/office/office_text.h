// Small text rules shared by the Office package parsers: file-name stems, visible-character
// counts, strict unsigned and floating-point readings, cell references and slide part numbers,
// Unicode lower-casing and trimming.
//
// Every function is pure and total: a text that does not read gives "nothing", never an error,
// and no reading accepts more than its rule says (no locale, no leading blanks, no hex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lorvex::parser::office {

// The final path component ("/" and "\") up to its last dot; the whole component when it has no
// dot, its only dot is the first character, or it is ".."; the name unchanged when it has no
// final component.
std::string file_stem_text(std::string_view name);
inline std::string title_from_file_name(std::string_view name) { return file_stem_text(name); }

// Unicode scalar values that are not White_Space.
std::uint64_t count_visible_chars(std::string_view text);
inline std::uint64_t count_non_blank_chars(std::string_view text) {
  return count_visible_chars(text);
}

// The text without its leading carriage returns and line feeds (other blanks stay).
std::string_view trim_leading_line_breaks(std::string_view text);

// Unicode White_Space trimming.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
// XML white space (space, tab, CR, LF) trimming.
std::string_view trim_xml_space(std::string_view text);

// Full Unicode lower-casing (locale independent). Invalid UTF-8 is lower-cased as U+FFFD.
std::string unicode_lower(std::string_view text);

// Digits with one optional leading "+", fitting the type; anything else is nothing.
std::optional<std::uint64_t> parse_unsigned_u64(std::string_view text);
std::optional<std::uint32_t> parse_unsigned_u32(std::string_view text);

// A floating-point reading: optional sign, digits with optional fraction and exponent, or inf,
// infinity or nan in any case. Out-of-range magnitudes give infinity or zero.
std::optional<double> parse_float_text(std::string_view text);

// Zero-based column index of the leading ASCII letters (bijective base 26, saturating); 0 when the
// text starts with no letter. "A1" -> 0, "AA3" -> 26, "XFD1" -> 16383.
std::uint64_t column_index(std::string_view reference);

// "B3" -> (1, 3): the column index of the letters and the row number after them.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cell_reference(std::string_view text);

// Sort key of a slide part name: the number between "ppt/slides/slide" and ".xml", or the largest
// 64-bit value when there is none.
std::uint64_t slide_number_key(std::string_view entry_name);
inline std::uint64_t slide_number(std::string_view entry_name) {
  return slide_number_key(entry_name);
}

// The text when it is valid UTF-8.
std::optional<std::string> attribute_text(std::string_view value);

}  // namespace lorvex::parser::office
