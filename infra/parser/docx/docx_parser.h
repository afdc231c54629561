// The Word package parser: "word/document.xml" becomes Markdown through the body conversion,
// with the core title, every media file as an asset, the outline, the locations, a structure
// record and at most one warning (media that the body does not show). A package that holds
// pictures and no text becomes a document waiting for OCR.
//
// One `ZipBudget` covers every part read in a call, in a fixed order (document, core properties,
// media, relationships, styles), so media that exhaust the budget reject the package while a
// relationships or styles part that no longer fits is skipped. Pure: no file, vault or globals.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "infra/parser/office/code_text.h"
#include "infra/parser/parsed_document.h"

namespace lorvex::parser::docx {

ParseResult parse_docx(std::string_view file_name, std::span<const std::uint8_t> bytes);

// Style ids of "word/styles.xml" that mark code: by id, by name, or by monospace run fonts.
office::CodeStyleSet scan_code_styles(std::string_view styles_xml);

}  // namespace lorvex::parser::docx
