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

#include "core/deck/deck_design.h"

namespace lorvex::parser::pptx {

inline constexpr std::string_view kTemplateInvalid = "template_invalid";
inline constexpr std::uint64_t kTemplateMaxEntries = 4096;
inline constexpr std::uint64_t kTemplatePartMaxBytes = 8'388'608;

// The record lives with the deck design tables, which also turn a deck's own palette into one.
using deck::normalize_hex_color;
using deck::TemplateTheme;

// The theme of the package, or kTemplateInvalid.
std::expected<TemplateTheme, std::string_view> parse_template_theme(
    std::span<const std::uint8_t> bytes);

}  // namespace lorvex::parser::pptx
