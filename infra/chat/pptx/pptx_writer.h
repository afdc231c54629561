// The PowerPoint package of a resolved deck, written whole in memory: a cover, one slide per deck
// slide, speaker notes, pictures and videos, and native charts each with an embedded workbook.
//
// The entries, their order, names and compression are fixed (media and workbooks stored, every
// XML part deflated at level 6, every entry dated 1980-01-01 00:00:00), so the output depends on
// the inputs only: the same deck gives the same bytes. Page k is slide k: the cover is slide 1
// and deck slide i is slide i + 2, with its picture `image{k}`, video `video{k}` and notes slide
// `notesSlide{k}`. The package carries no copy of the deck document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/deck/deck_design.h"
#include "core/deck/deck_validation.h"
#include "infra/archive/zip_writer.h"
#include "infra/chat/pptx/part_texts.h"

namespace lorvex::chat_pptx {

// The theme the writer uses: the override's colours and fonts when there is one (a deck
// template's theme or the deck's own palette), else the palette's.
ThemeSpec theme_spec(const deck::BuiltinPalette& palette,
                     const std::optional<deck::TemplateTheme>& override_theme);

// The chart part of one chart (its data cached, its workbook named by relationship rId1).
std::string chart_part_xml(const deck::body::Chart& chart, const ThemeSpec& theme);
// The embedded workbook of one chart: a small .xlsx holding the chart's data on Sheet1.
std::expected<std::vector<std::uint8_t>, archive::ZipWriteError> chart_workbook(
    const deck::body::Chart& chart);

// The package, or the first error of the ZIP writer.
std::expected<std::vector<std::uint8_t>, archive::ZipWriteError> write_pptx(
    const deck::ResolvedDeck& deck, const deck::BuiltinPalette& palette,
    const std::optional<deck::TemplateTheme>& override_theme);

}  // namespace lorvex::chat_pptx
