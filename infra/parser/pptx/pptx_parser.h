// The PowerPoint package parser: one Markdown section per slide part in slide-number order
// (a "## Slide n: title" heading, then every further paragraph as a bullet and every picture the
// package holds as an image link), the media as assets, an outline entry and a location per slide
// and picture, and at most one warning (media no slide shows).
//
// Only the presentation part (which must exist), the core properties, the media, the slide parts
// and their relationships are read, all under one `ZipBudget`; a damaged slide keeps what was read
// before the damage. Pure: no file, vault or global state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "infra/parser/office/office_text.h"
#include "infra/parser/parsed_document.h"

namespace lorvex::parser::pptx {

ParseResult parse_pptx(std::string_view file_name, std::span<const std::uint8_t> bytes);

using office::slide_number_key;

}  // namespace lorvex::parser::pptx
