// One slide of a PowerPoint package as a `SlidePreview`: the deck's slide list and size, the
// slide's layout, master and theme, the colour context, the background, and the shapes of the
// master, layout and slide in painting order.
//
// Pure: a function of the bytes and the index that reads the package again on every call and
// keeps nothing. It fails only when the package is unreadable (not a ZIP archive, more than 1000
// entries, no readable presentation part), the index is past the slide list, or the slide's own
// part cannot be read; everything else degrades (a missing layout, master or theme removes
// inheritance and colours; unreadable pictures and charts become placeholder shapes).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "infra/slide_preview/preview_records.h"

namespace lorvex::slide_preview {

struct SlidePreviewFailed {};

std::expected<SlidePreview, SlidePreviewFailed> parse_pptx_slide(
    std::string key, std::span<const std::uint8_t> bytes, std::uint64_t index);

}  // namespace lorvex::slide_preview
