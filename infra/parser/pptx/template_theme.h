// Reading a deck template's look from a PowerPoint package: the theme's colour scheme, the
// theme's heading (major) fonts and the slide master's background colour.
//
// Pure: a function of the bytes, with no file, vault or shared state. The work is bounded: at
// most 4096 archive entries are walked, at most 8 MiB is read from either part, and only the
// first theme part and the first slide master part are decompressed. The only failure is the
// code "template_invalid"; a missing or unreadable master, an unknown background and missing
// fonts are not failures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::parser::pptx {

inline constexpr std::string_view kTemplateInvalid = "template_invalid";
inline constexpr std::uint64_t kTemplateMaxEntries = 4096;
inline constexpr std::uint64_t kTemplatePartMaxBytes = 8'388'608;

// Colours are six upper-case hex digits without "#".
struct TemplateTheme {
  std::string accent1;
  std::string accent2;
  std::string accent3;
  std::string accent5;
  std::string lt2;
  std::string dk1;
  std::string dk2;
  std::string latin_typeface;  // "Calibri" when the theme names none
  std::string ea_typeface;     // "Microsoft YaHei" when the theme names none
  std::optional<std::string> background;
  bool operator==(const TemplateTheme&) const = default;
};

// Trims white space; exactly six ASCII hex digits, returned in upper case; else none.
std::optional<std::string> normalize_hex_color(std::string_view text);

// The theme of the package, or kTemplateInvalid.
std::expected<TemplateTheme, std::string_view> parse_template_theme(
    std::span<const std::uint8_t> bytes);

}  // namespace lorvex::parser::pptx
